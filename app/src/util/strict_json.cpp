/*
 * Reads JSON text in one forward pass without building a tree: a caller peeks at the kind of the
 * next value, then consumes that value or steps through a container. The position, the stack of
 * open containers and the flag for a container's first entry are shared by these steps, so the
 * calls must follow the nesting of the text. The typed readers check the kind first and turn a
 * mismatch into an error with line and column. The record readers match keys or positions against
 * a field list and pass the field's index to a callback, which must consume the value.
 */
#include "util/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vl_core/json_describe.h"
#include "vl_core/utf8.h"

namespace velmora::util::strict_json {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ReadError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError Reader::error_at(std::string message, std::size_t offset) const {
    // At the end of the text pos_ + 1 would lie one past it.
    offset = std::min(offset, text_.size());
    std::string_view before = text_.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_break = before.rfind('\n');
    std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return ReadError{std::move(message), line, column};
}

void Reader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// The innermost open container decides the wording; in open_, true stands for an object and false
// for a list.
std::string_view Reader::eof_message() const {
    if (open_.empty()) return "EOF while parsing a value";
    return open_.back() ? "EOF while parsing an object" : "EOF while parsing a list";
}

// Consumes only white space and judges by the first byte alone, so "nul" is reported as Null and
// fails later in null_value. The value functions read at pos_ without skipping space or checking
// for the end, so a successful peek has to come first.
Result<ValueKind> Reader::peek() {
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(eof_message())));
    switch (text_[pos_]) {
        case 'n':
            return ValueKind::Null;
        case 't':
        case 'f':
            return ValueKind::Bool;
        case '"':
            return ValueKind::String;
        case '[':
            return ValueKind::Array;
        case '{':
            return ValueKind::Object;
        default:
            if (text_[pos_] == '-' || is_digit(text_[pos_])) return ValueKind::Number;
            return std::unexpected(error_at("expected value", pos_ + 1));
    }
}

Result<void> Reader::enter() {
    // Checked before anything is pushed, so no more than kMaxDepth containers are ever open. This
    // also bounds the recursion of skip_value.
    if (open_.size() >= kMaxDepth) {
        return std::unexpected(error_at("recursion limit exceeded", pos_ + 1));
    }
    return {};
}

// Steps over the bracket without looking at it; the caller has already learnt from peek that an
// object starts here.
Result<void> Reader::begin_object() {
    if (auto entered = enter(); !entered) return entered;
    open_.push_back(true);
    ++pos_;
    first_in_container_ = true;
    return {};
}

Result<void> Reader::begin_array() {
    if (auto entered = enter(); !entered) return entered;
    open_.push_back(false);
    ++pos_;
    first_in_container_ = true;
    return {};
}

// Leaves the position after the colon, ready for the value; an empty optional means the object has
// just been closed. The key is a view into the text or, when it held escapes, into key_scratch_,
// so it must be used or copied before the next key is read or a value is skipped.
Result<std::optional<std::string_view>> Reader::next_key() {
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        open_.pop_back();
        // The closed object was itself an entry of the container around it, so that one now needs
        // a comma before its next entry.
        first_in_container_ = false;
        return std::optional<std::string_view>{};
    }
    // Every entry but the first needs a comma, and a comma must be followed by another key:
    // {"a":1,} is refused.
    if (!first_in_container_) {
        if (c != ',') return std::unexpected(error_at("expected `,` or `}`", pos_ + 1));
        ++pos_;
        skip_space();
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
        c = text_[pos_];
        if (c == '}') return std::unexpected(error_at("trailing comma", pos_ + 1));
    }
    if (c != '"') return std::unexpected(error_at("key must be a string", pos_ + 1));
    auto key = raw_string(key_scratch_);
    if (!key) return std::unexpected(key.error());
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error_at("expected `:`", pos_ + 1));
    ++pos_;
    first_in_container_ = false;
    return std::optional<std::string_view>{*key};
}

// True means that an item should follow, and the caller must consume it before asking again.
// Whether a value is really there is left to the next peek: "[,1]" and a text ending after a comma
// both pass here and fail there. False means the list has been closed and popped.
Result<bool> Reader::next_item() {
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
    char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        open_.pop_back();
        first_in_container_ = false;
        return false;
    }
    if (!first_in_container_) {
        if (c != ',') return std::unexpected(error_at("expected `,` or `]`", pos_ + 1));
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            return std::unexpected(error_at("trailing comma", pos_ + 1));
        }
    }
    first_in_container_ = false;
    return true;
}

// Expects the position on the opening quote and leaves it after the closing one. A string without
// escapes comes back as a view into the text and scratch is untouched; from the first backslash
// on, the decoded text is built in scratch and the view points there, so it lives only as long as
// scratch is unchanged.
Result<std::string_view> Reader::raw_string(std::string& scratch) {
    ++pos_;  // the opening quote
    const std::size_t start = pos_;
    // Collects the bits of all bytes seen: the top bit shows whether any byte was outside ASCII,
    // and only then is the UTF-8 check run.
    unsigned char high = 0;
    while (pos_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            std::string_view body = text_.substr(start, pos_ - start);
            if (high & 0x80) {
                // first_invalid answers the length of the body when all of it is valid.
                std::size_t bad = vl_core::utf8::first_invalid(body);
                if (bad != body.size()) {
                    return std::unexpected(error_at("invalid unicode code point", start + bad + 1));
                }
            }
            ++pos_;
            return body;
        }
        if (c == '\\') break;
        if (c < 0x20) {
            return std::unexpected(error_at(
                "control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
        }
        high |= c;
        ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));

    // Escapes: decode into the scratch buffer from here on.
    scratch.assign(text_.substr(start, pos_ - start));
    std::size_t plain_from = pos_;  // start of the bytes not yet copied or checked
    // Checks and copies the plain bytes between two escapes. Its first run is empty, because the
    // loop below starts on the backslash that ended the loop above.
    auto flush = [&](std::size_t end) -> Result<void> {
        std::string_view run = text_.substr(plain_from, end - plain_from);
        std::size_t bad = vl_core::utf8::first_invalid(run);
        if (bad != run.size()) {
            return std::unexpected(error_at("invalid unicode code point", plain_from + bad + 1));
        }
        scratch.append(run);
        return {};
    };
    // The part before the first escape was copied unchecked; its errors are counted from start, as
    // scratch begins with the same bytes.
    if (high & 0x80) {
        std::size_t bad = vl_core::utf8::first_invalid(scratch);
        if (bad != scratch.size()) {
            return std::unexpected(error_at("invalid unicode code point", start + bad + 1));
        }
    }
    // Reads exactly four hex digits of either case and leaves the position after them: 0041 gives
    // 0x41.
    auto read_hex4 = [&](std::uint32_t& out) -> Result<void> {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            int v = hex_value(text_[pos_]);
            if (v < 0) return std::unexpected(error_at("invalid escape", pos_ + 1));
            out = out * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
        }
        return {};
    };
    while (pos_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            if (auto ok = flush(pos_); !ok) return std::unexpected(ok.error());
            ++pos_;
            return std::string_view(scratch);
        }
        if (c < 0x20) {
            return std::unexpected(error_at(
                "control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
        }
        // Plain bytes are only passed over here; flush copies them as one run at the next escape
        // or at the closing quote.
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // The run must be in scratch before the decoded character, or their order would be lost.
        if (auto ok = flush(pos_); !ok) return std::unexpected(ok.error());
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
            case '"':
                scratch.push_back('"');
                break;
            case '\\':
                scratch.push_back('\\');
                break;
            case '/':
                scratch.push_back('/');
                break;
            case 'b':
                scratch.push_back('\b');
                break;
            case 'f':
                scratch.push_back('\f');
                break;
            case 'n':
                scratch.push_back('\n');
                break;
            case 'r':
                scratch.push_back('\r');
                break;
            case 't':
                scratch.push_back('\t');
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (auto ok = read_hex4(unit); !ok) return std::unexpected(ok.error());
                char32_t cp = unit;
                // Characters above U+FFFF are written as two escapes, a high and a low surrogate.
                // A half without its partner is replaced by U+FFFD and is no error.
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate counts only with a low one right after it.
                    if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                        std::size_t back = pos_;
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (auto ok = read_hex4(low); !ok) return std::unexpected(ok.error());
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            cp = 0xFFFD;
                            pos_ = back;  // the second escape stands for itself
                        }
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                vl_core::utf8::append(scratch, cp);
                break;
            }
            default:
                // The position is already past the escape's letter, so it needs no + 1 here.
                return std::unexpected(error_at("invalid escape", pos_));
        }
        // The next plain run starts after the whole escape, wherever the cases above left the
        // position.
        plain_from = pos_;
    }
    return std::unexpected(error("EOF while parsing a string"));
}

// Uses a scratch of its own, so the result does not depend on later reads.
Result<std::string> Reader::string_value() {
    std::string scratch;
    auto body = raw_string(scratch);
    if (!body) return std::unexpected(body.error());
    // The view points at scratch only when escapes were decoded; the text is then already there
    // and needs no second copy.
    if (body->data() == scratch.data()) return scratch;
    return std::string(*body);
}

// Compares byte by byte, so the error points at the first byte that differs. What follows the word
// is not looked at: in "nullx" the x is left for the next step to refuse.
Result<void> Reader::expect_literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != expected) return std::unexpected(error_at("expected ident", pos_ + 1));
        ++pos_;
    }
    return {};
}

// Relies on peek having found a t or an f; anything but t is matched against false.
Result<bool> Reader::bool_value() {
    if (text_[pos_] == 't') {
        if (auto ok = expect_literal("true"); !ok) return std::unexpected(ok.error());
        return true;
    }
    if (auto ok = expect_literal("false"); !ok) return std::unexpected(ok.error());
    return false;
}

Result<void> Reader::null_value() {
    return expect_literal("null");
}

Result<Number> Reader::number_value() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    // Separates a number cut off by the end of the text from one with a wrong byte in it.
    auto invalid = [&]() -> Result<Number> {
        if (pos_ >= text_.size()) return std::unexpected(error(std::string(eof_message())));
        return std::unexpected(error_at("invalid number", pos_ + 1));
    };
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return invalid();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero ends the whole part: in "012" only the 0 is read, and the 1 is left for the
    // next step to refuse.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, as the product itself could wrap. With 1844674407370955161
            // read so far, a further 5 gives exactly UINT64_MAX and passes, while a 6 sets
            // overflow.
            if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + digit;
            // Digits are consumed even after an overflow, so that the conversion to double below
            // sees the whole number.
            ++pos_;
        }
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return invalid();
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return invalid();
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    Number n;
    if (integral && !overflow) {
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = magnitude;
            return n;
        }
        // The negative range reaches one further than the positive one. That last magnitude, 2^63,
        // does not fit an int64_t and so cannot be cast and negated like the others; INT64_MIN is
        // given directly. Anything larger falls through to Double.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.kind = Number::Kind::Signed;
            n.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                      ? INT64_MIN
                      : -static_cast<std::int64_t>(magnitude);
            return n;
        }
    }
    n.kind = Number::Kind::Double;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Converts the text again from its first byte, sign included, instead of using the magnitude
    // gathered above.
    auto [end, ec] = std::from_chars(first, last, n.d);
    if (ec == std::errc::result_out_of_range) {
        // Tiny values round to zero; only an overflow to infinity fails.
        std::string copy(first, last);
        // from_chars reports too small and too large alike and leaves n.d as it was; strtod tells
        // them apart, with 1e-400 giving 0 and 1e400 infinity. It needs a terminated string, hence
        // the copy.
        n.d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(n.d)) return std::unexpected(error_at("number out of range", pos_));
    } else if (ec != std::errc{} || end != last) {
        return std::unexpected(error_at("invalid number", pos_));
    }
    return n;
}

// Passes over one value of any kind, nested ones by recursion. The content is still checked as
// when it is read: a bad escape or a number out of range fails here too.
Result<void> Reader::skip_value() {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case ValueKind::Null:
            return null_value();
        case ValueKind::Bool: {
            auto b = bool_value();
            if (!b) return std::unexpected(b.error());
            return {};
        }
        case ValueKind::Number: {
            auto n = number_value();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        case ValueKind::String: {
            // Overwrites key_scratch_, and with it a key from next_key that held escapes.
            auto s = raw_string(key_scratch_);
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case ValueKind::Array: {
            if (auto ok = begin_array(); !ok) return ok;
            while (true) {
                auto more = next_item();
                if (!more) return std::unexpected(more.error());
                // next_item has already stepped over the bracket, so nothing is left to close.
                if (!*more) return {};
                if (auto ok = skip_value(); !ok) return ok;
            }
        }
        case ValueKind::Object: {
            if (auto ok = begin_object(); !ok) return ok;
            while (true) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) return {};
                if (auto ok = skip_value(); !ok) return ok;
            }
        }
    }
    return {};
}

// Meant for after the outermost value: only white space may remain, so a second value in the same
// text is an error.
Result<void> Reader::finish() {
    skip_space();
    if (pos_ < text_.size()) return std::unexpected(error_at("trailing characters", pos_ + 1));
    return {};
}

// Builds the error for a next value of the wrong kind. A plain value is consumed so that the
// message can describe it; when it is malformed itself, that error is returned instead.
ReadError invalid_type(Reader& reader, std::string_view expected) {
    auto kind = reader.peek();
    if (!kind) return kind.error();
    // Taken after peek has skipped the space, so the error points at the value's first byte even
    // though reading has moved on.
    const std::size_t start = reader.offset();
    nlohmann::json found;
    switch (*kind) {
        case ValueKind::Null:
            // found needs no assignment, since a json value starts as null.
            if (auto ok = reader.null_value(); !ok) return ok.error();
            break;
        case ValueKind::Bool: {
            auto b = reader.bool_value();
            if (!b) return b.error();
            found = *b;
            break;
        }
        case ValueKind::Number: {
            auto n = reader.number_value();
            if (!n) return n.error();
            if (n->kind == Number::Kind::Unsigned)
                found = n->u;
            else if (n->kind == Number::Kind::Signed)
                found = n->i;
            else
                found = n->d;
            break;
        }
        case ValueKind::String: {
            auto s = reader.string_value();
            if (!s) return s.error();
            found = std::move(*s);
            break;
        }
        case ValueKind::Array:
            // The content is not read; an empty array stands for it in the message.
            found = nlohmann::json::array();
            break;
        case ValueKind::Object:
            found = nlohmann::json::object();
            break;
    }
    return reader.error_at(vl_core::invalid_type(found, expected), start + 1);
}

namespace {

ReadError out_of_range(Reader& reader, std::size_t start, const Number& n,
                       std::string_view expected) {
    // Called for Unsigned and Signed numbers only; read_integer handles a Double itself.
    std::string value =
        n.kind == Number::Kind::Unsigned ? std::to_string(n.u) : std::to_string(n.i);
    return reader.error_at(fmt::format("invalid value: integer `{}`, expected {}", value, expected),
                           start + 1);
}

// An integer field of the range [lo, hi].
Result<std::int64_t> read_integer(Reader& reader, std::int64_t lo, std::int64_t hi,
                                  std::string_view expected) {
    // Relies on lo being at most 0 and hi at least 0, which holds for the callers below. Each kind
    // of number then needs only one bound checked.
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Number) return std::unexpected(invalid_type(reader, expected));
    const std::size_t start = reader.offset();
    auto n = reader.number_value();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            // An Unsigned value cannot lie below lo, and comparing as unsigned keeps values above
            // INT64_MAX from turning negative.
            if (n->u > static_cast<std::uint64_t>(hi))
                return std::unexpected(out_of_range(reader, start, *n, expected));
            return static_cast<std::int64_t>(n->u);
        case Number::Kind::Signed:
            // A Signed value is 0 or less and cannot exceed hi. For u32, -1 is refused here, while
            // -0 passes as 0.
            if (n->i < lo) return std::unexpected(out_of_range(reader, start, *n, expected));
            return n->i;
        case Number::Kind::Double:
            // Fractions, exponents and whole numbers beyond 64 bits are a wrong type rather than
            // rounded: 1.0 and 1e3 are refused as well.
            break;
    }
    return std::unexpected(
        reader.error_at(vl_core::invalid_type(nlohmann::json(n->d), expected), start + 1));
}

}  // namespace

// Null is a mismatch here like any other kind; a caller that allows null has to peek for it first.
Result<std::string> read_string(Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::String) return std::unexpected(invalid_type(reader, "a string"));
    return reader.string_value();
}

Result<bool> read_bool(Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Bool) return std::unexpected(invalid_type(reader, "a boolean"));
    return reader.bool_value();
}

Result<std::uint32_t> read_u32(Reader& reader) {
    auto v = read_integer(reader, 0, UINT32_MAX, "u32");
    if (!v) return std::unexpected(v.error());
    // The range check has been made, so the cast loses nothing.
    return static_cast<std::uint32_t>(*v);
}

Result<std::int32_t> read_i32(Reader& reader) {
    auto v = read_integer(reader, INT32_MIN, INT32_MAX, "i32");
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
}

Result<std::int64_t> read_i64(Reader& reader) {
    return read_integer(reader, INT64_MIN, INT64_MAX, "i64");
}

// Whole numbers are accepted too; those that a double cannot hold exactly are rounded by the cast.
Result<double> read_f64(Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Number) return std::unexpected(invalid_type(reader, "f64"));
    auto n = reader.number_value();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            return static_cast<double>(n->u);
        case Number::Kind::Signed:
            return static_cast<double>(n->i);
        case Number::Kind::Double:
            break;
    }
    return n->d;
}

// The callback runs once per element, with the reader before it, and must consume exactly that
// element; otherwise next_item finds no comma. Its first error ends the reading and becomes the
// result.
Result<void> read_sequence(Reader& reader, const std::function<Result<void>(Reader&)>& item) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Array) return std::unexpected(invalid_type(reader, "a sequence"));
    if (auto ok = reader.begin_array(); !ok) return ok;
    while (true) {
        auto more = reader.next_item();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto ok = item(reader); !ok) return ok;
    }
}

// One element that is no string fails the whole list; the strings read before it are dropped.
Result<std::vector<std::string>> read_string_list(Reader& reader) {
    std::vector<std::string> out;
    auto ok = read_sequence(reader, [&](Reader& r) -> Result<void> {
        auto s = read_string(r);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

namespace {

// For the keys a and b this gives `a`, `b`.
std::string expected_fields(std::span<const Field> fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", fields[i].key);
    }
    return out;
}

Result<void> read_array_record(Reader& reader, std::string_view record_name,
                               std::span<const Field> fields,
                               const std::function<Result<void>(std::size_t)>& on_field) {
    // Items are matched to fields by their order alone, so the order of the field list is part of
    // the format.
    if (auto ok = reader.begin_array(); !ok) return ok;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto more = reader.next_item();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            // The array ended after i items, which is fine when none of the remaining fields is
            // required; on_field is not called for them. With three fields and only the last
            // optional, two items pass and one gives "invalid length 1".
            for (std::size_t j = i; j < fields.size(); ++j) {
                if (fields[j].required) {
                    return std::unexpected(
                        reader.error(fmt::format("invalid length {}, expected {} with {} elements",
                                                 i, record_name, fields.size())));
                }
            }
            return {};
        }
        if (auto ok = on_field(i); !ok) return ok;
    }
    // This call is needed after a full set of fields as well, since it consumes the closing
    // bracket. One item too many is enough for the error, so the length named is the field count
    // plus one however many follow.
    auto more = reader.next_item();
    if (!more) return std::unexpected(more.error());
    if (*more) {
        return std::unexpected(
            reader.error(fmt::format("invalid length {}, expected {} with {} elements",
                                     fields.size() + 1, record_name, fields.size())));
    }
    return {};
}

}  // namespace

namespace {

// The object form of a record; an unknown key is skipped or refused.
Result<void> read_object_record(Reader& reader, std::span<const Field> fields,
                                UnknownFields unknown,
                                const std::function<Result<void>(std::size_t)>& on_field) {
    if (auto ok = reader.begin_object(); !ok) return ok;
    // One bit per field, so a field list may hold at most 64 entries.
    std::uint64_t seen = 0;
    while (true) {
        const std::size_t key_at = reader.offset();
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The field count serves as the index for "no such field".
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == **key) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) {
            if (unknown == UnknownFields::Deny) {
                return std::unexpected(
                    reader.error_at(fmt::format("unknown field `{}`, expected one of {}", **key,
                                                expected_fields(fields)),
                                    key_at + 1));
            }
            // The value must be consumed even though nobody wants it, or next_key would meet it in
            // place of a comma.
            if (auto ok = reader.skip_value(); !ok) return ok;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        // Tested before the callback, so on_field runs at most once per field. Repeated unknown
        // keys are not noticed when they are ignored.
        if (seen & bit) {
            return std::unexpected(
                reader.error(fmt::format("duplicate field `{}`", fields[index].key)));
        }
        seen |= bit;
        if (auto ok = on_field(index); !ok) return ok;
    }
    // Only after the closing brace is it known what is missing. The first required field in list
    // order is named; an absent optional one causes no call, so the caller's initial value stays.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
            return std::unexpected(reader.error(fmt::format("missing field `{}`", fields[i].key)));
        }
    }
    return {};
}

}  // namespace

// Accepts the object form only and ignores unknown keys; record_name is used just for the mismatch
// message.
Result<void> read_record(Reader& reader, std::string_view record_name,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t)>& on_field) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ValueKind::Object) return std::unexpected(invalid_type(reader, record_name));
    return read_object_record(reader, fields, UnknownFields::Ignore, on_field);
}

Result<void> read_record_or_array(Reader& reader, std::string_view record_name,
                                  std::span<const Field> fields, UnknownFields unknown,
                                  const std::function<Result<void>(std::size_t)>& on_field) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    // The choice for unknown fields does not apply here, as array items have no keys.
    if (*kind == ValueKind::Array) return read_array_record(reader, record_name, fields, on_field);
    if (*kind != ValueKind::Object) return std::unexpected(invalid_type(reader, record_name));
    return read_object_record(reader, fields, unknown, on_field);
}

}  // namespace velmora::util::strict_json
