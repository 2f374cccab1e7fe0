#include "util/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/shortest_double.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::util {

namespace {

// Whether any of the eight bytes needs an escape: a control character, '"'
// or '\\'. Bytes of 0x80 and above never do. Each test is exact for the
// word as a whole (it is not for the byte it marks, which is not needed).
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return (control | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

// Escapes the way the JSON library serialises: the two-character escapes
// for \b \f \n \r \t " and \\, \u00xx for the other control characters,
// everything else as it stands. A note's content runs to 100 MB with an
// escape every line or so, so the bytes between are passed over eight at
// a time.
void append_escaped(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint64_t word;
        while (i + 8 <= text.size()) {
            std::memcpy(&word, text.data() + i, 8);
            if (needs_escape(word)) break;
            i += 8;
        }
        if (i == text.size()) break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
                break;
        }
        run = i + 1;
    }
    out.append(text.substr(run));
    out.push_back('"');
}

// Most texts of large answers (identities, hashes, times) are ASCII, which
// needs no UTF-8 check; eight bytes are tested at a time.
bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80) return false;
    }
    return true;
}

}  // namespace

void JsonText::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_) out_.push_back(',');
    first_ = false;
    if (pretty_ && depth_ > 0) new_line();
}

void JsonText::new_line() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonText::open(char bracket) {
    separate();
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
}

void JsonText::close(char bracket) {
    --depth_;
    if (pretty_ && !first_) new_line();
    out_.push_back(bracket);
    first_ = false;
}

void JsonText::key(std::string_view name) {
    separate();
    // Keys are the records' own field names; only a name that needs escaping
    // or is not plain ASCII takes the slow path, which writes it as a value.
    bool plain = true;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        plain = plain && byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    }
    if (plain) {
        out_.push_back('"');
        out_.append(name);
        out_ += pretty_ ? "\": " : "\":";
    } else {
        append_escaped(out_,
                       vl_core::utf8::is_valid(name) ? std::string(name) : vl_core::utf8_lossy(name));
        out_ += pretty_ ? ": " : ":";
    }
    after_key_ = true;
}

void JsonText::value(std::string_view text) {
    separate();
    if (is_ascii(text) || vl_core::utf8::is_valid(text)) {
        append_escaped(out_, text);
    } else {
        append_escaped(out_, vl_core::utf8_lossy(text));
    }
}

void JsonText::value(std::int64_t number) {
    separate();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
}

void JsonText::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
}

void JsonText::value(double number) {
    separate();
    out_ += json_double_text(number);
}

void JsonText::null() {
    separate();
    out_ += "null";
}

}  // namespace velmora::util
