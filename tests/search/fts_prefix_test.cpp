// notes_fts with its prefix indexes: a small file whose table is still the
// one of the schema steps is rebuilt once on open, a large one gets the new
// table built beside the old one and swapped in, and every full-text answer
// (rows, ranking, excerpts) stays what the table without them gave, before,
// during and after.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/full_text.h"
#include "database/note_sync.h"
#include "database/search.h"
#include "search_fixture.h"
#include "services/search_index.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"

namespace {

namespace search = velmora::database::search;
namespace full_text = velmora::database::full_text;
using velmora::database::DbHandle;

const std::vector<std::string> kQueries = {"测试", "数据库", "数据", "项目 测试", "设计",
                                           "de",   "design", "测",   "项目进展",  "白板"};

// A table's statement with the name as a new file writes it: a rename
// writes the new name in double quotes, where the schema steps write
// notes_fts bare and FTS5 its shadow tables' names in single quotes.
std::string as_new_file_quotes(std::string row) {
    auto replace = [&](const std::string& from, const std::string& to) {
        for (auto at = row.find(from); at != std::string::npos; at = row.find(from, at + to.size()))
            row.replace(at, from.size(), to);
    };
    replace("CREATE VIRTUAL TABLE \"notes_fts\"", "CREATE VIRTUAL TABLE notes_fts");
    for (const char* suffix : {"data", "idx", "docsize", "config"}) {
        const std::string name = std::string("notes_fts_") + suffix;
        replace("CREATE TABLE \"" + name + "\"", "CREATE TABLE '" + name + "'");
    }
    return row;
}

std::string joined(const test_support::LogCapture& logs) {
    std::string out;
    for (const auto& m : logs.messages()) out += m + "\n";
    return out;
}

// The full-text objects of a file and every trigger, as sqlite_master has
// them (names quoted as a new file has them), and notes_fts's settings:
// what a new file and one whose table was swapped in must share.
std::vector<std::string> fts_schema(DbHandle& db) {
    auto guard = velmora::database::lock_conn(db);
    auto rows = guard->conn().query_rows<std::string>(
        "SELECT type || '|' || name || '|' || tbl_name || '|' || sql FROM sqlite_master "
        "WHERE name LIKE 'notes_fts%' OR (type = 'trigger' AND tbl_name = 'notes') "
        "ORDER BY type, name");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& [row] : rows.value_or(decltype(rows)::value_type{}))
        out.push_back(as_new_file_quotes(row));
    // An automerge setting of FTS5's default (4) is the same as none.
    auto config = guard->conn().query_rows<std::string>(
        "SELECT 'config|' || k || '|' || v FROM notes_fts_config "
        "WHERE NOT (k = 'automerge' AND v = 4) ORDER BY k");
    EXPECT_TRUE(config.has_value());
    for (const auto& [row] : config.value_or(decltype(config)::value_type{})) out.push_back(row);
    return out;
}

class FtsPrefix : public search_test::SearchTest {
  protected:
    std::string table_sql() {
        return value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'notes_fts'");
    }
    bool has_prefixes() { return table_sql().find("prefix='2 3'") != std::string::npos; }
    // notes_fts as the schema steps leave it.
    void make_steps_form() {
        exec("DROP TABLE notes_fts");
        exec(
            "CREATE VIRTUAL TABLE notes_fts USING fts5(\n"
            "            title, fts_body, content='notes', content_rowid='id', "
            "tokenize='unicode61'\n        )");
        exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
    }
    // Chinese clauses and English words, with ties in the update times.
    void add_corpus(int count) {
        const char* clauses[] = {"测试的设计问题", "测试方案", "数据库设计",    "数据同步",
                                 "项目进展顺利",   "设计",     "design review", "deadline"};
        for (int i = 0; i < count; ++i) {
            search_test::NoteRow n;
            n.title = std::string(clauses[i % 8]) + " " + std::to_string(i);
            n.content = std::string(clauses[(i + 3) % 8]) + "，" + clauses[(i * 5) % 8] + "。" +
                        clauses[(i + 1) % 8];
            n.updated_at = "2024-03-0" + std::to_string(1 + i % 9) + " 10:00:00";
            add_note(n);
        }
        exec("UPDATE notes SET is_hidden = 1 WHERE id % 7 = 0");
    }
    // Both programs' full-text answers to the queries.
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const auto& q : kQueries) {
            {
                auto guard = velmora::database::lock_conn(db());
                auto hits = search::fts_search_plain(guard->conn(), q, 50, {});
                EXPECT_TRUE(hits.has_value()) << q;
                for (const auto& h : hits.value_or(std::vector<search::SearchResult>{}))
                    out.push_back(q + " app " + search::to_json(h).dump());
            }
            auto shared = vl_core::open_shared_connection(dir_.file("app.db"), false);
            EXPECT_TRUE(shared.has_value());
            vl_core::ToolContext ctx{*shared, false};
            auto answer = vl_core::tools::search_notes(ctx, {{"query", q}, {"limit", 100}});
            EXPECT_TRUE(answer.has_value()) << q;
            out.push_back(q + " mcp " + answer.value_or(""));
        }
        return out;
    }
    full_text::PrefixBuildStep step(std::int64_t batch) {
        auto guard = velmora::database::lock_conn(db());
        auto done = full_text::prefix_build_step(guard->conn(), batch);
        EXPECT_TRUE(done.has_value()) << done.error().display();
        return done.value_or(full_text::PrefixBuildStep{});
    }
    void finish_build() {
        for (int i = 0; i < 100; ++i) {
            if (step(1000).finished) return;
        }
        FAIL() << "the build did not finish";
    }
    full_text::PrefixBuild build_state() {
        auto guard = velmora::database::lock_conn(db());
        return full_text::prefix_build_state(guard->conn()).value();
    }
    std::int64_t build_objects() {
        return value<std::int64_t>(
            "SELECT count(*) FROM sqlite_master WHERE name LIKE 'notes_fts_next%' OR name LIKE "
            "'notes_fts_retired%'");
    }
    void integrity_check() {
        exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    }
    // The full-text objects of a file made new.
    std::vector<std::string> fresh_schema() {
        test_support::TempDir other;
        auto fresh = DbHandle::open(other.file("app.db"));
        EXPECT_TRUE(fresh.has_value());
        return fts_schema(**fresh);
    }
    // Closes the file and opens it again as the next start does.
    void restart() {
        state_->db.reset();
        auto db = DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db.has_value()) << db.error().display();
        state_->db = std::move(*db);
    }
};

TEST_F(FtsPrefix, ASmallFileIsRebuiltOnOpenWithTheSameAnswers) {
    EXPECT_TRUE(has_prefixes()) << table_sql();
    add_corpus(60);
    make_steps_form();
    const auto before = answers();
    ASSERT_FALSE(before.empty());

    test_support::LogCapture logs;
    {
        auto guard = velmora::database::lock_conn(db());
        auto rebuilt = full_text::ensure_prefix_indexes(guard->conn());
        ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
        EXPECT_TRUE(*rebuilt);
        auto again = full_text::ensure_prefix_indexes(guard->conn());
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(*again);  // once
    }
    EXPECT_TRUE(logs.contains("[db] 全文索引加入两字、三字前缀索引，重建中（60 篇笔记）"));
    EXPECT_TRUE(has_prefixes());
    integrity_check();
    EXPECT_EQ(answers(), before);
    EXPECT_EQ(fts_schema(db()), fresh_schema());

    // The triggers keep writing to it.
    add_note("测试新笔记", "数据库");
    integrity_check();

    // A table of another form is left as it is.
    exec("DROP TABLE notes_fts");
    exec("CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, tokenize='trigram')");
    auto guard = velmora::database::lock_conn(db());
    auto other = full_text::ensure_prefix_indexes(guard->conn());
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(*other);
}

TEST_F(FtsPrefix, TheTableIsKnownWhateverQuotingItsNameHas) {
    add_corpus(20);
    const std::string steps_args =
        "USING fts5(title, fts_body, content='notes', content_rowid='id', tokenize='unicode61')";
    const std::string current_args =
        "USING fts5(title, fts_body, content='notes', content_rowid='id', tokenize='unicode61', "
        "prefix='2 3')";
    struct Case {
        std::string name;
        std::string args;
        bool steps_form;
    };
    const std::vector<Case> cases = {
        {"notes_fts", steps_args, true},    {"\"notes_fts\"", steps_args, true},
        {"'notes_fts'", steps_args, true},  {"[notes_fts]", steps_args, true},
        {"`notes_fts`", steps_args, true},  {"\"notes_fts\"", current_args, false},
        {"notes_fts", current_args, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        exec("DROP TABLE notes_fts");
        exec("CREATE VIRTUAL TABLE " + c.name + " " + c.args);
        exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
        EXPECT_EQ(build_state().needed, c.steps_form);
        auto guard = velmora::database::lock_conn(db());
        auto rebuilt = full_text::ensure_prefix_indexes(guard->conn());
        ASSERT_TRUE(rebuilt.has_value());
        EXPECT_EQ(*rebuilt, c.steps_form);
    }
}

TEST_F(FtsPrefix, ANewTableIsBuiltBesideTheOldOneWithTheSameAnswersThroughout) {
    add_corpus(60);
    make_steps_form();
    const auto before = answers();

    // A few slices: the old table still answers, as before.
    auto first = step(7);
    EXPECT_EQ(first.indexed, 7);
    EXPECT_FALSE(first.finished);
    EXPECT_FALSE(first.restarted);
    step(7);
    step(7);
    EXPECT_FALSE(has_prefixes());
    EXPECT_EQ(build_state().filled, 21);
    EXPECT_EQ(answers(), before);

    // Writes of both programs to notes the new table holds and to notes past
    // it, the full-text columns and others.
    exec("UPDATE notes SET content = '数据库迁移 design draft' WHERE id = 2");
    exec("UPDATE notes SET is_pinned = 1 WHERE id = 4");
    exec("UPDATE notes SET title = '测试标题改过' WHERE id = 50");
    exec("DELETE FROM notes WHERE id IN (3, 40)");
    search_test::NoteRow board;
    board.title = "白板";
    board.content = "xyz";
    board.note_type = "whiteboard";
    board.search_text = "白板设计 board";
    add_note(board);
    {
        auto shared = vl_core::open_shared_connection(dir_.file("app.db"), true);
        ASSERT_TRUE(shared.has_value());
        vl_core::ToolContext ctx{*shared, true};
        ASSERT_TRUE(vl_core::tools::create_note(
            ctx, {{"title", "测试来自 MCP"}, {"content", "数据库设计 deadline"}}));
        ASSERT_TRUE(vl_core::tools::update_note(ctx, {{"id", 6}, {"content", "项目进展 design"}}));
    }
    {
        // A sync pull's batch, its inserts past the triggers it takes out.
        auto guard = velmora::database::lock_conn(db());
        auto& conn = guard->conn();
        auto txn = vl_core::sql::Savepoint::begin_write(conn, "pull").value();
        auto deferred = velmora::database::notes::DeferredNoteIndexing::begin(conn);
        ASSERT_TRUE(conn.execute("INSERT INTO notes (title, content) VALUES (?1, ?2)",
                                 std::string_view("拉取的笔记"),
                                 std::string_view("测试方案 pulled design")));
        ASSERT_TRUE(deferred.finish());
        ASSERT_TRUE(txn.commit());
    }
    const auto during = answers();
    EXPECT_NE(during, before);

    // The swap: the new table answers the same, the old one waits aside.
    for (int i = 0; !step(1000).swapped; ++i) ASSERT_LT(i, 100) << "no swap";
    EXPECT_TRUE(has_prefixes());
    EXPECT_TRUE(build_state().retiring);
    integrity_check();
    EXPECT_EQ(answers(), during);
    add_note("测试新笔记", "数据库");
    exec("UPDATE notes SET content = 'changed' WHERE id = 2");
    integrity_check();

    // Once it is cleared: definition, shadow tables and triggers as a new
    // file has them, and nothing more to do.
    finish_build();
    EXPECT_EQ(build_objects(), 0);
    EXPECT_EQ(fts_schema(db()), fresh_schema());
    exec("DELETE FROM notes WHERE id = 2");
    integrity_check();
    EXPECT_TRUE(step(10).finished);
    EXPECT_FALSE(build_state().due());
}

TEST_F(FtsPrefix, TheNextStartGoesOnWhereABuildStoppedAndSwapsOnADefensiveConnection) {
    const std::int64_t notes = full_text::kRebuildOnOpenMost + 40;
    exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?1) "
        "INSERT INTO notes (title, content) SELECT '笔记 ' || i, '数据库设计 plan ' || i FROM c",
        notes);
    make_steps_form();
    step(100);
    step(100);

    // A file of this size keeps its table on open: the build goes on.
    restart();
    EXPECT_FALSE(has_prefixes());
    auto state = build_state();
    EXPECT_TRUE(state.needed);
    EXPECT_TRUE(state.started);
    EXPECT_EQ(state.filled, 200);
    EXPECT_EQ(state.notes, notes);

    // From here on the connection refuses every write to the schema table
    // itself, as a SQLite built defensive does.
    {
        auto guard = velmora::database::lock_conn(db());
        int on = 0;
        sqlite3_db_config(guard->conn().raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
        ASSERT_EQ(on, 1);
    }

    // A swap that cannot be made (a rename checks every view, and one of
    // the file's names a table that is gone) is undone whole.
    step(1000);
    exec("CREATE VIEW broken_view AS SELECT * FROM no_such_table");
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 100) << "the swap did not fail";
        auto guard = velmora::database::lock_conn(db());
        auto next = full_text::prefix_build_step(guard->conn(), 1000);
        if (!next) break;
        ASSERT_FALSE(next->swapped);
    }
    exec("DROP VIEW broken_view");
    EXPECT_FALSE(has_prefixes());
    EXPECT_EQ(build_objects(), 9);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH '数据*'"),
              notes);

    test_support::LogCapture logs;
    auto built = velmora::services::search_index::build_prefix_indexes(db());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_TRUE(
        logs.contains("[db] 全文索引继续在后台加入两字、三字前缀索引（已处理 540 / 540 篇笔记）"));
    // The last line tells that this start only finished an earlier one's work.
    EXPECT_TRUE(logs.contains(
        "[db] 全文索引前缀索引已建好并换上：540 篇笔记，接续此前启动的进度（已处理 540 篇），"
        "本次启动用时 "))
        << joined(logs);
    EXPECT_TRUE(has_prefixes());
    EXPECT_FALSE(build_state().due());
    integrity_check();
    EXPECT_EQ(fts_schema(db()), fresh_schema());

    // The next start takes the swapped table, quoted names and all, for the
    // one it keeps: nothing is built or rebuilt again.
    restart();
    EXPECT_FALSE(build_state().due());
    {
        auto guard = velmora::database::lock_conn(db());
        auto rebuilt = full_text::ensure_prefix_indexes(guard->conn());
        ASSERT_TRUE(rebuilt.has_value());
        EXPECT_FALSE(*rebuilt);
    }
    add_note("测试新笔记", "数据库");
    integrity_check();
}

// Every step of both builds commits without copying the log into the file
// under the connection's lock (a checkpoint waits for the disk); another
// connection copies it, and the usual setting is back afterwards.
TEST_F(FtsPrefix, TheBuildsLeaveTheCopyingOfTheLogToAnotherConnection) {
    add_corpus(300);
    make_steps_form();
    exec("UPDATE notes_cjk_state SET filled_upto = 0");
    const auto usual = value<std::int64_t>("PRAGMA wal_autocheckpoint");
    ASSERT_GT(usual, 0);
    std::set<std::string> steps;
    std::set<std::int64_t> settings;
    auto probe = [&](std::string_view step, std::chrono::steady_clock::duration) {
        steps.emplace(step);
        settings.insert(value<std::int64_t>("PRAGMA wal_autocheckpoint"));
    };
    auto pass = velmora::services::search_index::run_pass(db(), {}, probe);
    ASSERT_TRUE(pass.has_value()) << pass.error().display();
    for (const char* step : {"fill", "swap", "clear", "side index"})
        EXPECT_TRUE(steps.count(step)) << step;
    EXPECT_EQ(settings, (std::set<std::int64_t>{0}));
    EXPECT_EQ(value<std::int64_t>("PRAGMA wal_autocheckpoint"), usual);
    EXPECT_TRUE(has_prefixes());
    integrity_check();
}

TEST_F(FtsPrefix, WhatABuildLeftIsMadeAgainOrRemoved) {
    add_corpus(30);
    make_steps_form();
    step(10);

    // An incomplete build starts again from the first note.
    exec("DROP TRIGGER notes_fts_next_update");
    auto again = step(5);
    EXPECT_TRUE(again.restarted);
    EXPECT_EQ(again.indexed, 5);
    EXPECT_EQ(build_state().filled, 5);

    // A table that lost notes past its triggers is made again when whole.
    exec("DELETE FROM notes_fts_next_docsize WHERE id = 2");
    step(100);
    EXPECT_TRUE(step(100).restarted);
    EXPECT_EQ(build_state().filled, 0);
    finish_build();
    EXPECT_EQ(fts_schema(db()), fresh_schema());
    integrity_check();

    // Beside a table another program gave its prefix indexes at once, the
    // build's objects are removed.
    make_steps_form();
    step(10);
    exec("DROP TABLE notes_fts");
    exec(std::string(full_text::kCreateSql));
    exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
    auto state = build_state();
    EXPECT_FALSE(state.needed);
    EXPECT_TRUE(state.leftovers);
    EXPECT_TRUE(step(10).finished);
    EXPECT_EQ(build_objects(), 0);
    EXPECT_EQ(fts_schema(db()), fresh_schema());
    add_note("测试", "数据库");
    integrity_check();
}

TEST_F(FtsPrefix, TheSearchIndexTaskBuildsItForTheRegisteredState) {
    add_corpus(30);
    make_steps_form();
    const auto before = answers();
    test_support::LogCapture logs;
    std::jthread task([this](std::stop_token stop) {
        velmora::services::search_index::run_task(invoker_.states(), stop);
    });
    test_support::wait_until([this] { return !build_state().due(); }, std::chrono::seconds(60));
    task.request_stop();
    task.join();
    EXPECT_TRUE(has_prefixes());
    EXPECT_FALSE(build_state().due());
    EXPECT_TRUE(logs.contains("[db] 全文索引开始在后台加入两字、三字前缀索引（共 30 篇笔记）"));
    EXPECT_TRUE(logs.contains("[db] 全文索引前缀索引已建好并换上：30 篇笔记，用时 "))
        << joined(logs);
    EXPECT_EQ(answers(), before);
    EXPECT_EQ(fts_schema(db()), fresh_schema());
}

}  // namespace
