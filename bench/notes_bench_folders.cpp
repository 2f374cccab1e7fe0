// The folder and tag section of notes_bench: list_folders and list_tags
// invoked through the dispatcher like the UI does, beside their statements
// run directly through sqlite3 on the same connection in the same run. The
// ratio is what the command adds (tree building, records, JSON); the direct
// time is what the statement costs at this size.

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "state/app_state.h"

using namespace bench_support;

namespace {

// The statements the two commands run.
constexpr const char* kFolderTreeSql =
    "SELECT f.id, f.name, f.parent_id, f.sort_order,\n"
    "(SELECT COUNT(*) FROM notes\n"
    "WHERE folder_id = f.id AND is_deleted = 0 AND is_daily = 0\n"
    "AND is_hidden = 0 AND is_scratch = 0) as note_count,\n"
    "f.color\n"
    "FROM folders f ORDER BY f.sort_order, f.name";
constexpr const char* kTagListSql =
    "SELECT t.id, t.name, t.color, t.parent_id, COUNT(n.id) as note_count\n"
    "FROM tags t\n"
    "LEFT JOIN note_tags nt ON t.id = nt.tag_id\n"
    "LEFT JOIN notes n ON nt.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
    "n.is_scratch = 0\n"
    "GROUP BY t.id\n"
    "ORDER BY COALESCE(t.parent_id, -1), t.sort_order, t.name COLLATE NOCASE";

}  // namespace

void folder_tag_rows(const std::shared_ptr<velmora::state::AppState>& app, double budget) {
    CommandBench invoker(app);
    fmt::print("\nfolder tree and tag list (times in ms):\n");
    fmt::print("{:<44} {:>6} {:>19} {:>19} {:>7}\n", "", "rows", "command p50 / p95",
               "direct SQL p50/p95", "ratio");
    struct Case {
        const char* command;
        const char* sql;
    };
    for (const Case& c : {Case{"list_folders", kFolderTreeSql}, Case{"list_tags", kTagListSql}}) {
        // The statement stepped to its end on the commands' connection.
        auto direct = [&] {
            return invoker.with_db([&](sqlite3* db) { return step_all(db, c.sql); });
        };
        long rows = direct();
        auto t = measure({[&] { invoker.invoke(c.command); }, [&] { direct(); }}, budget);
        print_row(c.command, rows, t[0], t[1]);
    }
}
