// Standard base64 (RFC 4648 alphabet with "=" padding). Sealed values are
// stored in this form, and the decoder is strict on purpose: a stored value
// has exactly one valid spelling, so a damaged or hand-edited value is
// reported instead of being read as something else.
#include <fmt/format.h>

#include "crypto/crypto.h"

namespace velmora::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* to = out.data() + start;
    const std::uint8_t* from = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        const std::uint32_t n = (std::uint32_t{from[i]} << 16) | (std::uint32_t{from[i + 1]} << 8) |
                                std::uint32_t{from[i + 2]};
        to[0] = kAlphabet[(n >> 18) & 63];
        to[1] = kAlphabet[(n >> 12) & 63];
        to[2] = kAlphabet[(n >> 6) & 63];
        to[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    std::uint32_t n = std::uint32_t{from[i]} << 16;
    if (rest == 2) n |= std::uint32_t{from[i + 1]} << 8;
    to[0] = kAlphabet[(n >> 18) & 63];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    to[3] = '=';
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_append(out, bytes);
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    }
    // Padding may only close the last group, one or two characters of it.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.ends_with("==") ? 2 : 1;
    const std::size_t data_end = text.size() - padding;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int v = sextet(c);
        if (v < 0) {
            if (c == '=') return std::unexpected(fmt::format("misplaced padding at offset {}", i));
            return std::unexpected(fmt::format("invalid character 0x{:02x} at offset {}", c, i));
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // Two sextets leave 4 unused bits, three leave 2: they must be zero, or
    // several texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return std::unexpected(
            fmt::format("non-zero trailing bits in the last character at offset {}", data_end - 1));
    }
    return out;
}

}  // namespace velmora::crypto
