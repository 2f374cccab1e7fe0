/*
 * Normalizes, trims and splits text, working on decoded UTF-32 where Unicode properties matter and
 * straight on bytes where ASCII is enough. Title normalization chains the pieces: decode, remove
 * escapes, collapse white space, then lower-case through ICU, which works in UTF-16. The trimming
 * and line-splitting functions return views into the caller's text, so that text must outlive the
 * result. No state is kept between calls, and malformed input is handled without throwing errors
 * of its own: number parsing gives nullopt, and a failed case mapping gives back the unmapped
 * text.
 */
#include "vl_core/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <vector>

#include "vl_core/utf8.h"

namespace vl_core {

// A fixed table, so the answer does not move with the ICU version. The zero-width space U+200B
// lies just past the range in the default branch and does not count.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// ASCII is settled without ICU. The underscore is not alphanumeric here, so remove_escapes turns
// "\_" into "_" but leaves "\n" as it is.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The common Chinese characters, letters in every Unicode version since
    // 3.0, without asking ICU for each one.
    if (c >= 0x4E00 && c <= 0x9FA5) return true;
    auto uc = static_cast<UChar32>(c);
    // Decimal digits lack the Alphabetic property, hence the second test by category below.
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    auto cat = u_charType(uc);
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// A backslash at the very end, or before an alphanumeric character, is kept.
static std::u32string remove_escapes(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == U'\\' && i + 1 < s.size() && !is_alphanumeric(s[i + 1])) {
            out.push_back(s[i + 1]);
            // Steps over the escaped character so that it cannot open an escape itself: of two
            // backslashes and a star, the first backslash goes and the second stays literal,
            // leaving "\*".
            ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string remove_markdown_escapes(std::string_view text) {
    return utf8::encode(remove_escapes(utf8::decode(text)));
}

// Full Unicode lower-case mapping with the final-sigma rule (root locale).
static std::string to_lower_full(const std::u32string& s) {
    std::vector<UChar> src;
    src.reserve(s.size() + 8);
    for (char32_t c : s) {
        // ICU takes UTF-16, so characters above U+FFFF become surrogate pairs: U+1F600 less
        // 0x10000 is 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
        if (c >= 0x10000) {
            src.push_back(static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10)));
            src.push_back(static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            src.push_back(static_cast<UChar>(c));
        }
    }
    // A first guess at the size, since lower-casing can lengthen a text; the added 8 keeps the
    // buffer non-empty for an empty text.
    std::vector<UChar> dst(src.size() * 3 + 8);
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale; a null pointer would select the machine's
    // default and make results differ between systems.
    int32_t len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                               static_cast<int32_t>(src.size()), "", &err);
    // On overflow ICU still returns the length it needs, so the second call fits. The error code
    // must be cleared first, because ICU functions do nothing when handed a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.resize(static_cast<std::size_t>(len) + 1);
        err = U_ZERO_ERROR;
        len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                           static_cast<int32_t>(src.size()), "", &err);
    }
    std::string out;
    // A failure of ICU is not reported: the caller gets the text with its case unchanged.
    if (U_FAILURE(err)) return utf8::encode(s);
    out.reserve(static_cast<std::size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
        char32_t c = dst[static_cast<std::size_t>(i)];
        // Joins a surrogate pair again: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        // The bound on i keeps the look-ahead inside the result.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len) {
            char32_t lo = dst[static_cast<std::size_t>(i + 1)];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        utf8::append(out, c);
    }
    return out;
}

bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    // Keeps text[i] in range below; an empty prefix matches every text.
    if (text.size() < prefix.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_starts_with_ignore_case(a, b);
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_lower(std::string_view text) {
    return to_lower_full(utf8::decode(text));
}

std::u32string collapse_white_space(std::u32string_view text) {
    std::u32string joined;
    joined.reserve(text.size());
    bool pending_space = false;
    for (char32_t c : text) {
        if (is_white_space(c)) {
            // A space is owed only once something has been written, which drops leading white
            // space; one still owed at the end is never written, which drops trailing white space.
            // " a \t b " gives "a b".
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }
    return joined;
}

std::string normalize_title(std::string_view title) {
    return to_lower_full(collapse_white_space(remove_escapes(utf8::decode(title))));
}

// Decodes the character starting at byte `pos`; invalid bytes count as one
// replacement character of one byte.
static std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos) {
    // `pos` must be inside the text. The first byte alone proposes the length; the checks below
    // fall back to one byte when the text ends too early or the slice does not decode to exactly
    // one character.
    auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (pos + len > text.size()) return {U'\uFFFD', 1};
    auto cps = utf8::decode(text.substr(pos, len));
    if (cps.size() != 1) return {U'\uFFFD', 1};
    return {cps[0], len};
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, len] = char_at(text, start);
        if (!is_white_space(c)) break;
        start += len;
    }
    return text.substr(start);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_white_space_start(text);
    std::size_t start = 0;
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        auto [c, len] = char_at(text, begin);
        // The character must end exactly at `end`. With a space followed by a stray byte 0x80,
        // begin lands on the space but its length 1 falls short, so trimming stops instead of
        // dropping the stray byte.
        if (begin + len != end || !is_white_space(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    // from_chars takes a "-" but no "+"; a "+" may not stand before a "-".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "2147483648" sets ec, while "12a" parses as 12 and is refused because
    // end stops before the "a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string utf8_lossy(std::string_view bytes) {
    return utf8::replace_invalid(bytes);
}

namespace {

// Works on UTF-8 bytes as well as on decoded characters, since "<" and ">" never occur inside a
// multi-byte sequence. "a<b>c>d<e" gives "acd". Quotes have no meaning here, so a ">" inside an
// attribute value ends the tag.
template <class Char>
std::basic_string<Char> strip_tags_of(std::basic_string_view<Char> text) {
    std::basic_string<Char> out;
    out.reserve(text.size());
    bool in_tag = false;
    for (Char c : text) {
        if (c == Char('<')) {
            in_tag = true;
        } else if (c == Char('>')) {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string strip_tags(std::string_view text) {
    return strip_tags_of(text);
}

std::u32string strip_tags(std::u32string_view text) {
    return strip_tags_of(text);
}

std::string fts_match_expression(std::string_view query) {
    static constexpr std::u32string_view kRemoved = U"\"()*:^{}";
    std::string expression;
    std::u32string word;
    auto flush = [&] {
        // Runs of white space, or a word made up only of removed characters, add no term; a bare
        // "*" would otherwise remain.
        if (word.empty()) return;
        if (!expression.empty()) expression += ' ';
        expression += utf8::encode(word);
        expression += '*';
        word.clear();
    };
    for (char32_t c : utf8::decode(query)) {
        if (is_white_space(c)) {
            // Removed characters do not split a word: `a:b "c d"` becomes "ab* c* d*".
            flush();
        } else if (kRemoved.find(c) == std::u32string_view::npos) {
            word.push_back(c);
        }
    }
    flush();
    return expression;
}

// An empty text gives one empty line. Only "\n" separates, so a "\r" before it stays at the end of
// the line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace vl_core
