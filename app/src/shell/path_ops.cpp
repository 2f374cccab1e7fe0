// Path text operations of the `path` plugin.
#include "shell/path_ops.h"

namespace velmora::shell::path_ops {

namespace {

// Stops at one character so that the root "/" survives; "//" also becomes "/". The result is a
// view into the caller's text.
std::string_view strip_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// Keeps a stack of parts: "a/./b/../c/" pushes a and b, pops b at "..", pushes c, and gives
// "a/c/".
std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    bool absolute = is_absolute(path);
    bool trailing = path.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // With "<=" a path ending in a slash gets one last, empty part, which is skipped like the
    // empty parts between doubled slashes.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A ".." already on the stack cannot be cancelled, so "../.." keeps both. Above the
            // root it is dropped: "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) return ".";
    if (trailing && out != "/") out += '/';
    return out;
}

// A later absolute part does not restart the path, unlike in resolve: "/a" and "/b" give "/a/b".
// With no non-empty part, normalize turns the empty text into ".".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string resolved;
    // Walks from the last part backwards and stops at the first absolute one: "/x", "/b", "c"
    // builds "c", then "/b/c", and never reads "/x".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (is_absolute(*it)) break;
    }
    // Also taken when all parts are empty, which leaves `cwd` itself. The result is only as
    // absolute as `cwd` is.
    if (!is_absolute(resolved)) resolved = std::string(cwd) + "/" + resolved;
    std::string out = normalize(resolved);
    return std::string(strip_trailing_slashes(out));
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
    std::string_view p = strip_trailing_slashes(path);
    if (p == "/") return "";
    std::size_t slash = p.rfind('/');
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // A name that equals the extension stays whole: ".txt" without ".txt" is still ".txt", not
    // empty.
    if (ext && !ext->empty() && base != *ext && base.ends_with(*ext))
        base.remove_suffix(ext->size());
    return std::string(base);
}

std::string dirname(std::string_view path) {
    if (path.empty()) return ".";
    std::string_view p = strip_trailing_slashes(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    // Doubled slashes before the last part go too: "a//b" is cut to "a/", then to "a".
    return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

std::string extname(std::string_view path) {
    std::string base = basename(path);
    std::size_t dot = base.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".profile" gives an empty
    // text.
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot);
}

}  // namespace velmora::shell::path_ops
