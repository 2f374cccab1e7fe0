#include "lib/desktop_migration.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "vl_core/log.h"

namespace velmora::services::data_dir {

namespace {

constexpr const char* kLogTarget = "velmora_lib";
constexpr const char* kRequiredKeys[] = {"from", "to", "status", "started_at", "updated_at"};

bool is_status(const std::string& s) {
    return s == "pending" || s == "in_progress" || s == "crashed" || s == "done";
}

}  // namespace

std::optional<std::string> read_migration_status(const std::filesystem::path& default_dir) {
    std::ifstream in(default_dir / kMigrationMarker, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto marker = nlohmann::json::parse(text, nullptr, false);
    if (marker.is_discarded() || !marker.is_object()) return std::nullopt;
    for (const char* key : kRequiredKeys) {
        auto it = marker.find(key);
        if (it == marker.end() || !it->is_string()) return std::nullopt;
    }
    std::string status = marker["status"].get<std::string>();
    if (!is_status(status)) return std::nullopt;
    return status;
}

void run_startup_migration(shell::App& /*app*/, const std::filesystem::path& default_dir) {
    auto status = read_migration_status(default_dir);
    if (status != "pending" && status != "in_progress") return;
    vl_core::log::warn(
        kLogTarget,
        "[migration] 检测到待执行的数据目录迁移（status={}），本版本尚未包含迁移功能，"
        "本次启动不搬移数据，迁移标记保持不变",
        *status);
}

}  // namespace velmora::services::data_dir
