// Link section of the notes benchmark: get_backlinks (a note with thousands
// of backlinks and an ordinary one) and get_graph_data on the generated
// library, each invoked through the dispatcher beside its bare SQL stepped
// directly through sqlite3 on the same connection.
//
// The library's texts hold [[word]] links to a small vocabulary that no
// generated title matches, and note_links is empty, so the set-up adds, once
// per library: one note titled after each linked word (so the graph resolves
// the links of the texts) and link rows (every note links to two others,
// every 20th note to one hub note).

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bench_support.h"
#include "database/mod.h"
#include "note_corpus.h"
#include "state/app_state.h"
#include "vl_core/hash.h"
#include "vl_core/text.h"

using namespace velmora;
using namespace bench_support;

namespace {

constexpr const char* kSetupKey = "bench.links_setup";
constexpr const char* kSetupMark = "v1";

// Adds the link targets and link rows once per library.
void ensure_links(CommandBench& bench) {
    bench.with_conn([](database::Connection& conn) {
        auto mark = conn.query_optional<std::string>("SELECT value FROM app_config WHERE key = ?1",
                                                     kSetupKey);
        if (mark && *mark == std::optional<std::string>(kSetupMark)) return;
        auto t0 = Clock::now();
        check(conn.exec_batch("BEGIN").has_value(), "begin");
        for (const char* word : note_corpus::kEn) {
            check(conn.execute("INSERT INTO notes (title, content, title_normalized, content_hash, "
                               "stable_uuid, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                               "'2021-06-01 00:00:00')",
                               word, std::string("about ") + word, vl_core::normalize_title(word),
                               vl_core::sha256_hex(word), vl_core::new_uuid_v4())
                      .has_value(),
                  "link target");
        }
        auto max_id = conn.query_value<std::int64_t>("SELECT MAX(id) FROM notes");
        check(max_id.has_value(), "max id");
        const std::int64_t n = *max_id;
        check(conn.execute(
                      "INSERT OR IGNORE INTO note_links (source_id, target_id) "
                      "SELECT id, (id * 7919) % ?1 + 1 FROM notes WHERE (id * 7919) % ?1 + 1 <> id "
                      "UNION ALL SELECT id, (id * 104729) % ?1 + 1 FROM notes "
                      "WHERE (id * 104729) % ?1 + 1 <> id "
                      "UNION ALL SELECT id, 1 FROM notes WHERE id % 20 = 0",
                      n)
                  .has_value(),
              conn.last_error_message());
        check(conn.execute("INSERT INTO app_config (key, value) VALUES (?1, ?2) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           kSetupKey, kSetupMark)
                  .has_value(),
              "mark");
        check(conn.exec_batch("COMMIT").has_value(), "commit");
        auto links = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM note_links");
        fmt::print("  link set-up: {} link targets, {} link rows in {:.1f} s\n",
                   std::size(note_corpus::kEn), links.value_or(0), seconds_since(t0));
    });
}

// The link rows are wider: counts to 7 places, times to 9.
void row(const std::string& what, long rows, const Stats& cmd, const Stats& direct) {
    print_row(what, rows, cmd, direct, 7, 9);
}

// The statements the commands run, and the plain forms they replace (a
// JOIN the planner orders badly without statistics; a grouped join that
// sorts the note texts twice), timed once for comparison.
const std::string kBacklinksSql =
    "SELECT nl.source_id, n.title, nl.context, n.updated_at FROM note_links nl "
    "CROSS JOIN notes n ON n.id = nl.source_id WHERE nl.target_id = ?1 AND n.is_deleted = 0 "
    "AND n.is_hidden = 0 AND n.is_scratch = 0 ORDER BY n.updated_at DESC";
const std::string kBacklinksPlainSql =
    "SELECT nl.source_id, n.title, nl.context, n.updated_at FROM note_links nl "
    "JOIN notes n ON n.id = nl.source_id WHERE nl.target_id = ?1 AND n.is_deleted = 0 "
    "AND n.is_hidden = 0 AND n.is_scratch = 0 ORDER BY n.updated_at DESC";

const std::string kGraphNotesSql =
    "SELECT n.id, n.title, n.content, n.is_daily, n.is_pinned, "
    "(SELECT COUNT(nt.tag_id) FROM note_tags nt WHERE nt.note_id = n.id) AS tag_count, "
    "n.folder_id FROM notes n WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
    "ORDER BY n.updated_at DESC";
const std::string kGraphNotesGroupedSql =
    "SELECT n.id, n.title, n.content, n.is_daily, n.is_pinned, COUNT(nt.tag_id) AS tag_count, "
    "n.folder_id FROM notes n LEFT JOIN note_tags nt ON nt.note_id = n.id "
    "WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
    "GROUP BY n.id ORDER BY n.updated_at DESC";
const std::string kGraphFoldersSql = "SELECT id, name, parent_id, color FROM folders";

// p50 of one side alone.
double p50_of(const std::function<void()>& side, double budget) {
    return measure({side}, budget)[0].p50;
}

}  // namespace

void links_rows(const std::shared_ptr<state::AppState>& app, double budget) {
    CommandBench bench(app);
    ensure_links(bench);
    fmt::print("\nlinks and graph (times in ms):\n");
    fmt::print("{:<44} {:>7} {:>21} {:>21} {:>7}\n", "", "rows", "command p50 / p95",
               "direct SQL p50 / p95", "ratio");

    for (auto [label, id] : {std::pair{"get_backlinks, hub note (5,000 backlinks)", 1},
                             {"get_backlinks, an ordinary note", 4242}}) {
        const std::int64_t note_id = id;
        long rows =
            bench.with_db([&](sqlite3* db) { return step_all(db, kBacklinksSql, note_id); });
        auto t = measure(
            {[&] {
                 bench.invoke("get_backlinks", {{"noteId", note_id}});
             },
             [&] {
                 bench.with_db([&](sqlite3* db) { return step_all(db, kBacklinksSql, note_id); });
             }},
            budget);
        row(label, rows, t[0], t[1]);
        double plain = p50_of(
            [&] {
                bench.with_db(
                    [&](sqlite3* db) { return step_all(db, kBacklinksPlainSql, note_id); });
            },
            budget / 2);
        fmt::print("{:<44} {:>7} {:>21} {:9.2f} ms\n", "    the same with a plain JOIN", "", "",
                   plain * 1e3);
    }

    long rows = bench.with_db(
        [&](sqlite3* db) { return step_all(db, kGraphNotesSql) + step_all(db, kGraphFoldersSql); });
    std::size_t answer = 0;
    auto t = measure({[&] { answer = bench.invoke("get_graph_data", nlohmann::json::object()); },
                      [&] {
                          bench.with_db([&](sqlite3* db) {
                              step_all(db, kGraphNotesSql);
                              return step_all(db, kGraphFoldersSql);
                          });
                      }},
                     std::max(budget, 10.0));
    row("get_graph_data (notes and folders)", rows, t[0], t[1]);
    fmt::print("{:<44} {:>7.1f} MB of JSON answered\n", "    answer size", answer / 1e6);
    double grouped = p50_of(
        [&] {
            bench.with_db([&](sqlite3* db) {
                step_all(db, kGraphNotesGroupedSql);
                return step_all(db, kGraphFoldersSql);
            });
        },
        budget);
    fmt::print("{:<44} {:>7} {:>21} {:9.2f} ms\n", "    the same with a grouped join", "", "",
               grouped * 1e3);
}
