#pragma once
// The wording of argument type mismatches, shared by every decoder that reads
// command arguments: "invalid type: integer `5`, expected a string".
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::util {

// How a found value is named in a mismatch ("null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence", "map").
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}".
std::unexpected<std::string> invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace velmora::util
