// Sync manifest benchmark on a generated library (100,000 notes by default,
// with 20,000 attachment contents, 10,000 tasks, 10,000 cards, 2,000
// folders and tags):
//   1. the pretty write and the strict read of the library's manifest, in
//      MB/s, beside the JSON library's dump(2) and parse of the same
//      document in the same run;
//   2. compute_local_manifest beside stepping its statements bare (every
//      cell copied, each statement under its own hold of the lock), and the
//      longest single hold of the connection lock (the count, the notes and
//      the folder rows, read as the computation reads them);
//   3. the diff of the manifest against a copy with 10% of the notes changed.
//
// Usage: manifest_bench [--notes N] [--budget SECONDS]

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench_support.h"
#include "database/mod.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/manifest_diff.h"
#include "services/sync_v1/manifest_rows.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace bench_support;
using namespace velmora::services::sync_v1::manifest;

namespace {

// Passed as the clock to compute_local_manifest and used for both cutoffs in main, so the date
// windows are the same on any day the benchmark runs and the fixed dates in the library never age
// out of them.
std::time_t fixed_now() {
    return 1772366400;  // 2026-03-01 12:00:00 UTC
}

// Takes the connection lock for this one batch and drops it on return. The SQL text doubles as the
// failure message.
void run(database::DbHandle& db, const std::string& sql) {
    auto guard = database::lock_conn(db).value();
    check(guard->exec_batch(sql).has_value(), sql);
}

// Fills the tables in one transaction under one hold of the lock. The order matters: notes refer
// to folders, and note_tags, attachments and cards refer to note ids, so the referenced rows go in
// first. Ids, dates and texts follow from the loop counters, but the UUIDs are drawn anew, so two
// runs agree in shape and not byte for byte.
void build_library(database::DbHandle& db, long notes) {
    // Integer division, so a small --notes value can leave a kind empty: 5 notes give 1
    // attachment, 0 tasks and 0 cards. The folder count does not scale and is never zero, which
    // keeps i % folders below valid.
    const long attachments = notes / 5, tasks = notes / 10, cards = notes / 10, folders = 2000;
    // The guard is declared before conn and all the prepared statements, so it is destroyed after
    // them and the statements are finalized while the lock is still held.
    auto guard = database::lock_conn(db).value();
    auto& conn = guard.conn();
    // Without an open transaction SQLite would commit each INSERT by itself, and building the
    // library would take far longer.
    check(conn.exec_batch("BEGIN").has_value(), "begin");
    auto folder = conn.prepare(
                          "INSERT INTO folders (id, name, parent_id, stable_uuid, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, '2026-01-01 00:00:00')")
                      .value();
    for (long i = 1; i <= folders; ++i) {
        // A statement that has been stepped must be reset before SQLite accepts new bindings. On
        // the first pass there is nothing to reset and the call does no harm.
        folder.reset().value();
        std::optional<std::int64_t> parent;
        // The first 20 folders stay roots. For the rest the remainder lies in 0..i-2, so the
        // parent id lies in 1..i-1: that row already exists and no cycle can form. Since 7i = 7(i
        // - 1) + 7, the result is 8 throughout this range, for example 1 + 147 % 20 = 8 for i =
        // 21.
        if (i > 20) parent = 1 + (i * 7) % (i - 1);
        check(folder
                  .bind_all(std::int64_t{i}, fmt::format("文件夹 {}", i), parent,
                            vl_core::new_uuid_v4())
                  .has_value(),
              "bind");
        check(folder.execute().has_value(), "folder");
    }
    auto note = conn.prepare(
                        "INSERT INTO notes (id, title, content, content_hash, stable_uuid, "
                        "folder_id, created_at, updated_at, is_daily, daily_date) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6, '2026-01-01 00:00:00', '2026-02-01 10:00:00', "
                        "?7, ?8)")
                    .value();
    for (long i = 1; i <= notes; ++i) {
        note.reset().value();
        std::string content = fmt::format("第 {} 条笔记的正文 body {}", i, i * 31);
        // One note in fifty is a daily note, 2,000 of the default 100,000, and these share a
        // single daily_date. The others store NULL there.
        bool daily = i % 50 == 0;
        // content_hash is the hash of the very content bound beside it, so the two stay
        // consistent. Every fourth note has no folder; the others get an id in 1..folders, so note
        // 1 and note 2001 both land in folder 2.
        check(note.bind_all(std::int64_t{i}, fmt::format("笔记标题 {} title", i), content,
                            vl_core::sha256_hex(content), vl_core::new_uuid_v4(),
                            std::optional<std::int64_t>(i % 4 ? 1 + i % folders
                                                              : std::optional<std::int64_t>{}),
                            daily ? 1 : 0,
                            daily ? std::optional<std::string>("2026-01-01") : std::nullopt)
                  .has_value(),
              "bind");
        check(note.execute().has_value(), "note");
    }
    // Makes 200 tags, tags the even notes once, then adds a second link to every third note. A
    // note divisible by 6 goes through both inserts, and the two formulas can meet: note 300 gets
    // 1 + 300 % 200 = 101 and 1 + 2100 % 200 = 101. OR IGNORE skips such a pair where a uniqueness
    // constraint would otherwise fail the batch.
    check(conn.exec_batch(
                  "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 200) "
                  "INSERT INTO tags (id, name) SELECT v, 'tag' || v FROM n;"
                  "INSERT INTO note_tags (note_id, tag_id) SELECT id, 1 + id % 200 FROM notes "
                  "WHERE id % 2 = 0;"
                  "INSERT OR IGNORE INTO note_tags (note_id, tag_id) SELECT id, 1 + (id * 7) % 200 "
                  "FROM notes WHERE id % 3 = 0;")
              .has_value(),
          "tags");
    auto attachment = conn.prepare(
                              "INSERT INTO note_attachments (note_id, local_rel_path, "
                              "sha256_hex, size, mime) VALUES (?1, ?2, ?3, ?4, 'image/png')")
                          .value();
    for (long i = 1; i <= attachments; ++i) {
        // Every tenth content gets two rows with the same hash and size but another note and path,
        // so by default 22,000 rows hold 20,000 contents. Content 10 hangs on notes 131 and 132.
        // This gives the grouping by sha256_hex real duplicates to fold.
        for (int copy = 0; copy < (i % 10 == 0 ? 2 : 1); ++copy) {
            attachment.reset().value();
            check(attachment
                      .bind_all(std::int64_t{1 + (i * 13 + copy) % notes},
                                fmt::format("vl_assets/img/{}-{}.PNG", i, copy),
                                vl_core::sha256_hex(std::to_string(i)), std::int64_t{1000 + i})
                      .has_value(),
                  "bind");
            check(attachment.execute().has_value(), "attachment");
        }
    }
    auto task = conn.prepare(
                        "INSERT INTO tasks (title, description, created_at, updated_at, "
                        "repeat_kind, repeat_interval, kanban_stage, stable_uuid, due_date) "
                        "VALUES (?1, ?2, '2026-01-01 00:00:00', '2026-01-02 00:00:00', 'none', "
                        "1, 'todo', ?3, '2026-03-01')")
                    .value();
    for (long i = 1; i <= tasks; ++i) {
        task.reset().value();
        check(task.bind_all(fmt::format("任务 {}", i), std::string("描述"), vl_core::new_uuid_v4())
                  .has_value(),
              "bind");
        check(task.execute().has_value(), "task");
    }
    auto card = conn.prepare(
                        "INSERT INTO cards (note_id, front, back, deck, due, stability, "
                        "difficulty, elapsed_days, scheduled_days, reps, lapses, state, "
                        "stable_uuid, updated_at, is_deleted) VALUES (?1, ?2, ?3, 'default', "
                        "'2026-03-02 00:00:00', ?4, ?5, 1, 2, 3, 0, 2, ?6, "
                        "'2026-02-01 00:00:00', 0)")
                    .value();
    // Card i belongs to note i, which exists because there are a tenth as many cards as notes.
    for (long i = 1; i <= cards; ++i) {
        card.reset().value();
        // Stability runs from 0 to 9.6. Difficulty steps in sevenths, which have no finite decimal
        // form (i = 1 gives 1.142857...), so these values need many digits when written out in
        // full.
        check(card.bind_all(std::int64_t{i}, fmt::format("问题 {}", i), fmt::format("答案 {}", i),
                            0.1 * static_cast<double>(i % 97), 1.0 + static_cast<double>(i % 9) / 7,
                            vl_core::new_uuid_v4())
                  .has_value(),
              "bind");
        check(card.execute().has_value(), "card");
    }
    check(conn.exec_batch("COMMIT").has_value(), "commit");
}

// The computation's statements stepped bare, every cell copied, each under
// its own hold of the lock as the computation runs it: the paths of all
// attachment contents in one query, the project and category lists twice (the tasks
// read their own copies), the three tombstone kinds and the two vault
// settings.
long step_statements(database::DbHandle& db, const std::string& cutoff,
                     const std::string& review_cutoff) {
    long rows = 0;
    // One string reused for all cells, so its buffer is kept between copies and the loop costs
    // little beyond stepping and copying.
    std::string sink;
    auto drain = [&](sqlite3_stmt* stmt) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // The blob call comes before the length call: it may convert a number to text, and
                // sqlite3_column_bytes then reports the length of that converted form. NULL and
                // empty cells give a null pointer and are not copied.
                const void* p = sqlite3_column_blob(stmt, c);
                if (p) sink.assign(static_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
            }
            ++rows;
        }
    };
    // The caller owns the returned statement and must finalize it while its guard is still alive.
    auto prepare = [](sqlite3* raw, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(raw));
        return stmt;
    };
    // Locks, prepares, binds, drains and finalizes, then releases the lock on return, which is
    // what gives each statement a hold of its own.
    auto step = [&](const char* sql, std::initializer_list<std::string_view> params = {}) {
        auto guard = database::lock_conn(db).value();
        sqlite3_stmt* stmt = prepare(guard->raw(), sql);
        int index = 0;
        for (std::string_view p : params) {
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must
            // outlive the stepping. It does: the parameters are literals or the caller's strings.
            // Bind indexes start at 1, hence the increment before use.
            sqlite3_bind_text(stmt, ++index, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
        }
        drain(stmt);
        sqlite3_finalize(stmt);
    };
    const char* projects_sql =
        "SELECT id, name, description, color, start_date, end_date, archived, sort_order, "
        "created_at, updated_at, stable_uuid, is_deleted FROM projects ORDER BY id ASC";
    const char* categories_sql =
        "SELECT id, name, color, icon, sort_order, created_at, stable_uuid, parent_id "
        "FROM task_categories ORDER BY sort_order ASC, id ASC";
    const char* tombstones_sql =
        "SELECT stable_uuid, deleted_at FROM sync_tombstones WHERE kind = ?1 AND deleted_at >= ?2";
    const char* setting_sql = "SELECT value FROM app_config WHERE key = ?1";
    {
        // One guard spans all three statements, matching the single hold that main times
        // separately.
        auto guard = database::lock_conn(db).value();
        for (const char* sql :
             {"SELECT COUNT(*) FROM notes WHERE stable_uuid IS NULL AND is_deleted = 0", kNotesSql,
              kFolderRowsSql}) {
            sqlite3_stmt* stmt = prepare(guard->raw(), sql);
            // Compares addresses, not text, which works because the list holds the kNotesSql
            // pointer itself. This is the one statement of the three that gets a parameter.
            if (sql == kNotesSql) {
                sqlite3_bind_text(stmt, 1, cutoff.data(), static_cast<int>(cutoff.size()),
                                  SQLITE_STATIC);
            }
            drain(stmt);
            sqlite3_finalize(stmt);
        }
    }
    step(kNoteTagsSql);
    step(setting_sql, {"vault.salt"});
    step(setting_sql, {"vault.verifier"});
    {
        auto guard = database::lock_conn(db).value();
        // Yields one row per distinct hash. The columns outside the GROUP BY come from one row of
        // each group, which is why the paths of all copies need the separate query that follows.
        sqlite3_stmt* stmt = prepare(guard->raw(),
                                     "SELECT note_id, local_rel_path, sha256_hex, size, mime\n"
                                     "FROM note_attachments\n"
                                     "GROUP BY sha256_hex\n"
                                     "ORDER BY sha256_hex");
        drain(stmt);
        sqlite3_finalize(stmt);
    }
    step(kAttachmentPathsSql);
    step(projects_sql);
    step(categories_sql);
    step(kTasksSql);
    step(projects_sql);
    step(categories_sql);
    step(kCardsSql, {cutoff});
    step(kReviewLogsSql, {review_cutoff});
    step(kPromptsSql);
    step(tombstones_sql, {"prompt", cutoff});
    step(kNoteTemplatesSql);
    step(tombstones_sql, {"note_template", cutoff});
    step(kFolderEntriesSql);
    step(tombstones_sql, {"folder", cutoff});
    return rows;
}

double mb_per_s(std::size_t bytes, const Stats& s) {
    return static_cast<double>(bytes) / 1e6 / s.p50;
}

}  // namespace

int main(int argc, char** argv) {
    long notes = 100000;
    double budget = 20;
    // Arguments are read as flag and value pairs. A last flag without a value is ignored, and an
    // unknown flag is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--notes") == 0) notes = std::stol(argv[i + 1]);
        if (std::strcmp(argv[i], "--budget") == 0) budget = std::stod(argv[i + 1]);
    }
    vl_core::log::set_level(vl_core::log::Level::Error);
    const fs::path dir = make_temp_dir("manifest-bench");
    auto db = database::DbHandle::open((dir / "app.db").string()).value();
    build_library(*db, notes);
    // Gathers the statistics SQLite's query planner uses. It has to follow the inserts, to see the
    // real row counts, and precede the timings, so that all of them run with the same statistics.
    run(*db, "ANALYZE");

    // This one result serves the rest of main: it is the text source of part 1 and the local side
    // of the diff in part 3.
    auto manifest = compute_local_manifest(*db, "1.0.0", "bench", fixed_now).value();
    fmt::print("library: {} notes, {} attachments, {} tasks, {} cards, {} folders\n",
               manifest.entries.size(), manifest.attachments.size(), manifest.tasks.size(),
               manifest.cards.size(), manifest.folders.size());

    // 1. Write and read.
    const std::string pretty = serialize_manifest(manifest, ManifestForm::Pretty);
    // ordered_json keeps the keys in the order they were read, where the plain json type would
    // sort them. Parsing happens here, outside the timed closures, so the dump case measures
    // writing alone.
    const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(pretty);
    auto io =
        measure({[&] { check(!serialize_manifest(manifest, ManifestForm::Pretty).empty(), "w"); },
                 [&] { check(!tree.dump(2).empty(), "dump"); },
                 [&] { check(deserialize_manifest(pretty).has_value(), "read"); },
                 [&] { check(!nlohmann::ordered_json::parse(pretty).is_null(), "parse"); }},
                budget);
    fmt::print("\n1. manifest text of {:.1f} MB (p50 ms, MB/s)\n", pretty.size() / 1e6);
    fmt::print(
        "   pretty write        {:8.1f} ms {:7.0f} MB/s   nlohmann dump(2) {:8.1f} ms {:7.0f} "
        "MB/s\n",
        io[0].p50 * 1e3, mb_per_s(pretty.size(), io[0]), io[1].p50 * 1e3,
        mb_per_s(pretty.size(), io[1]));
    fmt::print(
        "   strict read         {:8.1f} ms {:7.0f} MB/s   nlohmann parse   {:8.1f} ms {:7.0f} "
        "MB/s\n",
        io[2].p50 * 1e3, mb_per_s(pretty.size(), io[2]), io[3].p50 * 1e3,
        mb_per_s(pretty.size(), io[3]));

    // 2. The computation beside its statements, and the first hold.
    using velmora::services::sync_v1::content_sync::cutoff_days_ago;
    // Derived from the same clock that compute_local_manifest receives, so the bare statements
    // filter against the same moment.
    const std::string cutoff = cutoff_days_ago(30, fixed_now());
    const std::string review_cutoff = cutoff_days_ago(365, fixed_now());
    std::vector<double> computed;  // without the release of the result
    auto compute =
        measure({[&] {
                     auto t = Clock::now();
                     auto m = compute_local_manifest(*db, "1.0.0", "bench", fixed_now);
                     // Recorded while m is still alive. The time measure takes for the whole
                     // closure also includes destroying the manifest, so the two figures differ by
                     // about that release.
                     computed.push_back(seconds_since(t));
                     check(m.has_value(), "compute");
                 },
                 [&] { step_statements(*db, cutoff, review_cutoff); },
                 [&] {
                     // The guard lives to the end of the closure, so the time covers taking the
                     // lock, all three reads with their row conversion, and releasing the rows and
                     // statements.
                     auto guard = database::lock_conn(*db).value();
                     (void)guard->query_value<std::int64_t>(
                         "SELECT COUNT(*) FROM notes WHERE stable_uuid IS NULL AND is_deleted = 0");
                     auto stmt = guard->prepare(kNotesSql).value();
                     check(stmt.bind(1, cutoff).has_value(), "bind");
                     check(collect(stmt, next_note_row).has_value(), "notes");
                     auto folders = guard->prepare(kFolderRowsSql).value();
                     check(collect(folders, next_folder_row).has_value(), "folders");
                 }},
                budget);
    fmt::print(
        "\n2. compute_local_manifest {:8.1f} ms   statements bare {:8.1f} ms   ratio {:.2f}x\n",
        compute[0].p50 * 1e3, compute[1].p50 * 1e3, compute[0].p50 / compute[1].p50);
    const Stats alone = stats(computed);
    fmt::print("   without releasing the result    {:8.1f} ms   ratio {:.2f}x\n", alone.p50 * 1e3,
               alone.p50 / compute[1].p50);
    fmt::print(
        "   longest single lock hold (count, notes, folder rows) {:.1f} ms (p95 {:.1f} ms)\n",
        compute[2].p50 * 1e3, compute[2].p95 * 1e3);

    // 3. The diff with a tenth of the notes changed on the other side.
    SyncManifestV1 remote = manifest;
    // Touches indexes 0, 10, 20 and so on, a tenth of the entries rounded up: 10,000 of 100,000.
    for (std::size_t i = 0; i < remote.entries.size(); i += 10) {
        // Hashing the stable id instead of the content gives a value that differs from the stored
        // content hash and from the other changed notes. The new time is one day after the
        // updated_at that build_library writes, making the remote side the later one.
        remote.entries[i].content_hash = vl_core::sha256_hex(remote.entries[i].stable_id);
        remote.entries[i].updated_at = "2026-02-02 10:00:00";
    }
    std::size_t pulled = 0;
    // Each run overwrites pulled with the same count, which uses the result and supplies the
    // number printed below. Freeing the diff falls inside the timing too.
    auto diff = measure({[&] { pulled = diff_manifests(manifest, remote).notes_to_pull.size(); }},
                        budget / 2);
    fmt::print("\n3. diff of {} against {} notes, {} changed: {:.1f} ms (p95 {:.1f} ms)\n",
               manifest.entries.size(), remote.entries.size(), pulled, diff[0].p50 * 1e3,
               diff[0].p95 * 1e3);
    // Lets go of the database before its directory is deleted, since some platforms refuse to
    // remove files that are still open.
    db.reset();
    fs::remove_all(dir);
    return 0;
}
