// A strict reader of JSON documents that other programs and devices exchange
// with us (the sync manifest, package manifests): it reads the text straight
// into records, without a JSON tree, and words its failures the way the
// formats' readers on the other devices do, with the line and column where
// reading stopped. Unlike the tree reader of the JSON library it refuses a
// known key given twice instead of keeping the last value, never converts
// one JSON type into another, and names the first missing required key.
//
// Nesting is bounded (kMaxDepth levels), numbers that overflow a double are
// refused, strings must be valid UTF-8 without raw control characters; a
// \u escape of a lone surrogate reads as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util::strict_json {

inline constexpr std::size_t kMaxDepth = 256;

// Where and why reading stopped. Lines count from 1; the column is the
// number of bytes of that line read so far, the offending byte included.
struct ReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}".
    std::string text() const;
};

template <class T>
using Result = std::expected<T, ReadError>;

enum class ValueKind { Null, Bool, Number, String, Array, Object };

// A JSON number as the text classifies it: without fraction and exponent it
// is an integer (unsigned when it is not negative and fits 64 bits, signed
// when it is negative and fits), anything else a double.
struct Number {
    enum class Kind { Unsigned, Signed, Double };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// A pull reader over one document. After peek() names the next value's
// kind the caller takes it with the matching call; skip_value() takes any.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space; fails on the end of the text or a byte that cannot
    // start a value.
    Result<ValueKind> peek();

    Result<void> begin_object();
    // The next member's key (its ':' consumed), or none at the closing brace.
    // The view lives until the next call on the reader.
    Result<std::optional<std::string_view>> next_key();

    Result<void> begin_array();
    // True when another item follows; false at the closing bracket.
    Result<bool> next_item();

    Result<std::string> string_value();
    Result<bool> bool_value();
    Result<void> null_value();
    Result<Number> number_value();
    Result<void> skip_value();

    // Only white space may follow the value: else "trailing characters".
    Result<void> finish();

    // An error at the current position, or at `offset` bytes into the text.
    ReadError error(std::string message) const { return error_at(std::move(message), pos_); }
    ReadError error_at(std::string message, std::size_t offset) const;
    std::size_t offset() const { return pos_; }

  private:
    void skip_space();
    Result<void> enter();
    Result<void> expect_literal(std::string_view word);
    // Reads the string starting at the quote under the cursor into `out`;
    // `scratch` holds decoded text when the string has escapes.
    Result<std::string_view> raw_string(std::string& scratch);
    std::string_view eof_message() const;

    std::string_view text_;
    std::size_t pos_ = 0;
    // Open containers, innermost last: true for an object.
    std::vector<bool> open_;
    bool first_in_container_ = true;
    std::string key_scratch_;
};

// The description of the value under the cursor used in "invalid type"
// texts ("null", "string \"x\"", "integer `3`", "sequence", ...), taking
// that value. The position stays where the value began.
ReadError invalid_type(Reader& reader, std::string_view expected);

// Typed readers with the texts of the manifest readers: "invalid type: {},
// expected {}" names the JSON found and `expected` ("a string", "a boolean",
// "u32", "i32", "i64", "f64", "a sequence"); "invalid value: integer `{}`,
// expected {}" an integer out of the field's range.
Result<std::string> read_string(Reader& reader);
Result<bool> read_bool(Reader& reader);
Result<std::uint32_t> read_u32(Reader& reader);
Result<std::int32_t> read_i32(Reader& reader);
Result<std::int64_t> read_i64(Reader& reader);
Result<double> read_f64(Reader& reader);

// An optional value: null reads as none, anything else through `read`.
template <class F>
auto read_optional(Reader& reader, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == ValueKind::Null) {
        (void)reader.null_value();
        return std::optional<T>{};
    }
    auto value = read(reader);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>{std::move(*value)};
}

// An array whose items are read by `item` (called with the reader on each
// item); anything but an array fails with "expected a sequence".
Result<void> read_sequence(Reader& reader, const std::function<Result<void>(Reader&)>& item);

// A list of strings.
Result<std::vector<std::string>> read_string_list(Reader& reader);

// One key of a record and whether it must be present.
struct Field {
    std::string_view key;
    bool required = false;
};

// An object read as the record `record_name` ("struct X"): for every member
// whose key is one of `fields` (compared byte for byte) `on_field` is called
// with the field's index to read the value; other members are skipped. A
// field given twice fails with "duplicate field `{}`"; at the closing brace
// the first required field (in table order) that was not given fails with
// "missing field `{}`". Any other JSON value fails with the invalid type
// text naming `record_name`. At most 64 fields.
Result<void> read_record(Reader& reader, std::string_view record_name,
                         std::span<const Field> fields,
                         const std::function<Result<void>(std::size_t)>& on_field);

// read_record that also takes the record as an array of its fields in table
// order (trailing optional fields may be left out; "invalid length {}, expected
// {} with {} elements" otherwise) and, with `deny_unknown`, refuses a key
// outside the table with "unknown field `{}`, expected one of `a`, `b`, ...".
enum class UnknownFields { Ignore, Deny };
Result<void> read_record_or_array(Reader& reader, std::string_view record_name,
                                  std::span<const Field> fields, UnknownFields unknown,
                                  const std::function<Result<void>(std::size_t)>& on_field);

}  // namespace velmora::util::strict_json
