/*
 * Turns a JSON value into a short phrase for error messages, showing scalars with their value and
 * containers by kind alone.
 */
#include "vl_core/json_describe.h"

namespace vl_core {

using nlohmann::json;

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float: {
            std::string text = v.dump();
            // A dump that reads like an integer gets ".0"; 1e+20 already has its "e". The "n"
            // leaves alone "null", which the library dumps for NaN and infinity.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case json::value_t::string:
            // The dump supplies the quotes and escapes.
            return "string " + v.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

}  // namespace vl_core
