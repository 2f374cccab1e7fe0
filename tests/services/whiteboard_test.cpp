/*
 * Checks the two steps a whiteboard text goes through: `validate_scene` parses it and refuses
 * whatever has no `elements` array, and `scene_search_text` draws the searchable lines from a
 * parsed scene. The first is strict and explains each refusal in a message for the user, the
 * second is lenient and skips members of the wrong type. The second is therefore also fed scenes
 * that the first would refuse.
 */
#include "services/whiteboard.h"

#include <gtest/gtest.h>

namespace {

using velmora::ErrorKind;
using velmora::services::whiteboard::scene_search_text;
using velmora::services::whiteboard::validate_scene;

// `message()` is the bare cause and `display()` puts the prefix of the error kind before it. Valid
// JSON of another type and an object without a usable `elements` array get different messages;
// null or an object in place of the array counts as missing.
TEST(ValidateScene, RefusesWhatIsNotASceneObject) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[]", "白板内容必须是 JSON 对象"},
        {"\"scene\"", "白板内容必须是 JSON 对象"},
        {"42", "白板内容必须是 JSON 对象"},
        {"true", "白板内容必须是 JSON 对象"},
        {"null", "白板内容必须是 JSON 对象"},
        {"{}", "白板内容缺少 elements 数组，可能已损坏"},
        {R"({"elements": {}})", "白板内容缺少 elements 数组，可能已损坏"},
        {R"({"elements": null})", "白板内容缺少 elements 数组，可能已损坏"},
    };
    for (const auto& c : cases) {
        auto r = validate_scene(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
        EXPECT_EQ(r.error().display(), std::string("参数无效: ") + c.message) << c.text;
    }
}

// The inputs cover an empty text, two unfinished ones, content after a complete value and a byte
// that is not UTF-8. Each must fail as a syntax error, so "{} trailing" may not be accepted for
// its valid start.
TEST(ValidateScene, SyntaxErrorsCarryTheParsersPositionAndCause) {
    for (const char* text : {"", "{", R"({"elements": [})", "{} trailing", "{\"a\": \"\xFF\"}"}) {
        auto r = validate_scene(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        const std::string& m = r.error().message();
        const std::string prefix = "白板内容不是合法 JSON: ";
        ASSERT_TRUE(m.starts_with(prefix)) << m;
        // All inputs are a single line, so the line is known while the column differs and is left
        // open.
        EXPECT_NE(m.find("line 1, column"), std::string::npos) << m;
        // The library's internal identifier is not part of what the user sees.
        EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
    }
}

TEST(ValidateScene, ReturnsTheParsedSceneWithUnknownMembersIntact) {
    auto r = validate_scene(R"({"type": "excalidraw", "elements": [], "appState": {"x": 1}})");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE((*r)["elements"].empty());
    EXPECT_EQ((*r)["appState"]["x"], 1);
    EXPECT_EQ(scene_search_text(*r), "");
}

TEST(SceneSearchText, TakesLiveTextsAndFrameNamesInOrder) {
    struct Case {
        const char* name;
        const char* scene;
        const char* expected;
    } cases[] = {
        {"texts and frame joined without trailing line feed",
         R"({"elements": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"},
                          {"type": "frame", "name": "F"}]})",
         "a\nb\nF"},
        {"surrounding spaces kept, blank text dropped",
         R"({"elements": [{"type": "text", "text": "  padded  "}, {"type": "text", "text": "   "},
                          {"type": "text", "text": "\u3000"}]})",
         "  padded  "},
        {"only boolean true deletes",
         R"({"elements": [{"type": "text", "text": "gone", "isDeleted": true},
                          {"type": "text", "text": "kept", "isDeleted": "true"},
                          {"type": "text", "text": "also", "isDeleted": false},
                          {"type": "text", "text": "one", "isDeleted": 1}]})",
         "kept\nalso\none"},
        {"shapes contribute nothing even with a text member",
         R"({"elements": [{"type": "rectangle", "text": "r"}, {"type": "arrow", "text": "a"},
                          {"type": "frame", "text": "t"}, {"type": "text", "name": "n"}]})",
         ""},
        {"bound text counts like any text",
         R"({"elements": [{"type": "rectangle", "id": "box", "boundElements": [{"id": "t"}]},
                          {"type": "text", "id": "t", "containerId": "box", "text": "inside"}]})",
         "inside"},
        {"odd members and elements are ignored",
         R"({"elements": [1, "x", null, {"type": 7, "text": "x"}, {"type": "text", "text": 5},
                          {"type": "frame", "name": null}, {"text": "no type"},
                          {"type": "frame", "name": "ok"}]})",
         "ok"},
        {"elements not an array", R"({"elements": {"type": "text", "text": "x"}})", ""},
        {"no elements", R"({"other": []})", ""},
        {"not an object", R"([{"type": "text", "text": "x"}])", ""},
    };
    for (const auto& c : cases) {
        // Parsed directly and not through `validate_scene`, which would refuse the last three
        // scenes before the function under test saw them.
        auto scene = nlohmann::json::parse(c.scene);
        EXPECT_EQ(scene_search_text(scene), c.expected) << c.name;
    }
}

}  // namespace
