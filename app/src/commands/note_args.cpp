/*
 * Turns the JSON arguments of the note commands into typed values and builds the filter the main
 * list runs with. A query passes through note_query_from_json first and then
 * build_note_list_query, which produces SQL text and its bound values side by side. The two must
 * agree in number and order, since placeholders are numbered by position in the value list.
 */
#include "commands/note_args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <vector>

#include "commands/record_reader.h"
#include "database/folders.h"

namespace velmora::commands::notes {

using namespace records;

std::expected<database::notes::NoteInput, std::string> note_input_from_json(
    const nlohmann::json& value) {
    // The numbers passed to the field readers below are positions in this name list, and also
    // positions in the array form. Moving a name means changing its number too. Fields are read in
    // turn, so the first bad one decides the error.
    RecordReader record(value, "NoteInput", {"title", "content", "folder_id"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    database::notes::NoteInput input;
    input.title = TRY(required_field<std::string>(record, 0, decode_string));
    input.content = TRY(required_field<std::string>(record, 1, decode_string));
    input.folder_id = TRY(optional_field(record, 2, decode_i64));
    return input;
}

// The reader only decodes. Defaults are left to the users of the query, so an absent field stays
// distinguishable from one that was sent as false or 0.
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
    // A folder takes precedence: when folder_id is set, uncategorized is ignored, as the two
    // conditions could never hold together.
    if (query.folder_id) {
        std::vector<std::int64_t> ids =
            query.include_descendants.value_or(true)
                ? TRY(database::folders::subtree_ids_locked(db, *query.folder_id))
                : std::vector<std::int64_t>{*query.folder_id};
        if (ids.size() == 1) {
            conditions.push_back("folder_id = ?1");
        } else {
            // Folder ids take the first placeholders. Ids 4, 7 and 9 give "folder_id IN
            // (?1,?2,?3)", with the values appended below in the same order.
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
        // Numbered from the values already bound, so this must come after the folder ids are
        // added. After three ids the keyword "plan" becomes ?4, bound as "%plan%"; without a
        // folder it is ?1. The keyword is bound and not pasted into the SQL, so quotes in it do no
        // harm to the statement. An empty keyword adds no condition.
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

ArgResult<std::int32_t> arg_i32(const Invocation& inv, std::string_view key) {
    TRY(arg_value(inv, key));  // the missing-key text
    return *TRY(opt_i32(inv, key));
}

}  // namespace velmora::commands::notes
