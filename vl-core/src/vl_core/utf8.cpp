#include "vl_core/utf8.h"

#include <cstdint>
#include <cstring>

namespace vl_core::utf8 {

std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    unsigned char c = p[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Expected length and the valid range of the second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
        unsigned char b = p[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (k == len) return len;
    bad = k;  // one replacement for the maximal valid prefix
    return 0;
}

// The same acceptance as sequence_at, in one loop: every text cell read
// from the database passes through here, note bodies of megabytes included.
// Runs of ASCII are skipped sixteen bytes at a time and the common
// three-byte form (most Chinese text) has a short path.
std::size_t first_invalid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 16 <= n) {
            std::uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (((a | b) & 0x8080808080808080ULL) != 0) break;
            i += 16;
        }
        while (i < n && p[i] < 0x80) ++i;
        if (i == n) break;
        unsigned char c = p[i];
        // Three-byte characters whose lead byte puts no limit on the second
        // byte.
        if (i + 2 < n && ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)) {
            if ((p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return i;
            i += 3;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += len;
    }
    return n;
}

bool is_valid(std::string_view s) {
    return first_invalid(s) == s.size();
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    decode_into(s, out);
    return out;
}

void decode_into(std::string_view s, std::u32string& out) {
    // Every character takes at least one byte: write into a buffer of the
    // byte length and cut it to what was written.
    out.resize(s.size());
    char32_t* w = out.data();
    std::size_t i = 0;
    while (i < s.size()) *w++ = next_char(s, i);
    out.resize(static_cast<std::size_t>(w - out.data()));
}

namespace {

// Walks `s` from `pos`, an offset where an invalid sequence begins, to its
// end: `replaced` for each invalid sequence, `kept` for each run of valid
// bytes between them.
template <class Replaced, class Kept>
void walk_invalid(std::string_view s, std::size_t pos, Replaced&& replaced, Kept&& kept) {
    while (pos < s.size()) {
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t len = sequence_at(s, pos, cp, bad);
        if (len > 0) {
            // A valid sequence where first_invalid saw none would mean the
            // two disagree: it is kept as it is, and the walk moves on.
            kept(pos, len);
            pos += len;
        } else {
            replaced();
            pos += bad;
        }
        const std::size_t run = first_invalid(s.substr(pos));
        if (run > 0) kept(pos, run);
        pos += run;
    }
}

}  // namespace

std::string replace_invalid(std::string_view s) {
    const std::size_t first = first_invalid(s);
    if (first == s.size()) return std::string(s);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t size = first;
    walk_invalid(
        s, first, [&] { size += kReplacement.size(); },
        [&](std::size_t, std::size_t len) { size += len; });
    std::string out;
    out.reserve(size);
    out.append(s.substr(0, first));
    walk_invalid(
        s, first, [&] { out.append(kReplacement); },
        [&](std::size_t at, std::size_t len) { out.append(s.substr(at, len)); });
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out(text.size() * 4, '\0');
    auto* w = reinterpret_cast<unsigned char*>(out.data());
    for (char32_t c : text) {
        if (c < 0x80) {
            *w++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *w++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *w++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *w++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(w - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

std::string first_chars(std::string_view bytes, std::size_t count) {
    std::u32string chars = decode(bytes);
    if (chars.size() > count) chars.resize(count);
    return encode(chars);
}

std::size_t char_count(std::string_view bytes) {
    std::size_t n = 0;
    for (unsigned char c : bytes) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace vl_core::utf8
