// The full-text stage ranked from the covering index answers the rows of the
// single statement, in its order, for a table of queries and filters; a
// file without the index is searched with the single statement.
#include <gtest/gtest.h>

#include <random>

#include "database/search.h"
#include "search_fixture.h"
#include "vl_core/cjk_index.h"
#include "vl_core/fts_rank.h"
#include "vl_core/search_cover.h"

namespace {

namespace search = velmora::database::search;
using search::SearchFilters;

// Each matching row's id and score under `rank` (FTS5's bm25 or ours, with
// the same weights), the score written exactly, in the order given.
std::vector<std::string> ranked(velmora::database::Connection& conn, const std::string& rank,
                                const char* match, const std::string& order) {
    std::vector<std::string> rows;
    auto stmt = vl_core::fts_rank::prepare(conn, "SELECT rowid, " + rank +
                                                     "(notes_fts, 5.0, 1.0) FROM notes_fts "
                                                     "WHERE notes_fts MATCH ?1 ORDER BY " +
                                                     order);
    EXPECT_TRUE(stmt.has_value()) << rank;
    if (!stmt || !stmt->bind(1, std::string(match))) return rows;
    while (stmt->step().value_or(false)) {
        rows.push_back(
            fmt::format("{} {:a}", stmt->column_int64(0), sqlite3_column_double(stmt->raw(), 1)));
    }
    return rows;
}

// A row as the tests of the rows read it: its id and the sizes of its
// two excerpts.
vl_core::sql::Result<std::string> id_and_sizes(const vl_core::sql::Statement& row) {
    return fmt::format("{} {} {}", row.column_int64(0), row.column_bytes(1), row.column_bytes(2));
}

// The ids of the rows that match, highest first.
std::vector<std::int64_t> matching_ids(velmora::database::Connection& conn,
                                       const std::string& match) {
    auto all = conn.query_rows<std::int64_t>(
        "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY rowid DESC", match);
    EXPECT_TRUE(all.has_value());
    std::vector<std::int64_t> ids;
    if (all) {
        for (auto& [id] : *all) ids.push_back(id);
    }
    return ids;
}

// Each of the rows of `ids` as `select` reads it from notes_fts by itself.
std::vector<std::string> rows_by_index(velmora::database::Connection& conn,
                                       const std::string& select, const std::string& match,
                                       const std::vector<std::int64_t>& ids) {
    std::vector<std::string> rows;
    auto one = conn.prepare(select + " AND fts.rowid = ?2");
    EXPECT_TRUE(one.has_value());
    if (!one) return rows;
    for (std::int64_t id : ids) {
        EXPECT_TRUE(one->reset() && one->bind(1, match) && one->bind(2, id));
        while (one->step().value_or(false)) rows.push_back(*id_and_sizes(*one));
    }
    return rows;
}

class FtsCover : public search_test::SearchTest {
  protected:
    void SetUp() override {
        SearchTest::SetUp();
        const char* words[] = {"apple", "banana", "cherry", "apricot", "berry", "数据库", "设计"};
        for (int f = 0; f < 3; ++f) folders.push_back(add_folder(fmt::format("f{}", f)));
        for (int t = 0; t < 3; ++t) tags.push_back(add_tag(fmt::format("t{}", t)));
        std::mt19937 rng(5);
        for (int i = 0; i < 200; ++i) {
            search_test::NoteRow n;
            n.title = std::string(words[rng() % 7]) + " " + std::to_string(i);
            for (int k = 0, len = 1 + static_cast<int>(rng() % 30); k < len; ++k) {
                n.content += std::string(words[rng() % 7]) + (k % 4 == 0 ? "\n\n**x** " : " y ");
            }
            n.updated_at = fmt::format("2024-{:02}-{:02} {:02}:{:02}:00", 1 + i % 12, 1 + i % 28,
                                       i % 24, i % 60);
            n.created_at = fmt::format("2023-{:02}-{:02} 08:00:00", 1 + i % 12, 1 + i % 28);
            if (i % 9 == 0) {
                n.note_type = "whiteboard";
                n.search_text = n.content;
                n.content = "{}";
            }
            if (i % 3 != 0) n.folder_id = folders[i % 3];
            auto id = add_note(n);
            for (int t = 0; t < 3; ++t) {
                if ((i >> t) & 1) tag_note(id, tags[t]);
            }
            if (i % 10 == 0) exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", id);
            if (i % 15 == 0) exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", id);
            if (i % 21 == 0) exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", id);
        }
    }

    std::vector<std::int64_t> folders, tags;
};

TEST_F(FtsCover, AnswersTheRowsOfTheSingleStatement) {
    std::vector<SearchFilters> filters(9);
    filters[1].folder_ids = std::vector<std::int64_t>{folders[0], folders[2]};
    filters[2].tag_ids = std::vector<std::int64_t>{tags[0], tags[1]};
    filters[3].updated_after = "2024-03-01";
    filters[3].updated_before = "2024-09-30 23:59:59";
    filters[4].created_after = "2023-05-01";
    filters[4].created_before = "2023-06-30";
    filters[5].note_types = std::vector<std::string>{"whiteboard"};
    filters[6].title_only = true;
    filters[7].folder_ids = std::vector<std::int64_t>{folders[1]};
    filters[7].tag_ids = std::vector<std::int64_t>{tags[2]};
    filters[7].note_types = std::vector<std::string>{"markdown"};
    filters[8].title_only = true;
    filters[8].updated_after = "2024-06-01";

    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    for (const char* query :
         {"apple", "ap", "berry cherry", "数据库", "数据库 设计", "zzz", "x", "apple apple berry",
          "apple banana cherry apricot berry 数据库 设计 apple banana y"}) {
        for (std::size_t f = 0; f < filters.size(); ++f) {
            for (std::int64_t limit : {1, 5, 50, 200}) {
                SCOPED_TRACE(fmt::format("{} / filters {} / limit {}", query, f, limit));
                auto plain = search::fts_search_plain(conn, query, limit, filters[f]);
                auto covered = search::fts_search(conn, query, limit, filters[f]);
                ASSERT_TRUE(plain.has_value()) << plain.error().message;
                ASSERT_TRUE(covered.has_value()) << covered.error().message;
                EXPECT_EQ(*covered, *plain);
            }
        }
    }
    // The rankings above came from the covering index.
    vl_core::search_cover::Ranking ranking{
        "apple*", "n.is_deleted = 0", {}, std::string(vl_core::search_cover::kRank), 5};

    auto ids = vl_core::search_cover::ranked_ids(conn, ranking);
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->has_value());

    // Without it, the single statement answers.
    ASSERT_TRUE(conn.exec_batch("DROP INDEX idx_notes_search_cover"));
    EXPECT_FALSE(vl_core::search_cover::ranked_ids(conn, ranking)->has_value());
    auto plain = search::fts_search_plain(conn, "apple", 50, {});
    EXPECT_EQ(*search::fts_search(conn, "apple", 50, {}), *plain);
    EXPECT_FALSE(plain->empty());
}

// vl_bm25 gives bm25's very scores: over the match itself, and over the
// match without its repeated words when told how the original adds up; a
// phrases argument that does not fit the match is refused.
TEST_F(FtsCover, TheRankingFunctionGivesBm25sScores) {
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    auto scores =
        [&](const std::string& rank, const std::string& match,
            const std::string& phrases = {}) -> vl_core::sql::Result<std::vector<std::string>> {
        auto stmt = TRY(vl_core::fts_rank::prepare(
            conn, "SELECT rowid, " + rank + " FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY 1"));
        TRY(stmt.bind(1, match));
        if (!phrases.empty()) TRY(stmt.bind(2, phrases));
        std::vector<std::string> out;
        while (TRY(stmt.step())) {
            out.push_back(
                fmt::format("{} {:a}", stmt.column_int64(0), sqlite3_column_double(stmt.raw(), 1)));
        }
        return out;
    };
    for (const std::string match :
         {"apple*", "ap*", "berry* cherry*", "apple* apple* berry*", "数据库* 设计* 数据库*",
          "title : (apple* apple*)", "\"apple y\"", "y* y* y* y* apple* y*"}) {
        SCOPED_TRACE(match);
        const auto want = scores("bm25(notes_fts, 5.0, 1.0)", match);
        ASSERT_TRUE(want.has_value()) << want.error().message;
        ASSERT_FALSE(want->empty());
        for (const char* rank :
             {"vl_bm25(notes_fts, 5.0, 1.0)", "vl_bm25(notes_fts, 5.0, 1.0, NULL)"}) {
            auto same = scores(rank, match);
            ASSERT_TRUE(same.has_value()) << same.error().message;
            EXPECT_EQ(*same, *want);
        }
        const auto once = vl_core::fts_rank::without_repeats(match);
        auto deduplicated = scores(once.phrases.empty() ? "vl_bm25(notes_fts, 5.0, 1.0)"
                                                        : "vl_bm25(notes_fts, 5.0, 1.0, ?2)",
                                   once.match, once.phrases);
        ASSERT_TRUE(deduplicated.has_value()) << deduplicated.error().message;
        EXPECT_EQ(*deduplicated, *want);
        if (once.phrases.empty()) continue;  // another form of match
        for (const char* wrong :
             {"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 2 3 4 5 6 7 8 9 10", "1 0", "x", "0 2 1"}) {
            auto refused = scores("vl_bm25(notes_fts, 5.0, 1.0, ?2)", once.match, wrong);
            ASSERT_FALSE(refused.has_value()) << wrong;
            EXPECT_NE(refused.error().message.find(vl_core::fts_rank::kMismatch),
                      std::string::npos);
        }
    }
    auto once = vl_core::fts_rank::without_repeats("a* b* a* c* b*");
    EXPECT_EQ(once.match, "a* b* c*");
    EXPECT_EQ(once.phrases, "0 1 0 2 1");
    once = vl_core::fts_rank::without_repeats("title : (a* a*)");
    EXPECT_EQ(once.match, "title : (a*)");
    EXPECT_EQ(once.phrases, "0 0");
    once = vl_core::fts_rank::without_repeats("\"a b\" a*");
    EXPECT_EQ(once.match, "\"a b\" a*");
    EXPECT_EQ(once.phrases, "");
}

// A match of many rows takes the rows' sizes from one read of the docsize
// table, with the very same scores.
TEST_F(FtsCover, ALargeMatchGivesBm25sScoresToo) {
    exec("BEGIN");
    for (int i = 0; i < 8300; ++i) {
        add_note(
            fmt::format("apple {}", i % 7 == 0 ? "cherry" : "x"),
            fmt::format("apple {} banana{}", std::string(static_cast<std::size_t>(i % 13), 'y'),
                        i % 3 == 0 ? " apple apple" : ""));
    }
    exec("COMMIT");
    exec("DELETE FROM notes WHERE id % 101 = 0");  // gaps in the ids
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    for (const char* match : {"apple*", "apple* banana*", "title : (apple* cherry*)"}) {
        const std::vector<std::string> got[2] = {ranked(conn, "bm25", match, "2, 1"),
                                                 ranked(conn, "vl_bm25", match, "2, 1")};
        EXPECT_GT(got[0].size(), 1000u) << match;
        EXPECT_TRUE(got[0] == got[1]) << match;
    }
}

TEST_F(FtsCover, RowsReadInOnePassComeInRankingOrder) {
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    auto ids = conn.query_rows<std::int64_t>(
        "SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'ap*' ORDER BY bm25(notes_fts) LIMIT "
        "30");
    ASSERT_TRUE(ids.has_value());
    std::vector<std::int64_t> ranked;
    for (auto& [id] : *ids) ranked.push_back(id);
    ASSERT_GT(ranked.size(), 10u);
    const std::string select =
        "SELECT fts.rowid, snippet(notes_fts, 1, '[', ']', '...', 8) FROM notes_fts fts "
        "WHERE notes_fts MATCH ?1";
    auto read = [](const vl_core::sql::Statement& row) -> vl_core::sql::Result<std::string> {
        return std::to_string(row.column_int64(0)) + " " + std::string(row.column_bytes(1));
    };
    using std::chrono::microseconds;
    // A pass that would take an hour: every row is read by itself.
    auto row_by_row = vl_core::search_cover::ranked_rows<std::string>(
        conn, select, "ap*", ranked, read,
        std::chrono::duration_cast<microseconds>(std::chrono::hours(1)));
    // A pass as quick as nothing: the rows after the first in one pass.
    auto one_pass = vl_core::search_cover::ranked_rows<std::string>(conn, select, "ap*", ranked,
                                                                    read, microseconds(0));
    ASSERT_TRUE(row_by_row.has_value() && one_pass.has_value());
    EXPECT_EQ(*one_pass, *row_by_row);
    ASSERT_EQ(row_by_row->size(), ranked.size());
    EXPECT_EQ(row_by_row->front().rfind(std::to_string(ranked.front()) + " ", 0), 0u);
}

// Once every note is in the side index's word list, a prefix word that
// stands for one word alone is matched as that word: the ranking and the
// rows still answer the single statement's rows in its order, for long
// queries of Latin, Chinese and mixed words too; a note the list has not seen
// yet keeps the prefixes.
TEST_F(FtsCover, ExactWordsAnswerTheRowsOfTheSingleStatement) {
    const char* latin[] = {"note", "release", "released", "design", "Café", "query", "backup"};
    const char* chinese[] = {"数据库", "设计方案", "项目", "测试"};
    std::mt19937 rng(11);
    exec("BEGIN");
    for (int i = 0; i < 120; ++i) {
        std::string title = std::string(latin[rng() % 7]) + " " + chinese[rng() % 4];
        std::string body;
        for (int k = 0, len = 2 + static_cast<int>(rng() % 40); k < len; ++k) {
            body += std::string(k % 3 ? latin[rng() % 7] : chinese[rng() % 4]) + "，";
            // Long runs between hits: positions that take two bytes, in
            // notes after those the ranking checks its counting on.
            if (i >= 40 && rng() % 8 == 0) {
                for (int f = 0; f < 150; ++f) body += "filler ";
            }
        }
        add_note(title, body, fmt::format("2024-05-{:02} 10:00:00", 1 + i % 28));
    }
    exec("COMMIT");
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    while (true) {
        auto step = vl_core::cjk_index::fill_step(conn, 500);
        ASSERT_TRUE(step.has_value()) << step.error().message;
        if (step->finished) break;
    }
    ASSERT_TRUE(vl_core::cjk_index::apply_changes(conn).has_value());
    EXPECT_EQ(vl_core::cjk_index::exact_words(conn, "note* releas* cafe* 数据库* dog*"),
              "\"note\" releas* \"cafe\" 数据库* dog*");
    EXPECT_EQ(vl_core::cjk_index::exact_words(conn, "title : (Note* designs*)"),
              "title : (\"note\" designs*)");

    auto thirty_two = [](const std::vector<std::string>& words) {
        std::string out;
        for (std::size_t i = 0; i < 32; ++i) out += (i ? " " : "") + words[i % words.size()];
        return out;
    };
    const std::vector<std::string> queries = {
        "note",
        "release",
        "Café design",
        "note 数据库",
        thirty_two({"note", "release", "design", "query", "backup", "café"}),
        thirty_two({"数据库", "设计", "项目", "测试"}),
        thirty_two({"note", "数据库", "release", "项目", "design", "测试", "query"}),
    };
    SearchFilters title_only;
    title_only.title_only = true;
    auto compare = [&](const char* when) {
        for (const auto& query : queries) {
            for (const auto* filters : {&title_only, static_cast<SearchFilters*>(nullptr)}) {
                for (std::int64_t limit : {5, 20, 50}) {
                    SCOPED_TRACE(fmt::format("{}: {} / title only {} / limit {}", when, query,
                                             filters != nullptr, limit));
                    const SearchFilters f = filters ? *filters : SearchFilters{};
                    auto plain = search::fts_search_plain(conn, query, limit, f);
                    auto covered = search::fts_search(conn, query, limit, f);
                    ASSERT_TRUE(plain.has_value()) << plain.error().message;
                    ASSERT_TRUE(covered.has_value()) << covered.error().message;
                    EXPECT_EQ(*covered, *plain);
                }
            }
        }
    };
    compare("indexed");
    // Positions of two bytes and hits in both columns give bm25's scores.
    for (const char* match : {"note* filler*", "\"note\" \"design\" 数据库*"}) {
        const std::vector<std::string> got[2] = {ranked(conn, "bm25", match, "1"),
                                                 ranked(conn, "vl_bm25", match, "1")};
        EXPECT_GT(got[0].size(), 5u) << match;
        EXPECT_EQ(got[1], got[0]) << match;
    }

    // A new note whose words the list has not seen: prefixes are kept, and
    // "notebook" is found through "note*".
    ASSERT_TRUE(conn.exec_batch(
        "INSERT INTO notes (title, content, updated_at) VALUES ('notebook', 'design 数据库', "
        "'2024-06-01 10:00:00')"));
    EXPECT_EQ(vl_core::cjk_index::exact_words(conn, "note* design*"), "note* design*");
    compare("changed");
}

// Rows read one by one write a prefix word that stands for a few words as
// the one word the row holds (in the columns the match searches), and keep
// it where the row holds several or the prefix stands for many: every row
// and excerpt is the one the match itself gives.
TEST_F(FtsCover, RowsReadOneByOneWriteAPrefixAsTheWordTheRowHolds) {
    const char* few[] = {"release", "released", "releasing"};
    const char* many[] = {"plan", "plans", "planned", "planner", "planning"};
    std::mt19937 rng(17);
    exec("BEGIN");
    for (int i = 0; i < 90; ++i) {
        // Mostly the first word; now and then another, alone or beside it,
        // in the title, the body or both.
        auto pick = [&](int at) { return few[at % 7 == 3 ? 1 + at % 2 : (at % 11 == 5 ? 2 : 0)]; };
        std::string title = fmt::format("{} {}", pick(i), many[rng() % 5]);
        std::string body;
        for (int k = 0, len = 3 + static_cast<int>(rng() % 60); k < len; ++k) {
            body += std::string(k % 4 ? "filler" : pick(i + k * (i % 3))) + " " + many[rng() % 5] +
                    (k % 9 == 8 ? ". " : " ");
        }
        add_note(title, body, fmt::format("2024-05-{:02} 10:00:00", 1 + i % 28));
    }
    exec("COMMIT");
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    while (true) {
        auto step = vl_core::cjk_index::fill_step(conn, 500);
        ASSERT_TRUE(step.has_value()) << step.error().message;
        if (step->finished) break;
    }
    ASSERT_TRUE(vl_core::cjk_index::apply_changes(conn).has_value());
    const auto lists = vl_core::cjk_index::prefix_words(conn, "releas* plan* \"x\" Releas*", 4);
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"release", "released", "releasing"}));
    EXPECT_TRUE(lists[1].empty());  // five words
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(lists[3], lists[0]);

    const std::string select =
        "SELECT fts.rowid, snippet(notes_fts, 1, '[', ']', '...', 6), "
        "snippet(notes_fts, 0, '[', ']', '...', 2) FROM notes_fts fts WHERE notes_fts MATCH ?1";
    auto read = [](const vl_core::sql::Statement& row) { return id_and_sizes(row); };
    for (const std::string match :
         {"releas*", "releas* plan*", "title : (releas*)", "releas* \"filler\" releas* plan*",
          "title : (releas* plan*)", "plan*"}) {
        SCOPED_TRACE(match);
        const std::vector<std::int64_t> ids = matching_ids(conn, match);
        ASSERT_GT(ids.size(), 20u);
        // Each row as the match gives it.
        const std::vector<std::string> want = rows_by_index(conn, select, match, ids);
        auto got = vl_core::search_cover::ranked_rows<std::string>(
            conn, select, match, ids, read,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(1)));
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, want);
        // The rows with the prefix written as a word, and those that keep it.
        auto matches = vl_core::search_cover::row_matches(conn, match, ids);
        ASSERT_TRUE(matches.has_value());
        const auto rewritten = std::count_if(matches->begin(), matches->end(),
                                             [&](const std::string& m) { return m != match; });
        if (match.find("releas*") == std::string::npos) {
            EXPECT_EQ(rewritten, 0);
        } else {
            EXPECT_GT(rewritten, 10);
            EXPECT_LT(rewritten, static_cast<long>(ids.size()));
        }
    }
}

// The rows read from a table of the hits alone are the rows and excerpts
// that the match gives each of them in notes_fts, a few at a time or all at
// once; a row whose note no longer has the indexed words is read from the
// index as before, and a full-text table of a form the table of the hits
// cannot copy leaves every row to the index.
TEST_F(FtsCover, TheTableOfTheHitsGivesTheIndexsRowsAndExcerpts) {
    auto guard = velmora::database::lock_conn(db());
    auto& conn = **guard;
    const std::string select =
        "SELECT fts.rowid, snippet(notes_fts, 1, '[', ']', '...', 6), "
        "snippet(notes_fts, 0, '<', '>', '~', 3) FROM notes_fts fts JOIN notes n ON "
        "fts.rowid = n.id WHERE notes_fts MATCH ?1";
    auto read = [](const vl_core::sql::Statement& row) { return id_and_sizes(row); };
    const auto hour = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(1));
    for (const std::string match :
         {"apple", "ap*", "apple apple berry apple", "title : (cherry OR banana)",
          "数据库 设计 数据库", "\"x\" \"y\" apple", "NEAR(apple berry, 3)", "apple OR 设计",
          "banana NOT cherry"}) {
        SCOPED_TRACE(match);
        const std::vector<std::int64_t> ids = matching_ids(conn, match);
        ASSERT_FALSE(ids.empty());
        const std::vector<std::string> want = rows_by_index(conn, select, match, ids);
        // Every row after the first from the table of the hits.
        auto got = vl_core::search_cover::ranked_rows<std::string>(conn, select, match, ids, read,
                                                                   hour, std::chrono::seconds(0));
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, want);
        // One row at a time: every fill stops after its first row.
        auto table = vl_core::search_cover::HitRows::open(conn);
        ASSERT_TRUE(table.has_value() && table->has_value());
        auto over = conn.prepare(vl_core::search_cover::HitRows::over(select));
        ASSERT_TRUE(over.has_value()) << over.error().message;
        std::vector<std::string> one_by_one;
        for (std::size_t at = 0; at < ids.size();) {
            auto end = (*table)->fill(ids, at, 1);
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(*end, at + 1);
            ASSERT_TRUE(over->reset() && over->bind(1, match));
            while (over->step().value_or(false)) one_by_one.push_back(*read(*over));
            ASSERT_TRUE(over->reset());
            (*table)->clear();
            at = *end;
        }
        EXPECT_EQ(one_by_one, want);
    }

    // Notes whose text changed behind the index's back.
    std::vector<std::int64_t> ids = matching_ids(conn, "cherry");
    ASSERT_GT(ids.size(), 4u);
    ASSERT_TRUE(conn.exec_batch("DROP TRIGGER notes_fts_update"));
    ASSERT_TRUE(
        conn.execute("UPDATE notes SET title = 'plum', content = 'plum', "
                     "search_text = NULL WHERE id IN (?1, ?2)",
                     ids[1], ids[3]));
    const std::vector<std::string> want = rows_by_index(conn, select, "cherry", ids);
    ASSERT_EQ(want.size(), ids.size());
    auto got = vl_core::search_cover::ranked_rows<std::string>(conn, select, "cherry", ids, read,
                                                               hour, std::chrono::seconds(0));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
    // An id without a note is passed over.
    ids.insert(ids.begin() + 2, 999999);
    auto table = vl_core::search_cover::HitRows::open(conn);
    ASSERT_TRUE(table.has_value() && table->has_value());
    EXPECT_EQ((*table)->fill(ids, 0, 1 << 20).value_or(0), ids.size());
    (*table)->clear();
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM temp.vl_hit_rows").value_or(-1),
              0);

    // Full-text tables of other forms: the ones whose text and words the
    // table of the hits can copy, and the rest.
    const std::pair<const char*, bool> forms[] = {
        {"fts5(title, fts_body, content='notes', content_rowid='id', tokenize='unicode61', "
         "prefix='2 3')",
         true},
        {"FTS5(title, fts_body, content=notes, content_rowid=id, tokenize = 'porter unicode61', "
         "detail=full)",
         true},
        {"fts5(title, fts_body)", false},
        {"fts5(title, fts_body, content='', content_rowid='id')", false},
        {"fts5(title UNINDEXED, fts_body, content='notes', content_rowid='id')", false},
        {"fts5(\"title\", fts_body, content='notes', content_rowid='id')", false},
    };
    for (const auto& [form, copied] : forms) {
        SCOPED_TRACE(form);
        auto other = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
        ASSERT_TRUE(other.has_value());
        ASSERT_TRUE(other->exec_batch(
            "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, fts_body TEXT)"));
        ASSERT_TRUE(other->exec_batch(std::string("CREATE VIRTUAL TABLE notes_fts USING ") + form));
        auto opened = vl_core::search_cover::HitRows::open(*other);
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_EQ(opened->has_value(), copied);
    }
}

TEST_F(FtsCover, ARefusedExpressionFailsBothWays) {
    auto guard = velmora::database::lock_conn(db());
    EXPECT_FALSE(search::fts_search(**guard, "foo-bar", 50, {}).has_value());
    EXPECT_FALSE(search::fts_search_plain(**guard, "foo-bar", 50, {}).has_value());
}

}  // namespace
