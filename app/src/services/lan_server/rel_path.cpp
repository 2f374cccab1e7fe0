// Note path checks for paths that come from outside.
#include "services/lan_server/rel_path.h"

namespace velmora::services::lan_server {

namespace {
constexpr std::size_t kMaxPathBytes = 512;
}

std::expected<void, std::string> validate_rel_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return std::unexpected("路径为空或过长");
    if (path.front() == '/') return std::unexpected("不允许绝对路径");
    // The explicit length 3 is needed: without it the string view would stop at the NUL and that
    // byte would go unchecked.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return std::unexpected("路径含非法字符");
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto segment =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // Splitting at each slash makes "a//b" and "a/" fail through an empty segment, while names
        // such as "..a" pass, since only whole segments are compared.
        if (segment.empty() || segment == "." || segment == "..")
            return std::unexpected("路径含非法段");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

}  // namespace velmora::services::lan_server
