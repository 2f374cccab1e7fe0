// The database side of a pull's batches: the insert triggers' work done once
// per transaction, the log checkpoints left aside meanwhile (and what their
// copier's thread does when something is thrown on it), and the conflict
// copies of one pull written from one listing of their folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "database/note_sync.h"
#include "database/sync_v1_pull.h"
#include "db_fixture.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/pull.h"
#include "vl_core/sqlite.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
namespace notes = database::notes;

class PullBatchWrites : public test_support::DbTest {
  protected:
    std::string trigger_sql(const std::string& name) {
        return value<std::string>(
            "SELECT COALESCE((SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1), "
            "'')",
            name);
    }
    std::int64_t wal_pages_setting() { return value<std::int64_t>("PRAGMA wal_autocheckpoint"); }
};

TEST_F(PullBatchWrites, NewNotesAreIndexedAndCountedOnceAsTheTriggersWould) {
    const std::string fts = trigger_sql("notes_fts_insert");
    const std::string count = trigger_sql("notes_word_count_insert");
    const std::string logged = trigger_sql("notes_cjk_log_insert");
    ASSERT_FALSE(fts.empty());
    ASSERT_FALSE(count.empty());
    ASSERT_FALSE(logged.empty());
    exec("INSERT INTO notes (title, content) VALUES ('old', 'old words')");
    {
        auto guard = database::lock_conn(*db_).value();
        auto& conn = guard.conn();
        auto tx = vl_core::sql::Savepoint::begin_write(conn, "t").value();
        auto indexing = notes::DeferredNoteIndexing::begin(conn);
        EXPECT_EQ(conn.query_value<std::int64_t>(
                          "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('notes_fts_insert', "
                          "'notes_word_count_insert', 'notes_cjk_log_insert')")
                      .value(),
                  0)
            << "the programs' own triggers wait for the commit";
        const std::string body = "alpha beta gamma 中文字";
        notes::PulledNoteMeta counted_meta;
        counted_meta.word_count = notes::pulled_word_count("markdown", body);
        const auto counted =
            notes::insert_pulled_note(conn, {std::nullopt, "Counted", body, "c", false, {}, false},
                                      counted_meta)
                .value();
        indexing.counted(counted);
        // A row whose count was not handed in is counted by the trigger's
        // own statement.
        notes::insert_pulled_note(conn, {std::nullopt, "Plain", "one two", "p", false, {}, false},
                                  {})
            .value();
        const std::string scene = R"({"elements":[{"type":"text","text":"board words here"}]})";
        notes::PulledNoteMeta board_meta;
        board_meta.note_type = "whiteboard";
        board_meta.word_count = notes::pulled_word_count("whiteboard", scene);
        const auto board =
            notes::insert_pulled_note(conn, {std::nullopt, "Board", scene, "b", false, {}, false},
                                      board_meta)
                .value();
        indexing.counted(board);
        ASSERT_TRUE(indexing.finish().has_value());
        ASSERT_TRUE(tx.commit().has_value());
    }
    EXPECT_EQ(trigger_sql("notes_fts_insert"), fts) << "the trigger is back as it was";
    EXPECT_EQ(trigger_sql("notes_word_count_insert"), count);
    EXPECT_EQ(trigger_sql("notes_cjk_log_insert"), logged);
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    for (const char* word : {"gamma", "two", "board", "old"}) {
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH ?1",
                                      std::string(word)),
                  1)
            << word;
    }
    // What the triggers store for the same rows written one by one.
    exec("INSERT INTO notes (title, content, stable_uuid) VALUES ('Counted', ?1, 'c2')",
         std::string("alpha beta gamma 中文字"));
    exec("INSERT INTO notes (title, content, stable_uuid) VALUES ('Plain', 'one two', 'p2')");
    EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE stable_uuid = 'c'"),
              value<std::int64_t>("SELECT word_count FROM notes WHERE stable_uuid = 'c2'"));
    EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE stable_uuid = 'p'"),
              value<std::int64_t>("SELECT word_count FROM notes WHERE stable_uuid = 'p2'"));
    EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE stable_uuid = 'b'"),
              value<std::int64_t>("SELECT vl_word_count('board words here', 0)"));
    // The side index's log holds each new note as its trigger logs one.
    auto log_line = [&](const char* uuid) {
        return value<std::string>(
            "SELECT COALESCE((SELECT quote(old_title) || ' ' || quote(old_body) FROM notes_cjk_log "
            "WHERE note_id = (SELECT id FROM notes WHERE stable_uuid = ?1)), 'none')",
            std::string(uuid));
    };
    for (const auto& [batch, one_by_one] : {std::pair{"c", "c2"}, {"p", "p2"}, {"b", "c2"}})
        EXPECT_EQ(log_line(batch), log_line(one_by_one)) << batch;
    EXPECT_EQ(log_line("c2"), "NULL NULL");
}

// A batch pauses the index's merging and lets it hold more in memory; both
// settings are as they were afterwards.
TEST_F(PullBatchWrites, TheIndexsSettingsAreAsTheyWereAfterABatch) {
    auto setting = [&](const char* key) {
        return value<std::int64_t>(
            "SELECT COALESCE((SELECT v FROM notes_fts_config WHERE k = ?1), -1)", std::string(key));
    };
    // None stored (the index's defaults), and the user's own.
    for (const std::optional<std::int64_t> stored : {std::optional<std::int64_t>(), {8}}) {
        if (stored) {
            exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('automerge', ?1)", *stored);
            exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('hashsize', ?1)", *stored << 20);
        }
        {
            auto guard = database::lock_conn(*db_).value();
            auto& conn = guard.conn();
            auto tx = vl_core::sql::Savepoint::begin_write(conn, "t").value();
            auto indexing = notes::DeferredNoteIndexing::begin(conn);
            notes::insert_pulled_note(conn,
                                      {std::nullopt,
                                       "T",
                                       "merged words",
                                       "m" + std::to_string(stored.value_or(0)),
                                       false,
                                       {},
                                       false},
                                      {})
                .value();
            ASSERT_TRUE(indexing.finish().has_value());
            ASSERT_TRUE(tx.commit().has_value());
        }
        EXPECT_EQ(setting("automerge"), stored.value_or(-1));
        EXPECT_EQ(setting("hashsize"), stored ? *stored << 20 : -1);
    }
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'merged'"),
              2);
}

// A SQLite that keeps the shadow tables to FTS5 (defensive) refuses to
// delete a setting's row: the batch still goes through, and the index is
// left with its default values stored, which it reads as it reads none.
TEST_F(PullBatchWrites, ABatchOnADefensiveConnectionLeavesTheDefaultSettings) {
    {
        auto guard = database::lock_conn(*db_).value();
        int on = 0;
        sqlite3_db_config(guard.conn().raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
        ASSERT_EQ(on, 1);
    }
    {
        auto guard = database::lock_conn(*db_).value();
        auto& conn = guard.conn();
        auto tx = vl_core::sql::Savepoint::begin_write(conn, "t").value();
        auto indexing = notes::DeferredNoteIndexing::begin(conn);
        notes::insert_pulled_note(conn, {std::nullopt, "T", "guarded words", "g", false, {}, false},
                                  {})
            .value();
        auto finished = indexing.finish();
        ASSERT_TRUE(finished.has_value()) << finished.error().display();
        ASSERT_TRUE(tx.commit().has_value());
    }
    EXPECT_EQ(value<std::int64_t>("SELECT v FROM notes_fts_config WHERE k = 'automerge'"), 4);
    EXPECT_EQ(value<std::int64_t>("SELECT v FROM notes_fts_config WHERE k = 'hashsize'"), 1 << 20);
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'guarded'"),
              1);
}

TEST_F(PullBatchWrites, ATriggerOfAnotherFormIsLeftToDoItsWork) {
    exec("DROP TRIGGER notes_fts_insert");
    exec(
        "CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN "
        "INSERT INTO notes_fts(rowid, title, fts_body) VALUES (new.id, new.title, "
        "COALESCE(new.search_text, new.content)); SELECT 1; END");
    const std::string changed = trigger_sql("notes_fts_insert");
    {
        auto guard = database::lock_conn(*db_).value();
        auto& conn = guard.conn();
        auto tx = vl_core::sql::Savepoint::begin_write(conn, "t").value();
        auto indexing = notes::DeferredNoteIndexing::begin(conn);
        notes::insert_pulled_note(conn, {std::nullopt, "T", "kept words", "k", false, {}, false},
                                  {})
            .value();
        ASSERT_TRUE(indexing.finish().has_value());
        ASSERT_TRUE(tx.commit().has_value());
    }
    EXPECT_EQ(trigger_sql("notes_fts_insert"), changed);
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'kept'"),
              1);
}

TEST_F(PullBatchWrites, ARolledBackBatchLeavesTheTriggersInPlace) {
    const std::string fts = trigger_sql("notes_fts_insert");
    {
        auto guard = database::lock_conn(*db_).value();
        auto& conn = guard.conn();
        auto tx = vl_core::sql::Savepoint::begin_write(conn, "t").value();
        auto indexing = notes::DeferredNoteIndexing::begin(conn);
        notes::insert_pulled_note(conn, {std::nullopt, "T", "gone", "g", false, {}, false}, {})
            .value();
    }  // no finish, no commit
    EXPECT_EQ(trigger_sql("notes_fts_insert"), fts);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = 'g'"), 0);
    exec("INSERT INTO notes (title, content) VALUES ('after', 'indexed again')");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'indexed'"),
              1);
}

TEST_F(PullBatchWrites, TheWriterLeavesCheckpointsAsideWhileAnyPullRunsAndTheLogIsCutAtTheEnd) {
    const std::int64_t usual = wal_pages_setting();
    std::int64_t answered_meanwhile = 0;
    const std::string file = dir_.file("app.db");
    {
        database::sync_v1::DeferredCheckpoints outer(*db_);
        // The writer's own checkpoints are off: another connection copies the log.
        EXPECT_EQ(wal_pages_setting(), 0);
        {
            database::sync_v1::DeferredCheckpoints inner(*db_);
            EXPECT_EQ(wal_pages_setting(), 0);
        }
        EXPECT_EQ(wal_pages_setting(), 0) << "another pull still runs";
        // More log than the usual threshold lets grow.
        const std::string text(4096, 'x');
        exec("BEGIN");
        for (int i = 0; i < 3000; ++i)
            exec("INSERT INTO app_config (key, value) VALUES (?1, ?2)", "k" + std::to_string(i),
                 text);
        exec("COMMIT");
        EXPECT_GT(fs::file_size(file + "-wal"), 4096u * 1000u);
        // The commit wakes the copying, which fills the database file while
        // the pull still runs.
        test_support::wait_until([&] { return fs::file_size(file) >= 4096u * 3000u; },
                                 std::chrono::seconds(60));
        EXPECT_GE(fs::file_size(file), 4096u * 3000u);
        // The copier is idle now; the next call of the hook is the last
        // copying before the cut, when the deferral ends. The connection is
        // free for commands then: another thread's statement runs at once.
        database::sync_v1::set_log_copier_step_hook([&] {
            std::thread command([&] {
                answered_meanwhile = test_support::query_value<std::int64_t>(*db_, "SELECT 7");
            });
            command.join();
        });
    }
    database::sync_v1::set_log_copier_step_hook(nullptr);
    EXPECT_EQ(answered_meanwhile, 7);
    EXPECT_EQ(wal_pages_setting(), usual);
    EXPECT_EQ(fs::file_size(file + "-wal"), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'k%'"), 3000);
}

// The descriptors of this process open on the file or its log and shared
// memory.
int descriptors_on(const std::string& file) {
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with(file)) ++count;
    }
    return count;
}

// A pull's log copier ends with the pull, its thread and its connection to
// the file with it, also where the main connection was put aside meanwhile
// (another file opened in its place) or can no longer be reached.
TEST_F(PullBatchWrites, TheLogCopierEndsWhenTheConnectionWasReplacedOrCannotBeReached) {
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "poisoned");
        test_support::TempDir dir;
        const std::string file = dir.file("app.db");
        auto db = database::DbHandle::open(file).value();
        const int main_only = descriptors_on(file);
        {
            std::optional<database::sync_v1::DeferredCheckpoints> deferred(std::in_place, *db);
            const std::string text(4096, 'x');
            test_support::exec_sql(*db, "BEGIN");
            for (int i = 0; i < 3000; ++i)
                test_support::exec_sql(*db, "INSERT INTO app_config (key, value) VALUES (?1, ?2)",
                                       "k" + std::to_string(i), text);
            test_support::exec_sql(*db, "COMMIT");
            // The copier has opened its connection once it fills the file.
            test_support::wait_until([&] { return fs::file_size(file) >= 4096u * 3000u; },
                                     std::chrono::seconds(60));
            ASSERT_GE(fs::file_size(file), 4096u * 3000u);
            ASSERT_GT(descriptors_on(file), main_only);

            if (replaced) {
                ASSERT_TRUE(db->reopen(dir.file("other.db")).has_value());
            } else {
                test_support::poison_lock(*db);
            }
            deferred.reset();
        }
        // A connection put aside lets go of the file at once; the one behind
        // the poisoned lock once the handle goes.
        if (replaced) {
            EXPECT_EQ(descriptors_on(file), 0);
        }
        db.reset();
        EXPECT_EQ(descriptors_on(file), 0);
    }
}

// What the log copier's thread meets ends its copying, not the program:
// the writes go on, and the end of the pull puts the setting back and cuts
// the log as usual.
TEST_F(PullBatchWrites, AnExceptionOnTheLogCopierEndsItsCopyingAndTheWritesGoOn) {
    const std::exception_ptr thrown[] = {
        std::make_exception_ptr(std::bad_alloc()),
        std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)))};
    for (const std::exception_ptr& exception : thrown) {
        test_support::TempDir dir;
        const std::string file = dir.file("app.db");
        auto db = database::DbHandle::open(file).value();
        const std::int64_t usual =
            test_support::query_value<std::int64_t>(*db, "PRAGMA wal_autocheckpoint");
        std::atomic<int> steps{0};
        std::promise<void> met;
        database::sync_v1::set_log_copier_step_hook([&] {
            if (steps.fetch_add(1) == 0) met.set_value();
            std::rethrow_exception(exception);
        });
        const std::string text(4096, 'x');
        auto write_rows = [&](int from) {
            test_support::exec_sql(*db, "BEGIN");
            for (int i = from; i < from + 3000; ++i)
                test_support::exec_sql(*db, "INSERT INTO app_config (key, value) VALUES (?1, ?2)",
                                       "k" + std::to_string(i), text);
            test_support::exec_sql(*db, "COMMIT");
        };
        {
            database::sync_v1::DeferredCheckpoints deferred(*db);
            write_rows(0);
            met.get_future().wait();
            // Enough log to wake a copier that still ran.
            write_rows(3000);
        }
        database::sync_v1::set_log_copier_step_hook(nullptr);
        EXPECT_EQ(steps.load(), 1);
        EXPECT_EQ(test_support::query_value<std::int64_t>(*db, "PRAGMA wal_autocheckpoint"), usual);
        EXPECT_EQ(fs::file_size(file + "-wal"), 0u);
        EXPECT_EQ(test_support::query_value<std::int64_t>(
                      *db, "SELECT COUNT(*) FROM app_config WHERE key LIKE 'k%'"),
                  6000);
    }
}

TEST(ConflictCopies, OneListingServesEveryCopyOfThePull) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "sync_conflicts" / "backend_1";
    fs::create_directories(folder);
    for (const char* name : {"a.md", "a_1.md", "a_x_2.md", "a.txt", "ab.md", "b.md"})
        test_support::write_file(folder / name, "older");
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(folder)) out.insert(f.path().filename());
        return out;
    };

    services::sync_v1::pull::ConflictCopies copies(folder);
    ASSERT_TRUE(copies.write("a", "new a").has_value());
    EXPECT_EQ(names(), (std::set<std::string>{"a.md", "a.txt", "ab.md", "b.md"}));
    EXPECT_EQ(test_support::read_file(folder / "a.md"), "new a");
    // A copy written in this pull is an older copy for the ones after it.
    ASSERT_TRUE(copies.write("a/x", "a x").has_value());
    ASSERT_TRUE(copies.write("a", "newer a").has_value());
    EXPECT_EQ(names(), (std::set<std::string>{"a.md", "a.txt", "ab.md", "b.md"}));
    ASSERT_TRUE(copies.write("b", "new b").has_value());
    EXPECT_TRUE(copies.flush().has_value());
    EXPECT_EQ(test_support::read_file(folder / "a.md"), "newer a");
    EXPECT_EQ(test_support::read_file(folder / "b.md"), "new b");
    EXPECT_EQ(test_support::read_file(folder / "ab.md"), "older");

    // A folder that is not there yet is made at the first copy.
    services::sync_v1::pull::ConflictCopies fresh(dir.path() / "new" / "backend_2");
    ASSERT_TRUE(fresh.write("c", "c").has_value());
    EXPECT_EQ(test_support::read_file(dir.path() / "new" / "backend_2" / "c.md"), "c");
}

// What a write of a copy left when the process was killed in its middle
// goes at the next pull, which starts with it; other files stay.
TEST_F(PullBatchWrites, TheNextPullRemovesWhatAKilledCopyWriteLeft) {
    const fs::path folder = dir_.path() / "sync_conflicts" / "backend_1";
    fs::create_directories(folder);
    const std::vector<std::string> leftovers = {"a.md.0123abcd.tmp", "B-1.md.ffffffff.tmp"};
    const std::vector<std::string> kept = {
        "a.md", "a.md.0123abcd", "a.md.0123abcg.tmp", "a.txt.0123abcd.tmp", "a.md.0123abc.tmp",
        "c.tmp"};
    for (const auto& name : leftovers) test_support::write_file(folder / name, "half");
    for (const auto& name : kept) test_support::write_file(folder / name, "mine");

    test_support::TempDir store_dir;
    services::sync_v1::LocalBackend store(store_dir.path().string());
    const services::sync_v1::PullContext ctx{.db = *db_,
                                             .backend_id = 1,
                                             .backend = store,
                                             .app_version = "3.5.3",
                                             .device_name = "here",
                                             .data_dir = dir_.path(),
                                             .conflict_dir = folder,
                                             .events = nullptr,
                                             .allow_mass_delete = false};
    ASSERT_TRUE(services::sync_v1::pull::pull(ctx).has_value());
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(folder)) names.insert(f.path().filename());
    EXPECT_EQ(names, std::set<std::string>(kept.begin(), kept.end()));
}

}  // namespace
