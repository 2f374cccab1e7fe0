// Reading and writing window-memory.json and the single-placement files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window_memory/records.h"

using velmora::window_memory::Memory;
using velmora::window_memory::MonitorKey;
using velmora::window_memory::Placement;

namespace {

// Holds the JSON reader and writer of the window memory to an exact form. One sample placement
// text is the base: it is embedded in a layouts object, compared with the struct it stands for,
// and altered piece by piece into inputs the reader must refuse. Whole memories are written and
// read back first, then their accepted and refused spellings are listed, and single placements
// come last.
const std::string kPlacement =
    R"({"monitor":{"name":"eDP-1","x":0,"y":0,"w":1920,"h":1080},"rel_x":100,"rel_y":50,)"
    R"("w":1600,"h":900,"maximized":false})";
// Built from kPlacement, so it must stay below it: these objects are initialised in the order they
// are defined.
const std::string kLayouts = R"({"1920x1080":{"placement":)" + kPlacement + R"(,"used":3}})";

// Must agree with kPlacement field by field; a change to one needs the same change to the other.
Placement expected_placement() {
    return Placement{MonitorKey{"eDP-1", 0, 0, 1920, 1080}, 100, 50, 1600, 900, false};
}

}  // namespace

// The two remember calls stamp 1 and 2, hence the final clock of 2. Layouts are written in key
// order, and 1920x1080 sorts before the longer key that begins with it. A missing name is written
// as null, not left out.
TEST(MemoryFile, WritesCompactJsonInFieldOrderAndReadsItBack) {
    Memory memory;
    memory.remember("1920x1080", expected_placement());
    Placement unnamed{MonitorKey{std::nullopt, -1920, 0, 1920, 1080}, -16, 0, 1920, 1080, true};
    memory.remember("1920x1080+1920x1080", unnamed);
    std::string text = memory.serialize();
    EXPECT_EQ(text,
              R"({"layouts":{"1920x1080":{"placement":)" + kPlacement +
                  R"(,"used":1},)"
                  R"("1920x1080+1920x1080":{"placement":{"monitor":{"name":null,"x":-1920,"y":0,)"
                  R"("w":1920,"h":1080},"rel_x":-16,"rel_y":0,"w":1920,"h":1080,"maximized":true},)"
                  R"("used":2}},"clock":2})");
    auto read = Memory::deserialize(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, memory);
}

// Key order and outer white space are free, and an unknown top-level key is skipped. A missing or
// repeated field, or further text after the value, refuses the whole input instead of giving a
// partly filled Memory.
TEST(MemoryFile, ReaderAcceptsAndRefuses) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"object", R"({"layouts":)" + kLayouts + R"(,"clock":3})", true},
        {"keys in other order", R"({"clock":3,"layouts":)" + kLayouts + "}", true},
        {"unknown key beside layouts and clock",
         R"({"layouts":)" + kLayouts + R"(,"clock":3,"version":2})", true},
        {"two-element array", "[" + kLayouts + ",3]", true},
        {"white space around", " \n\t{\"layouts\":{},\"clock\":0}\r\n ", true},
        {"text after the closing brace", R"({"layouts":{},"clock":0}x)", false},
        {"a second value after it", R"({"layouts":{},"clock":0} {})", false},
        {"no clock", R"({"layouts":)" + kLayouts + "}", false},
        {"no layouts", R"({"clock":3})", false},
        {"clock twice", R"({"layouts":{},"clock":1,"clock":2})", false},
        {"negative clock", R"({"layouts":{},"clock":-1})", false},
        {"fractional clock", R"({"layouts":{},"clock":1.5})", false},
        {"array of three", "[" + kLayouts + ",3,4]", false},
        {"array of one", "[" + kLayouts + "]", false},
        {"slot without used", R"({"layouts":{"k":{"placement":)" + kPlacement + R"(}},"clock":1})",
         false},
        {"a field of a placement twice",
         R"({"layouts":{"k":{"placement":{"monitor":{"name":null,"x":0,"y":0,"w":1,"h":1},)"
         R"("rel_x":1,"rel_x":2,"rel_y":0,"w":1,"h":1,"maximized":false},"used":1}},"clock":1})",
         false},
        {"layouts is an array", R"({"layouts":[],"clock":0})", false},
        {"not JSON", "layouts", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        auto read = Memory::deserialize(c.text);
        // For a text refused against expectation, the message adds the reader's own error.
        EXPECT_EQ(read.has_value(), c.readable) << c.what << (read ? "" : ": " + read.error());
    }
    // The array form takes its elements by position, layouts first and clock second, so the values
    // are checked as well as the success.
    auto arr = Memory::deserialize("[" + kLayouts + ",3]");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->clock, 3u);
    EXPECT_EQ(arr->layouts.at("1920x1080").placement, expected_placement());
}

TEST(PlacementFile, EveryFieldRequiredAndOfItsType) {
    auto read = Placement::deserialize(kPlacement);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected_placement());

    // Changes the first occurrence in a fresh copy. The piece must occur in kPlacement, or find
    // returns npos and replace throws.
    auto with = [](std::string from, std::string to) {
        std::string text = kPlacement;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The numeric limits are passed by exactly one: 2147483648 is INT32_MAX + 1 and 4294967296 is
    // UINT32_MAX + 1. Types are not converted either: 0 does not pass for false.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"no maximized", with(R"(,"maximized":false)", "")},
        {"no monitor name", with(R"("name":"eDP-1",)", "")},
        {"name a number", with(R"("eDP-1")", "7")},
        {"rel_x beyond 32 bits", with(R"("rel_x":100)", R"("rel_x":2147483648)")},
        {"negative width", with(R"("w":1600)", R"("w":-1600)")},
        {"width beyond 32 bits", with(R"("w":1600)", R"("w":4294967296)")},
        {"maximized as a number", with(R"("maximized":false)", R"("maximized":0)")},
        {"monitor twice",
         with(R"("rel_x":100)", R"("monitor":{"name":null,"x":0,"y":0,"w":1,"h":1},"rel_x":100)")},
        {"trailing text", kPlacement + ";"},
        {"an array", "[1,2,3]"},
    };
    for (const auto& [what, text] : refused) EXPECT_FALSE(Placement::deserialize(text)) << what;

    // A negative offset and the extremes of the types are read as they are.
    auto edge = Placement::deserialize(
        with(R"("rel_x":100,"rel_y":50)", R"("rel_x":-2147483648,"rel_y":2147483647)"));
    ASSERT_TRUE(edge) << edge.error();
    EXPECT_EQ(edge->rel_x, INT32_MIN);
    EXPECT_EQ(edge->rel_y, INT32_MAX);
}
