// Excerpts of search hits. Both stages hand the UI HTML: the note's text
// escaped, with <mark></mark> around what matched. The full-text stage gets
// its marks from the index and only cleans the excerpt; the fallback stage
// cuts its own window and places the marks itself.
#include <unicode/uchar.h>

#include <algorithm>

#include "database/search.h"
#include "database/search_internal.h"
#include "vl_core/plain_text.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::database::search {

namespace {

constexpr char32_t kMarkOpen = 0xE000;
constexpr char32_t kMarkClose = 0xE001;

void append_escaped(std::string& out, char32_t c) {
    switch (c) {
        case U'&':
            out += "&amp;";
            break;
        case U'<':
            out += "&lt;";
            break;
        case U'>':
            out += "&gt;";
            break;
        case U'"':
            out += "&quot;";
            break;
        case U'\'':
            out += "&#39;";
            break;
        default:
            vl_core::utf8::append(out, c);
    }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

char32_t fold(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    // Ideographs and kana have no case; most of a Chinese note is spared the lookup.
    if (c >= 0x3040 && c <= 0x9FFF) return c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool equal_at(std::u32string_view folded_text, std::size_t pos, std::u32string_view folded_term) {
    return folded_text.compare(pos, folded_term.size(), folded_term) == 0;
}

}  // namespace

std::string escape_marked_excerpt(std::string_view text) {
    std::u32string chars = vl_core::utf8::decode(text);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char32_t c : chars) {
        if (c == kMarkOpen) {
            out += "<mark>";
        } else if (c == kMarkClose) {
            out += "</mark>";
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string clean_fts_excerpt(std::string_view snippet, bool whiteboard) {
    // The marks become two private-use characters, which the plain-text
    // conversion passes through, so that it strips Markdown and tags but not
    // the highlights; escaping then turns every other character into text.
    std::string marked = replace_all(snippet, "<mark>", "\xEE\x80\x80");  // U+E000
    marked = replace_all(marked, "</mark>", "\xEE\x80\x81");              // U+E001
    if (!whiteboard) marked = vl_core::plain_text::to_plain_text(marked, false);
    return escape_marked_excerpt(marked);
}

std::string make_snippet(std::string_view body, const std::vector<std::string>& terms) {
    constexpr std::size_t kLead = 10;
    constexpr std::size_t kWindow = 140;

    std::u32string text = vl_core::strip_tags(vl_core::utf8::decode(body));
    if (text.empty()) return {};

    // Character-wise simple case mapping keeps positions in the folded text
    // equal to positions in the original.
    std::u32string folded(text.size(), 0);
    std::transform(text.begin(), text.end(), folded.begin(), fold);
    std::vector<std::u32string> folded_terms;
    folded_terms.reserve(terms.size());
    for (const auto& term : terms) {
        std::u32string t = vl_core::utf8::decode(term);
        std::transform(t.begin(), t.end(), t.begin(), fold);
        if (!t.empty()) folded_terms.push_back(std::move(t));
    }

    std::size_t start = 0;
    for (const auto& term : folded_terms) {
        std::size_t p = folded.find(term);
        if (p == std::u32string::npos) continue;
        start = p < kLead ? 0 : p - kLead;
        break;
    }
    start = std::min(start, text.size());
    std::size_t end = std::min(start + kWindow, text.size());
    std::u32string_view window = std::u32string_view(folded).substr(start, end - start);

    // Every term's occurrences are found in the window's own text, never in
    // markup placed for an earlier term, and overlapping ranges are merged
    // so that each stretch is marked once.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& term : folded_terms) {
        std::size_t i = 0;
        while (i + term.size() <= window.size()) {
            if (equal_at(window, i, term)) {
                ranges.emplace_back(i, i + term.size());
                i += term.size();
            } else {
                ++i;
            }
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }

    std::string out;
    if (start > 0) out += "...";
    std::size_t next = 0;  // index into merged
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (next < merged.size() && merged[next].first == i) out += "<mark>";
        append_escaped(out, text[start + i]);
        if (next < merged.size() && merged[next].second == i + 1) {
            out += "</mark>";
            ++next;
        }
    }
    if (end < text.size()) out += "...";
    return out;
}

}  // namespace velmora::database::search
