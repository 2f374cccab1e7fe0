// The Messages body built from the one prepared body shape, and the
// pseudo-tool-call clean-up of final replies.
#include "services/anthropic.h"

#include <re2/re2.h>

#include <vector>

#include "vl_core/text.h"

namespace velmora::services::anthropic {

namespace {

bool blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

// A member of the wrong type reads as "" just like a missing one, so the callers need no type
// checks of their own.
std::string text_member(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Hands out a copy, so the caller may change or move it without touching the body. A missing
// member and an explicit null look the same.
Json member_or_null(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? Json(nullptr) : *it;
}

// Puts the gathered tool_result blocks into one user message and makes pending an empty array
// again for the next group; with nothing gathered it adds no message.
void flush_tool_results(Json& messages, Json& pending) {
    if (pending.empty()) return;
    messages.push_back(Json{{"role", "user"}, {"content", std::move(pending)}});
    pending = Json::array();
}

Json tool_use_block(const Json& call) {
    Json function = member_or_null(call, "function");
    std::string arguments = text_member(function, "arguments");
    // A chat-completions call carries its arguments as JSON text, a tool_use block as an object.
    // Parsing without exceptions turns broken text into a discarded value, which the next check
    // rejects just as it rejects 5 or [1]; all of these go out as {}.
    Json input = Json::parse(arguments, nullptr, false);
    if (!input.is_object()) input = Json::object();
    return Json{{"type", "tool_use"},
                {"id", member_or_null(call, "id")},
                {"name", member_or_null(function, "name")},
                {"input", std::move(input)}};
}

}  // namespace

std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    // Parts without a string text, such as pictures, are skipped, and nothing is put between the
    // others: "ab" and "cd" give "abcd".
    for (const auto& part : content)
        if (part.is_object())
            if (auto it = part.find("text"); it != part.end() && it->is_string())
                out += it->get_ref<const std::string&>();
    return out;
}

std::optional<Json> convert_tool(const Json& tool) {
    Json function = member_or_null(tool, "function");
    if (!function.is_object()) return std::nullopt;
    auto name = function.find("name");
    if (name == function.end() || !name->is_string()) return std::nullopt;
    Json out{{"name", *name}};
    if (auto d = function.find("description"); d != function.end() && d->is_string())
        out["description"] = *d;
    // The Messages form requires an input_schema, so a tool without usable parameters gets the
    // schema of an object without properties.
    auto parameters = function.find("parameters");
    if (parameters != function.end() && parameters->is_object())
        out["input_schema"] = *parameters;
    else
        out["input_schema"] = Json{{"type", "object"}, {"properties", Json::object()}};
    return out;
}

// Goes through the messages once, in order. Two tool messages after an assistant turn with two
// calls gather in pending and leave as one user message with two tool_result blocks as soon as
// another role, or the end of the list, follows.
Json build_anthropic_body(const Json& body, std::int64_t output_limit) {
    Json messages = Json::array();
    Json pending = Json::array();
    std::vector<std::string> system;

    Json input_messages = member_or_null(body, "messages");
    if (input_messages.is_array()) {
        for (const auto& message : input_messages) {
            std::string role = text_member(message, "role");
            Json content = member_or_null(message, "content");
            // Has to come before the current message is added, or the tool results would land
            // behind it.
            if (role != "tool") flush_tool_results(messages, pending);
            if (role == "system") {
                std::string t = content_text(content);
                if (!blank(t)) system.push_back(std::move(t));
            } else if (role == "tool") {
                pending.push_back(Json{{"type", "tool_result"},
                                       {"tool_use_id", text_member(message, "tool_call_id")},
                                       {"content", content_text(content)}});
            } else if (role == "assistant") {
                std::string t = content_text(content);
                Json calls = member_or_null(message, "tool_calls");
                // With tool calls the content must be a list of blocks: the text first, if it
                // isn't blank, then one tool_use block per call. Without calls the plain text is
                // enough, and a blank turn is left out.
                if (calls.is_array() && !calls.empty()) {
                    Json blocks = Json::array();
                    if (!blank(t)) blocks.push_back(Json{{"type", "text"}, {"text", t}});
                    for (const auto& call : calls) blocks.push_back(tool_use_block(call));
                    messages.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
                } else if (!blank(t)) {
                    messages.push_back(Json{{"role", "assistant"}, {"content", t}});
                }
            } else {
                // Any role not handled above, a missing one included, counts as the user's.
                std::string t = content_text(content);
                if (!blank(t)) messages.push_back(Json{{"role", "user"}, {"content", t}});
            }
        }
    }
    // Results at the very end of the list have no later message that would push them out.
    flush_tool_results(messages, pending);
    while (!messages.empty() && messages.front().value("role", "") == "assistant")
        messages.erase(messages.begin());

    // A wanted length below 1 is no length: the output limit goes instead,
    // whether the number came in signed or (as parsed text gives it)
    // unsigned. Unsigned values above int64 are still "at least 1".
    std::int64_t max_tokens = output_limit;
    Json wanted = member_or_null(body, "max_tokens");
    // is_number_integer() also holds for unsigned values, so the unsigned case must be tested
    // first; 2^63 is then capped at INT64_MAX instead of turning negative. A fraction such as
    // 100.5 passes neither test and leaves the output limit in place.
    if (wanted.is_number_unsigned()) {
        if (const auto v = wanted.get<std::uint64_t>(); v >= 1)
            max_tokens = static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
    } else if (wanted.is_number_integer()) {
        if (const auto v = wanted.get<std::int64_t>(); v >= 1) max_tokens = v;
    }

    Json out = Json::object();
    out["model"] = member_or_null(body, "model");
    out["max_tokens"] = max_tokens;
    out["messages"] = std::move(messages);
    // The Messages form takes the system text as a member of its own, not as a message. Several
    // texts are joined with an empty line between them.
    if (!system.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < system.size(); ++i) {
            if (i > 0) joined += "\n\n";
            joined += system[i];
        }
        out["system"] = std::move(joined);
    }
    Json stream = member_or_null(body, "stream");
    if (stream.is_boolean() && stream.get<bool>()) out["stream"] = true;
    Json tools = Json::array();
    Json input_tools = member_or_null(body, "tools");
    if (input_tools.is_array())
        for (const auto& tool : input_tools)
            if (auto converted = convert_tool(tool)) tools.push_back(std::move(*converted));
    // tool_choice goes out only together with tools; when no tool could be converted, both members
    // stay away.
    if (!tools.empty()) {
        out["tools"] = std::move(tools);
        out["tool_choice"] = Json{{"type", "auto"}};
    }
    return out;
}

std::string strip_pseudo_tool_calls(std::string_view text) {
    // Compiled once; RE2 matches in linear time whatever the reply holds.
    static const RE2 kXml(
        R"((?is)<\s*(?:tool_call|tool_use|tool|function_call)\b[^>]*>.*?<\s*/\s*(?:tool_call|tool_use|tool|function_call)\s*>)");
    // The word must follow the fence directly, apart from white space, so an ordinary code block
    // such as ```python stays. In the tag pattern above, the closing name need not equal the
    // opening one, and a tag that is never closed stays.
    static const RE2 kFenced(
        R"((?is)```\s*(?:tool_call|tool_code|tool_use|function_call)\b.*?```)");
    // The call must fill its line: "tool: search(x)" goes, while a sentence that mentions
    // functions.search(x) stays.
    static const RE2 kCallLine(
        R"((?im)^\s*(?:functions\.|tool:\s*|tool_call:\s*)[a-z_][a-z0-9_]*\s*\([^\n]*\)\s*$)");
    static const RE2 kBlankRun(R"(\n{3,})");
    std::string out(text);
    RE2::GlobalReplace(&out, kXml, "");
    RE2::GlobalReplace(&out, kFenced, "");
    RE2::GlobalReplace(&out, kCallLine, "");
    // Comes after the three removals because they leave gaps behind: "a\n\n\n\nb" becomes
    // "a\n\nb".
    RE2::GlobalReplace(&out, kBlankRun, "\n\n");
    return std::string(vl_core::trim_white_space(out));
}

}  // namespace velmora::services::anthropic
