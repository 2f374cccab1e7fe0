// The requests of the snapshot backup on a WebDAV folder: one package file
// read into memory (the preview), downloaded to disk or uploaded from disk,
// both streamed. These block the calling thread (commands run on the
// blocking pool); the account's transport check applies as for every
// request of the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "services/webdav/client.h"

namespace velmora::services::webdav {

// The most bytes a preview reads of a package.
inline constexpr std::size_t kMaxPreviewBytes = std::size_t{2} << 30;

// The client's base URL, "/" and the file name percent-encoded as one URL
// segment ("/", "#", "?", "%", spaces and non-ASCII bytes encoded), the
// inverse of the listing's decoding.
std::string snapshot_url(const WebDavClient& client, std::string_view name);

// GET of the file into memory. 401/403 "认证失败，请检查用户名/密码"; 404 the
// NotFound "云端暂无同步数据，请先推送"; other non-2xx "下载失败，服务器返回 {}"
// (status and reason); no answer "下载失败: {}"; a body that breaks off or is
// larger than `max_bytes` "读取响应失败: {}".
Result<std::string> get_file(const WebDavClient& client, std::string_view name,
                             std::size_t max_bytes = kMaxPreviewBytes);

// GET of the file streamed into `target` (created or truncated). The status
// texts of get_file; "创建本地文件失败: {}", "写入本地文件失败: {}", "下载过程中断: {}"
// and "落盘失败: {}" for the local file and a cut body. `target` is removed
// on every failure. The bytes written.
Result<std::uint64_t> download_file(const WebDavClient& client, std::string_view name,
                                    const std::filesystem::path& target);

// PUT of the file at `source` as `name`, Content-Type
// "application/octet-stream", streamed from disk. "打开待上传文件失败: {}";
// no answer "上传失败: {}"; the status judged by check_put_response.
Result<void> upload_file(const WebDavClient& client, std::string_view name,
                         const std::filesystem::path& source);

}  // namespace velmora::services::webdav
