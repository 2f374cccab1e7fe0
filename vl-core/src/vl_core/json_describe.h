// The decoder texts that name a JSON value of an unexpected kind, shared by
// the tool argument decoders, the tools/call parameters and vl-mcp's
// discovery file reader.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vl_core {

// How the decoder names a JSON value it did not expect: "null",
// "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json(const nlohmann::json& value);

// "invalid type: <described value>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace vl_core
