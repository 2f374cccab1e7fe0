// The reader of outside JSON: lone surrogate escapes read as U+FFFD, and the
// nesting bound, at the bound and far beyond it.
#include "vl_core/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vl_core::JsonInputError;
using vl_core::kMaxJsonDepth;
using vl_core::read_json_input;

std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonInput, LoneSurrogateEscapesReadAsReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    struct Case {
        const char* json;
        std::string text;
    } cases[] = {
        {R"("a\ud83d")", "a" + fffd},              // a high half at the end
        {R"("\ude00b")", fffd + "b"},              // a low half alone
        {R"("\uD83D\uDE00")", grin},               // a pair, upper-case hex
        {R"("\ud83d\ud83d\ude00")", fffd + grin},  // a high half before a pair
        {R"("\ude00\ud83d")", fffd + fffd},        // the halves in the wrong order
        {R"("\ud83d\u0041")", fffd + "A"},         // a high half before another escape
        {R"("\\ud83d")", "\\ud83d"},               // an escaped backslash, then text
        {R"("\\\ud83d")", "\\" + fffd},            // ... then a real escape
        {"\"\xE6\xB1\x89\\u6c49\"", "\xE6\xB1\x89\xE6\xB1\x89"},  // raw bytes stay as they are
    };
    for (const auto& c : cases) {
        auto value = read_json_input(c.json);
        ASSERT_TRUE(value) << c.json << ": " << value.error().message;
        EXPECT_EQ(value->get<std::string>(), c.text) << c.json;
    }

    // In keys and deep inside a value too.
    auto object = read_json_input(R"({"k\udc00": [{"t": "x\ud800"}]})");
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["k" + fffd][0]["t"], "x" + fffd);
}

TEST(JsonInput, MalformedTextIsASyntaxError) {
    for (const char* text : {"", "{", R"("\u12")", R"("\ud83d\u")", R"({"a":1} {})", "[1,]",
                             "\"\xFF\"", R"(\ud83d)"}) {
        auto value = read_json_input(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().kind, JsonInputError::Kind::Syntax) << text;
        EXPECT_FALSE(value.error().message.empty());
        EXPECT_TRUE(value.error().shallow.is_null());
    }
}

TEST(JsonInput, ANulByteAfterTheValueIsTrailingCharacters) {
    using namespace std::string_literals;
    // The JSON library's lexer ends the input at a NUL; what follows must
    // still count.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":10,"method":"ping"})"s + '\0' + "junk",
         "trailing characters at line 1 column 42"},
        {"[1]\n  "s + '\0', "trailing characters at line 2 column 3"},
        {"\"x\"\0\0"s, "trailing characters at line 1 column 4"},
        {nested_arrays(kMaxJsonDepth + 1) + '\0', "trailing characters at line 1 column 515"},
    };
    for (const auto& c : cases) {
        auto refused = [&](const auto& value) {
            ASSERT_FALSE(value) << c.message;
            EXPECT_EQ(static_cast<int>(value.error().kind),
                      static_cast<int>(JsonInputError::Kind::Syntax));
            EXPECT_EQ(value.error().message, c.message);
        };
        refused(read_json_input(c.text));
        refused(vl_core::read_ordered_json_input(c.text));
    }
    // A NUL before the value ends, or inside a string, was already refused.
    for (const auto& text : {"{\"a\":"s + '\0' + "1}", "\"a"s + '\0' + "b\"", "\0{}"s}) {
        auto value = read_json_input(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().kind, JsonInputError::Kind::Syntax);
    }
}

TEST(JsonInput, NestingUpToTheBoundIsReadAndBeyondItRefused) {
    // Exactly at the bound, with arrays, objects and both mixed.
    std::string objects;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(kMaxJsonDepth, '}');
    std::string mixed = R"({"x":)" + nested_arrays(kMaxJsonDepth - 2, "{}") + "}";
    for (const std::string& text : {nested_arrays(kMaxJsonDepth), objects, mixed}) {
        auto value = read_json_input(text);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(value->dump(), text);
    }

    // One level more, an empty container included.
    for (const std::string& text :
         {nested_arrays(kMaxJsonDepth + 1), nested_arrays(kMaxJsonDepth, "{}"),
          R"({"a":)" + objects + "}"}) {
        auto value = read_json_input(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().kind, JsonInputError::Kind::TooDeep);
        EXPECT_EQ(value.error().message, "JSON nested deeper than 256 levels");
    }
}

TEST(JsonInput, FarTooDeepKeepsOnlyTheShallowMembers) {
    // A request whose id, or whose params, nest tens of thousands deep.
    auto deep_id = read_json_input(R"({"id":)" + nested_arrays(75032) + "}");
    ASSERT_FALSE(deep_id);
    EXPECT_EQ(deep_id.error().kind, JsonInputError::Kind::TooDeep);
    EXPECT_TRUE(deep_id.error().shallow["id"].is_array());

    auto deep_params = read_json_input(R"({"jsonrpc":"2.0","params":)" + nested_arrays(131141) +
                                       R"(,"method":"tools/call","id":7})");
    ASSERT_FALSE(deep_params);
    ASSERT_EQ(deep_params.error().kind, JsonInputError::Kind::TooDeep);
    const auto& shallow = deep_params.error().shallow;
    EXPECT_EQ(shallow["id"], 7);
    EXPECT_EQ(shallow["method"], "tools/call");
    // The cut keeps the levels within the bound and nothing under them.
    const nlohmann::json* level = &shallow["params"];
    for (std::size_t depth = 2; depth <= kMaxJsonDepth; ++depth) {
        ASSERT_TRUE(level->is_array()) << depth;
        if (depth == kMaxJsonDepth) {
            EXPECT_TRUE(level->empty());
        } else {
            ASSERT_EQ(level->size(), 1u) << depth;
            level = &(*level)[0];
        }
    }

    // Deep, then broken: the text is not JSON at all.
    auto broken = read_json_input(R"({"id":1,"p":)" + nested_arrays(1000) + ",}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, JsonInputError::Kind::Syntax);
}

}  // namespace

TEST(JsonInput, TheOrderedReaderKeepsMembersInTextOrder) {
    auto read = vl_core::read_ordered_json_input(R"({"z":1,"a":{"y":2,"b":[3]},"m":"\ud83d"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->dump(), std::string(R"({"z":1,"a":{"y":2,"b":[3]},"m":")") + "\xEF\xBF\xBD\"}");
    auto deep = vl_core::read_ordered_json_input(R"({"k":)" + std::string(300, '[') +
                                                 std::string(300, ']') + "}");
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind, vl_core::OrderedJsonInputError::Kind::TooDeep);
}
