// The tray's update status item: what it shows for the updater's state, and
// the part of the updater's state event it is computed from.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tray {

struct StatusItem {
    std::string label;
    bool enabled = false;

    bool operator==(const StatusItem&) const = default;
};

// The label and enabled flag for an updater phase; none for the phases in
// which the updater has nothing to show (the item then leaves the menu).
std::optional<StatusItem> update_status_text(std::string_view phase,
                                             const std::optional<std::string>& version,
                                             std::uint64_t downloaded, std::uint64_t total);

// The fields of an updater state event that the item needs.
struct UpdaterView {
    std::string phase;
    std::optional<std::string> version;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

// None when the payload is not an updater state (the event is then ignored).
std::optional<UpdaterView> read_updater_state(const nlohmann::json& payload);

}  // namespace velmora::tray
