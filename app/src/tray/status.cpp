// The update status item's text.
#include "tray/status.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::tray {

std::optional<StatusItem> update_status_text(std::string_view phase,
                                             const std::optional<std::string>& version,
                                             std::uint64_t downloaded, std::uint64_t total) {
    // In 128 bits: the product must not wrap for a package of any size.
    std::string percent;
    // A total of 0 leaves the percentage out and keeps the division from being reached. The min
    // caps the figure at 100 when more was counted than announced, and the integer division rounds
    // down: 2 of 3 bytes reads " 66%".
    if (total > 0)
        percent = fmt::format(
            " {}%", static_cast<std::uint64_t>(
                        static_cast<unsigned __int128>(std::min(downloaded, total)) * 100 / total));
    if (phase == "downloading") return StatusItem{fmt::format("正在下载更新{}", percent), false};
    if (phase == "verifying") return StatusItem{"正在校验更新包…", false};
    if (phase == "paused") return StatusItem{fmt::format("更新下载已暂停{}，继续…", percent), true};
    if (phase == "ready")
        return StatusItem{fmt::format("重启更新到 {}", version.value_or("新版本")), true};
    if (phase == "error") return StatusItem{"更新下载失败，查看…", true};
    // Any other phase text gives none, on which apply_status takes the item out of the menu.
    return std::nullopt;
}

// One missing field or one of the wrong type rejects the whole payload. The version key must be
// there too, but may be null.
std::optional<UpdaterView> read_updater_state(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto phase = payload.find("phase");
    auto version = payload.find("version");
    auto downloaded = payload.find("downloaded");
    auto total = payload.find("total");
    if (phase == payload.end() || !phase->is_string()) return std::nullopt;
    if (version == payload.end() || !(version->is_string() || version->is_null()))
        return std::nullopt;
    // The JSON library keeps signed and unsigned integers apart: a count stored from a signed C++
    // integer fails this test even when it is positive.
    if (downloaded == payload.end() || !downloaded->is_number_unsigned()) return std::nullopt;
    if (total == payload.end() || !total->is_number_unsigned()) return std::nullopt;
    UpdaterView view;
    view.phase = phase->get<std::string>();
    if (version->is_string()) view.version = version->get<std::string>();
    view.downloaded = downloaded->get<std::uint64_t>();
    view.total = total->get<std::uint64_t>();
    return view;
}

}  // namespace velmora::tray
