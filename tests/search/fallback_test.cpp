// The fallback stage: when the full-text stage cannot parse a query or finds
// nothing, the segment search answers. One table of Chinese and English
// queries over one small set of notes, then ranking, titleOnly, and the
// proof that the single-pass form answers what the LIKE scan answers.
#include <gtest/gtest.h>

#include <random>

#include "database/search.h"
#include "database/search_match.h"
#include "search_fixture.h"

namespace {

namespace search = velmora::database::search;
using search::SearchFilters;
using search::SearchResult;

class Fallback : public search_test::SearchTest {
  protected:
    void SetUp() override {
        SearchTest::SetUp();
        auto add = [&](const char* title, const char* content, const char* day) {
            return add_note(title, content, std::string("2024-03-") + day + " 10:00:00");
        };
        cpp = add("C++ 模板笔记", "Templates in C++ and generic code", "01");
        release = add("release notes", "Version v1.2 shipped; see v1.3 next", "02");
        tagging = add("tagging", "Use #tag for grouping and #todo", "03");
        foo = add("foo", "foo and bar together", "04");
        bar_only = add("other", "only bar here", "05");
        study = add("学习", "今天学习了数据库的索引", "06");
        design = add("数据库设计笔记", "表结构", "07");
        shu = add("随记", "这是数的问题", "08");
        zh_title = add("关于中文", "english only", "09");
        zh_split = add("分开", "中 文 分开", "10");
        kana = add("日本語", "ひらがなのテスト", "11");
        korean = add("메모", "한국어 검색 테스트", "12");
        hello = add("hello", "世界 wide", "13");
        hello_only = add("hello again", "only english", "14");
    }

    // True when the full-text stage alone gives no row (or fails).
    bool fts_finds_nothing(const std::string& query, const SearchFilters& f = {}) {
        auto conn = velmora::database::lock_conn(db());
        auto rows = search::fts_search(**conn, query, 50, f);
        return !rows || rows->empty();
    }

    std::int64_t cpp, release, tagging, foo, bar_only, study, design, shu, zh_title, zh_split, kana,
        korean, hello, hello_only;
};

TEST_F(Fallback, ChineseAndEnglishQueriesTheIndexCannotAnswer) {
    struct Case {
        const char* query;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"C++", {cpp}},                     // "+" is query syntax to the index
        {"v1.2", {release}},                // so is "."
        {"#tag", {tagging}},                // and "#"
        {"foo-bar", {foo}},                 // both words needed; the title hit ranks first
        {"数据库的结构", {design, study}},  // one trigram (数据库) is enough
        {"数据库的索引", {study}},          // held whole: the side stage answers
        {"什么是数据库", {design, study}},  // 是数 alone (1 point) is not
        {"中文", {zh_title}},               // two characters: the whole word only
        {"らがな", {kana}},                 // kana are CJK
        {"국어", {korean}},                 // Hangul is a word segment
        {"hello世界", {hello}},             // both groups must hold
        {"!!!", {}},                        // no segment, no statement
        {"zzzq", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_TRUE(fts_finds_nothing(c.query));
        EXPECT_EQ(ids(c.query), c.expected);
    }
}

TEST_F(Fallback, ExcerptsMarkWordsAndItems) {
    auto hits = search::search_notes(db(), "v1.2", 50, {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    // The whole word first, then the items v1 and 2 where they stand alone.
    EXPECT_EQ((*hits)[0].snippet, "Version <mark>v1.2</mark> shipped; see <mark>v1</mark>.3 next");

    // A whiteboard's excerpt comes from its search text as stored.
    add_note({.title = "board",
              .content = "{}",
              .note_type = "whiteboard",
              .search_text = "**raw** zebra-ish"});
    hits = search::search_notes(db(), "zebra-", 50, {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].snippet, "**raw** <mark>zebra-</mark>ish");

    hits = search::search_notes(db(), "数据库的结构", 50, {});
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[1].snippet, "今天学习了<mark>数据库的</mark>索引");
}

TEST_F(Fallback, TitleHitsRankFirstThenNewestFirst) {
    auto old_title = add_note("zebra notes", "common", "2020-01-01 00:00:00");
    auto new_body = add_note("misc", "a zebra here common", "2025-01-01 00:00:00");
    auto newer_title = add_note("the zebra", "common", "2021-01-01 00:00:00");
    auto old_body = add_note("misc", "zebra again common", "2019-01-01 00:00:00");
    // The hyphen keeps the index out; both words must occur.
    EXPECT_EQ(ids("zebra-common"),
              (std::vector<std::int64_t>{newer_title, old_title, new_body, old_body}));
    EXPECT_EQ(ids("zebra-common", {}, 3),
              (std::vector<std::int64_t>{newer_title, old_title, new_body}));
    EXPECT_EQ(ids("zebra-common", {}, 0), (std::vector<std::int64_t>{}));
}

TEST_F(Fallback, TitleOnlyLeavesBodiesOut) {
    SearchFilters f;
    f.title_only = true;
    EXPECT_EQ(ids("foo-bar", f), (std::vector<std::int64_t>{}));  // bar is only in the body
    EXPECT_EQ(ids("hello-again", f), (std::vector<std::int64_t>{hello_only}));
}

TEST_F(Fallback, HiddenDeletedAndScratchNotesAreNeverFound) {
    auto h = add_note("qwxhidden", "x"), d = add_note("qwxdeleted", "x"),
         s = add_note("qwxscratch", "x"), v = add_note("qwxdaily", "x");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", h);
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", d);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", s);
    exec("UPDATE notes SET is_daily = 1, is_encrypted = 1 WHERE id = ?1", v);
    EXPECT_EQ(ids("qwx-"), (std::vector<std::int64_t>{v}));
}

// The ids one reading order of the single-pass statements gives: title
// hits, then the rest, each with its own LIMIT.
std::vector<std::int64_t> plan_ids(velmora::database::Connection& conn,
                                   const search::FallbackPlan& plan, search::FallbackOrder order,
                                   std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (bool title : {true, false}) {
        std::int64_t rows = limit - static_cast<std::int64_t>(out.size());
        if (rows <= 0) break;
        plan.start_walk(1 << 30);
        auto stmt = conn.prepare(plan.sql(title, order));
        EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
        if (!stmt) return out;
        EXPECT_EQ(plan.bind(stmt->raw(), rows), SQLITE_OK);
        while (stmt->step().value_or(false)) out.push_back(stmt->column_int64(0));
    }
    return out;
}

// Both forms on the same query must give the same hits, excerpts included,
// and so must both reading orders of the single-pass statements.
void expect_same(velmora::database::DbHandle& db, const std::string& query, const SearchFilters& f,
                 std::int64_t limit) {
    auto conn = velmora::database::lock_conn(db);
    auto fast = search::fallback_search(**conn, query, limit, f);
    auto scan = search::fallback_search_like_scan(**conn, query, limit, f);
    ASSERT_TRUE(fast.has_value()) << fast.error().message;
    ASSERT_TRUE(scan.has_value()) << scan.error().message;
    ASSERT_EQ(*fast, *scan) << query << " limit " << limit;

    std::vector<std::int64_t> expected;
    for (const auto& hit : *scan) expected.push_back(hit.id);
    auto plan = search::FallbackPlan::make(query, f);
    if (!plan) {
        EXPECT_TRUE(expected.empty());
        return;
    }
    for (auto order : {search::FallbackOrder::Walk, search::FallbackOrder::Lookup,
                       search::FallbackOrder::Scan}) {
        EXPECT_EQ(plan_ids(**conn, *plan, order, limit), expected)
            << query << " order " << static_cast<int>(order);
    }
}

TEST_F(Fallback, SinglePassFormAnswersWhatTheLikeScanAnswers) {
    // Random notes over a small alphabet so that items hit often and miss
    // often; distinct update times make the order fully defined.
    const std::vector<std::string> pieces = {
        "数据", "据库", "设计", "库设", "问题", "的", "Alpha", "alpha", "BETA", "_x",   "x_", "%",
        "ab",   "Ab",   "ひら", "가나", " ",    "\n", "# ",    "**",    "<b>",  "</b>", "É",  "é"};
    std::mt19937 rng(7);
    auto pick = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int i = 0; i < 400; ++i) {
        search_test::NoteRow n;
        n.title = pick(1 + rng() % 3);
        n.content = pick(rng() % 40);
        n.updated_at = fmt::format("2023-{:02}-{:02} {:02}:{:02}:{:02}", 1 + i % 12, 1 + i % 28,
                                   i % 24, i % 60, i / 60);
        if (i % 17 == 0) {
            n.note_type = "whiteboard";
            n.search_text = pick(5);
        }
        add_note(n);
    }
    const std::vector<std::string> queries = {"数据库",     "数据库设计",
                                              "库设计问题", "设计",
                                              "alpha",      "ALPHA beta",
                                              "a_b",        "x_",
                                              "_",          "ab-数据",
                                              "ひら",       "가나",
                                              "É",          "é数据库设计问题的数据库设计问题",
                                              "问题 alpha"};
    for (const auto& q : queries) {
        for (std::int64_t limit : {0, 1, 7, 50, 200}) {
            SearchFilters f;
            expect_same(db(), q, f, limit);
            f.title_only = true;
            expect_same(db(), q, f, limit);
            SearchFilters wb;
            wb.note_types = {{"whiteboard"}};
            expect_same(db(), q, wb, limit);
        }
    }
}

// The substring test against SQLite's own LIKE, on texts with upper case,
// CJK, "_", stray and truncated UTF-8 sequences, overlong forms and NULs.
TEST_F(Fallback, SubstringTestAgreesWithLike) {
    const std::vector<std::string> text_pieces = {"a",
                                                  "A",
                                                  "b",
                                                  "Z",
                                                  "_",
                                                  "%",
                                                  "数",
                                                  "据",
                                                  "ª",
                                                  "é",
                                                  "É",
                                                  "ĸ",
                                                  "\xAA",
                                                  "\xC3",
                                                  "\xE6\x95",
                                                  "\xE0\x83\xA9",
                                                  "\xC3\xA9\xA9",
                                                  "\xED\xA0\x80",
                                                  "\xEF\xBF\xBE",
                                                  std::string("\0", 1),
                                                  "\xF8\x88\x80\x80\x80",
                                                  " "};
    const std::vector<std::string> item_pieces = {"a", "A", "b", "_", "数", "据",
                                                  "ª", "é", "É", "ĸ", "z"};
    std::mt19937 rng(11);
    auto conn = velmora::database::lock_conn(db());
    auto stmt = (*conn)->prepare("SELECT ?1 LIKE ?2");
    ASSERT_TRUE(stmt.has_value());
    int disagreements = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text, item;
        for (int i = 0, n = rng() % 8; i < n; ++i) text += text_pieces[rng() % text_pieces.size()];
        for (int i = 0, n = 1 + rng() % 3; i < n; ++i)
            item += item_pieces[rng() % item_pieces.size()];
        ASSERT_TRUE(stmt->reset().has_value());
        ASSERT_TRUE(stmt->bind(1, std::string_view(text)).has_value());
        ASSERT_TRUE(stmt->bind(2, "%" + item + "%").has_value());
        ASSERT_TRUE(stmt->step().value_or(false));
        bool like = stmt->column_int64(0) != 0;
        if (like != search::like_contains(text, item) && ++disagreements < 10) {
            ADD_FAILURE() << "item " << item << " text bytes " << testing::PrintToString(text)
                          << " LIKE says " << like;
        }
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
