#include "lib/discovery_file.h"

#include <expected>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/sidecar.h"
#include "util/file_write.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";

std::expected<void, std::string> replace_file(const fs::path& dir, const std::string& content) {
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return std::unexpected(ec.message());
    fs::path target = dir / kDiscoveryFileName;
    fs::path temp = dir / (std::string(kDiscoveryFileName) + ".tmp");
    if (auto written = util::replace_file_through(target, temp, content); !written)
        return std::unexpected(written.error().message());
    return {};
}

}  // namespace

std::string discovery_file_content(const fs::path& db_path, const std::optional<fs::path>& sidecar,
                                   std::string_view app_version) {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["dbPath"] = vl_core::utf8_lossy(db_path.native());
    doc["sidecarPath"] =
        sidecar ? nlohmann::ordered_json(vl_core::utf8_lossy(sidecar->native())) : nullptr;
    doc["appVersion"] = std::string(app_version);
    return doc.dump(2);
}

void write_discovery_file(const fs::path& default_data_dir, const fs::path& db_path,
                          const std::optional<fs::path>& sidecar, std::string_view app_version) {
    auto replaced =
        replace_file(default_data_dir, discovery_file_content(db_path, sidecar, app_version));
    if (!replaced)
        vl_core::log::warn(kLogTarget,
                           "写 MCP 发现文件失败（外部 AI 客户端可能定位不到Velmora）: {}",
                           replaced.error());
}

void write_discovery_file(const fs::path& default_data_dir, const fs::path& db_path,
                          std::string_view app_version) {
    write_discovery_file(default_data_dir, db_path, commands::system::find_sidecar_binary(),
                         app_version);
}

}  // namespace velmora::lib
