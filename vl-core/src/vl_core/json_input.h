// The reader of JSON texts that come from outside the program: MCP clients,
// the desktop page. It bounds nesting while it parses, so no value deeper
// than the bound is ever built (the library's copy, dump and comparison
// recurse once per level and would overrun the stack), and it reads lone
// UTF-16 surrogate escapes, which JavaScript's JSON.stringify writes for a
// text cut inside a surrogate pair, as U+FFFD, the way a UTF-8 encoder of
// such a text would.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vl_core {

// Deepest nesting of arrays and objects accepted; the outermost container
// is level 1.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The four hexadecimal digits of a \u escape at `at`, or none.
std::optional<unsigned> json_hex4(std::string_view text, std::size_t at);

template <class Json>
struct BasicJsonInputError {
    enum class Kind {
        Syntax,   // not one well-formed JSON value
        TooDeep,  // well-formed, but nested deeper than kMaxJsonDepth
    };
    Kind kind = Kind::Syntax;
    // The position and the cause, without the library's identifier.
    std::string message;
    // TooDeep only: the value with every array and object beyond the bound
    // left out (a member whose value was left out is absent), so that a
    // caller can still find a top-level member it needs for its answer,
    // such as a request's id. Null for a syntax error.
    Json shallow;
};
using JsonInputError = BasicJsonInputError<nlohmann::json>;
using OrderedJsonInputError = BasicJsonInputError<nlohmann::ordered_json>;

// Parses exactly one JSON value: white space may surround it, anything else
// after it (a NUL byte and what follows included) is a syntax error. Each
// \uXXXX escape of a surrogate that is not part of a high-low pair reads as
// U+FFFD; raw bytes are never changed. Duplicate keys keep the last value.
std::expected<nlohmann::json, JsonInputError> read_json_input(std::string_view text);

// The same, keeping the members of each object in the order of the text.
std::expected<nlohmann::ordered_json, OrderedJsonInputError> read_ordered_json_input(
    std::string_view text);

}  // namespace vl_core
