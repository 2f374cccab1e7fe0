// Paged note lists: the paging rule every paged list shares, the PageResult
// answer, the sort keys of the main list and the list reads themselves. The
// main list's filter (WHERE clause and values) is built by its command from
// the UI's query; the reads here only run it.
//
// Pages are read ids first: the sort and the OFFSET run over (id, sort keys)
// rows and only the page's rows are then read whole. Sorting whole rows would
// drag every note's content through the sorter, which at a hundred thousand
// notes makes a deep page take seconds. Over the whole library (no folder
// condition) the count is one scan grouped by the pinned flag, and a page in
// the default order is then read group by group along idx_notes_pinned
// (is_pinned, updated_at DESC), which needs no sort at all. The rows and
// their order are those of the one-statement form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"
#include "util/json_text.h"

namespace velmora::database::notes {

inline constexpr std::uint32_t kDefaultPageSize = 20;
inline constexpr std::uint32_t kMaxPageSize = 100;

// The effective page and page size of a paged list: page absent or 0 gives 1;
// size absent gives 20, 0 gives 1, above 100 gives 100.
struct Paging {
    std::uint32_t page = 1;
    std::uint32_t page_size = kDefaultPageSize;

    std::int64_t offset() const {
        return static_cast<std::int64_t>(page - 1) * static_cast<std::int64_t>(page_size);
    }
};
Paging effective_paging(std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size);

// One page of a list with the number of rows matching without paging.
template <class Item>
struct PageResult {
    std::vector<Item> items;
    std::int64_t total = 0;
    std::uint32_t page = 1;
    std::uint32_t page_size = kDefaultPageSize;
};

// Keys items, total, page, page_size; each item through its own to_json.
template <class Item>
nlohmann::ordered_json to_json(const PageResult<Item>& result) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : result.items) items.push_back(to_json(item));
    nlohmann::ordered_json j;
    j["items"] = std::move(items);
    j["total"] = result.total;
    j["page"] = result.page;
    j["page_size"] = result.page_size;
    return j;
}

// The same object written as JSON text, each item through its own
// write_json, without a tree: a page holds whole notes, up to 100 of them.
template <class Item>
void write_json(util::JsonText& out, const PageResult<Item>& result) {
    out.begin_object();
    out.key("items");
    out.begin_array();
    for (const auto& item : result.items) write_json(out, item);
    out.end_array();
    out.member("total", result.total);
    out.member("page", static_cast<std::int64_t>(result.page));
    out.member("page_size", static_cast<std::int64_t>(result.page_size));
    out.end_object();
}

template <class Item>
std::string to_json_text(const PageResult<Item>& result) {
    util::JsonText out;
    std::size_t bytes = 64;
    for (const auto& item : result.items) bytes += json_text_bytes(item);
    out.reserve(bytes);
    write_json(out, result);
    return out.take();
}

// The orders of the main list; pinned notes always come first.
enum class NoteOrder { Default, Custom, Created, Title };

// "custom", "created" and "title" (exact, case-sensitive); anything else,
// absent included, is the default order by update time.
NoteOrder note_order_from_sort_by(const std::optional<std::string>& sort_by);

// The ORDER BY list of an order, without the keywords.
std::string order_by_list(NoteOrder order);

// A WHERE clause over `notes` (with the keyword) and the values of its
// numbered parameters ?1, ?2, ... in order.
using SqlValue = std::variant<std::int64_t, std::string>;
// The flags the main list filters on with the title, pinned value first: the
// count per pinned value reads this index alone instead of every note row.
inline constexpr const char* kListFlagsIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_notes_list_flags "
    "ON notes(is_pinned, is_deleted, is_hidden, is_scratch, is_daily, title)";

struct NoteFilter {
    std::string where;
    std::vector<SqlValue> values;
    // True when the clause names folders (or the uncategorised notes): the
    // folder indexes then narrow the rows better than a scan.
    bool by_folder = false;
};

// The count and one page of whole notes, under one lock hold so that both
// see the same rows.
Result<PageResult<Note>> list_notes_page(DbHandle& db, const NoteFilter& filter, NoteOrder order,
                                         Paging paging);

// Every matching id in list order, without paging.
Result<std::vector<std::int64_t>> list_note_ids(DbHandle& db, const NoteFilter& filter,
                                                NoteOrder order);

// The live, unhidden, non-scratch notes carrying the tag itself (not its
// child tags), daily notes included, newest change first.
Result<PageResult<Note>> list_notes_by_tag(DbHandle& db, std::int64_t tag_id, Paging paging);

// The live scratch notes, hidden and daily ones included, newest change first.
Result<PageResult<Note>> list_scratch_notes(DbHandle& db, Paging paging);

}  // namespace velmora::database::notes
