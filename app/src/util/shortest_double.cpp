/*
 * Splits a double into its shortest round-trip digits and a decimal exponent, then lays these out
 * as text. Both public functions deal with the sign, zero and non-finite values first, since the
 * digit step needs a finite, positive magnitude; they differ in when they use an exponent and in
 * how whole numbers end.
 */
#include "util/shortest_double.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace velmora::util {

namespace {

// The shortest round-trip digits of a finite, non-zero |value| and the
// decimal exponent of the first digit: value = 0.d1d2... × 10^(exponent+1).
struct Digits {
    char buffer[32];
    // Points into buffer, so a Digits is filled in place and not copied.
    std::string_view digits;
    int exponent = 0;
};

void shortest_digits(double magnitude, Digits& out) {
    char text[40];
    auto end =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
    // "d.ddde±XX" or "de±XX"
    std::string_view all(text, static_cast<std::size_t>(end - text));
    std::size_t e = all.find('e');
    std::size_t n = 0;
    for (std::size_t i = 0; i < e; ++i) {
        if (all[i] != '.') out.buffer[n++] = all[i];
    }
    while (n > 1 && out.buffer[n - 1] == '0') --n;
    out.digits = std::string_view(out.buffer, n);
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so the plus is stepped over.
    std::from_chars(all.data() + e + (all[e + 1] == '+' ? 2 : 1), all.data() + all.size(),
                    exponent);
    out.exponent = exponent;
}

// Digits laid out without exponent; `point_zero` keeps ".0" on whole numbers.
void append_fixed(std::string& out, const Digits& d, bool point_zero) {
    const int count = static_cast<int>(d.digits.size());
    // Digits 123 with exponent -3 get two zeros after the point: 0.00123.
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits);
        return;
    }
    // All digits lie before the point: 15 with exponent 3 becomes 1500.
    if (d.exponent + 1 >= count) {
        out.append(d.digits);
        out.append(static_cast<std::size_t>(d.exponent + 1 - count), '0');
        if (point_zero) out += ".0";
        return;
    }
    // 1234 with exponent 1 becomes 12.34.
    out.append(d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1)));
    out.push_back('.');
    out.append(d.digits.substr(static_cast<std::size_t>(d.exponent + 1)));
}

}  // namespace

std::string json_double_text(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    // signbit also catches negative zero, which gives -0.0.
    if (std::signbit(value)) out.push_back('-');
    if (value == 0) return out + "0.0";
    Digits d;
    shortest_digits(std::fabs(value), d);
    if (d.exponent >= -5 && d.exponent < 16) {
        append_fixed(out, d, true);
        return out;
    }
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits.substr(1));
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
}

std::string plain_double_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return "0";
    std::string out;
    if (value < 0) out.push_back('-');
    Digits d;
    shortest_digits(std::fabs(value), d);
    append_fixed(out, d, false);
    return out;
}

}  // namespace velmora::util
