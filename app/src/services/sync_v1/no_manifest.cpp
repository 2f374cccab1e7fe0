#include "services/sync_v1/no_manifest.h"

namespace velmora::services::sync_v1 {

bool is_snapshot_archive(std::string_view name) {
    return name.starts_with("vl-sync-") && (name.ends_with(".zip") || name.ends_with(".zip.enc"));
}

std::optional<std::string_view> find_snapshot_archive(std::span<const std::string> names,
                                                      std::size_t& cursor) {
    while (cursor < names.size()) {
        const std::string& name = names[cursor++];
        if (is_snapshot_archive(name)) return std::string_view(name);
    }
    return std::nullopt;
}

std::string no_manifest_message(const std::optional<std::vector<std::string>>& root_files) {
    if (!root_files)
        return "远端还没有多端同步数据（缺少 "
               "manifest.json）。请先在已有数据的设备上点一次「推送」，"
               "并确认两台设备填的是同一个同步地址 / 目录。";
    std::size_t cursor = 0;
    if (auto first = find_snapshot_archive(*root_files, cursor)) {
        std::string joined(*first);
        while (auto next = find_snapshot_archive(*root_files, cursor)) {
            joined += "、";
            joined += *next;
        }
        return "这个目录里只有「快照归档」的整包备份（" + joined +
               "），没有多端同步数据。两者是两套数据：要恢复整包备份，请到电脑端「设置 → 同步 → "
               "快照归档」拉取；要开始多端同步，请先在已有数据的设备上用多端同步「推送」一次（建议"
               "换"
               "一个单独的目录）。";
    }
    if (!root_files->empty())
        return "远端目录里没有多端同步数据（缺少 "
               "manifest.json），可能填错了目录。请确认和已推送过的"
               "设备使用同一个同步地址 / 目录。";
    return "远端目录是空的，还没有任何设备推送过。请先在已有数据的设备上点一次「推送」；如果电脑上"
           "已经"
           "推送过，请检查这里填的地址 / 目录是否和电脑上完全一致。";
}

}  // namespace velmora::services::sync_v1
