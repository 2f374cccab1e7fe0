#include "services/asset_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/private_files.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"

namespace velmora::services::asset_path {

namespace fs = std::filesystem;

namespace {

// Folder names that begin the data-directory-relative part of an asset path.
constexpr std::array<std::string_view, 8> kAssetMarkers = {
    "vl_assets", "dev-vl_assets", "pdfs",        "dev-pdfs",
    "sources",   "dev-sources",   "attachments", "dev-attachments",
};

// Link forms of the webview's asset protocol and of plain files; each is
// followed by the (percent-encoded) local path. Longer forms come first so
// "asset://localhost/" is not taken for "asset://" with a host of "localhost".
constexpr std::array<std::string_view, 5> kLocalFileSchemes = {
    "http://asset.localhost/",
    "https://asset.localhost/",
    "asset://localhost/",
    "asset://",
    "file://",
};

// Links that never name a file of ours.
constexpr std::array<std::string_view, 4> kNonFileSchemes = {"data:", "blob:", "mailto:", "tel:"};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_marker(std::string_view component) {
    for (auto marker : kAssetMarkers) {
        if (component == marker) return true;
    }
    return false;
}

// Components of a "/"-separated path without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

// The rest of `path` below `base`, compared component by component.
std::optional<std::string> rest_below(std::string_view path, const fs::path& base) {
    const std::string base_text = base.string();
    const bool path_rooted = !path.empty() && path.front() == '/';
    const bool base_rooted = !base_text.empty() && base_text.front() == '/';
    if (path_rooted != base_rooted) return std::nullopt;
    auto path_parts = components(path);
    auto base_parts = components(base_text);
    if (base_parts.size() > path_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (path_parts[i] != base_parts[i]) return std::nullopt;
    }
    return join(path_parts, base_parts.size());
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    if (!vl_core::sql::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::string percent_decode_or_keep(std::string_view text) {
    auto decoded = percent_decode(text);
    return decoded ? std::move(*decoded) : std::string(text);
}

namespace {

// An absolute path of another device's data directory, mapped into ours: the
// part from the first asset-tree marker on, joined under `data_dir`. A path
// within `data_dir` already, one without a marker, or one whose tail climbs
// out stays as it is.
fs::path reroot(fs::path path, const fs::path& data_dir) {
    if (data_dir.empty() || path_within(path, data_dir)) return path;
    auto relative = relative_from_asset_marker(path.native());
    if (!relative) return path;
    auto joined = safe_join_relative(*relative, data_dir);
    if (!joined) return path;
    return std::move(*joined);
}

}  // namespace

std::optional<fs::path> resolve_content_asset_path(std::string_view raw_link,
                                                   const fs::path& data_dir) {
    const std::string_view link = vl_core::trim_white_space(raw_link);
    if (link.empty() || link.starts_with('#')) return std::nullopt;
    for (auto scheme : kNonFileSchemes) {
        if (link.starts_with(scheme)) return std::nullopt;
    }
    if (link.starts_with(kPortablePrefix)) {
        auto relative = percent_decode(link.substr(kPortablePrefix.size()));
        if (!relative) return std::nullopt;
        // Portable links come from synced and imported notes too: one that
        // climbs out of the data directory names nothing of ours.
        auto joined = safe_join_relative(*relative, data_dir);
        if (!joined) return std::nullopt;
        return *joined;
    }
    for (auto scheme : kLocalFileSchemes) {
        if (!link.starts_with(scheme)) continue;
        std::string_view encoded = link.substr(scheme.size());
        encoded = encoded.substr(0, encoded.find_first_of("?#"));
        auto local = percent_decode(encoded);
        if (!local) return std::nullopt;
        if (!local->starts_with('/')) local->insert(0, 1, '/');
        return reroot(fs::path(std::move(*local)), data_dir);
    }
    if (link.find("://") != std::string_view::npos) return std::nullopt;

    std::string path(link);
    if (path.find('%') != std::string::npos) {
        auto decoded = percent_decode(path);
        if (!decoded) return std::nullopt;
        path = std::move(*decoded);
    }
    if (path.starts_with('/')) return reroot(fs::path(std::move(path)), data_dir);
    return data_dir / path;
}

std::optional<std::string> relative_from_asset_marker(std::string_view path,
                                                      const std::optional<fs::path>& base) {
    if (base && !base->empty()) {
        auto rest = rest_below(path, *base);
        if (rest && !rest->empty() && !rest->starts_with('/')) return rest;
    }
    std::string unified(path);
    if (unified.starts_with("\\\\?\\")) unified.erase(0, 4);
    for (char& c : unified) {
        if (c == '\\') c = '/';
    }
    auto parts = components(unified);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (is_marker(parts[i])) return join(parts, i);
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> safe_join_relative(std::string_view relative,
                                                        const fs::path& base) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    auto parts = components(relative);
    for (auto part : parts) {
        if (part == "..") {
            return std::unexpected(fmt::format("非法相对路径（含 .. 或绝对前缀）: {}", relative));
        }
    }
    fs::path out = base;
    for (auto part : parts) out /= fs::path(std::string(part));
    return out;
}

bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the trailing "" of "/a/b/"
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
    char buffer[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return fs::path(buffer);
}

std::optional<fs::path> canonical_inside(const fs::path& path, const fs::path& canonical_root) {
    auto canonical = canonical_path(path);
    if (!canonical || !path_within(*canonical, canonical_root)) return std::nullopt;
    return canonical;
}

namespace {

// The path with every link resolved; a tail that does not exist yet is
// appended as written (it may hold no ".." then: where it would lead is not
// known before the folders exist).
std::expected<fs::path, std::string> resolve_links(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return std::unexpected(fmt::format("{} 无法解析: {}", path.string(), ec.message()));
    char buffer[PATH_MAX];
    // The usual case, a path that exists whole, in one call; the walk below
    // finds how much of it exists when it does not.
    if (::realpath(absolute.c_str(), buffer) != nullptr) return fs::path(buffer);
    fs::path existing = absolute.root_path();
    std::vector<fs::path> missing;
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (missing.empty()) {
            fs::path next = existing / part;
            struct stat st {};
            // lstat: a link that leads nowhere exists, and realpath refuses it.
            if (::lstat(next.c_str(), &st) == 0) {
                existing = std::move(next);
                continue;
            }
            if (errno != ENOENT) {
                return std::unexpected(
                    fmt::format("{} 无法解析: {}", path.string(), std::strerror(errno)));
            }
        }
        if (part == "..")
            return std::unexpected(fmt::format("{} 无法解析: 尚不存在的部分含 ..", path.string()));
        missing.push_back(part);
    }
    if (::realpath(existing.c_str(), buffer) == nullptr) {
        return std::unexpected(
            fmt::format("{} 中的符号链接无法解析: {}", path.string(), std::strerror(errno)));
    }
    fs::path resolved(buffer);
    for (const fs::path& part : missing) resolved /= part;
    return resolved;
}

}  // namespace

std::expected<fs::path, std::string> resolve_within(const fs::path& path, const fs::path& root) {
    auto real_root = resolve_links(root);
    if (!real_root) return real_root;
    auto real_path = resolve_links(path);
    if (!real_path) return real_path;
    if (!path_within(*real_path, *real_root)) {
        if (real_path->lexically_normal() == path.lexically_normal())
            return std::unexpected(fmt::format("{} 不在 {} 内", path.string(), root.string()));
        return std::unexpected(fmt::format("{} 经符号链接指向 {}，不在 {} 内", path.string(),
                                           real_path->string(), root.string()));
    }
    return real_path;
}

bool below_without_links(const fs::path& path, const fs::path& root) {
    if (root.empty() || !path_within(path, root)) return false;
    auto part = path.begin();
    fs::path walked;
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        walked /= *part;
        ++part;
    }
    bool missing = false;  // past the first part that does not exist
    for (; part != path.end(); ++part) {
        if (part->empty()) continue;
        if (*part == "." || *part == "..") return false;
        if (missing) continue;
        walked /= *part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            missing = true;
        } else if (S_ISLNK(st.st_mode)) {
            return false;
        }
    }
    return true;
}

std::string portable_link(std::string_view relative) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kPortablePrefix);
    out.reserve(out.size() + relative.size());
    for (unsigned char c : relative) {
        if (c == ' ' || c == '%' || c == '(' || c == ')' || c == '<' || c == '>' || c < 0x20 ||
            c == 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

fs::path pdfs_dir(const fs::path& data_dir) {
    return data_dir / "pdfs";
}

Result<fs::path> ensure_sources_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / "sources";
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

}  // namespace velmora::services::asset_path
