// The rule for note paths that arrive from outside (the LAN API's note
// routes, and the remote manifest's paths before a WebDAV or S3 request):
// a relative path of plain segments, never able to leave its folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::services::lan_server {

// Success, or the refusal text, the first failing check deciding:
// 1 to 512 bytes ("路径为空或过长"); no leading "/" ("不允许绝对路径"); no
// backslash, colon or NUL ("路径含非法字符"); no empty, "." or ".." segment
// ("路径含非法段"). The path is never rewritten.
std::expected<void, std::string> validate_rel_path(std::string_view path);

}  // namespace velmora::services::lan_server
