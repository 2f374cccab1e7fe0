// The error value of the tool core: a JSON-RPC error code, a message and an
// optional cause (the lower error's text) that callers printing the whole
// chain show after the message.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vl_core {

inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kMethodNotFound = -32601;

struct Error {
    int code = kInternalError;
    std::string message;
    std::optional<std::string> cause;

    static Error invalid_params(std::string m) { return {kInvalidParams, std::move(m), {}}; }
    static Error internal(std::string m) { return {kInternalError, std::move(m), {}}; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace vl_core
