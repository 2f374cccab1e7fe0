// Decoding of tool arguments: the integer form, the other field forms and the
// decoder's messages.
#include "vl_core/tool_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace vl_core;

// One row of the integer table: JSON source text with the outcome expected from decoding it. When
// value is set the decoder must return it and error is unused; otherwise error must hold the exact
// message. Keeping the input as text lets a row tell 3 from 3.0 and a number from a quoted one.
struct IntCase {
    const char* json_text;
    std::optional<std::int64_t> value;  // none: decoding fails with `error`
    const char* error;
};

TEST(AnyInt, RequiredFormTable) {
    // Quoted numbers are trimmed, including tabs and U+3000, and may carry one sign. Both ends of
    // the 64-bit range are accepted, and one step beyond gives separate messages for too large and
    // too small. The same oversized value as a bare number only reports that no variant matched,
    // as do 3.0 and 1e2, which are floating point in JSON even though they are whole.
    const IntCase cases[] = {
        {"42", 42, nullptr},
        {"-7", -7, nullptr},
        {"\"42\"", 42, nullptr},
        {"\"  42 \\t\"", 42, nullptr},
        {"\"\u300042\u3000\"", 42, nullptr},
        {"\"+42\"", 42, nullptr},
        {"\"-0\"", 0, nullptr},
        {"\"9223372036854775807\"", INT64_MAX, nullptr},
        {"\"-9223372036854775808\"", INT64_MIN, nullptr},
        {"9223372036854775807", INT64_MAX, nullptr},
        {"\"4 2\"", std::nullopt, "invalid digit found in string"},
        {"\"4.0\"", std::nullopt, "invalid digit found in string"},
        {"\"0x10\"", std::nullopt, "invalid digit found in string"},
        {"\"-\"", std::nullopt, "invalid digit found in string"},
        {"\"+\"", std::nullopt, "invalid digit found in string"},
        {"\"+-1\"", std::nullopt, "invalid digit found in string"},
        {"\"\"", std::nullopt, "cannot parse integer from empty string"},
        {"\"   \"", std::nullopt, "cannot parse integer from empty string"},
        {"\"9223372036854775808\"", std::nullopt, "number too large to fit in target type"},
        {"\"-9223372036854775809\"", std::nullopt, "number too small to fit in target type"},
        {"9223372036854775808", std::nullopt,
         "data did not match any variant of untagged enum AnyInt"},
        {"3.0", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
        {"1e2", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
        {"true", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
        {"null", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
        {"[1]", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
        {"{}", std::nullopt, "data did not match any variant of untagged enum AnyInt"},
    };
    for (const auto& c : cases) {
        auto r = any_int::required(json::parse(c.json_text));
        // The value is read only after the assertion, which ends the test on failure so that an
        // error result is never dereferenced.
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.json_text << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.json_text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.json_text;
            EXPECT_EQ(r.error(), c.error) << c.json_text;
        }
    }
}

// There are two layers: the outer result says whether decoding worked, the inner optional whether
// a number was given. Null and blank text succeed with an empty inner value, but a wrong type such
// as true still fails.
TEST(AnyInt, OptionalTreatsNullAndBlankTextAsAbsent) {
    for (const char* text : {"null", "\"\"", "\"  \"", "\"\u3000\""}) {
        auto r = any_int::optional(json::parse(text));
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_FALSE(r->has_value()) << text;
    }
    EXPECT_EQ(any_int::optional(json("12")).value(), 12);
    EXPECT_EQ(any_int::optional(json(true)).error(),
              "data did not match any variant of untagged enum AnyInt");
}

// Elements follow the required form, so a blank string fails the whole list instead of being
// skipped.
TEST(AnyInt, ListFailsOnOneBadElement) {
    EXPECT_EQ(any_int::list(json::parse(R"([1, "2", " 3 "])")).value(),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(any_int::list(json::parse(R"([1, "x"])")).error(), "invalid digit found in string");
    EXPECT_EQ(any_int::list(json::parse(R"([1, ""])")).error(),
              "cannot parse integer from empty string");
    EXPECT_EQ(any_int::list(json(5)).error(), "invalid type: integer `5`, expected a sequence");
}

// The text a decoding failure of the arguments reaches the client with.
template <class Record>
std::string decode_error(const char* args) {
    // The checks are non-fatal because a fatal assertion cannot be used in a function that returns
    // a value. The early return below therefore keeps a successful result from being asked for its
    // error.
    auto r = decode_args<Record>(json::parse(args));
    EXPECT_FALSE(r.has_value()) << args;
    if (r.has_value()) return "";
    EXPECT_EQ(r.error().code, kInvalidParams);
    return r.error().message;
}

TEST(DecodeArgs, FieldFormMessages) {
    const std::string p = "failed to deserialize parameters: ";
    EXPECT_EQ(decode_error<SearchNotesArgs>("{}"), p + "missing field `query`");
    // Null arguments behave like an empty object and report the missing field, whereas an array is
    // refused as the wrong type.
    EXPECT_EQ(decode_error<SearchNotesArgs>("null"), p + "missing field `query`");
    EXPECT_EQ(decode_error<SearchNotesArgs>(R"({"query": 5})"),
              p + "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_error<SearchNotesArgs>(R"({"query": null})"),
              p + "invalid type: null, expected a string");
    // A limit accepts no text, unlike an id, and gives different messages for text, a negative
    // number and a fraction.
    EXPECT_EQ(decode_error<SearchNotesArgs>(R"({"query": "a", "limit": "10"})"),
              p + "invalid type: string \"10\", expected usize");
    EXPECT_EQ(decode_error<SearchNotesArgs>(R"({"query": "a", "limit": -1})"),
              p + "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(decode_error<SearchNotesArgs>(R"({"query": "a", "limit": 1.5})"),
              p + "invalid type: floating point `1.5`, expected usize");
    EXPECT_EQ(decode_error<SearchNotesArgs>("[1]"),
              p + "invalid type: sequence, expected struct SearchNotesArgs");
    EXPECT_EQ(decode_error<CreateTaskArgs>(R"({"title": "t", "important": 1})"),
              p + "invalid type: integer `1`, expected a boolean");
    // A null in a required id does not count as a missing field; it reaches the integer decoder
    // and fails there.
    EXPECT_EQ(decode_error<UpdateNoteArgs>(R"({"id": null})"),
              p + "data did not match any variant of untagged enum AnyInt");
    EXPECT_EQ(decode_error<MoveNotesBatchArgs>(R"({"ids": "1,2"})"),
              p + "invalid type: string \"1,2\", expected a sequence");
    // A bad value of a present key is reported before a missing one.
    EXPECT_EQ(decode_error<CreateNoteArgs>(R"({"content": 3})"),
              p + "invalid type: integer `3`, expected a string");
    EXPECT_EQ(decode_error<CreateNoteArgs>(R"({"content": "x"})"), p + "missing field `title`");
}

// Shows which inputs count as absent. Null does, and so does blank text for the integer field
// priority. The empty title and the false mark_done are present values, which lets an update store
// them. Unknown keys are ignored.
TEST(DecodeArgs, OptionalFieldsAndUnknownKeys) {
    auto a = decode_args<UpdateTaskArgs>(json::parse(
        R"({"id": " 7 ", "title": "", "due_date": null, "priority": "", "mark_done": false,
            "unknown": [1, 2]})"));
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->id, 7);
    EXPECT_EQ(a->title, std::optional<std::string>(""));
    EXPECT_FALSE(a->due_date.has_value());
    EXPECT_FALSE(a->priority.has_value());
    EXPECT_EQ(a->mark_done, std::optional<bool>(false));
    EXPECT_FALSE(a->important.has_value());

    auto s = decode_args<SearchNotesArgs>(json::parse(R"({"query": "q", "limit": null})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->limit.has_value());
}

// The full refusal text is spelled out only here; the tool tests compare against whatever
// read_only_error returns, so a change of wording has to be made in this one test.
TEST(ToolRules, ReadOnlyRefusalAndLimits) {
    EXPECT_TRUE(read_only_error(true).has_value());
    auto refused = read_only_error(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, kInvalidParams);
    EXPECT_EQ(refused.error().message,
              "vl-mcp 当前是只读模式，无法写入。原因是客户端配置没加 --writable，或用户在Velmora"
              "「设置 → MCP 服务器」关掉了「允许外部 AI 修改」。请告诉用户，不要重试。");

    // Without a limit the default of 20 applies; a given one is held between 1 and 100. The
    // largest unsigned value must also end at 100: converted to a signed number before the
    // comparison it would become -1 and end at the lower bound instead.
    EXPECT_EQ(effective_limit(std::nullopt, 20, 100), 20);
    EXPECT_EQ(effective_limit(0, 20, 100), 1);
    EXPECT_EQ(effective_limit(100, 20, 100), 100);
    EXPECT_EQ(effective_limit(1000, 20, 100), 100);
    EXPECT_EQ(effective_limit(UINT64_MAX, 20, 100), 100);
}

}  // namespace
