// Optional values in the JSON answers: a missing value is written as null.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace velmora::util {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace velmora::util
