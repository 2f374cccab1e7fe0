// Small readers of command answers for tests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace test_support {

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// The ids of an array of records (or of plain ids).
inline std::vector<std::int64_t> ids_of(const nlohmann::ordered_json& list) {
    std::vector<std::int64_t> ids;
    for (const auto& item : list)
        ids.push_back(item.is_object() ? item.at("id").get<std::int64_t>()
                                       : item.get<std::int64_t>());
    return ids;
}

}  // namespace test_support
