// TRY(expr): evaluate an std::expected, return its error from the enclosing
// function when it holds one, else yield its value. Works for expected<void>
// too (the statement expression then has type void).
#pragma once

#include <expected>
#include <utility>

#define TRY(...)                                                    \
    ({                                                              \
        auto _try_result = (__VA_ARGS__);                           \
        if (!_try_result.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                             \
    })
