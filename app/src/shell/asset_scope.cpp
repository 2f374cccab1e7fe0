// The asset protocol's scope check and its Range header reader. No GTK here:
// both are plain functions of paths and texts.
#include "shell/asset_scope.h"

#include <algorithm>
#include <system_error>

#include "services/asset_path.h"
#include "shell/context.h"

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

// Decides whether a requested path may be served and which bytes of it to send. Patterns and
// folders are sorted into entry kinds when they are added, while the file system is consulted for
// their roots at each request. resolve makes the requested path canonical first and then lets
// allows compare it with the entries, so allows must be given canonical paths only. The entries
// are shared between threads and are touched only under the mutex. answer_range stands apart and
// works on numbers and text alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `*` counts, so a path holding `?` or `[` is taken as a literal file name.
bool has_wildcard(std::string_view s) {
    return s.find('*') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Two digits must follow: `%4` is refused, while `%41` at the very end still passes and
        // gives `A`.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char decoded = static_cast<char>(hi * 16 + lo);
        // A NUL would end the path early in the C calls that receive it later.
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        i += 2;
    }
    return out;
}

std::string expand_scope_variables(std::string_view pattern, const fs::path& app_data,
                                   const fs::path& data_home) {
    auto expand = [&](std::string_view var, const fs::path& value) -> std::optional<std::string> {
        if (!pattern.starts_with(var)) return std::nullopt;
        std::string_view rest = pattern.substr(var.size());
        // The variable must be a whole component: `$APPDATA/notes` expands, a longer name that
        // merely starts the same stays as it is.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$APPDATAX"
        return value.string() + std::string(rest);
    };
    if (auto s = expand("$APPDATA", app_data)) return *s;
    if (auto s = expand("$DATA", data_home)) return *s;
    return std::string(pattern);
}

void AssetScope::allow_pattern(std::string pattern) {
    Entry entry{Kind::Glob, pattern};
    if (pattern.ends_with("/**") && !has_wildcard(pattern.substr(0, pattern.size() - 3))) {
        entry = {Kind::Tree, pattern.substr(0, pattern.size() - 3)};
    } else if (pattern.ends_with("/*") && !has_wildcard(pattern.substr(0, pattern.size() - 2))) {
        entry = {Kind::Children, pattern.substr(0, pattern.size() - 2)};
    } else if (!has_wildcard(pattern)) {
        entry = {Kind::File, pattern};
    }
    if (entry.path.empty()) entry.path = "/";
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Unlike allow_pattern, this requires the folder to exist now. The path is only tidied as text;
// symlinks in it are resolved in allows.
std::expected<void, std::string> AssetScope::allow_directory(const fs::path& dir, bool recursive) {
    if (dir.empty() || !dir.is_absolute())
        return std::unexpected("the asset scope needs an absolute folder, not `" + dir.string() +
                               "`");
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::unexpected("`" + dir.string() + "` is not a folder" +
                               (ec ? ": " + ec.message() : std::string()));
    std::lock_guard lock(mutex_);
    entries_.push_back({recursive ? Kind::Tree : Kind::Children, dir.lexically_normal().string()});
    return {};
}

bool AssetScope::allows(const fs::path& file) const {
    // Held for the whole scan, including the path lookups, so adding an entry waits for a running
    // check.
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        switch (e.kind) {
            case Kind::Tree:
            case Kind::Children: {
                // Roots are resolved now, not when they were added: a folder
                // may appear, move or be replaced by a symlink later.
                auto root = services::asset_path::canonical_path(e.path);
                // Leaves the switch, not the loop: a root that can't be resolved matches nothing,
                // and the other entries are still tried.
                if (!root) break;
                if (e.kind == Kind::Tree ? services::asset_path::path_within(file, *root)
                                         : file.parent_path() == *root)
                    return true;
                break;
            }
            case Kind::File: {
                auto target = services::asset_path::canonical_path(e.path);
                if (target && *target == file) return true;
                break;
            }
            case Kind::Glob:
                // The glob's own text is not resolved, so a pattern written through a symlinked
                // folder is compared as written with the canonical path.
                if (scope_pattern_matches(e.path, file.string(), true)) return true;
                break;
        }
    }
    return false;
}

std::expected<fs::path, AssetScope::Refusal> AssetScope::resolve(
    std::string_view absolute_path) const {
    fs::path requested(absolute_path);
    if (absolute_path.empty() || !requested.is_absolute())
        return std::unexpected(Refusal::BadRequest);
    auto file = services::asset_path::canonical_path(requested);
    if (!file) return std::unexpected(Refusal::NotFound);
    // Checked before the file type so that nothing about files outside the
    // scope (not even whether they are folders) can be learnt.
    if (!allows(*file)) return std::unexpected(Refusal::Forbidden);
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return std::unexpected(Refusal::NotFound);
    return *file;
}

// Anything unreadable falls back to Whole; Unsatisfiable is kept for well-formed ranges that
// select no byte.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size,
                         std::uint64_t max_length) {
    RangeAnswer whole;
    if (!header) return whole;
    std::string_view h = *header;
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    if (!h.starts_with("bytes=")) return whole;
    h.remove_prefix(6);
    if (auto comma = h.find(','); comma != std::string_view::npos) h = h.substr(0, comma);
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return whole;

    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
        if (s.empty() || s.size() > 19) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    std::string_view first_text = h.substr(0, dash);
    std::string_view last_text = h.substr(dash + 1);

    ByteRange r;
    if (first_text.empty()) {  // the last N bytes
        auto n = number(last_text);
        if (!n) return whole;
        // Also keeps `size - 1` below from wrapping round on an empty file.
        if (*n == 0 || size == 0) return {RangeOutcome::Unsatisfiable, {}};
        // `bytes=-500` on a 200-byte file is cut to 200 and gives 0 to 199.
        std::uint64_t len = std::min(*n, size);
        r = {size - len, size - 1};
    } else {
        auto first = number(first_text);
        if (!first) return whole;
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) {
            last = number(last_text);
            if (!last || *last < *first) return whole;
        }
        // Ensures size is at least 1 before `size - 1` is used, so `bytes=0-` on an empty file is
        // unsatisfiable.
        if (*first >= size) return {RangeOutcome::Unsatisfiable, {}};
        r = {*first, std::min(last.value_or(size - 1), size - 1)};
    }
    // The start stays and the end moves: from byte 100 with a limit of 1000, last becomes 1099. A
    // `max_length` of zero means no limit.
    if (max_length > 0 && r.last - r.first + 1 > max_length) r.last = r.first + max_length - 1;
    return {RangeOutcome::Partial, r};
}

}  // namespace velmora::shell
