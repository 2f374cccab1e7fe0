// Readers of records that arrive as JSON with snake_case keys, as an object
// or as an array of their fields in order: field decoders with the exact
// mismatch wording, null read as absent for optional fields, and the record
// reader that finds each field by key or by position. A failed read gives
// the reason as text; command arguments, stored registry rows and chat
// attachments are read with them alike.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json_mismatch.h"
#include "vl_core/try.h"

namespace velmora::util::records {

using RawJson = nlohmann::json;
template <class T>
using Decoded = std::expected<T, std::string>;

// ---- field decoders --------------------------------------------------------

inline Decoded<std::string> decode_string(const RawJson& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

inline Decoded<bool> decode_bool(const RawJson& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Whole numbers in [min, max]; fractions and strings are type mismatches,
// whole numbers outside the range are invalid values.
template <class T>
Decoded<T> decode_whole(const RawJson& v, std::string_view name) {
    constexpr auto min = std::numeric_limits<T>::min();
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max))
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < static_cast<std::int64_t>(min) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(max)))
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", i, name));
        return static_cast<T>(i);
    }
    return invalid_type(v, name);
}

inline Decoded<std::int64_t> decode_i64(const RawJson& v) {
    return decode_whole<std::int64_t>(v, "i64");
}
inline Decoded<std::uint32_t> decode_u32(const RawJson& v) {
    return decode_whole<std::uint32_t>(v, "u32");
}
inline Decoded<std::int32_t> decode_i32(const RawJson& v) {
    return decode_whole<std::int32_t>(v, "i32");
}
// A count or limit: any whole number from 0 up.
inline Decoded<std::uint64_t> decode_usize(const RawJson& v) {
    return decode_whole<std::uint64_t>(v, "usize");
}

// A 64-bit float; whole numbers are read as floats too.
inline Decoded<double> decode_f64(const RawJson& v) {
    if (!v.is_number()) return invalid_type(v, "f64");
    return v.get<double>();
}

// Null is absent for every optional field.
template <class Decode>
auto decode_optional(const RawJson& v, Decode decode)
    -> Decoded<std::optional<typename std::invoke_result_t<Decode, const RawJson&>::value_type>> {
    if (v.is_null()) return std::nullopt;
    return TRY(decode(v));
}

// A list read element by element; the first bad element decides.
template <class Decode>
auto decode_list(const RawJson& v, Decode decode)
    -> Decoded<std::vector<typename std::invoke_result_t<Decode, const RawJson&>::value_type>> {
    using Element = typename std::invoke_result_t<Decode, const RawJson&>::value_type;
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<Element> out;
    out.reserve(v.size());
    for (const RawJson& element : v) out.push_back(TRY(decode(element)));
    return out;
}

// ---- records: object or array form -----------------------------------------

// A record's fields, from an object by key or from an array by position.
// Keys the record does not list are ignored.
class RecordReader {
  public:
    RecordReader(const RawJson& value, std::string_view name, std::vector<std::string_view> keys)
        : value_(value), name_(name), keys_(std::move(keys)) {}

    std::optional<std::string> shape_error() const {
        if (value_.is_object()) return std::nullopt;
        if (value_.is_array()) {
            if (value_.size() == keys_.size()) return std::nullopt;
            return fmt::format("invalid length {}, expected struct {} with {} elements",
                               value_.size(), name_, keys_.size());
        }
        return invalid_type(value_, fmt::format("struct {}", name_)).error();
    }

    // The field's value, or null when an object lacks the key.
    const RawJson* field(std::size_t i) const {
        if (value_.is_array()) return &value_[i];
        auto it = value_.find(std::string(keys_[i]));
        return it == value_.end() ? nullptr : &*it;
    }

    std::string missing(std::size_t i) const { return fmt::format("missing field `{}`", keys_[i]); }

  private:
    const RawJson& value_;
    std::string_view name_;
    std::vector<std::string_view> keys_;
};

template <class T, class Decode>
Decoded<T> required_field(const RecordReader& record, std::size_t i, Decode decode) {
    const RawJson* v = record.field(i);
    if (v == nullptr) return std::unexpected(record.missing(i));
    return decode(*v);
}

template <class Decode>
auto optional_field(const RecordReader& record, std::size_t i, Decode decode)
    -> decltype(decode_optional(std::declval<const RawJson&>(), decode)) {
    const RawJson* v = record.field(i);
    if (v == nullptr) return std::nullopt;
    return decode_optional(*v, decode);
}

}  // namespace velmora::util::records
