// The full-text stage: its match expression, bm25 with the title weighted
// five times and the recency term, the excerpts the index cuts, and when it
// hands over to the fallback stage.
#include <gtest/gtest.h>

#include <cmath>

#include "database/search.h"
#include "search_fixture.h"

namespace {

namespace search = velmora::database::search;
using search::SearchFilters;

// Words are split at white space, the ideographic space included, and each gets one star at its
// end. Characters with a meaning in FTS5 syntax are dropped first: a colon left in tag:work would
// read as a column filter, and the star typed in a^b{c}* gives way to the one added. When nothing
// remains, as for ( ), the expression is empty.
TEST(FtsExpression, WordsBecomePrefixTerms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello world", "hello* world*"},
        {"\"hello world\"", "hello* world*"},
        {"数据库 设计", "数据库* 设计*"},
        {"数据库\u3000设计", "数据库* 设计*"},
        {"( )", ""},
        {"tag:work", "tagwork*"},
        {"a^b{c}*", "abc*"},
        {"foo-bar", "foo-bar*"},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(search::fts_expression(query), expected) << query;
    }
}

class Fts : public search_test::SearchTest {
  protected:
    // Runs the whole search, both stages, and gives full results where ids gives only the ids. A
    // failed search is reported here and then counts as no results.
    std::vector<search::SearchResult> hits(const std::string& query, const SearchFilters& f = {},
                                           std::int64_t limit = 50) {
        auto r = search::search_notes(db(), query, limit, f);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(std::vector<search::SearchResult>{});
    }
};

TEST_F(Fts, TitleWeighsMoreAndRecentNotesRankHigher) {
    // Both notes have the same update time, so the recency term is equal and only the title's
    // weight can separate them.
    auto body = add_note("fruit", "kiwi salad", "2024-01-01 10:00:00");
    auto title = add_note("kiwi", "fruit salad", "2024-01-01 10:00:00");
    EXPECT_EQ(ids("kiwi"), (std::vector<std::int64_t>{title, body}));

    // The two mango notes have the same text and so the same bm25, which leaves age alone to order
    // them.
    auto old = exec(
        "INSERT INTO notes (title, content, updated_at) VALUES "
        "('mango', 'mango', datetime('now', '-200 days'))");
    auto fresh = exec(
        "INSERT INTO notes (title, content, updated_at) VALUES "
        "('mango', 'mango', datetime('now'))");
    EXPECT_EQ(ids("mango"), (std::vector<std::int64_t>{fresh, old}));
    std::vector<double> scores;
    {
        auto g = velmora::database::lock_conn(db());
        // bm25 is smaller for a better match, so adding 0.005 for each day of age pushes older
        // notes down in an ascending order.
        auto rows = (*g)->query_rows<double>(
            "SELECT bm25(notes_fts, 5.0, 1.0) + (julianday('now') - julianday(n.updated_at)) * "
            "0.005 FROM notes_fts fts JOIN notes n ON fts.rowid = n.id "
            "WHERE notes_fts MATCH 'mango*'");
        ASSERT_TRUE(rows.has_value()) << rows.error().message;
        for (auto& [s] : *rows) scores.push_back(s);
    }
    ASSERT_EQ(scores.size(), 2u);
    // The statement sets no order, so either score may come first.
    double gap = std::abs(scores[0] - scores[1]);
    // With equal bm25 the gap is 200 days * 0.005 = 1.0. The tolerance of 1e-6 is worth about 17
    // seconds of age, enough for the time between the two inserts.
    EXPECT_NEAR(gap, 1.0, 1e-6);
}

TEST_F(Fts, ExcerptsArePlainTextWithTheirMarksAndEscaped) {
    add_note("a", "# Heading kiwi\n\n**bold kiwi** AT&T text");
    // The whiteboard's content is JSON without the word, so it can only be found and excerpted
    // through search_text. That text keeps its ** marks, while the markdown note loses its own.
    search_test::NoteRow wb{.title = "board",
                            .content = "{\"elements\":[]}",
                            .note_type = "whiteboard",
                            .search_text = "<img src=x onerror=alert(1)> kiwi **raw**"};
    add_note(wb);
    auto found = hits("kiwi");
    ASSERT_EQ(found.size(), 2u);
    std::map<std::string, std::string> by_type;
    // Results are keyed by note type so that the test does not depend on their order.
    for (const auto& h : found) by_type[h.note_type] = h.snippet;
    EXPECT_EQ(by_type["markdown"],
              "Heading <mark>kiwi</mark> bold <mark>kiwi</mark> AT&amp;T text");
    EXPECT_EQ(by_type["whiteboard"],
              "&lt;img src=x onerror=alert(1)&gt; <mark>kiwi</mark> **raw**");
}

// The query becomes the single prefix term tagwork*, which a note with the two words apart does
// not match.
TEST_F(Fts, ColonIsDroppedFromTheWord) {
    auto hit = add_note("x", "see tagwork for details");
    add_note("y", "tag and work apart");
    EXPECT_EQ(ids("tag:work"), (std::vector<std::int64_t>{hit}));
}

// A substring scan would return both notes. The index matches a token only from its beginning,
// finds the first note, and that answer stands without the fallback.
TEST_F(Fts, FallbackNeverAddsToAnAnswerOfTheIndex) {
    auto title = add_note("kiwi notes", "fruit");
    add_note("x", "akiwi inside a word");  // only a substring scan finds this one
    EXPECT_EQ(ids("kiwi"), (std::vector<std::int64_t>{title}));
}

TEST_F(Fts, TitleOnlySearchesTitlesInBothStages) {
    auto title = add_note("kiwi", "x");
    add_note("fruit", "kiwi");
    SearchFilters f;
    f.title_only = true;
    EXPECT_EQ(ids("kiwi", f), (std::vector<std::int64_t>{title}));
    // No title holds papaya, so the index stage finds nothing and the fallback must apply
    // title_only as well, or it would return this body.
    add_note("fruit", "papaya");
    EXPECT_EQ(ids("papaya", f), (std::vector<std::int64_t>{}));
}

// Daily and encrypted notes stay searchable; hidden, deleted and scratch notes do not.
TEST_F(Fts, OnlyVisibleNotesAreFound) {
    auto daily = add_note("kiwi daily", "x"), enc = add_note("kiwi enc", "x");
    auto hidden = add_note("kiwi hidden", "x"), gone = add_note("kiwi gone", "x"),
         scratch = add_note("kiwi scratch", "x");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-01-01' WHERE id = ?1", daily);
    exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", enc);
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", gone);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    auto found = ids("kiwi");
    // The two remaining notes have the same update time, so their order is left out of the
    // comparison.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::int64_t>{daily, enc}));
}

// The note's body is exactly the query, yet nothing is found: brackets and spaces leave no word
// for the index and no segment for the fallback.
TEST_F(Fts, AnEmptyExpressionGoesStraightToTheFallback) {
    add_note("paren", "( )");
    EXPECT_EQ(ids("( )"), (std::vector<std::int64_t>{}));
}

}  // namespace
