// Minimal UTF-8 decoding and encoding over code points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl_core::utf8 {

// Length of the well-formed sequence starting at `pos` (1 to 4) with its code
// point, or 0 with the length of the maximal invalid subpart in `bad`.
std::size_t sequence_at(std::string_view bytes, std::size_t pos, char32_t& cp, std::size_t& bad);

// Offset of the first byte that does not start a well-formed sequence (no
// overlong forms, no surrogates, nothing above U+10FFFF), or the size of
// `bytes` when every sequence is well-formed.
std::size_t first_invalid(std::string_view bytes);

bool is_valid(std::string_view bytes);

// The character at `pos` (which is before the end) as decode reads it, an
// invalid sequence as one U+FFFD; `pos` moves past its bytes. Inline: the
// cutters of the search index read every byte of a note through it.
inline char32_t next_char(std::string_view bytes, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte < 0x80) {
        ++pos;
        return byte;
    }
    char32_t c = 0;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, pos, c, bad);
    pos += len == 0 ? bad : len;
    return len == 0 ? U'\uFFFD' : c;
}

// Decodes the bytes; every invalid sequence (maximal subpart) becomes U+FFFD.
std::u32string decode(std::string_view bytes);

// decode into `out`, whose old characters are dropped and whose storage is
// used again (a text decoded line by line takes one buffer).
void decode_into(std::string_view bytes, std::u32string& out);

// The bytes with every invalid sequence (maximal subpart) replaced by U+FFFD:
// the text encode(decode(bytes)) gives, written once at its exact size, with
// no code points in between (a text of many megabytes would take four bytes
// a character there, and its encoding as many again).
std::string replace_invalid(std::string_view bytes);

void append(std::string& out, char32_t c);
std::string encode(std::u32string_view text);

// The first `count` characters of the bytes, decoded as by decode (so a
// cut never splits a character).
std::string first_chars(std::string_view bytes, std::size_t count);

// The number of characters of valid UTF-8 (bytes that start a sequence).
std::size_t char_count(std::string_view bytes);

}  // namespace vl_core::utf8
