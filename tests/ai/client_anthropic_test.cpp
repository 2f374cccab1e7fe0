// The Messages body made from a prepared chat-completions body, and the
// pseudo-tool-call clean-up.
#include <gtest/gtest.h>

#include "services/anthropic.h"

namespace {

using namespace velmora::services::anthropic;

// Builds both the input messages and the expected ones. Because content is a Json value, a test
// can pass a string, an array of parts or even a bare number through the same helper.
Json msg(const char* role, Json content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

// Compares dumped text instead of Json values, so member order is pinned along with the contents.
// The blank system text is skipped and the other two are joined by an empty line, giving "A\n\nB".
// The temperature of 0.3 does not reach the result, while stream does because it is true.
TEST(AnthropicBody, SystemTextsAndMemberOrder) {
    Json body = {{"model", "claude-x"},
                 {"temperature", 0.3},
                 {"stream", true},
                 {"messages", Json::array({msg("system", "A"), msg("system", "   "),
                                           msg("system", "B"), msg("user", "hi")})}};
    Json out = build_anthropic_body(body, 4096);
    EXPECT_EQ(
        out.dump(),
        R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"hi"}],"system":"A\n\nB","stream":true})");
    // A blank system text leaves nothing to join, so the member is left out instead of being sent
    // empty.
    Json no_system = build_anthropic_body(
        {{"messages", Json::array({msg("system", " "), msg("user", "x")})}}, 1);
    EXPECT_FALSE(no_system.contains("system"));
    // On a non-const Json object operator[] also yields null for a missing key, so this holds
    // whether model is written as null or left out.
    EXPECT_TRUE(no_system["model"].is_null());
}

// The opening assistant "hello" is dropped so that the list starts with a user turn. The two tool
// messages in a row become one user message holding two tool_result blocks, and the real user text
// after them stays a message of its own.
TEST(AnthropicBody, ToolTurnsMergeAndLeadingAssistantGoes) {
    // The arguments are JSON held in a string, and the builder must parse them: {"q":1} arrives as
    // an object under input.
    Json call = {{"id", "c1"},
                 {"type", "function"},
                 {"function", {{"name", "search"}, {"arguments", "{\"q\":1}"}}}};
    // Arguments that do not parse give an empty input object. The call itself is kept, so the
    // result for c2 still has a tool_use to refer to.
    Json bad = {{"id", "c2"},
                {"type", "function"},
                {"function", {{"name", "get"}, {"arguments", "not json"}}}};
    Json body = {{"messages",
                  Json::array({msg("assistant", "hello"), msg("user", "find"),
                               Json{{"role", "assistant"},
                                    {"content", ""},
                                    {"tool_calls", Json::array({call, bad})}},
                               Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "r1"}},
                               Json{{"role", "tool"},
                                    {"tool_call_id", "c2"},
                                    {"content", Json::array({{{"type", "text"}, {"text", "r2"}}})}},
                               msg("user", "thanks")})}};
    Json out = build_anthropic_body(body, 100);
    Json want = Json::array(
        {msg("user", "find"),
         msg("assistant",
             Json::array(
                 {{{"type", "tool_use"}, {"id", "c1"}, {"name", "search"}, {"input", {{"q", 1}}}},
                  {{"type", "tool_use"},
                   {"id", "c2"},
                   {"name", "get"},
                   {"input", Json::object()}}})),
         msg("user",
             Json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "r1"}},
                          {{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "r2"}}})),
         msg("user", "thanks")});
    EXPECT_EQ(out["messages"], want);

    // Tool results at the end become a last user message; text beside calls comes first.
    Json tail = {{"messages", Json::array({msg("user", "q"),
                                           Json{{"role", "assistant"},
                                                {"content", "let me"},
                                                {"tool_calls", Json::array({call})}},
                                           Json{{"role", "tool"}, {"content", "r"}}})}};
    // No user message follows the tool result here, so the builder has to write out the gathered
    // results after its last input message. Three messages come out: the question, the call and
    // the result.
    Json t = build_anthropic_body(tail, 1)["messages"];
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1]["content"][0], (Json{{"type", "text"}, {"text", "let me"}}));
    // The tool message carries no tool_call_id, and the block then holds an empty string. A
    // missing member would read as null and fail this comparison.
    EXPECT_EQ(t[2]["content"][0]["tool_use_id"], "");
}

// Text parts collapse to a plain string, so "see" survives without its image. A message with only
// an image, a blank assistant text and the number 5 leave no text and are dropped. The message
// without a role counts as a user one, and the two user messages left are not merged.
TEST(AnthropicBody, ContentPartsAndDroppedMessages) {
    Json body = {
        {"messages",
         Json::array(
             {msg("user",
                  Json::array({{{"type", "text"}, {"text", "see"}},
                               {{"type", "image_url"}, {"image_url", {{"url", "data:"}}}}})),
              msg("user",
                  Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:"}}}}})),
              msg("assistant", "  "), Json{{"content", "no role"}}, msg("user", 5)})}};
    Json out = build_anthropic_body(body, 1)["messages"];
    EXPECT_EQ(out, Json::array({msg("user", "see"), msg("user", "no role")}));
}

TEST(AnthropicBody, MaxTokens) {
    struct Case {
        Json value;
        std::int64_t want;
    };
    // Only whole numbers from 1 upwards are taken over. Zero, a negative, a fraction and a number
    // in quotes all give the fallback of 777.
    const Case cases[] = {{0, 777},       {-3, 777}, {1.5, 777},  {"100", 777},
                          {nullptr, 777}, {1, 1},    {2048, 2048}};
    for (const auto& c : cases) {
        Json body = {{"messages", Json::array({msg("user", "x")})}};
        // A null row stands for a body without the member, so it tests absence and not an explicit
        // null.
        if (!c.value.is_null()) body["max_tokens"] = c.value;
        EXPECT_EQ(build_anthropic_body(body, 777)["max_tokens"], c.want) << c.value.dump();
    }
    // Parsed from text, a number without a sign is unsigned: 0 is still
    // below 1, and a value past int64 is capped rather than wrapped.
    struct Parsed {
        const char* text;
        std::int64_t want;
    };
    // The last value is 2^64 - 1. Read as a signed number it would be -1 and end up as 777, so the
    // expected INT64_MAX shows that the cap comes first.
    const Parsed parsed[] = {
        {"0", 777}, {"-0", 777}, {"1", 1}, {"4096", 4096}, {"18446744073709551615", INT64_MAX}};
    for (const auto& c : parsed) {
        // The body is put together as text because the parser then chooses the number type. An int
        // literal, as in the table above, would be stored as signed.
        std::string text = R"({"messages":[{"role":"user","content":"x"}],"max_tokens":)";
        Json body = Json::parse(text.append(c.text).append("}"));
        EXPECT_EQ(build_anthropic_body(body, 777)["max_tokens"], c.want) << c.text;
    }
}

// The parameters move unchanged to input_schema. Tool b has null parameters and gets an empty
// object schema, and its missing description is not filled in. The third tool has no name and is
// dropped.
TEST(AnthropicBody, Tools) {
    Json tools = Json::array(
        {{{"type", "function"},
          {"function",
           {{"name", "a"},
            {"description", "d"},
            {"parameters", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}}}},
         {{"type", "function"}, {"function", {{"name", "b"}, {"parameters", nullptr}}}},
         {{"type", "function"}, {"function", {{"description", "nameless"}}}}});
    Json out =
        build_anthropic_body({{"messages", Json::array({msg("user", "x")})}, {"tools", tools}}, 1);
    Json want = Json::array(
        {{{"name", "a"},
          {"description", "d"},
          {"input_schema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}},
         {{"name", "b"}, {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}}});
    EXPECT_EQ(out["tools"], want);
    EXPECT_EQ(out["tool_choice"], (Json{{"type", "auto"}}));
    // With the nameless tool alone the converted list is empty, and then neither tools nor
    // tool_choice may appear.
    Json none =
        build_anthropic_body({{"messages", Json::array()}, {"tools", Json::array({tools[2]})}}, 1);
    EXPECT_FALSE(none.contains("tools"));
    EXPECT_FALSE(none.contains("tool_choice"));
}

TEST(PseudoToolCalls, RemovedFromReplies) {
    // Four forms are removed here: a tag block with attributes over several lines, a fenced
    // tool_code block, a functions. line and a Tool: line. The last call stays because its
    // parenthesis closes only on the next line. The blank lines around the removed parts shrink to
    // one.
    std::string reply =
        "Here is what I found.\n\n<tool_call name=\"x\">{\"q\": 1}\n</tool_call>\n\n\n"
        "```tool_code\nsearch_notes(\"a\")\n```\n\n"
        "functions.search_notes(query)\n\n"
        "Tool: get_note(12)\n\n"
        "tool_call: open_it(\nmore)\n\nDone.";
    EXPECT_EQ(strip_pseudo_tool_calls(reply),
              "Here is what I found.\n\ntool_call: open_it(\nmore)\n\nDone.");
    // Tag names match in any letter case, even when the opening and closing tags differ, and the
    // outer spaces are trimmed.
    EXPECT_EQ(strip_pseudo_tool_calls("  <TOOL_USE>x</Tool_Use> plain "), "plain");
    EXPECT_EQ(strip_pseudo_tool_calls("a\n\n\n\nb"), "a\n\nb");
}

}  // namespace
