// Path texts as the `path` plugin answers them: POSIX paths handled as text,
// with the rules JavaScript code expects of a path module (normalize keeps a
// trailing slash, join skips empty parts, resolve starts from the working
// folder). Nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell::path_ops {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// The parts from the last absolute one on, below `cwd` when none is absolute;
// normalised, without a trailing slash.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
std::string dirname(std::string_view path);
// The extension with its dot ("a/b.tar.gz" gives ".gz"); empty when none.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace velmora::shell::path_ops
