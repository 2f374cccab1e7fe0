#include "database/schema_asset_links.h"

#include <array>
#include <optional>

#include "database/schema_steps_internal.h"
#include "services/asset_path.h"
#include "vl_core/forward_search.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::database::schema::detail {

namespace asset_path = services::asset_path;

namespace {

// Byte length of the white-space character (Unicode White_Space) at `pos`,
// 0 when the character there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    }
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
    return len > 0 && vl_core::is_white_space(cp) ? len : 0;
}

// Byte length of the character at `pos` (1 for a byte of a broken sequence).
std::size_t char_len(std::string_view text, std::size_t pos) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
    if (len > 0) return len;
    return bad > 0 ? bad : 1;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t n = white_space_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    return pos;
}

// A match split into the three parts the normalisation keeps, replaces and keeps.
struct Match {
    std::size_t begin;
    std::size_t target_begin;
    std::size_t target_end;
    std::size_t end;
};

// group 1: "src" or "href", white space, "=", white space and the quote;
// group 2: one or more characters other than the quote; group 3: the quote.
std::optional<Match> attribute_at(std::string_view text, std::size_t pos, char quote) {
    std::size_t p = pos;
    if (text.substr(p).starts_with("src"))
        p += 3;
    else if (text.substr(p).starts_with("href"))
        p += 4;
    else
        return std::nullopt;
    p = skip_white_space(text, p);
    if (p >= text.size() || text[p] != '=') return std::nullopt;
    p = skip_white_space(text, p + 1);
    if (p >= text.size() || text[p] != quote) return std::nullopt;
    const std::size_t target = p + 1;
    const std::size_t close = text.find(quote, target);
    if (close == std::string_view::npos || close == target) return std::nullopt;
    return Match{pos, target, close, close + 1};
}

// The end of a Markdown link target: the first ")" or white space. It is
// only asked from just after "](", which is a pair of characters of their own
// in every decoding, so the answer is the same whichever earlier place a
// search started from.
struct TargetEnd {
    std::string_view text;
    std::size_t operator()(std::size_t p) const {
        while (p < text.size() && text[p] != ')' && white_space_at(text, p) == 0) {
            p += char_len(text, p);
        }
        return p;
    }
};

// group 1: "]("; group 2: one or more characters other than ")" and white
// space; group 3: optionally white space and a double-quoted title, then ")".
// The pass asks from places that never go back, so the target ends are
// searched once whatever the number of "](" without a close.
class MarkdownTargetAt {
  public:
    explicit MarkdownTargetAt(std::string_view text) : target_end_(TargetEnd{text}) {}

    std::optional<Match> operator()(std::string_view text, std::size_t pos) {
        if (!text.substr(pos).starts_with("](")) return std::nullopt;
        const std::size_t target = pos + 2;
        std::size_t p = target_end_(target);
        if (p == target || p >= text.size()) return std::nullopt;
        const std::size_t target_end = p;
        if (text[p] == ')') return Match{pos, target, target_end, p + 1};
        p = skip_white_space(text, p);
        if (p >= text.size() || text[p] != '"') return std::nullopt;
        const std::size_t close = text.find('"', p + 1);
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') {
            return std::nullopt;
        }
        return Match{pos, target, target_end, close + 2};
    }

  private:
    vl_core::ForwardSearch<TargetEnd> target_end_;
};

bool is_absolute_path(std::string_view d) {
    if (d.size() >= 3) {
        const char c = d[0];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter && d[1] == ':' && (d[2] == '/' || d[2] == '\\')) return true;
    }
    return d.starts_with('/') || d.starts_with("\\\\");
}

std::string portable_link(std::string_view relative) {
    std::string out(asset_path::kPortablePrefix);
    detail::append_with_encoded_blanks(out, relative);
    return out;
}

// The portable link a link target should become, or none when it stays.
std::optional<std::string> normalised_target(std::string_view target) {
    const std::string_view u = vl_core::trim_white_space(target);
    if (u.empty()) return std::nullopt;
    if (u.starts_with(asset_path::kPortablePrefix)) {
        const std::string_view rest = u.substr(asset_path::kPortablePrefix.size());
        const std::string d = asset_path::percent_decode_or_keep(rest);
        if (!is_absolute_path(d)) return std::nullopt;
        auto relative = asset_path::relative_from_asset_marker(d);
        if (!relative || *relative == d) return std::nullopt;
        return portable_link(*relative);
    }
    auto local = asset_path::resolve_content_asset_path(u, {});
    if (!local) return std::nullopt;
    auto relative = asset_path::relative_from_asset_marker(local->string());
    if (!relative) return std::nullopt;
    return portable_link(*relative);
}

// One replacement pass: `match_at` is tried at every position from the left;
// a match whose target gets a new link is replaced, the text between matches
// is copied unchanged.
template <class MatchAt>
std::string normalise_pass(std::string_view text, std::string_view first_chars, MatchAt&& match_at,
                           std::size_t& rewritten) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = text.find_first_of(first_chars);
    while (pos != std::string_view::npos) {
        auto m = match_at(text, pos);
        if (!m) {
            pos = text.find_first_of(first_chars, pos + 1);
            continue;
        }
        auto link =
            normalised_target(text.substr(m->target_begin, m->target_end - m->target_begin));
        if (link) {
            out.append(text.substr(copied, m->target_begin - copied));
            out += *link;
            copied = m->target_end;
            ++rewritten;
        }
        pos = text.find_first_of(first_chars, m->end);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

AssetUrlRewrite rewrite_asset_protocol_urls(std::string_view content) {
    static constexpr std::array<std::string_view, 2> kSchemes = {"http://asset.localhost/",
                                                                 "asset://localhost/"};
    auto ends_path = [&](std::size_t i) {
        const char c = content[i];
        return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
               white_space_at(content, i) > 0;
    };
    // Each scheme's next place is kept: a text full of one scheme does not
    // search the rest of the text for the other once per URL.
    struct FindScheme {
        std::string_view content, scheme;
        std::size_t operator()(std::size_t from) const { return content.find(scheme, from); }
    };
    std::array<vl_core::ForwardSearch<FindScheme>, 2> next = {
        vl_core::ForwardSearch(FindScheme{content, kSchemes[0]}),
        vl_core::ForwardSearch(FindScheme{content, kSchemes[1]})};
    AssetUrlRewrite result;
    std::size_t copied = 0;
    std::size_t cursor = 0;
    while (true) {
        std::size_t pos = std::string_view::npos;
        std::size_t scheme_len = 0;
        for (std::size_t k = 0; k < kSchemes.size(); ++k) {
            std::size_t at = next[k](cursor);
            if (at < pos) {
                pos = at;
                scheme_len = kSchemes[k].size();
            }
        }
        if (pos == std::string_view::npos) break;
        const std::size_t path_begin = pos + scheme_len;
        std::size_t end = path_begin;
        while (end < content.size() && !ends_path(end)) end += char_len(content, end);
        if (end == path_begin) {
            cursor = pos + 1;
            continue;
        }
        cursor = end;
        auto decoded = asset_path::percent_decode(content.substr(path_begin, end - path_begin));
        if (!decoded) continue;
        auto relative = asset_path::relative_from_asset_marker(*decoded);
        if (!relative) {
            result.unresolved.push_back(std::move(*decoded));
            continue;
        }
        result.text.append(content.substr(copied, pos - copied));
        result.text += asset_path::kPortablePrefix;
        result.text += *relative;
        copied = end;
        ++result.replaced;
    }
    result.text.append(content.substr(copied));
    return result;
}

LinkNormalisation normalise_asset_links(std::string_view content) {
    LinkNormalisation result;
    auto double_quoted = [](std::string_view t, std::size_t p) { return attribute_at(t, p, '"'); };
    auto single_quoted = [](std::string_view t, std::size_t p) { return attribute_at(t, p, '\''); };
    std::string text = normalise_pass(content, "sh", double_quoted, result.rewritten);
    text = normalise_pass(text, "sh", single_quoted, result.rewritten);
    result.text = normalise_pass(text, "]", MarkdownTargetAt(text), result.rewritten);
    return result;
}

}  // namespace velmora::database::schema::detail
