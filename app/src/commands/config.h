// The generic settings commands and the text health check, as the UI
// reaches them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmora::commands::config {

// One settings row as the UI sees it.
struct AppConfig {
    std::string key;
    std::string value;
};

nlohmann::ordered_json to_json(const AppConfig& row);

}  // namespace velmora::commands::config
