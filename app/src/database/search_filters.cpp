// Search filters: reading them from the UI's object, turning them into an SQL
// condition, and the hit record's JSON form.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "database/search.h"
#include "util/json_mismatch.h"
#include "vl_core/try.h"

namespace velmora::database::search {

namespace {

using RawJson = nlohmann::json;
using Reason = std::unexpected<std::string>;

constexpr std::string_view kRecord = "struct SearchFilters";

// Returns the bare unexpected value, which converts to the result type of each reader below,
// whatever that reader yields on success.
Reason mismatch(std::string_view field, const RawJson& found, std::string_view expected) {
    return Reason(fmt::format("invalid type: {}, expected {} (field `{}` of {})", util::describe_json_value(found),
                              expected, field, kRecord));
}

std::expected<std::int64_t, std::string> read_id(std::string_view field, const RawJson& v) {
    // Must come before the signed test, because the JSON library counts unsigned numbers as
    // integers too. 9223372036854775808 would otherwise be converted to a negative id instead of
    // being refused. Negative ids take the branch below, and a fraction such as 1.5 is a mismatch.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Reason(fmt::format(
                "invalid value: integer `{}`, expected i64 (field `{}` of {})", u, field, kRecord));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return mismatch(field, v, "i64");
}

// A missing key and null both give an unset filter, while [] gives a present but empty list. The
// difference matters: the first adds no condition, the second makes selects_nothing true. One bad
// element fails the whole list.
std::expected<std::optional<std::vector<std::int64_t>>, std::string> read_ids(
    const RawJson& obj, std::string_view field) {
    auto it = obj.find(std::string(field));
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) return mismatch(field, *it, "a sequence");
    std::vector<std::int64_t> ids;
    ids.reserve(it->size());
    for (const auto& item : *it) ids.push_back(TRY(read_id(field, item)));
    return ids;
}

std::expected<std::optional<std::string>, std::string> read_text(const RawJson& obj,
                                                                 std::string_view field) {
    auto it = obj.find(std::string(field));
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return mismatch(field, *it, "a string");
    return it->get<std::string>();
}

std::expected<std::optional<std::vector<std::string>>, std::string> read_texts(
    const RawJson& obj, std::string_view field) {
    auto it = obj.find(std::string(field));
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) return mismatch(field, *it, "a sequence");
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
        // The reason describes the offending element but names the list's field, without the
        // element's position.
        if (!item.is_string()) return mismatch(field, item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Nothing is converted: 1 or "true" is refused as a mismatch.
std::expected<std::optional<bool>, std::string> read_flag(const RawJson& obj,
                                                          std::string_view field) {
    auto it = obj.find(std::string(field));
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return mismatch(field, *it, "a boolean");
    return it->get<bool>();
}

// The result goes straight into the SQL text, which works because integers yield only digits,
// minus signs and commas. An empty list gives an empty string, so filter_clause tests for that
// before calling.
std::string join_ids(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

}  // namespace

// Has to be asked before the SQL is built, as search_notes does: filter_clause skips empty lists,
// so without this check an empty list would restrict nothing.
bool SearchFilters::selects_nothing() const {
    return (folder_ids && folder_ids->empty()) || (tag_ids && tag_ids->empty()) ||
           (note_types && note_types->empty());
}

// Stops at the first field that fails, in the order read here, so an object with several bad
// fields reports just one.
std::expected<SearchFilters, std::string> filters_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return Reason(fmt::format("invalid type: {}, expected {}", util::describe_json_value(value), kRecord));
    }
    SearchFilters f;
    f.folder_ids = TRY(read_ids(value, "folderIds"));
    f.tag_ids = TRY(read_ids(value, "tagIds"));
    f.updated_after = TRY(read_text(value, "updatedAfter"));
    f.updated_before = TRY(read_text(value, "updatedBefore"));
    f.note_types = TRY(read_texts(value, "noteTypes"));
    f.created_after = TRY(read_text(value, "createdAfter"));
    f.created_before = TRY(read_text(value, "createdBefore"));
    f.title_only = TRY(read_flag(value, "titleOnly"));
    return f;
}

// k is the next free parameter number and advances once per value pushed, which keeps numbers and
// values in step. With first_param 3, an updated_after and two note types give "n.updated_at >=
// ?3" and "n.note_type IN (?4,?5)" with three values. Ids use no number.
FilterClause filter_clause(const SearchFilters& filters, int first_param) {
    FilterClause out;
    int k = first_param;
    if (filters.folder_ids && !filters.folder_ids->empty()) {
        out.sql += " AND n.folder_id IN (" + join_ids(*filters.folder_ids) + ")";
    }
    if (filters.tag_ids && !filters.tag_ids->empty()) {
        // The count compares with the distinct ids: a list naming a tag twice
        // still asks for notes that carry each listed tag.
        std::vector<std::int64_t> ids = *filters.tag_ids;
        // Sorting comes first because unique drops only neighbouring repeats. The list 7, 3, 7
        // becomes 3, 7 and the note must count 2; with the repeat left in, the required 3 could
        // not be reached.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.sql +=
            " AND (SELECT COUNT(DISTINCT nt.tag_id) FROM note_tags nt WHERE nt.note_id = n.id "
            "AND nt.tag_id IN (" +
            join_ids(ids) + ")) = " + std::to_string(ids.size());
    }
    // An unset bound uses up no number, so the later ones move down without a gap.
    auto bound = [&](const std::optional<std::string>& value, std::string_view condition) {
        if (!value) return;
        out.sql += fmt::format(" AND {} ?{}", condition, k++);
        out.values.push_back(*value);
    };
    bound(filters.updated_after, "n.updated_at >=");
    bound(filters.updated_before, "n.updated_at <=");
    bound(filters.created_after, "n.created_at >=");
    bound(filters.created_before, "n.created_at <=");
    if (filters.note_types && !filters.note_types->empty()) {
        std::string placeholders;
        for (const auto& type : *filters.note_types) {
            if (!placeholders.empty()) placeholders += ',';
            placeholders += fmt::format("?{}", k++);
            out.values.push_back(type);
        }
        out.sql += " AND n.note_type IN (" + placeholders + ")";
    }
    return out;
}

nlohmann::ordered_json to_json(const SearchResult& hit) {
    nlohmann::ordered_json j;
    j["id"] = hit.id;
    j["title"] = hit.title;
    j["snippet"] = hit.snippet;
    j["updated_at"] = hit.updated_at;
    // An absent folder is written as null rather than left out, so the object has the same keys
    // for every hit.
    j["folder_id"] = hit.folder_id ? nlohmann::ordered_json(*hit.folder_id) : nullptr;
    j["note_type"] = hit.note_type;
    return j;
}

}  // namespace velmora::database::search
