#include "lib/discovery_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/sidecar.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// Creates or truncates `path` and writes every byte, flushed to the disk
// before the rename makes it the live file.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return std::unexpected(errno_text(errno));
    if (!util::write_all(fd, bytes)) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> replace_file(const fs::path& dir, const std::string& content) {
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return std::unexpected(ec.message());
    fs::path target = dir / kDiscoveryFileName;
    fs::path temp = dir / (std::string(kDiscoveryFileName) + ".tmp");
    auto written = write_file(temp, content);
    if (!written) return written;
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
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
