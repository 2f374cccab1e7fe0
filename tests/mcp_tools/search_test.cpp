// search_notes, its match expression, the substring fallback and the excerpt
// form of the note-list item.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Covers search from the query text to the finished hits. The query is turned into a full-text
// expression of prefix terms, and its hits are ranked with titles weighing more than bodies. If
// that finds nothing, or no term is left, a substring search runs instead and returns the newest
// notes first with a plain excerpt. The first two tests check the text helpers alone, and the rest
// call search_notes on a filled database.
TEST(SearchHelpers, MatchExpressionTable) {
    // Special characters are removed, not replaced by spaces, so foo:bar becomes the single term
    // foobar. What remains is split at whitespace, U+3000 included, and each term gets a star for
    // prefix matching. Apostrophes and dots stay in.
    const std::pair<const char*, const char*> cases[] = {
        {"rust \"async\" (io)", "rust* async* io*"},
        {"foo:bar", "foobar*"},
        {"** \"\" ()", ""},
        {"a\u3000b\t c", "a* b* c*"},
        {"{x}^y", "xy*"},
        {"don't v1.2", "don't* v1.2*"},
        {"会议", "会议*"},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(vl_core::fts_match_expression(query), expected) << query;
}

TEST(SearchHelpers, StripTagsTable) {
    // Text from an opening bracket to the next closing one is dropped, even across a line break. A
    // lone closing bracket disappears, and an unclosed opening one takes the rest of the text with
    // it. Entities and Markdown are left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Hello</p> world", "Hello world"},
        {"a > b", "a  b"},
        {"x < y and more", "x "},
        {"&amp; **md**\nline", "&amp; **md**\nline"},
        {"<b\n>bold</b>", "bold"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(vl_core::strip_tags(text), expected) << text;
}

class SearchNotes : public ToolTest {};

TEST_F(SearchNotes, BlankQueryAnswersEmptyWithoutTouchingTheDatabase) {
    // With the lock poisoned, any query that reaches the database fails. The blank one still
    // answers with an empty list, while x shows that the poison works.
    poison_tool_lock();
    EXPECT_EQ(ok(tools::search_notes, {{"query", " \u3000\t "}}), "[]");
    auto e = fails(tools::search_notes, {{"query", "x"}});
    EXPECT_EQ(e.code, vl_core::kInternalError);
    EXPECT_EQ(e.message, "db lock: poisoned lock: another task failed inside");
}

TEST_F(SearchNotes, RankedHitsPreferTitlesAndSkipNotesOutOfView) {
    // Both notes contain the word, one in the body and one in the title, so their order shows the
    // title weight.
    auto body = note("Other", "the zebra crossing is here");
    auto title = note("Zebra facts", "stripes");
    // Clearing the uuid checks that the hit then has no stable_id key at all, while an empty
    // folder_id is still given as null.
    exec("UPDATE notes SET stable_uuid = NULL WHERE id = ?1", body);
    note("Zebra trashed", "", "is_deleted", "1");
    note("Zebra hidden", "", "is_hidden", "1");
    note("Zebra sealed", "", "is_encrypted", "1");
    note("Zebra scratch", "", "is_scratch", "1");

    auto hits = ok_json(tools::search_notes, {{"query", "zebra"}});
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_EQ(hits[0]["id"], title);
    EXPECT_EQ(hits[1]["id"], body);
    EXPECT_EQ(hits[1]["snippet"], "the zebra crossing is here");  // no markers
    EXPECT_TRUE(hits[1]["folder_id"].is_null());
    EXPECT_FALSE(hits[1].contains("stable_id"));
    EXPECT_TRUE(hits[0].contains("stable_id"));
    // Keys in record order.
    auto raw = ok(tools::search_notes, {{"query", "zebra"}});
    // The parsed json sorts its keys, so their order can only be seen in the raw text. Position 1
    // follows the opening bracket.
    EXPECT_EQ(raw.find("{\"id\":"), 1u) << raw;
    EXPECT_LT(raw.find("\"title\""), raw.find("\"snippet\""));
    EXPECT_LT(raw.find("\"snippet\""), raw.find("\"updated_at\""));
    EXPECT_LT(raw.find("\"updated_at\""), raw.find("\"folder_id\""));
    EXPECT_LT(raw.find("\"folder_id\""), raw.find("\"stable_id\""));
}

TEST_F(SearchNotes, RankedSnippetMarksLeftOutText) {
    // The match comes first and 80 words follow, more than the snippet holds. It must therefore
    // start at needle and mark the missing tail with dots.
    std::string long_body = "needle";
    for (int i = 0; i < 80; ++i) long_body += " word" + std::to_string(i);
    note("long", long_body);
    auto hits = ok_json(tools::search_notes, {{"query", "needle"}});
    ASSERT_EQ(hits.size(), 1u);
    std::string snippet = hits[0]["snippet"];
    EXPECT_EQ(snippet.rfind("needle", 0), 0u) << snippet;
    EXPECT_NE(snippet.find("..."), std::string::npos) << snippet;
}

TEST_F(SearchNotes, LimitDefaultsAndBounds) {
    // 110 matching rows exceed the upper limit of 100, so both the cap and the default of 20 are
    // visible.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 110) "
        "INSERT INTO notes (title, content) SELECT 'bulk ' || i, 'common words' FROM k");
    EXPECT_EQ(ok_json(tools::search_notes, {{"query", "common"}}).size(), 20u);
    EXPECT_EQ(ok_json(tools::search_notes, {{"query", "common"}, {"limit", nullptr}}).size(), 20u);
    EXPECT_EQ(ok_json(tools::search_notes, {{"query", "common"}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::search_notes, {{"query", "common"}, {"limit", 1000}}).size(), 100u);
    // The substring fallback keeps the same limit.
    EXPECT_EQ(ok_json(tools::search_notes, {{"query", "ommo"}, {"limit", 7}}).size(), 7u);
    // Strings, negative numbers and fractions are refused while decoding, whereas 0 and 1000 are
    // accepted and clamped.
    for (json bad : {json("10"), json(-1), json(2.5)}) {
        auto e = fails(tools::search_notes, {{"query", "common"}, {"limit", bad}});
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message.rfind("failed to deserialize parameters: ", 0), 0u) << e.message;
    }
}

TEST_F(SearchNotes, SubstringFallbackFindsInnerTextNewestFirstWithExcerpts) {
    auto older = note("Hello there", "<p>Hello</p> world");
    auto newer = note("x", "say hello again");
    exec("UPDATE notes SET updated_at = '2024-01-01 10:00:00' WHERE id = ?1", older);
    exec("UPDATE notes SET updated_at = '2024-02-01 10:00:00' WHERE id = ?1", newer);
    note("Hidden hello", "ello", "is_hidden", "1");

    // No indexed word starts with ello, so the prefix search finds nothing and the substring
    // search takes over. It orders by updated_at and must apply the same visibility rules, which
    // keeps the hidden note out.
    auto hits = ok_json(tools::search_notes, {{"query", "ello"}});
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_EQ(hits[0]["id"], newer);
    EXPECT_EQ(hits[1]["id"], older);
    EXPECT_EQ(hits[1]["snippet"], "Hello world");
}

TEST_F(SearchNotes, QueryOfRemovedCharactersUsesTheUnchangedQueryAsPattern) {
    auto id = note("stars", "a *** b");
    note("plain", "nothing");
    // Removing the stars leaves no term, so the substring search gets the query as typed, spaces
    // included. The text a *** b contains exactly that.
    auto hits = ok_json(tools::search_notes, {{"query", " *** "}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"], id);
}

TEST_F(SearchNotes, Fts5SyntaxErrorFailsWithoutFallback) {
    // This note contains don't and e-mail literally, so a fallback to substring search would have
    // found it. The error must be reported instead. AND fails because it is an operator with
    // nothing valid after it.
    note("don't panic", "e-mail and AND words");
    for (const char* q : {"don't", "e-mail", "cats AND"}) {
        auto e = fails(tools::search_notes, {{"query", q}});
        EXPECT_EQ(e.code, vl_core::kInternalError) << q;
        EXPECT_EQ(e.message.rfind("fts: ", 0), 0u) << q << ": " << e.message;
    }
}

TEST_F(SearchNotes, QueriesAreBoundedAndLoseTheirNulCharacters) {
    note("kiwi", "x");
    auto kiwizzz = note("kiwizzz", "x");
    std::string terms;
    // Builds w0 to w31, exactly the 32 terms allowed. Together with the 1024 bytes below it shows
    // that both limits are inclusive.
    for (int i = 0; i < 32; ++i) terms += "w" + std::to_string(i) + " ";
    EXPECT_EQ(ok(tools::search_notes, {{"query", std::string(1024, 'q')}}), "[]");
    EXPECT_EQ(ok(tools::search_notes, {{"query", terms}}), "[]");
    // One byte too many, one term too many, and a huge query all get the same refusal.
    for (const std::string& q :
         {std::string(1025, 'q'), terms + "w32", std::string(10'000'000, 'q')}) {
        auto e = fails(tools::search_notes, {{"query", q}});
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, "搜索内容过长：最多 1024 个字节、32 个词，请缩短后再搜索");
    }
    // The explicit length keeps the NUL inside the string. Dropping it gives kiwizzz, which
    // matches one note, whereas cutting the query there would leave kiwi and match both.
    auto hits = ok_json(tools::search_notes, {{"query", std::string("kiwi\0zzz", 8)}});
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    EXPECT_EQ(hits[0]["id"], kiwizzz);
}

TEST_F(SearchNotes, RankedHitsAreThoseOfTheSingleStatement) {
    // Words in varied numbers and places, so that no two notes score alike.
    const char* words[] = {"apple", "banana", "cherry", "apricot", "berry"};
    for (int i = 0; i < 120; ++i) {
        std::string title = words[i % 5], body;
        for (int k = 0; k <= i % 17; ++k)
            body += std::string(words[(i * 7 + k * 3) % 5]) + " filler ";
        auto id = note(title + " " + std::to_string(i), body);
        // The four intervals scatter hidden, sealed, scratch and trashed notes among the hits,
        // some with several flags at once, so the filters matter at every limit.
        if (i % 11 == 0) exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", id);
        if (i % 13 == 0) exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", id);
        if (i % 17 == 0) exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", id);
        if (i % 19 == 0) exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", id);
    }
    // Gives the reference answer by ranking, filtering and limiting in one joined statement. The
    // guard is released on return, so the lock is free again when the tool needs it.
    auto plain_ranked = [&](const std::string& expression, int limit) {
        auto guard = ctx_.connection->lock();
        auto stmt = (*guard)->prepare(
            "SELECT n.id, n.title, snippet(notes_fts, 1, '', '', '...', 32) AS snippet, "
            "n.updated_at, n.folder_id, n.stable_uuid FROM notes_fts fts JOIN notes n ON "
            "fts.rowid = n.id WHERE notes_fts MATCH ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 "
            "AND n.is_encrypted = 0 AND n.is_scratch = 0 ORDER BY bm25(notes_fts, 5.0, 1.0) "
            "LIMIT ?2");
        EXPECT_TRUE(stmt->bind_all(expression, limit));
        auto hits = vl_core::read_hits(*stmt, vl_core::SnippetForm::Ranked);
        return vl_core::hits_answer(*hits).value();
    };
    // The queries cover a whole word, a prefix shared by apple and apricot, several terms, a
    // number from the titles, and zzz, which finds nothing in either search.
    for (const char* q : {"apple", "ap", "berry apple", "cherry filler", "zzz", "banana 5"}) {
        for (int limit : {1, 7, 100}) {
            SCOPED_TRACE(std::string(q) + " / " + std::to_string(limit));
            EXPECT_EQ(ok(tools::search_notes, {{"query", q}, {"limit", limit}}),
                      plain_ranked(vl_core::fts_match_expression(q), limit));
        }
    }
}

// The text has 151 characters and the excerpt keeps 140: the a and 139 of the others. The cut
// counts characters, not bytes, since each of these takes three bytes in UTF-8.
TEST_F(SearchNotes, ExcerptCutsAfter140Characters) {
    // One long token that the prefix term cannot match, so the fallback runs.
    std::string cjk = "a";
    for (int i = 0; i < 150; ++i) cjk += "字";
    note("cjk", cjk);
    auto hits = ok_json(tools::search_notes, {{"query", "字字字"}});
    ASSERT_EQ(hits.size(), 1u);
    std::string expected = "a";
    for (int i = 0; i < 139; ++i) expected += "字";
    EXPECT_EQ(hits[0]["snippet"], expected);
}

}  // namespace
