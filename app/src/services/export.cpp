// The name rule, the free-name search, the reference scanner and the two
// reference rewriters shared by the exports.
#include "services/export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "services/image.h"
#include "util/file_write.h"
#include "util/posix.h"
#include "util/user_file.h"
#include "vl_core/text.h"

namespace velmora::services::export_ {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSuffix = 9999;

}  // namespace

// ---- names -----------------------------------------------------------------

std::string sanitize_name(std::string_view name) {
    std::string replaced(name);
    for (char& c : replaced) {
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    std::string out(vl_core::trim_white_space(replaced));
    if (out.empty()) return "未命名";
    return out;
}

std::string unique_child_file_name(const fs::path& parent, std::string_view stem,
                                   std::string_view ending) {
    std::string plain = fmt::format("{}{}", stem, ending);
    if (!util::entry_exists(parent / plain)) return plain;
    for (int i = 1; i <= kMaxSuffix; ++i) {
        std::string candidate = fmt::format("{}_{}{}", stem, i, ending);
        if (!util::entry_exists(parent / candidate)) return candidate;
    }
    return plain;
}

std::string unique_child_name(const fs::path& parent, std::string_view name) {
    return unique_child_file_name(parent, name, "");
}

// ---- the reference scanner -------------------------------------------------

namespace {

// Markdown targets: "](" up to the first ")" on the same line. A candidate
// whose line ends first is abandoned; so is every later candidate before that
// line end, which is known without scanning again (the scanner stays linear
// on a line of a million "](").
void find_markdown_targets(std::string_view text, std::vector<AssetRef>& out) {
    const std::size_t n = text.size();
    // No ")" lies between the last failed candidate's target and this line end.
    std::optional<std::size_t> dead_until;
    std::size_t i = 0;
    while (i + 1 < n) {
        if (text[i] != ']' || text[i + 1] != '(') {
            ++i;
            continue;
        }
        const std::size_t from = i + 2;
        if (dead_until && from <= *dead_until) {
            ++i;
            continue;
        }
        const std::size_t stop = text.find_first_of(")\n\r", from);
        if (stop == std::string_view::npos || text[stop] != ')') {
            dead_until = stop == std::string_view::npos ? n : stop;
            ++i;
            continue;
        }
        out.push_back({from, stop, std::string(text.substr(from, stop - from))});
        i = stop + 1;
    }
}

bool is_attr_boundary(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '<';
}

}  // namespace

std::vector<AssetRef> find_attr_values(std::string_view text, std::string_view name) {
    std::vector<AssetRef> out;
    const std::size_t n = text.size();
    if (name.empty()) return out;
    std::size_t p = 0;
    while (p + name.size() + 3 < n) {
        const std::size_t found = text.find(name, p);
        if (found == std::string_view::npos || found + name.size() + 3 >= n) break;
        p = found;
        if (p != 0 && !is_attr_boundary(text[p - 1])) {
            ++p;
            continue;
        }
        std::size_t q = p + name.size();
        while (q < n && (text[q] == ' ' || text[q] == '\t')) ++q;
        if (q >= n || text[q] != '=') {
            ++p;
            continue;
        }
        ++q;
        while (q < n && (text[q] == ' ' || text[q] == '\t')) ++q;
        if (q >= n || (text[q] != '"' && text[q] != '\'')) {
            ++p;
            continue;
        }
        const char quote = text[q];
        const std::size_t value = q + 1;
        // Every opening quote closes the value before it, so no stretch is
        // searched twice and the scan stays linear.
        const char stops[3] = {quote, '\n', '\0'};
        const std::size_t close = text.find_first_of(stops, value);
        if (close == std::string_view::npos || text[close] != quote) {
            ++p;
            continue;
        }
        out.push_back({value, close, std::string(text.substr(value, close - value))});
        p = close + 1;
    }
    return out;
}

std::vector<AssetRef> find_asset_refs(std::string_view text) {
    std::vector<AssetRef> all;
    find_markdown_targets(text, all);
    for (std::string_view attr : {"src", "href"}) {
        auto found = find_attr_values(text, attr);
        all.insert(all.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const AssetRef& a, const AssetRef& b) { return a.start < b.start; });
    std::vector<AssetRef> kept;
    kept.reserve(all.size());
    std::size_t last_end = 0;
    for (auto& ref : all) {
        if (ref.start < last_end) continue;
        last_end = ref.end;
        kept.push_back(std::move(ref));
    }
    return kept;
}

// ---- serving references ----------------------------------------------------

fs::path export_data_dir(const fs::path& data_dir) {
    auto canonical = asset_path::canonical_path(data_dir);
    return canonical ? *canonical : data_dir;
}

namespace {

// The canonical regular file a reference names inside the data directory.
// Anything else (no local file, missing, outside, a folder, a pipe or a
// device that a read would hang on) is not served.
std::optional<fs::path> servable_file(std::string_view target, const fs::path& data_dir) {
    auto path = asset_path::resolve_content_asset_path(target, data_dir);
    if (!path) return std::nullopt;
    auto canonical = asset_path::canonical_inside(*path, data_dir);
    if (!canonical) return std::nullopt;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return canonical;
}

struct Served {
    std::size_t start, end;
    const std::string* replacement;
};

// Runs `serve` (canonical path -> replacement, or none) once per distinct
// file and rebuilds the text with every served reference replaced. The
// replacements are laid down in one forward pass over the original offsets,
// which gives the text that replacing them from the last to the first would,
// in linear time however many there are.
template <class Serve>
Rewritten rewrite(std::string_view text, const fs::path& data_dir, Serve serve) {
    auto refs = find_asset_refs(text);
    if (refs.empty()) return {std::string(text), 0};
    // Values are stable in an unordered_map, so the served list may point at them.
    std::unordered_map<std::string, std::optional<std::string>> by_file;
    std::vector<Served> served;
    std::size_t files = 0;
    for (const AssetRef& ref : refs) {
        auto file = servable_file(ref.target, data_dir);
        if (!file) continue;
        auto [it, fresh] = by_file.try_emplace(file->string());
        if (fresh) {
            it->second = serve(*file);
            if (it->second) ++files;
        }
        if (it->second) served.push_back({ref.start, ref.end, &*it->second});
    }
    Rewritten out;
    out.files = files;
    std::size_t at = 0;
    for (const Served& s : served) {
        out.text.append(text.substr(at, s.start - at));
        out.text.append(*s.replacement);
        at = s.end;
    }
    out.text.append(text.substr(at));
    return out;
}

}  // namespace

std::string claim_copy_name(std::unordered_set<std::string>& used, const fs::path& file) {
    std::string name = vl_core::utf8_lossy(file.filename().native());
    if (name.empty()) name = "asset";
    if (used.contains(name)) {
        const std::size_t dot = name.rfind('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        for (int i = 1; i <= kMaxSuffix; ++i) {
            std::string candidate = fmt::format("{}_{}{}", stem, i, ext);
            if (!used.contains(candidate)) {
                name = std::move(candidate);
                break;
            }
        }
    }
    used.insert(name);
    return name;
}

Rewritten copy_assets_and_rewrite(std::string_view text, const fs::path& note_dir,
                                  std::string_view assets_dir_name, const fs::path& data_dir) {
    const fs::path assets_dir = note_dir / fs::path(std::string(assets_dir_name));
    std::unordered_set<std::string> used;
    auto serve = [&](const fs::path& file) -> std::optional<std::string> {
        std::error_code ec;
        fs::create_directories(assets_dir, ec);
        if (ec) return std::nullopt;
        const std::string name = claim_copy_name(used, file);
        util::copy_file_shared(file, assets_dir / name, ec);
        if (ec) return std::nullopt;
        return fmt::format("{}/{}", assets_dir_name, name);
    };
    return rewrite(text, data_dir, serve);
}

Rewritten inline_assets_as_data_urls(std::string_view text, const fs::path& data_dir) {
    auto serve = [](const fs::path& file) -> std::optional<std::string> {
        auto bytes = util::read_file(file);
        if (!bytes) return std::nullopt;
        const std::string_view mime = image::image_mime_for_path(file);
        auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        return fmt::format("data:{};base64,{}", mime, crypto::base64_encode(data));
    };
    return rewrite(text, data_dir, serve);
}

// ---- the written file ------------------------------------------------------

Result<void> write_export_file(const fs::path& target, std::string_view bytes) {
    auto written = util::replace_user_file(target, bytes, util::UserFileMode::Shared);
    if (!written) return fail(util::user_file_error(target, written.error()));
    return {};
}

}  // namespace velmora::services::export_
