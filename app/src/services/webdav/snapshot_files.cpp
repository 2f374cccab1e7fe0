#include "services/webdav/snapshot_files.h"

namespace velmora::services::webdav {

std::string snapshot_url(const WebDavClient& client, std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = client.base_url();
    out += '/';
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<std::string> get_file(const WebDavClient&, std::string_view, std::size_t) {
    return std::unexpected(AppError::custom("unfinished"));
}

Result<std::uint64_t> download_file(const WebDavClient&, std::string_view,
                                    const std::filesystem::path&) {
    return std::unexpected(AppError::custom("unfinished"));
}

Result<void> upload_file(const WebDavClient&, std::string_view, const std::filesystem::path&) {
    return std::unexpected(AppError::custom("unfinished"));
}

}  // namespace velmora::services::webdav
