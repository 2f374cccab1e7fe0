// The side index of Chinese, Japanese and Korean words: what it derives from
// a text and a query, that it keeps step with every writer of the notes
// (another connection included, with plain SQL), and that the search of
// both programs finds every note that holds a word of real Chinese text,
// whatever the state of the index (not filled, filled, changes in its log,
// missing), against a plain substring scan.
#include "vl_core/cjk_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "cjk_fixture.h"
#include "database/search.h"
#include "disk_faults.h"
#include "search_fixture.h"
#include "services/search_index.h"
#include "vl_core/plain_text.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"
#include "vl_core/utf8.h"

namespace {

namespace cjk = vl_core::cjk_index;
namespace search = velmora::database::search;
using search::SearchFilters;
using search_test::CjkSearch;

TEST(CjkIndex, DerivedTextTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"今天学习了数据库", "今天 天学 学习 习了 了数 数据 据库 库"},
        {"Hello 世界!", "世界 界"},
        {"防止SQL注入", "防止 止 SQL 注入 入"},
        {"数据，库", "数据 据 库"},
        {"データベース", "デー ータ タベ ベー ース ス"},
        {"한국어 검색", "한국 국어 어 검색 색"},
        {"第3章", "第 3 章"},
        {"plain english only 123", ""},
        {"\xff数据\xfe", "数据 据"},  // damaged bytes separate like punctuation
        {"数\xe4\xb8据", "数 据"},    // so does a cut sequence
        {"数据\xe4\xb8", "数据 据"},
        {"a数b据c", "a 数 b 据 c"},
        {"〇一二々", "〇一 一二 二々 々"},
        {"𠀀𠀁测试", "𠀀𠀁 𠀁测 测试 试"},  // beyond the first plane
        {"１２３数据", "１２３ 数据 据"},
        {"가나다abc라마", "가나 나다 다 abc 라마 마"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cjk::index_text(text), expected) << text;
}

TEST(CjkIndex, QueryPlanTable) {
    struct Case {
        const char* query;
        const char* match;
        std::vector<std::string> checks;
    };
    const Case cases[] = {
        {"知己", "\"知己\"", {}},
        {"数据库", "\"数据 据库\"", {}},
        {"的", "\"的\"*", {}},
        // Letters before a run may end a longer word of the note: checked.
        {"SQL注入", "\"注入\"", {"%SQL注入%"}},
        {"注入SQL", "\"注入 入 SQL\"*", {"%注入SQL%"}},
        {"数据 设计", "\"数据\" \"设计\"", {}},
        {"数据库 design", "\"数据 据库\"", {"%design%"}},
        {"「故乡」", "\"故乡\"", {}},
    };
    for (const auto& c : cases) {
        auto plan = cjk::plan_query(c.query);
        ASSERT_TRUE(plan.has_value()) << c.query;
        EXPECT_EQ(plan->match, c.match) << c.query;
        EXPECT_EQ(plan->checks, c.checks) << c.query;
    }
    EXPECT_FALSE(cjk::plan_query("hello world").has_value());
    EXPECT_FALSE(cjk::plan_query("!!!").has_value());
}

// A query is cut as a note's text is: every piece of a text, cut at any
// byte (a cut character included), finds the text through its derived text
// in a table of the index's own tokenizer.
TEST(CjkIndex, EveryPieceOfATextFindsItsDerivedText) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE t USING fts5(body, content='', tokenize='ascii', "
                           "columnsize=0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt *insert = nullptr, *find = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO t (rowid, body) VALUES (?1, ?2)", -1, &insert, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 AND rowid = ?2", -1,
                                 &find, nullptr),
              SQLITE_OK);
    const char* pieces[] = {"数据", "库", "テスト", "한국어", "SQL",  "ab", "１２",     "3",
                            " ",    "，", "々",     "𠀀",     "\xff", "é",  "\xe4\xb8", "Ω"};
    std::mt19937 rng(66);
    int planned = 0;
    for (int note = 1; note <= 300; ++note) {
        std::string text;
        for (int k = 0; k < 8; ++k) text += pieces[rng() % std::size(pieces)];
        const std::string derived = cjk::index_text(text);
        sqlite3_reset(insert);
        sqlite3_bind_int(insert, 1, note);
        sqlite3_bind_text(insert, 2, derived.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        for (int cut = 0; cut < 20; ++cut) {
            const std::size_t from = rng() % text.size();
            const std::string piece = text.substr(from, 1 + rng() % (text.size() - from));
            const auto plan = cjk::plan_query(piece);
            if (!plan) continue;
            ++planned;
            sqlite3_reset(find);
            sqlite3_bind_text(find, 1, plan->match.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(find, 2, note);
            ASSERT_EQ(sqlite3_step(find), SQLITE_ROW)
                << testing::PrintToString(piece) << " in " << testing::PrintToString(text) << " as "
                << plan->match << " against " << derived;
        }
    }
    EXPECT_GT(planned, 1000);
    sqlite3_finalize(insert);
    sqlite3_finalize(find);
    sqlite3_close(db);
}

TEST_F(CjkSearch, FindsEveryNoteOfRealChineseTextInEveryStateOfTheIndex) {
    load_fortunes();
    auto words = sample_words(60);
    words.insert(words.end(), {"知己", "故乡", "成功", "而无"});

    // Not filled yet: every note is tested directly.
    for (std::size_t i = 0; i < 8; ++i) expect_app_finds(words[i]);

    fill();
    for (const auto& w : words) expect_app_finds(w);
    expect_app_finds("知己", 3);  // fewer than the notes that hold it

    // Changes of another program wait in the log and are found at once.
    sqlite3* raw = other_writer();
    run(raw, "INSERT INTO notes (title, content) VALUES ('新', '他乡遇故知，人生知己难寻')");
    run(raw,
        "UPDATE notes SET content = '无关的内容' WHERE id IN (SELECT id FROM notes WHERE "
        "content LIKE '%故乡%' LIMIT 3)");
    run(raw,
        "DELETE FROM notes WHERE id IN (SELECT id FROM notes WHERE content LIKE '%成功%' "
        "LIMIT 2)");
    sqlite3_close(raw);
    for (const char* w : {"知己", "故乡", "成功", "无关"}) expect_app_finds(w);

    // vl-mcp on the same file, read-only, with the changes still logged.
    auto shared = vl_core::open_shared_connection(dir_.file("app.db"), false);
    ASSERT_TRUE(shared.has_value());
    vl_core::ToolContext ctx{*shared, false};
    auto mcp_ids = [&](const std::string& w) {
        auto answer = vl_core::tools::search_notes(ctx, {{"query", w}, {"limit", 100}});
        EXPECT_TRUE(answer.has_value()) << w;
        std::vector<std::int64_t> out;
        for (const auto& hit : nlohmann::json::parse(answer.value_or("[]")))
            out.push_back(hit["id"]);
        return out;
    };
    for (const char* w : {"知己", "故乡", "成功", "而无"}) {
        auto want = truth(w, false);
        auto got = mcp_ids(w);
        std::sort(got.begin(), got.end(), std::greater<>());
        want.resize(std::min<std::size_t>(want.size(), 100));
        EXPECT_EQ(got, want) << w;  // ranked hits and side hits together, no other note
    }

    // Without the side objects (a file no new program has opened): a scan.
    exec("DROP TABLE notes_cjk");
    for (std::size_t i = 0; i < 8; ++i) expect_app_finds(words[i]);
    EXPECT_FALSE(mcp_ids("知己").empty());
}

TEST_F(CjkSearch, IndexFollowsEveryWriterAndEqualsARebuild) {
    const char* texts[] = {"今天学习了数据库", "数据库设计",       "故乡的月亮",  "SQL注入防护",
                           "plain text",       "ひらがなのテスト", "한국어 검색", "人生知己"};
    std::mt19937 rng(11);
    auto pick = [&] { return std::string(texts[rng() % std::size(texts)]); };
    for (int i = 0; i < 40; ++i) add_note(pick(), pick() + "，" + pick());

    sqlite3* raw = other_writer();
    // Changes before, during and after the fill, by both connections; the
    // log is worked off now and then.
    for (int round = 0; round < 6; ++round) {
        if (round == 2) {
            auto step = cjk::fill_step(conn(), 15);
            unlock();
            ASSERT_TRUE(step.has_value());
        }
        if (round == 3) fill();
        for (int k = 0; k < 10; ++k) {
            const std::int64_t id = 1 + rng() % 45;
            switch (rng() % 6) {
                case 0:
                    run(raw,
                        fmt::format("UPDATE notes SET title = '{}' WHERE id = {}", pick(), id));
                    break;
                case 1:
                    exec("UPDATE notes SET content = ?1 WHERE id = ?2", pick(), id);
                    break;
                case 2:
                    run(raw, fmt::format("UPDATE notes SET search_text = '{}' WHERE id = {}",
                                         pick(), id));
                    break;
                case 3:
                    run(raw, fmt::format("DELETE FROM notes WHERE id = {}", id));
                    break;
                case 4:
                    run(raw, fmt::format("INSERT INTO notes (title, content) VALUES ('{}', '{}')",
                                         pick(), pick()));
                    break;
                default:
                    run(raw, fmt::format("UPDATE notes SET id = {} WHERE id = {} AND NOT EXISTS "
                                         "(SELECT 1 FROM notes WHERE id = {})",
                                         id + 1000, id, id + 1000));
            }
        }
        if (round % 2 == 1) apply();
    }
    sqlite3_close(raw);
    apply();
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    expect_intact();
    auto maintained = index_entries();
    EXPECT_FALSE(maintained.empty());
    EXPECT_EQ(maintained, rebuilt_entries());
}

TEST_F(CjkSearch, AppliedChangesLeaveNoOldTokens) {
    add_note("机密", "这是一份秘密计划");
    fill();
    exec("UPDATE notes SET content = '已加密' WHERE title = '机密'");
    apply();
    auto entries = index_entries();
    for (const auto& e : entries) EXPECT_EQ(e.find("秘密"), std::string::npos) << e;
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
}

TEST_F(CjkSearch, FullTextHitsComeFirstThenTitlesThenNewestNotes) {
    auto prefix = add_note("故乡", "故乡的云");  // the full-text index sees it
    auto body_old = add_note("a", "我的故乡在远方");
    auto title_hit = add_note("思念故乡", "月光");
    auto body_new = add_note("b", "回到故乡");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", add_note("c", "隐藏的故乡"));
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{prefix, title_hit, body_new, body_old}));
    fill();
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{prefix, title_hit, body_new, body_old}));
    EXPECT_EQ(ids("故乡", {}, 2), (std::vector<std::int64_t>{prefix, title_hit}));

    SearchFilters title_only;
    title_only.title_only = true;
    EXPECT_EQ(ids("故乡", title_only), (std::vector<std::int64_t>{prefix, title_hit}));
    auto folder = add_folder("f");
    exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", folder, body_old);
    SearchFilters in_folder;
    in_folder.folder_ids = std::vector<std::int64_t>{folder};
    EXPECT_EQ(ids("故乡", in_folder), (std::vector<std::int64_t>{body_old}));

    // Side hits carry their excerpt with the word marked.
    auto hits = search::search_notes(db(), "故乡", 50, {});
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->back().snippet, "我的<mark>故乡</mark>在远方");
}

TEST_F(CjkSearch, ExcerptOfALongBodyIsTheOneOfTheWholeBody) {
    // Only the part around the word is made plain text; the excerpt is the
    // same as from the whole body.
    std::string body;
    for (int i = 0; i < 40; ++i) body += "春眠不觉晓，处处闻啼鸟。**夜来**风雨声，花落知多少。\n";
    body += "举头望明月，低头思故乡。\n";
    for (int i = 0; i < 40; ++i) body += "白日依山尽，黄河入海流。欲穷千里目，更上一层楼。\n";
    add_note("静夜思", body);
    fill();
    auto hits = search::search_notes(db(), "思故乡", 50, {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().snippet,
              search::make_snippet(vl_core::plain_text::to_plain_text(body, false), {"思故乡"}));
    EXPECT_NE(hits->front().snippet.find("<mark>思故乡</mark>"), std::string::npos);
}

TEST_F(CjkSearch, MixedQueriesNeedTheWholeWord) {
    auto hit = add_note("a", "如何防止MySQL注入攻击");
    add_note("b", "SQL 注入");  // apart: not the word
    add_note("c", "注入SQL");
    fill();
    EXPECT_EQ(ids("SQL注入"), (std::vector<std::int64_t>{hit}));
    EXPECT_EQ(ids("sql注入 攻击"), (std::vector<std::int64_t>{hit}));
}

TEST_F(CjkSearch, AnotherVersionOfTheIndexIsRebuilt) {
    add_note("a", "人生知己");
    fill();
    exec("UPDATE notes_cjk_state SET version = 0");
    exec("INSERT INTO notes (title, content) VALUES ('b', '知己')");
    EXPECT_FALSE(cjk::read_state(conn()).present);
    unlock();
    // Read as missing: the search scans.
    EXPECT_EQ(ids("知己").size(), 2u);

    auto again = cjk::ensure_objects(conn());
    unlock();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);  // a fill is due
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT filled_upto FROM notes_cjk_state"), 0);
    fill();
    EXPECT_EQ(ids("知己").size(), 2u);
}

TEST_F(CjkSearch, TheTaskFillsWithProgressAndWorksOffTheLog) {
    for (int i = 0; i < 450; ++i) add_note(fmt::format("笔记{}", i), "人生知己");
    test_support::LogCapture logs;
    ASSERT_TRUE(velmora::services::search_index::run_pass(db()).has_value());
    EXPECT_TRUE(logs.contains("[db] 开始建立中文搜索索引，共 450 篇笔记"));
    EXPECT_TRUE(logs.contains("[db] 中文搜索索引：已处理 200 / 450 篇笔记"));
    EXPECT_TRUE(logs.contains("[db] 中文搜索索引已建立：450 篇笔记"));
    EXPECT_EQ(value<std::int64_t>("SELECT filled_upto FROM notes_cjk_state"), INT64_MAX);

    exec("UPDATE notes SET content = '故乡' WHERE id = 3");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 1);
    ASSERT_TRUE(velmora::services::search_index::run_pass(db()).has_value());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    EXPECT_EQ(ids("故乡"), (std::vector<std::int64_t>{3}));
}

// While the task gives way (a sync run in flight), a pass stops before its
// next batch of the log; the searches are right meanwhile and the next pass
// works off the rest.
TEST_F(CjkSearch, APassGivesWayBetweenBatchesOfTheLog) {
    const auto batch = velmora::services::search_index::kChangesBatch;
    for (int i = 0; i < 250; ++i) add_note(fmt::format("笔记{}", i), "人生知己");
    ASSERT_TRUE(velmora::services::search_index::run_pass(db()).has_value());
    exec("UPDATE notes SET content = '故乡'");
    ASSERT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 250);

    int asked = 0;
    auto after_one_batch = [&] { return asked++ > 0; };
    ASSERT_TRUE(velmora::services::search_index::run_pass(db(), after_one_batch).has_value());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 250 - batch);
    EXPECT_EQ(ids("故乡", {}, 500).size(), 250u);
    EXPECT_TRUE(ids("知己", {}, 500).empty());

    ASSERT_TRUE(velmora::services::search_index::run_pass(db(), [] { return false; }).has_value());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes_cjk_log"), 0);
    EXPECT_EQ(ids("故乡", {}, 500).size(), 250u);
}

// On a read-only data folder every pass fails the same way, every two
// seconds: the task says so once, and again when the failure changes or
// comes back after a pass that worked.
TEST_F(CjkSearch, AFailureOfEveryPassIsSaidOnceUntilItChanges) {
    namespace si = velmora::services::search_index;
    for (int i = 0; i < 5; ++i) add_note(fmt::format("笔记{}", i), "人生知己");
    const std::string file = (dir_.path() / "app.db").string();
    auto swap_in = [&](velmora::Result<velmora::database::Connection> conn) {
        ASSERT_TRUE(conn) << conn.error().display();
        velmora::database::lock_conn(db()).value().conn() = std::move(*conn);
    };
    auto read_only = [&] {
        swap_in(velmora::database::Connection::open(file, SQLITE_OPEN_READONLY));
    };
    auto writable = [&] { ASSERT_TRUE(db().reopen(file)); };

    test_support::LogCapture logs;
    std::optional<std::string> said;
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) si::report_side_index(si::run_pass(db()), said);
    };
    const std::string line = "[db] 更新中文搜索索引失败: ";
    read_only();
    passes(3);
    EXPECT_EQ(logs.count(line), 1u);
    EXPECT_TRUE(logs.contains(line + "数据库错误: attempt to write a readonly database"));
    writable();
    {
        auto failing = test_support::DiskFaults::failing(dir_.path(), EIO);
        passes(2);
    }
    EXPECT_EQ(logs.count(line), 2u);
    EXPECT_TRUE(logs.contains(line + "数据库错误: disk I/O error"));
    passes(1);  // works: the index is filled
    EXPECT_EQ(value<std::int64_t>("SELECT filled_upto FROM notes_cjk_state"), INT64_MAX);
    exec("UPDATE notes SET content = '故乡' WHERE id = 1");
    read_only();
    passes(2);
    EXPECT_EQ(logs.count(line), 3u);
    writable();
}

}  // namespace
