// Keyword retrieval: terms of Chinese and Latin questions, the statements
// built from them, and searches over a real database file.
#include "services/ai/retrieval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/notes.h"
#include "db_fixture.h"

namespace velmora::services::ai {
// Rows print as their id and title in failure messages.
void PrintTo(const SearchRow& row, std::ostream* os) {
    *os << row.id << " " << row.title;
}
}  // namespace velmora::services::ai

namespace {

using velmora::services::ai::extract_search_terms;
using velmora::services::ai::keyword_search_notes;
using velmora::services::ai::like_patterns_from_words;
using velmora::services::ai::like_ranking;
using velmora::services::ai::LikeForm;
using velmora::services::ai::retrieval_statements;
using Strings = std::vector<std::string>;

TEST(RetrievalTerms, QueriesFromChineseAndLatinText) {
    struct Case {
        std::string query;
        Strings terms;
    };
    const std::vector<Case> cases = {
        {"HTTP异步编程", {"HTTP", "异步", "步编", "编程"}},
        // The first pair 什么 is a stop word.
        {"什么是向量数据库", {"么是", "是向", "向量", "量数", "数据", "据库"}},
        {"帮我写一下", {"我写", "写一"}},
        {"什么？", {}},
        {"a?", {"a"}},
        {"?", {}},
        // A single CJK character between other characters is a term of its own.
        {"C++ 与 Rust", {"C", "与", "Rust"}},
        // Underscores belong to words; quotes split them; repeats go, case counts.
        {"say\"hi\" snake_case Say say", {"say", "hi", "snake_case", "Say"}},
        // Kana are CJK; a word right after a run ends the run.
        {"ひらがなabc", {"ひら", "らが", "がな", "abc"}},
        {"数据 数据库", {"数据", "据库"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_search_terms(c.query), c.terms) << c.query;
}

TEST(RetrievalTerms, FallbackPatternsSplitAtEveryNonAlphanumeric) {
    EXPECT_EQ(like_patterns_from_words("什么？"), Strings{"%什么%"});
    // "_" splits here, pieces of one byte are dropped, repeats are kept.
    EXPECT_EQ(like_patterns_from_words("a_bc cd，cd"), (Strings{"%bc%", "%cd%", "%cd%"}));
    EXPECT_TRUE(like_patterns_from_words("?!").empty());
}

TEST(RetrievalStatements, FullTextOnlyWithAnAsciiTermAndFoldersInBoth) {
    auto mixed = retrieval_statements("HTTP异步", std::vector<std::int64_t>{3, 7});
    EXPECT_EQ(mixed.like_patterns, (Strings{"%HTTP%", "%异步%"}));
    EXPECT_EQ(mixed.fts_match, "\"HTTP\" OR \"异步\"");
    EXPECT_NE(mixed.like_sql.find(" AND n.folder_id IN (3,7)"), std::string::npos);
    EXPECT_NE(mixed.fts_sql.find(" AND n.folder_id IN (3,7)"), std::string::npos);
    EXPECT_NE(mixed.like_sql.find("LIMIT ?3"), std::string::npos);

    auto chinese = retrieval_statements("向量数据库", std::nullopt);
    EXPECT_TRUE(chinese.fts_sql.empty());
    EXPECT_EQ(chinese.like_patterns.size(), 4u);

    auto empty_folders = retrieval_statements("a", std::vector<std::int64_t>{});
    EXPECT_EQ(empty_folders.like_sql.find("folder_id"), std::string::npos);

    auto nothing = retrieval_statements("?", std::nullopt);
    EXPECT_TRUE(nothing.like_sql.empty());
    EXPECT_TRUE(nothing.fts_sql.empty());
}

TEST(RetrievalStatements, AtMostThirtyTwoTermsPerStatement) {
    // 40 distinct ASCII words: both statements take the first 32.
    std::string query;
    for (int i = 0; i < 40; ++i) query += "w" + std::to_string(i) + " ";
    auto st = retrieval_statements(query, std::nullopt);
    ASSERT_EQ(st.like_patterns.size(), 32u);
    EXPECT_EQ(st.like_patterns.back(), "%w31%");
    EXPECT_NE(st.fts_match.find("\"w31\""), std::string::npos);
    EXPECT_EQ(st.fts_match.find("\"w32\""), std::string::npos);
    EXPECT_EQ(extract_search_terms(query).size(), 40u);
}

class RetrievalSearch : public test_support::DbTest {
  protected:
    std::int64_t note(const std::string& title, const std::string& content,
                      std::optional<std::int64_t> folder = std::nullopt) {
        auto n = velmora::database::notes::create_note(*db_, {title, content, folder});
        EXPECT_TRUE(n.has_value());
        return n ? n->id : 0;
    }
    std::vector<std::int64_t> ids(const std::string& query, std::uint64_t limit = 15,
                                  std::optional<std::vector<std::int64_t>> folders = {}) {
        auto rows = keyword_search_notes(*db_, query, limit, folders);
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
        std::vector<std::int64_t> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.id);
        return out;
    }
};

TEST_F(RetrievalSearch, TitleHitsOutweighBodyHitsAndInvisibleNotesNeverMatch) {
    const auto body = note("随笔", "今天学习了向量数据库的索引");
    const auto title = note("向量数据库入门", "索引结构");
    for (const char* flag : {"is_deleted", "is_hidden", "is_scratch"}) {
        const auto hidden = note("向量数据库", "向量数据库");
        exec(std::string("UPDATE notes SET ") + flag + " = 1 WHERE id = ?1", hidden);
    }
    EXPECT_EQ(ids("向量数据库"), (std::vector<std::int64_t>{title, body}));
    EXPECT_EQ(ids("向量数据库", 1), (std::vector<std::int64_t>{title}));
    EXPECT_TRUE(ids("?").empty());
}

TEST_F(RetrievalSearch, SearchTextStandsInForTheContent) {
    const auto id = note("白板", "{\"shapes\":[]}");
    exec("UPDATE notes SET search_text = '架构草图' WHERE id = ?1", id);
    auto rows = keyword_search_notes(*db_, "架构", 15, std::nullopt);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text, "架构草图");
}

TEST_F(RetrievalSearch, NotesOfBothRankingsComeFirstAndTiesGoByAscendingId) {
    // "café" is found only by the full-text engine (it folds the accent),
    // "cafeteria" only by LIKE: both at position 1 of their list, a tie.
    const auto fts_only = note("a", "café");
    const auto like_only = note("b", "cafeteria");
    EXPECT_EQ(ids("cafe"), (std::vector<std::int64_t>{fts_only, like_only}));

    // Found by both at position 1 scores 2/61 and passes both.
    const auto both = note("cafe", "cafe");
    EXPECT_EQ(ids("cafe").front(), both);
}

TEST_F(RetrievalSearch, FoldersLimitBothStatements) {
    exec("INSERT INTO folders (id, name) VALUES (3, 'a'), (5, 'b')");
    const auto inside = note("HTTP 笔记", "HTTP", 3);
    note("HTTP 其他", "HTTP", 5);
    EXPECT_EQ(ids("HTTP", 15, std::vector<std::int64_t>{3, 7}),
              (std::vector<std::int64_t>{inside}));
}

TEST_F(RetrievalSearch, AFullAttachmentOfChineseTextSearchesWithoutFailing) {
    // 60,000 characters give tens of thousands of distinct pairs; an
    // unbounded LIKE expression of a thousand of them fails to prepare.
    std::u32string chars;
    for (int i = 0; i < 60000; ++i)
        chars.push_back(static_cast<char32_t>(0x4E00 + (i * 7919) % 20000));
    std::string query;
    for (char32_t c : chars) {
        char buf[4];
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        query.append(buf, 3);
    }
    const auto first_pair = query.substr(0, 6);
    const auto hit = note("笔记", "这里有" + first_pair + "的内容");
    EXPECT_GT(extract_search_terms(query).size(), 1000u);
    EXPECT_EQ(ids(query), (std::vector<std::int64_t>{hit}));
}

TEST_F(RetrievalSearch, SinglePassRankingEqualsTheLikeStatement) {
    exec("INSERT INTO folders (id, name) VALUES (3, 'a'), (5, 'b')");
    struct Note {
        const char* title;
        const char* content;
        std::optional<std::int64_t> folder;
    };
    const std::vector<Note> notes = {
        {"HTTP 异步编程", "# 标题\n**异步** 请求与 <b>http</b> 客户端", 3},
        {"随笔", "今天学习了向量数据库的索引 Vector DB", std::nullopt},
        {"http", "HTTP", 5},
        {"向量数据库入门", "索引结构 <span>向量</span>", 3},
        {"snake", "snakeXcase snake中case", std::nullopt},
        {"Case", "CASE case Case cAsE", std::nullopt},
        {"全角", "ＨＴＴＰ ｈｔｔｐ Été été", std::nullopt},
        {"短", "a b 与 C++", 5},
        {"空", "", std::nullopt},
        {"markup", "[[link]] `code` - [ ] 任务 编程", 3},
        // One title hit weighs as much as five body hits.
        {"任务", "无", std::nullopt},
        {"其他", "markup 任务 编程 HTTP a", std::nullopt},
        {"同分 1", "编程 编程", std::nullopt},
        {"同分 2", "编程", std::nullopt},
        {"同分 3", "编程", 3},
        {"被删", "编程 HTTP 向量", std::nullopt},
    };
    std::vector<std::int64_t> ids;
    for (const auto& n : notes) ids.push_back(note(n.title, n.content, n.folder));
    // Equal scores and equal update times leave the order to the scan.
    exec("UPDATE notes SET updated_at = '2024-01-01 00:00:00'");
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", ids.back());
    // Text after a NUL is invisible to LIKE; damaged UTF-8 and blobs are read
    // the way LIKE reads them; search_text stands in for the content.
    exec("UPDATE notes SET content = CAST(X'E7BC96E7A88B00485454' AS TEXT) WHERE id = ?1", ids[8]);
    exec("UPDATE notes SET content = CAST(X'E7BCE7BC96E7A88BFF' AS TEXT) WHERE id = ?1", ids[1]);
    exec("UPDATE notes SET content = X'48545450' WHERE id = ?1", ids[7]);
    exec("UPDATE notes SET search_text = '草图 HTTP' WHERE id = ?1", ids[5]);

    const std::vector<std::string> queries = {
        "HTTP异步编程",
        "http",
        "向量数据库",
        "snake_case",
        "case",
        "Été ＨＴＴＰ",
        "a",
        "C++ 与 Rust",
        "编程",
        "什么？",
        "链接 link code",
        "markup 任务 编程 HTTP a",
    };
    auto guard = velmora::database::lock_conn(*db_);
    ASSERT_TRUE(guard.has_value());
    for (const auto& q : queries) {
        for (std::uint64_t limit : {15u, 2u}) {
            for (const auto& folders : {std::optional<std::vector<std::int64_t>>{},
                                        std::optional<std::vector<std::int64_t>>{{3, 5}}}) {
                const auto st = retrieval_statements(q, folders);
                auto reference = like_ranking(guard->conn(), st, limit, LikeForm::Statement);
                auto fast = like_ranking(guard->conn(), st, limit, LikeForm::SinglePass);
                ASSERT_TRUE(reference.has_value()) << q;
                ASSERT_TRUE(fast.has_value()) << q << ": " << fast.error().display();
                EXPECT_EQ(*fast, *reference) << q << " limit " << limit;
            }
        }
    }
}

TEST_F(RetrievalSearch, AWordLongerThanALikePatternMayBeStillSearches) {
    // An attached file with one long unbroken line (base64, say) gives a
    // term beyond SQLite's LIKE pattern length; the statement as written
    // fails on it, the single-pass form has no such bound.
    const std::string word(50001, 'x');
    const auto hit = note("长", "前 " + word + " 后");
    note("短", "x");
    const auto st = retrieval_statements(word, std::nullopt);
    {
        auto guard = velmora::database::lock_conn(*db_);
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE(like_ranking(guard->conn(), st, 15, LikeForm::Statement).has_value());
    }
    EXPECT_EQ(ids(word), std::vector<std::int64_t>{hit});
}

TEST_F(RetrievalSearch, APoisonedLockFailsTheSearch) {
    poison();
    EXPECT_FALSE(keyword_search_notes(*db_, "HTTP", 15, std::nullopt).has_value());
}

}  // namespace
