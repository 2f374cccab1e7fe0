/*
 * Words the error for a JSON value of the wrong type: invalid_type builds its sentence around what
 * describe_json_value returns.
 */
#include "util/json_mismatch.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

namespace velmora::util {

namespace {

std::string format_float(double value) {
    // Whole values keep one decimal, so 5.0 reads as "5.0" and not like the integer 5, while 2.5
    // stays "2.5"; infinities and NaN take the plain form.
    if (std::isfinite(value) && value == std::trunc(value)) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Type::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Type::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Type::number_float:
            return fmt::format("floating point `{}`", format_float(value.get<double>()));
        case Type::string:
            // dump adds the quotes and escapes, so a line break inside the string comes out as \n;
            // with the default handler, invalid UTF-8 would throw here instead of becoming U+FFFD.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        case Type::binary:
            return "byte array";
        case Type::discarded:
            break;
    }
    return "unknown value";
}

std::unexpected<std::string> invalid_type(const nlohmann::json& found, std::string_view expected) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

}  // namespace velmora::util
