// Search and dataview commands: `search_notes` and the five dataview lists.
// All of them run as tasks; each reads its arguments, calls the database
// layer once and answers its list.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/dataview.h"
#include "database/search.h"
#include "state/app_state.h"
#include "vl_core/search_query.h"
#include "vl_core/text.h"

namespace velmora::commands::notes_search {

namespace {

namespace search = database::search;
namespace dataview = database::dataview;

// An optional unsigned integer argument: null or absent is none; negative,
// fractional and non-numeric values are refused like any mismatched kind.
ArgResult<std::optional<std::uint64_t>> opt_unsigned(const Invocation& inv, std::string_view key) {
    // The order of the tests below matters. In nlohmann::json is_number_integer is also true for
    // unsigned values, so those are taken first and the signed branch sees only signed storage.
    auto value = TRY(opt_value(inv, key));
    if (!value) return std::nullopt;
    const nlohmann::json& v = *value;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // A signed value need not be negative: JSON built in code from an int holds 5 as signed.
        // It is accepted, while -3 gives "invalid value: integer `-3`, expected usize".
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return std::unexpected(
            invalid_args(inv, key, fmt::format("invalid value: integer `{}`, expected usize", i)));
    }
    std::string found;
    // From here on the kind itself is wrong. A fraction such as 2.5 is reported as "floating point
    // `2.5`".
    if (v.is_number_float()) {
        found = fmt::format("floating point `{}`", v.get<double>());
    } else if (v.is_string()) {
        // dump supplies the quotes and escapes, so the text "5" is reported as string "5" and not
        // mistaken for a number. The replace handler keeps bytes that are not UTF-8 from throwing
        // while an error is being built.
        found = "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (v.is_boolean()) {
        found = fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    } else if (v.is_array()) {
        found = "sequence";
    } else {
        // Null was already answered as none above, so what remains from parsed JSON is an object.
        found = "map";
    }
    return std::unexpected(
        invalid_args(inv, key, fmt::format("invalid type: {}, expected usize", found)));
}

ArgResult<search::SearchFilters> opt_filters(const Invocation& inv) {
    auto value = TRY(opt_value(inv, "filters"));
    // Absent filters become a default SearchFilters, so the search call takes one form whether or
    // not the page sent them.
    if (!value) return search::SearchFilters{};
    auto filters = search::filters_from_json(*value);
    if (!filters) return std::unexpected(invalid_args(inv, "filters", filters.error()));
    return std::move(*filters);
}

// No rows give an empty array, not null. The five dataview commands share this so that their
// answers have one shape.
Json rows_json(const std::vector<dataview::DataviewRow>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(dataview::to_json(row));
    return out;
}

CommandResult search_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto query = TRY(arg_text(inv, "query"));
    auto limit = TRY(opt_unsigned(inv, "limit"));
    // All arguments are checked before the query is looked at, so a bad limit or filter is refused
    // even when the query is blank.
    auto filters = TRY(opt_filters(inv));

    // trimmed is a view into cleaned, so cleaned must live until the search below has returned.
    // NULs go first, so a query of nothing but NULs and spaces also ends as empty and answers []
    // without touching the database.
    const std::string cleaned = vl_core::search_query::drop_nul(query);
    std::string_view trimmed = vl_core::trim_white_space(cleaned);
    if (trimmed.empty()) return Json::array();
    // The cap is applied while the number is still unsigned. Casting first would turn
    // 18446744073709551615 into -1, which would then pass as smaller than the cap. A limit of 0
    // stays 0.
    auto effective = static_cast<std::int64_t>(std::min<std::uint64_t>(
        limit.value_or(search::kDefaultLimit), static_cast<std::uint64_t>(search::kMaxLimit)));

    auto hits = TRY(search::search_notes(*st->db, trimmed, effective, filters));
    Json out = Json::array();
    for (const auto& hit : hits) out.push_back(search::to_json(hit));
    return out;
}

CommandResult dataview_recent_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Unlike search_notes, the dataview commands read a signed limit, so a negative number gets
    // past the argument reader. effective_limit has to settle it, along with an absent one, before
    // the database is asked.
    auto limit = dataview::effective_limit(TRY(opt_int(inv, "limit")));
    return rows_json(TRY(dataview::recent_notes(*st->db, limit)));
}

CommandResult dataview_notes_by_tag(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto tag = TRY(arg_text(inv, "tag"));
    auto limit = dataview::effective_limit(TRY(opt_int(inv, "limit")));
    return rows_json(TRY(dataview::notes_by_tag(*st->db, tag, limit)));
}

CommandResult dataview_notes_by_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The folder id is required here, while the limit stays optional. The id is read first, so its
    // error wins when both are bad.
    auto folder_id = TRY(arg_int(inv, "folderId"));
    auto limit = dataview::effective_limit(TRY(opt_int(inv, "limit")));
    return rows_json(TRY(dataview::notes_by_folder(*st->db, folder_id, limit)));
}

CommandResult dataview_pending_tasks(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto limit = dataview::effective_limit(TRY(opt_int(inv, "limit")));
    return rows_json(TRY(dataview::pending_tasks(*st->db, limit)));
}

CommandResult dataview_tasks_by_project(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto project_id = TRY(arg_int(inv, "projectId"));
    auto limit = dataview::effective_limit(TRY(opt_int(inv, "limit")));
    return rows_json(TRY(dataview::tasks_by_project(*st->db, project_id, limit)));
}

}  // namespace

}  // namespace velmora::commands::notes_search

namespace velmora::commands {

// Sits in the outer namespace, apart from the handlers. The using directive brings them in,
// including those in the unnamed namespace, which works only because they are in this same source
// file.
void register_notes_search_commands(std::vector<CommandEntry>& table) {
    using namespace notes_search;
    table.push_back({"search_notes", Mode::Async, &search_notes});
    table.push_back({"dataview_recent_notes", Mode::Async, &dataview_recent_notes});
    table.push_back({"dataview_notes_by_tag", Mode::Async, &dataview_notes_by_tag});
    table.push_back({"dataview_notes_by_folder", Mode::Async, &dataview_notes_by_folder});
    table.push_back({"dataview_pending_tasks", Mode::Async, &dataview_pending_tasks});
    table.push_back({"dataview_tasks_by_project", Mode::Async, &dataview_tasks_by_project});
}

}  // namespace velmora::commands
