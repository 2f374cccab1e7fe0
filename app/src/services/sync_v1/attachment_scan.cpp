// The four reference forms are matched by hand-written scanners that follow
// the regular expressions
//   vl-asset://([^\s"'`)\]>#?]+)
//   !\[([^\]]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\)
//   \[([^\]]+)\]\(([^)\s]+)(?:\s+"[^"]*")?\)
//   !\[\[([^\]\|]+?)(\|[^\]]*)?\]\]
// with Unicode white space for \s, leftmost matches, no overlap. None of the
// four needs backtracking beyond one decision, so each match is found in one
// forward pass; the closing characters are searched through ForwardSearch,
// so openings that never close do not each read the rest of the text, and
// the whole scan is linear in the text.
#include "services/sync_v1/attachment_scan.h"

#include <functional>
#include <optional>
#include <unordered_set>

#include "services/asset_path.h"
#include "vl_core/forward_search.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1::attachment_scan {

namespace {

struct Match {
    std::size_t end = 0;  // where the next search starts
    std::string_view target;
};

// Length of the character at `pos` and whether it is white space; a byte
// that starts no valid sequence counts as one non-space character.
std::size_t char_at(std::string_view text, std::size_t pos, bool& space) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
    if (len == 0) {
        space = false;
        return bad == 0 ? 1 : bad;
    }
    space = vl_core::is_white_space(cp);
    return len;
}

// Advances over characters that are neither white space nor in `stops`.
std::size_t run_until(std::string_view text, std::size_t pos, std::string_view stops) {
    while (pos < text.size()) {
        if (stops.find(text[pos]) != std::string_view::npos) break;
        bool space = false;
        std::size_t len = char_at(text, pos, space);
        if (space) break;
        pos += len;
    }
    return pos;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        bool space = false;
        std::size_t len = char_at(text, pos, space);
        if (!space) break;
        pos += len;
    }
    return pos;
}

std::optional<Match> asset_url_at(std::string_view text, std::size_t pos) {
    static constexpr std::string_view kScheme = "vl-asset://";
    if (text.substr(pos, kScheme.size()) != kScheme) return std::nullopt;
    std::size_t begin = pos + kScheme.size();
    std::size_t end = run_until(text, begin, "\"'`)]>#?");
    if (end == begin) return std::nullopt;
    return Match{end, text.substr(begin, end - begin)};
}

struct FindFirstOf {
    std::string_view text, chars;
    std::size_t operator()(std::size_t from) const { return text.find_first_of(chars, from); }
};

// The end of a link target: the first ")" or white space. It is only asked
// from just after a "(", which is a character of its own in every decoding,
// so the answer is the same whichever earlier place a search started from.
struct TargetEnd {
    std::string_view text;
    std::size_t operator()(std::size_t from) const { return run_until(text, from, ")"); }
};

// The closers one scan of a form searches for. The scan asks from places
// that never go back, so each is found once per scan however many openings
// share it (a text of unclosed brackets stays one pass).
struct Closers {
    explicit Closers(std::string_view text)
        : bracket(FindFirstOf{text, "]"}),
          quote(FindFirstOf{text, "\""}),
          bar_or_bracket(FindFirstOf{text, "]|"}),
          target_end(TargetEnd{text}) {}
    vl_core::ForwardSearch<FindFirstOf> bracket, quote, bar_or_bracket;
    vl_core::ForwardSearch<TargetEnd> target_end;
};

// "(target)" or "(target "title")" starting at `pos`, which holds "(".
std::optional<Match> link_target_at(std::string_view text, std::size_t pos, Closers& closers) {
    if (pos >= text.size() || text[pos] != '(') return std::nullopt;
    std::size_t begin = pos + 1;
    std::size_t end = closers.target_end(begin);
    if (end == begin) return std::nullopt;
    std::string_view target = text.substr(begin, end - begin);
    if (end < text.size() && text[end] == ')') return Match{end + 1, target};
    std::size_t after = skip_space(text, end);
    if (after == end || after >= text.size() || text[after] != '"') return std::nullopt;
    std::size_t close = closers.quote(after + 1);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')')
        return std::nullopt;
    return Match{close + 2, target};
}

// "[text](target...)" at `pos` (which holds "["); the text may be empty
// only when `allow_empty`.
std::optional<Match> bracket_link_at(std::string_view text, std::size_t pos, bool allow_empty,
                                     Closers& closers) {
    if (pos >= text.size() || text[pos] != '[') return std::nullopt;
    std::size_t close = closers.bracket(pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (!allow_empty && close == pos + 1) return std::nullopt;
    return link_target_at(text, close + 1, closers);
}

std::optional<Match> md_image_at(std::string_view text, std::size_t pos, Closers& closers) {
    if (text[pos] != '!') return std::nullopt;
    return bracket_link_at(text, pos + 1, true, closers);
}

std::optional<Match> md_link_at(std::string_view text, std::size_t pos, Closers& closers) {
    return bracket_link_at(text, pos, false, closers);
}

std::optional<Match> wiki_embed_at(std::string_view text, std::size_t pos, Closers& closers) {
    if (text.substr(pos, 3) != "![[") return std::nullopt;
    std::size_t begin = pos + 3;
    std::size_t stop = closers.bar_or_bracket(begin);
    if (stop == std::string_view::npos || stop == begin) return std::nullopt;
    std::string_view target = text.substr(begin, stop - begin);
    std::size_t close = stop;
    if (text[stop] == '|') close = closers.bracket(stop + 1);
    if (close == std::string_view::npos || text.substr(close, 2) != "]]") return std::nullopt;
    return Match{close + 2, vl_core::trim_white_space(target)};
}

// Every match of one form, left to right without overlap.
template <class At>
void scan(std::string_view text, char first, At at,
          const std::function<void(std::string_view)>& take) {
    Closers closers(text);
    std::size_t pos = 0;
    while ((pos = text.find(first, pos)) != std::string_view::npos) {
        if (auto m = at(text, pos, closers)) {
            take(m->target);
            pos = m->end;
        } else {
            ++pos;
        }
    }
}

}  // namespace

bool is_asset_rel_path(std::string_view p) {
    if (p.find("..") != std::string_view::npos) return false;
    for (std::string_view bad : {"http://", "https://", "asset:", "/"})
        if (p.starts_with(bad)) return false;
    if (p.find("://") != std::string_view::npos) return false;
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (p.size() > 2 && is_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
        return false;
    for (std::string_view prefix : kAssetRelPrefixes)
        if (p.starts_with(prefix)) return true;
    return false;
}

std::vector<std::string> extract_attachment_refs(std::string_view content) {
    std::vector<std::string> refs;
    std::unordered_set<std::string> taken;
    const std::function<void(std::string_view)> take = [&](std::string_view raw) {
        std::string decoded = asset_path::percent_decode_or_keep(raw);
        if (!is_asset_rel_path(decoded)) return;
        if (taken.insert(decoded).second) refs.push_back(std::move(decoded));
    };
    scan(
        content, 'v',
        [](std::string_view text, std::size_t pos, Closers&) { return asset_url_at(text, pos); },
        take);
    scan(content, '!', md_image_at, take);
    scan(content, '[', md_link_at, take);
    scan(content, '!', wiki_embed_at, take);
    return refs;
}

}  // namespace velmora::services::sync_v1::attachment_scan
