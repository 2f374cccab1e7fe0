// The Anthropic Messages form of a prepared OpenAI chat-completions body, and
// the clean-up of replies in which a model imitates a tool call in text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::services::anthropic {

using Json = nlohmann::ordered_json;

// The Messages request body: system texts joined, tool results merged into
// user messages, leading assistant turns dropped, tools converted; every
// member not carried over (temperature, response_format, ...) is left out.
Json build_anthropic_body(const Json& body, std::int64_t output_limit);

// A text content as it is; the joined text parts of an array; else "".
std::string content_text(const Json& content);
// One OpenAI function tool as a Messages tool; none without a name.
std::optional<Json> convert_tool(const Json& tool);

// Removes pseudo tool calls (tags, fenced blocks, call lines), cuts runs of
// blank lines to one and trims the text.
std::string strip_pseudo_tool_calls(std::string_view text);

}  // namespace velmora::services::anthropic
