#include "commands/note_args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <vector>

#include "database/folders.h"
#include "util/json_mismatch.h"

namespace velmora::commands::notes {

namespace {

using RawJson = nlohmann::json;
template <class T>
using Decoded = std::expected<T, std::string>;

using util::invalid_type;

// ---- field decoders --------------------------------------------------------

Decoded<std::string> decode_string(const RawJson& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Decoded<bool> decode_bool(const RawJson& v) {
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

Decoded<std::int64_t> decode_i64(const RawJson& v) {
    return decode_whole<std::int64_t>(v, "i64");
}
Decoded<std::uint32_t> decode_u32(const RawJson& v) {
    return decode_whole<std::uint32_t>(v, "u32");
}
Decoded<std::int32_t> decode_i32(const RawJson& v) {
    return decode_whole<std::int32_t>(v, "i32");
}

// Null is absent for every optional field.
template <class Decode>
auto decode_optional(const RawJson& v, Decode decode)
    -> Decoded<std::optional<typename std::invoke_result_t<Decode, const RawJson&>::value_type>> {
    if (v.is_null()) return std::nullopt;
    return TRY(decode(v));
}

// ---- records: object or array form -----------------------------------------

// A record's fields, from an object by key or from an array by position.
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

template <class T>
ArgResult<std::optional<T>> read_optional_arg(const Invocation& inv, std::string_view key,
                                              Decoded<T> (*decode)(const RawJson&)) {
    auto value = TRY(opt_value(inv, key));
    if (!value) return std::nullopt;
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args(inv, key, decoded.error()));
    return std::optional<T>{*decoded};
}

}  // namespace

std::expected<database::notes::NoteInput, std::string> note_input_from_json(
    const nlohmann::json& value) {
    RecordReader record(value, "NoteInput", {"title", "content", "folder_id"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    database::notes::NoteInput input;
    input.title = TRY(required_field<std::string>(record, 0, decode_string));
    input.content = TRY(required_field<std::string>(record, 1, decode_string));
    input.folder_id = TRY(optional_field(record, 2, decode_i64));
    return input;
}

std::expected<NoteQuery, std::string> note_query_from_json(const nlohmann::json& value) {
    RecordReader record(value, "NoteQuery",
                        {"folder_id", "keyword", "page", "page_size", "uncategorized",
                         "include_descendants", "sort_by"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    NoteQuery query;
    query.folder_id = TRY(optional_field(record, 0, decode_i64));
    query.keyword = TRY(optional_field(record, 1, decode_string));
    query.page = TRY(optional_field(record, 2, decode_u32));
    query.page_size = TRY(optional_field(record, 3, decode_u32));
    query.uncategorized = TRY(optional_field(record, 4, decode_bool));
    query.include_descendants = TRY(optional_field(record, 5, decode_bool));
    query.sort_by = TRY(optional_field(record, 6, decode_string));
    return query;
}

Result<database::notes::NoteFilter> build_note_list_query(database::DbHandle& db,
                                                          const NoteQuery& query) {
    std::vector<std::string> conditions = {"is_deleted = 0", "is_hidden = 0", "is_scratch = 0",
                                           "is_daily = 0"};
    database::notes::NoteFilter filter;
    if (query.folder_id) {
        std::vector<std::int64_t> ids =
            query.include_descendants.value_or(true)
                ? TRY(database::folders::subtree_ids_locked(db, *query.folder_id))
                : std::vector<std::int64_t>{*query.folder_id};
        if (ids.size() == 1) {
            conditions.push_back("folder_id = ?1");
        } else {
            std::string marks;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                marks += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
            }
            conditions.push_back(fmt::format("folder_id IN ({})", marks));
        }
        for (std::int64_t id : ids) filter.values.emplace_back(id);
        filter.by_folder = true;
    } else if (query.uncategorized.value_or(false)) {
        conditions.push_back("folder_id IS NULL");
        filter.by_folder = true;
    }
    if (query.keyword && !query.keyword->empty()) {
        conditions.push_back(fmt::format("title LIKE ?{}", filter.values.size() + 1));
        filter.values.emplace_back(fmt::format("%{}%", *query.keyword));
    }
    filter.where = "WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
    return filter;
}

ArgResult<std::optional<std::uint32_t>> opt_u32(const Invocation& inv, std::string_view key) {
    return read_optional_arg<std::uint32_t>(inv, key, decode_u32);
}

ArgResult<std::optional<std::int32_t>> opt_i32(const Invocation& inv, std::string_view key) {
    return read_optional_arg<std::int32_t>(inv, key, decode_i32);
}

}  // namespace velmora::commands::notes
