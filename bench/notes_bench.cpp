// Notes benchmark on a generated library (100,000 notes by default, mixed
// Chinese and English, 2-8 KB each, with folders and tags): p50 and p95 of
// search_notes for frequent and rare words (full-text stage and fallback
// stage; Chinese words inside clauses through the side index, with recall
// and the file's growth, in notes_bench_cjk.cpp), of list_notes and of get_note, each invoked
// through the dispatcher like the UI does, beside the same SQL run directly through sqlite3 on the
// same connection. The ratio is what our code adds. For the fallback stage
// the LIKE scan (one LIKE per match item over every note) is timed too, to
// show what the single-pass form saves.
//
// Usage: notes_bench [--notes N] [--db PATH] [--budget SECONDS] [--only hostile|search]
//                    [--quick] [--rows TEXT]
//   --db PATH keeps the generated library there and reuses it next time.
//   --only hostile runs the section of notes that open without closing
//   (notes_bench_hostile.cpp) alone, on a small library of its own; --only
//   search the search table (notes_bench_search.cpp) alone; --quick leaves
//   out its columns of the plain statements (which take half an hour);
//   --rows TEXT runs only the rows of the search table whose label holds TEXT.

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/mod.h"
#include "database/notes.h"
#include "database/search.h"
#include "database/search_match.h"
#include "note_corpus.h"
#include "state/app_state.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

// The folder and tag section (notes_bench_folders.cpp).
void folder_tag_rows(const std::shared_ptr<velmora::state::AppState>& app, double budget);

namespace fs = std::filesystem;
using namespace velmora;
using namespace bench_support;
namespace search = velmora::database::search;

namespace {

// This text and the note count make up the one line of the .corpus file, for example "notes_bench
// library v1 100000". Changing it makes library_ready turn down the libraries kept so far, so
// change it whenever the generated content changes.
constexpr const char* kCorpusMark = "notes_bench library v1";

// Takes the database, its two SQLite side files and the .corpus mark together. A -wal left behind
// would sit beside a new database of the same name, and a mark left behind would vouch for a
// library that is gone. Errors land in ec and are ignored, so missing files do no harm.
void remove_db(const fs::path& p) {
    std::error_code ec;
    for (auto suffix : {"", "-wal", "-shm", ".corpus"}) fs::remove(p.string() + suffix, ec);
}

// ---- the library -----------------------------------------------------------

bool library_ready(const fs::path& path, std::size_t notes) {
    // The mark is the last thing build_library writes, so a build that was interrupted has none
    // and is done again. The whole line must match: a library of 100000 notes is not reused for a
    // run with 50000.
    std::ifstream in(path.string() + ".corpus");
    std::string line;
    return fs::exists(path) && std::getline(in, line) &&
           line == fmt::format("{} {}", kCorpusMark, notes);
}

// Starts by deleting whatever is at path, then fills a new database in the order folders, tags,
// notes, because notes refer to the row ids of the first two.
void build_library(const fs::path& path, std::size_t notes) {
    remove_db(path);
    auto db = database::DbHandle::open(path.string());
    // The message is built before check is entered, so error() may be asked for only when there is
    // no value.
    check(db.has_value(), db ? "" : db.error().display());
    // conn is a reference obtained through guard, so guard has to live as long as the inserts do,
    // here to the end of the function.
    auto guard = database::lock_conn(**db);
    check(guard.has_value(), "lock");
    auto& conn = guard->conn();
    auto t0 = Clock::now();

    auto shape = note_corpus::library_shape();
    check(conn.exec_batch("BEGIN").has_value(), "begin");
    std::vector<std::int64_t> folder_ids, tag_ids;
    for (const auto& [name, parent] : shape.folders) {
        std::optional<std::int64_t> parent_id;
        // parent is an index into the shape's folder list, not a row id, so a parent must come
        // before its children there. A negative index marks a top-level folder and leaves
        // parent_id empty.
        if (parent >= 0) parent_id = folder_ids[parent];
        check(conn.execute("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent_id)
                  .has_value(),
              "folder");
        // Ids are collected in list order, so that position k in the shape maps to folder_ids[k];
        // the notes below use the same mapping for their folder, and tag_ids works alike.
        folder_ids.push_back(conn.last_insert_rowid());
    }
    for (const auto& name : shape.tags) {
        check(conn.execute("INSERT INTO tags (name) VALUES (?1)", name).has_value(), "tag");
        tag_ids.push_back(conn.last_insert_rowid());
    }
    // Both statements are prepared once and reused for all notes, which spares parsing the SQL
    // again for each row.
    auto insert = conn.prepare(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, sort_order, created_at, updated_at, note_type, search_text) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    auto tag_insert = conn.prepare("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)");
    check(insert && tag_insert, "prepare");
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < notes; ++i) {
        auto n = note_corpus::library_note(i, shape);
        bytes += n.content.size();
        std::optional<std::int64_t> folder;
        if (n.folder >= 0) folder = folder_ids[n.folder];
        (void)insert->reset();
        // SQLite refuses to bind to a statement that has been stepped and not reset, hence the
        // reset just above. The normalized title and the hash are computed here from the note's
        // own text. The sort order leaves gaps: notes 0, 1 and 2 get 0, 1000 and 2000.
        check(insert
                  ->bind_all(n.title, n.content, folder, vl_core::normalize_title(n.title),
                             vl_core::sha256_hex(n.content), vl_core::new_uuid_v4(),
                             static_cast<std::int64_t>(i) * 1000, n.created_at, n.updated_at,
                             n.note_type, n.search_text)
                  .has_value(),
              "bind");
        check(insert->execute().has_value(), conn.last_error_message());
        // Read the note's id before the tag inserts, since last_insert_rowid follows the latest
        // insert on the connection and they could change it.
        std::int64_t id = conn.last_insert_rowid();
        for (int t : n.tags) {
            (void)tag_insert->reset();
            check(tag_insert->bind_all(id, tag_ids[t]).has_value() &&
                      tag_insert->execute().has_value(),
                  "note tag");
        }
        // Commits in batches, so that neither one huge transaction nor one per note is needed.
        // With 10000 notes the second batch ends on the last note and opens an empty transaction,
        // which the COMMIT after the loop closes.
        if ((i + 1) % 5000 == 0) {
            check(conn.exec_batch("COMMIT; BEGIN").has_value(), "commit");
            fmt::print("\r  generating {} / {} notes", i + 1, notes);
            std::fflush(stdout);
        }
    }
    check(conn.exec_batch("COMMIT").has_value(), "commit");
    (void)conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    // The carriage return writes over the progress line. The size counts the content of the notes
    // alone, in units of a million bytes, without titles or search text.
    fmt::print("\r  generated {} notes ({:.0f} MB of text, {} folders, {} tags) in {:.0f} s\n",
               notes, bytes / 1e6, folder_ids.size(), tag_ids.size(), seconds_since(t0));
    // Written after the final commit, because library_ready takes this file as proof of a finished
    // build. The temporary stream closes at the end of the statement.
    std::ofstream(path.string() + ".corpus") << kCorpusMark << ' ' << notes << '\n';
}

// Steps a prepared statement to the end, copying every cell as a consumer
// would; the number of rows, or -1 when SQLite refused it.
long run_raw(sqlite3* db, const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        // A failed prepare leaves stmt null, and finalizing null does nothing.
        sqlite3_finalize(stmt);
        return -1;
    }
    long rows = 0;
    // bind returns an SQLite result code; anything but SQLITE_OK skips the stepping and gives -1.
    if (bind(stmt) == SQLITE_OK) {
        int rc;
        std::string cell;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
                // Ask for the text before the byte count: sqlite3_column_text may convert the
                // value, and the count must be that of the converted form. An SQL NULL gives a
                // null pointer and is skipped. cell is reused, so it allocates only when a value
                // outgrows it.
                const auto* p = sqlite3_column_text(stmt, c);
                if (p) cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
            }
            ++rows;
        }
        // A statement that stops partway gives -1, not the rows seen so far. raw_single_pass
        // relies on this to notice a walk that was cut short.
        if (rc != SQLITE_DONE) rows = -1;
    } else {
        rows = -1;
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Binds the values to consecutive parameters from first on, which counts from 1 as SQLite does:
// first 3 with two values fills ?3 and ?4. SQLITE_STATIC makes SQLite keep the pointers instead of
// copying, so the strings must stay unchanged until the statement is finalized. An empty list
// gives SQLITE_OK.
int bind_texts(sqlite3_stmt* stmt, int first, const std::vector<std::string>& values) {
    int rc = SQLITE_OK;
    for (std::size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i) {
        rc = sqlite3_bind_text(stmt, first + static_cast<int>(i), values[i].data(),
                               static_cast<int>(values[i].size()), SQLITE_STATIC);
    }
    return rc;
}

// The full-text statement of a query; rows, or -1 when it failed.
long raw_fts(sqlite3* db, const search::FtsStatement& st, std::int64_t limit) {
    // A query that yields no match expression counts as no hits and does not reach SQLite. The
    // fallback cases in search_rows accept this 0 as well as a -1.
    if (st.match.empty()) return 0;
    return run_raw(db, st.sql, [&](sqlite3_stmt* s) {
        // The parameter order is fixed by the statement: the match expression is ?1, the limit ?2,
        // and the filter values follow from ?3.
        int rc = sqlite3_bind_text(s, 1, st.match.data(), static_cast<int>(st.match.size()),
                                   SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, limit);
        if (rc == SQLITE_OK) rc = bind_texts(s, 3, st.filters.values);
        return rc;
    });
}

// The single-pass fallback as the stage runs it: per rank a walk in update
// order with its visit budget, and the sorting forms when the walk runs out.
long raw_single_pass(sqlite3* db, const search::FallbackPlan& plan, std::int64_t limit) {
    auto run = [&](bool title_hits, search::FallbackOrder order, std::int64_t rows) {
        return run_raw(db, plan.sql(title_hits, order),
                       [&](sqlite3_stmt* s) { return plan.bind(s, rows); });
    };
    auto rank = [&](bool title_hits, std::int64_t rows) {
        // The budget has to be set before the walk starts, and it grows with the rows asked for.
        // Title hits and the other hits have separate allowances per row.
        plan.start_walk((title_hits ? search::kTitleWalkVisitsPerRow : search::kWalkVisitsPerRow) *
                        rows);
        long found = run(title_hits, search::FallbackOrder::Walk, rows);
        // Only a walk that ran out of its budget is tried again in another form; a failure for
        // another reason is returned as -1. Title hits try Lookup first and Scan if that fails
        // too, the other hits go straight to Scan.
        if (found < 0 && plan.walk_spent()) {
            if (title_hits) found = run(true, search::FallbackOrder::Lookup, rows);
            if (found < 0) found = run(title_hits, search::FallbackOrder::Scan, rows);
        }
        return found;
    };
    // Title hits come first and the second rank fills what is left. With a limit of 20 and 5 title
    // hits, it is asked for 15; with 20 title hits it does not run. A failure in either rank makes
    // the whole result negative.
    long rows = rank(true, limit);
    if (rows < 0 || rows >= limit) return rows;
    long rest = rank(false, limit - rows);
    return rest < 0 ? rest : rows + rest;
}

long raw_like_scan(sqlite3* db, const search::LikeScanStatement& st, std::int64_t limit) {
    return run_raw(db, st.sql, [&](sqlite3_stmt* s) {
        int rc = bind_texts(s, 1, st.patterns);
        // The patterns take the first k parameters, the limit the next one and the filters the
        // rest. With three patterns the limit is ?4 and the filters start at ?5.
        int k = static_cast<int>(st.patterns.size());
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, k + 1, limit);
        if (rc == SQLITE_OK) rc = bind_texts(s, k + 2, st.filters.values);
        return rc;
    });
}

// ---- report ----------------------------------------------------------------

void header() {
    // The extra line for the LIKE scan in search_rows repeats these column widths, so change them
    // together.
    fmt::print("{:<44} {:>6} {:>19} {:>19} {:>7}\n", "", "hits", "command p50 / p95",
               "direct SQL p50/p95", "ratio");
}

struct SearchCase {
    std::string label;
    std::string query;
};

// Each query is first run once, untimed, to get the hit count and to check that it lands in the
// stage its table is about. A change to the corpus or to the tokenizing that moves a query to the
// other stage fails the run instead of timing the wrong thing.
void search_rows(CommandBench& bench, double budget) {
    const std::int64_t limit = search::kDefaultLimit;
    const std::vector<SearchCase> fts_cases = {
        {"full-text, English frequent: design", "design"},
        {"full-text, English rare: zephyrine", note_corpus::kRareEn},
        {"full-text, Chinese frequent: 数据库", "数据库"},
        {"full-text, Chinese rare: 琥珀色", note_corpus::kRareZh},
    };
    fmt::print("\nsearch_notes, full-text stage (limit {}; times in ms):\n", limit);
    header();
    for (const auto& c : fts_cases) {
        auto st = search::fts_statement(c.query, {});
        long hits = bench.with_db([&](sqlite3* db) { return raw_fts(db, st, limit); });
        check(hits > 0, c.label + ": the full-text stage should answer");
        // The results come back in the order of the functions given: t[0] is the command and t[1]
        // the direct SQL, as print_row expects them.
        auto t =
            measure({[&] {
                         bench.invoke("search_notes", {{"query", c.query}});
                     },
                     [&] { bench.with_db([&](sqlite3* db) { return raw_fts(db, st, limit); }); }},
                    budget);
        print_row(c.label, hits, t[0], t[1]);
    }

    const std::vector<SearchCase> fallback_cases = {
        {"fallback, English frequent: C++", "C++"},
        {"fallback, English frequent: sync-plan", "sync-plan"},
        {"fallback, English rare: v1.2", note_corpus::kRareVersion},
        {"fallback, Chinese, no hit, 16 items", "会议纪要与季度复盘总结"},
        {"fallback, English, no hit: zzqx-wvut", "zzqx-wvut"},
    };
    fmt::print(
        "\nsearch_notes, fallback stage (limit {}; times in ms). The command runs the full-text\n"
        "statement first, then the single-pass fallback; 'direct SQL' runs the same statements.\n"
        "The LIKE scan is the one-statement form with a LIKE per match item.\n",
        limit);
    header();
    for (const auto& c : fallback_cases) {
        auto st = search::fts_statement(c.query, {});
        auto plan = search::FallbackPlan::make(c.query, {});
        auto like = search::like_scan_statement(c.query, {});
        check(plan.has_value(), c.label + ": no segment");
        long fts_rows = bench.with_db([&](sqlite3* db) { return raw_fts(db, st, limit); });
        // Both 0 and -1 pass, because an empty match and a refused statement alike leave the query
        // to the fallback.
        check(fts_rows <= 0, c.label + ": the full-text stage should not answer");
        bench.invoke("search_notes", {{"query", c.query}});  // registers the match function
        long hits = bench.with_db([&](sqlite3* db) { return raw_single_pass(db, *plan, limit); });
        long like_hits = bench.with_db([&](sqlite3* db) { return raw_like_scan(db, like, limit); });
        // Comparing times makes sense only if both forms do the same search, so a differing count
        // stops the run before anything is timed.
        check(hits == like_hits, c.label + ": both forms must find the same number of notes");
        auto t = measure({[&] {
                              bench.invoke("search_notes", {{"query", c.query}});
                          },
                          [&] {
                              bench.with_db([&](sqlite3* db) {
                                  raw_fts(db, st, limit);
                                  return raw_single_pass(db, *plan, limit);
                              });
                          },
                          [&] {
                              // The full-text statement runs here too, so both direct variants
                              // carry the same first step and differ only in the fallback.
                              bench.with_db([&](sqlite3* db) {
                                  raw_fts(db, st, limit);
                                  return raw_like_scan(db, like, limit);
                              });
                          }},
                         budget);
        print_row(c.label, hits, t[0], t[1]);
        // The factor divides the medians of the two direct variants: 120 ms for the LIKE scan
        // against 8 ms for the single pass prints 15.00x. As both include the full-text step, it
        // slightly understates the gain of the fallback itself.
        fmt::print("{:<44} {:>6} {:>19} {} {:>6.2f}x faster\n", "    same with the LIKE scan", "",
                   "", ms(t[2]), t[2].p50 / t[1].p50);
    }
}

void note_rows(CommandBench& bench, std::size_t notes, double budget) {
    fmt::print("\nnote reads (times in ms):\n");
    header();
    // A fixed seed makes the picks follow the same sequence on each run, so runs on the same
    // library can be compared.
    std::mt19937_64 rng(3);
    // Both ends are included. The range relies on build_library filling a new database without
    // deleting, so that the note ids run from 1 to notes.
    std::uniform_int_distribution<std::int64_t> pick(1, static_cast<std::int64_t>(notes));
    const std::string get_sql =
        "SELECT id, title, content, folder_id, is_daily, daily_date, is_pinned, is_hidden, "
        "is_encrypted, is_scratch, word_count, created_at, updated_at, source_file_path, "
        "source_file_type, sort_order, note_type FROM notes WHERE id = ?1";
    // Shared by reference between the two timed functions: the command side picks a new id, and
    // the direct side reads the one picked last. The first pick here gives raw_get a valid id even
    // if it runs first.
    std::int64_t id = pick(rng);
    auto raw_get = [&] {
        return bench.with_db([&](sqlite3* db) {
            return run_raw(db, get_sql,
                           [&](sqlite3_stmt* s) { return sqlite3_bind_int64(s, 1, id); });
        });
    };
    auto got = measure({[&] {
                            id = pick(rng);
                            bench.invoke("get_note", {{"id", id}});
                        },
                        [&] { raw_get(); }},
                       budget);
    print_row("get_note (a random note)", 1, got[0], got[1]);

    // The default order: pinned first, then newest; main list of visible,
    // non-daily notes.
    const std::string list_sql =
        "SELECT id, title, content, folder_id, is_daily, daily_date, is_pinned, is_hidden, "
        "is_encrypted, is_scratch, word_count, created_at, updated_at, source_file_path, "
        "source_file_type, sort_order, note_type FROM notes WHERE is_deleted = 0 AND "
        "is_hidden = 0 AND is_scratch = 0 AND is_daily = 0 "
        "ORDER BY is_pinned DESC, updated_at DESC LIMIT ?1 OFFSET ?2";
    // Uses the same filter as the list above. The direct side runs both statements as one timed
    // unit, so keep the two conditions alike.
    const std::string count_sql =
        "SELECT COUNT(*) FROM notes WHERE is_deleted = 0 AND is_hidden = 0 AND "
        "is_scratch = 0 AND is_daily = 0";
    // Takes the first page and a deep one. With 100000 notes the second is page 5000 at offset
    // 99980; SQLite has to step over the skipped rows, so the cost grows with the page number. The
    // filter can leave it with fewer than 20 rows.
    for (std::int64_t page : {std::int64_t{1}, static_cast<std::int64_t>(notes / 20)}) {
        auto raw = [&] {
            return bench.with_db([&](sqlite3* db) {
                // The result of the count is dropped; the hits column shows the rows of the list
                // alone.
                run_raw(db, count_sql, [](sqlite3_stmt*) { return SQLITE_OK; });
                return run_raw(db, list_sql, [&](sqlite3_stmt* s) {
                    int rc = sqlite3_bind_int64(s, 1, 20);
                    return rc == SQLITE_OK ? sqlite3_bind_int64(s, 2, (page - 1) * 20) : rc;
                });
            });
        };
        long rows = raw();
        auto t = measure(
            {[&] {
                 bench.invoke("list_notes", {{"query", {{"page", page}, {"page_size", 20}}}});
             },
             [&] { raw(); }},
            budget);
        print_row(fmt::format("list_notes page {} of 20", page), rows, t[0], t[1]);
    }
}

}  // namespace

// These sections live in their own source files, so they are declared outside the unnamed
// namespace; inside it they would name different functions and fail to link.
void links_rows(const std::shared_ptr<velmora::state::AppState>& app, double budget);
void hostile_rows(double budget);
void search_table(const std::shared_ptr<velmora::state::AppState>& app,
                  bench_support::CommandBench& bench, const std::string& db_path, double budget,
                  bool with_statements, const std::string& rows);
void cjk_build(const std::shared_ptr<velmora::state::AppState>& app,
               bench_support::CommandBench& bench);
void cjk_rows(const std::shared_ptr<velmora::state::AppState>& app,
              bench_support::CommandBench& bench, double budget);

// Returns 0 on success, 1 when a section or the setup fails and 2 for a wrong command line.
int main(int argc, char** argv) {
    std::size_t notes = 100000;
    fs::path keep;
    double budget = 3.0;
    std::string only;
    bool quick = false;
    std::string rows;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value matches only if another argument follows. A missing value,
        // or a word after --only other than the two listed, therefore drops through to the usage
        // text.
        if (a == "--only" && i + 1 < argc &&
            (std::string(argv[i + 1]) == "hostile" || std::string(argv[i + 1]) == "search")) {
            only = argv[++i];
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--rows" && i + 1 < argc) {
            rows = argv[++i];
        } else if (a == "--notes" && i + 1 < argc) {
            notes = std::stoul(argv[++i]);
        } else if (a == "--db" && i + 1 < argc) {
            keep = argv[++i];
        } else if (a == "--budget" && i + 1 < argc) {
            budget = std::stod(argv[++i]);
        } else {
            fmt::print(stderr,
                       "usage: notes_bench [--notes N] [--db PATH] [--budget SECONDS] "
                       "[--only hostile|search] [--quick] [--rows TEXT]\n");
            return 2;
        }
    }
    // Set before any work, so that lower log levels neither mix with the tables nor add to the
    // measured times.
    vl_core::log::set_level(vl_core::log::Level::Warn);
    // Handled before the temporary directory and the library are made, since this section needs
    // neither.
    if (only == "hostile") {
        try {
            hostile_rows(budget);
        } catch (const std::exception& e) {
            fmt::print(stderr, "notes_bench: {}\n", e.what());
            return 1;
        }
        return 0;
    }

    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vl-notes-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    // A path from --db is used as it stands and outlives the run; the default lies in dir and goes
    // with it at the end. The app's data directory is dir in both cases.
    fs::path path = keep.empty() ? dir / "library.db" : keep;
    int status = 0;
    try {
        fmt::print("notes_bench: {} notes\n", notes);
        if (library_ready(path, notes)) {
            fmt::print("  reusing the library at {}\n", path.string());
        } else {
            build_library(path, notes);
        }
        auto app = std::make_shared<state::AppState>();
        app->data_dir = dir.string();
        auto db = database::DbHandle::open(path.string());
        check(db.has_value(), db ? "" : db.error().display());
        // Moves the handle into the app, so db must not be used after this line.
        app->db = std::move(*db);
        // only is either empty or "search" here, as "hostile" has already returned. That is why
        // the search table below needs no condition of its own.
        const bool all = only.empty();
        {
            CommandBench bench(app);
            // Runs before the search table and also under --only search, so the table is measured
            // on the same state of the database in both modes.
            cjk_build(app, bench);
            search_table(app, bench, path.string(), budget, !quick, rows);
            if (all) {
                search_rows(bench, budget);
                cjk_rows(app, bench, budget);
                note_rows(bench, notes, budget);
            }
        }
        // These sections come after the block so that bench is gone by then; they are given the
        // app or just the budget.
        if (all) {
            folder_tag_rows(app, budget);
            links_rows(app, budget);
            hostile_rows(budget);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "notes_bench: {}\n", e.what());
        // Records the failure instead of returning, so that the temporary directory is still
        // removed. By then app has been released with the try block.
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
