// vl_snippet gives snippet()'s excerpt byte for byte, over a table of
// random texts (sentences, Chinese runs, repeated words, empty and missing
// bodies) and of matches (repeats, prefixes, phrases, NEAR, OR, NOT,
// column filters), every column choice and several window sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vl_core/fts_rank.h"
#include "vl_core/sqlite.h"

namespace {

namespace sql = vl_core::sql;

// Each test starts with a new database file and a connection on which vl_snippet is registered,
// then creates its own FTS5 table. fill writes the rows, and compare asks the built-in snippet()
// and vl_snippet for the same excerpt in one statement, so snippet() itself is the expected value
// and no excerpt is written out by hand.
class FtsSnippet : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time off each
        // other's file.
        path_ = std::filesystem::path(::testing::TempDir()) /
                ("fts_snippet_" + std::to_string(::getpid()) + ".db");
        // A file left by an aborted run with the same process id would already hold the table, and
        // CREATE VIRTUAL TABLE would fail.
        std::filesystem::remove(path_);
        auto c = sql::Connection::open(path_.string(), sql::kOpenReadWriteCreate);
        ASSERT_TRUE(c.has_value());
        conn_ = std::move(*c);
        ASSERT_TRUE(vl_core::fts_rank::register_function(conn_).has_value());
    }
    void TearDown() override {
        conn_.close();
        std::filesystem::remove(path_);
    }

    // Fills `table` with random rows.
    void fill(const std::string& table, unsigned seed) {
        // Some words begin others (alpha and alphabet, be and beta, 项目 and 项目管理), so one prefix
        // term hits several different tokens.
        const char* words[] = {"alpha", "beta", "gamma",    "alphabet", "be", "delta",
                               "项目",  "测试", "项目管理", "Alpha",    "x",  "omega"};
        const char* gaps[] = {" ", " ", " ", ". ", ": ", "\n", ", ", "  .  ", ":\t", "."};
        // The generator's sequence is fixed by the C++ standard and is reduced with % rather than
        // a library distribution, so a seed gives the same rows everywhere.
        std::mt19937 rng(seed);
        auto text = [&](int most) {
            std::string s;
            // The remainder is taken by most + 1, so n runs from 0 to most and some texts come out
            // empty.
            const int n = static_cast<int>(rng() % static_cast<unsigned>(most + 1));
            for (int k = 0; k < n; ++k) {
                s += words[rng() % std::size(words)];
                s += gaps[rng() % std::size(gaps)];
            }
            return s;
        };
        for (int i = 0; i < 160; ++i) {
            auto put = conn_.prepare("INSERT INTO " + table + " (title, fts_body) VALUES (?1, ?2)");
            ASSERT_TRUE(put.has_value());
            ASSERT_TRUE(put->bind(1, text(6)).has_value());
            // Rows 0, 23, 46 and so on up to 138 get a NULL body, which is seven of the 160.
            if (i % 23 == 0) {
                ASSERT_TRUE(put->bind(2, nullptr).has_value());
            } else {
                // Multiples of 17 get an empty string, except row 0, which is already NULL.
                // Multiples of 16 may reach 150 words, far beyond the largest window of 32 tokens,
                // and the other rows stop at 40.
                ASSERT_TRUE(put->bind(2, i % 17 == 0 ? std::string() : text(i % 16 == 0 ? 150 : 40))
                                .has_value());
            }
            ASSERT_TRUE(put->execute().has_value());
        }
    }

    // Every row's snippet() and vl_snippet() with these arguments; the
    // number of rows compared.
    int compare(const std::string& table, const std::string& match, int column, int tokens) {
        // An FTS5 auxiliary function takes the table's own name as its first argument, so the name
        // is spliced into the text while the match, column and token count are bound as ?1, ?2 and
        // ?3.
        auto stmt = vl_core::fts_rank::prepare(
            conn_, "SELECT rowid, snippet(" + table + ", ?2, '[', ']', '...', ?3), vl_snippet(" +
                       table + ", ?2, '[', ']', '...', ?3) FROM " + table + " WHERE " + table +
                       " MATCH ?1");
        EXPECT_TRUE(stmt.has_value()) << match;
        if (!stmt) return 0;
        EXPECT_TRUE(stmt->bind_all(match, column, tokens).has_value());
        int rows = 0;
        while (true) {
            auto more = stmt->step();
            EXPECT_TRUE(more.has_value()) << match << " column " << column << " tokens " << tokens
                                          << ": " << (more ? "" : more.error().message);
            if (!more || !*more) break;
            ++rows;
            auto* raw = stmt->raw();
            // The types are read before the text, since sqlite3_column_text may convert the value.
            // They are compared on their own because a NULL becomes an empty string below and
            // would pass for an empty excerpt.
            const bool null_a = sqlite3_column_type(raw, 1) == SQLITE_NULL;
            const bool null_b = sqlite3_column_type(raw, 2) == SQLITE_NULL;
            const auto* a = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            const std::string theirs = a ? std::string(a, sqlite3_column_bytes(raw, 1)) : "";
            const auto* b = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
            const std::string ours = b ? std::string(b, sqlite3_column_bytes(raw, 2)) : "";
            EXPECT_EQ(null_a, null_b) << match << " row " << stmt->column_int64(0);
            EXPECT_EQ(theirs, ours) << "match " << match << ", row " << stmt->column_int64(0)
                                    << ", column " << column << ", tokens " << tokens;
            // One differing row is enough for a query; going on would repeat much the same failure
            // for the rows after it.
            if (theirs != ours) return rows;
        }
        return rows;
    }

    // Gives 51 expressions: 15 fixed ones for the syntax forms, 30 random ones, and 6 of those
    // again inside an OR.
    std::vector<std::string> matches(unsigned seed) {
        std::vector<std::string> out = {
            "alpha",
            "alpha alpha alpha",
            "al*",
            "al* alpha al* be*",
            "\"alpha beta\"",
            "\"alpha beta\" alpha beta*",
            "NEAR(alpha gamma, 3)",
            "alpha OR 项目*",
            "alpha NOT beta",
            "title : (alpha gamma)",
            "title : alpha OR fts_body : gamma",
            "{title fts_body} : be*",
            "^alpha",
            "项目* 测试 项目*",
            "x",
        };
        const char* terms[] = {"alpha",          "beta*", "gamma", "al*",   "项目*", "测试",
                               "\"alpha beta\"", "delta", "be",    "omega", "x"};
        std::mt19937 rng(seed);
        for (int q = 0; q < 30; ++q) {
            const int n = 1 + static_cast<int>(rng() % 32);
            std::string m;
            for (int k = 0; k < n; ++k) {
                if (k) m += ' ';
                // Odd rounds draw from the first four terms only, so a query of up to 32 terms
                // repeats them heavily.
                m += terms[rng() % (q % 2 ? 4 : std::size(terms))];
            }
            out.push_back(m);
            // Terms side by side must all match, which few rows manage for a long list. With the
            // OR, a row holding alpha matches even where the list fails.
            if (q % 5 == 0) out.push_back("alpha OR (" + m + ")");
        }
        return out;
    }

    std::filesystem::path path_;
    sql::Connection conn_;
};

TEST_F(FtsSnippet, GivesSnippetsExcerptForEveryRowAndArgument) {
    ASSERT_TRUE(conn_
                    .exec_batch("CREATE VIRTUAL TABLE t USING fts5(title, fts_body, "
                                "tokenize='unicode61', prefix='2 3')")
                    .has_value());
    fill("t", 7);
    int rows = 0;
    const auto all = matches(11);
    for (std::size_t q = 0; q < all.size(); ++q) {
        // Column 1 is the body and 0 the title, while -1 leaves the choice of column to the
        // function.
        for (int column : {1, -1, 0}) {
            for (int tokens : {32, 1, 7}) rows += compare("t", all[q], column, tokens);
            // Windows of no tokens, for a few matches.
            if (q < 6) rows += compare("t", all[q], column, 0) + compare("t", all[q], column, -2);
        }
    }
    // The floor keeps the test from passing when the queries match next to nothing.
    EXPECT_GT(rows, 20000);
}

// Trigrams overlap, so a hit can start inside the text written for the
// last one.
TEST_F(FtsSnippet, GivesSnippetsExcerptWithOverlappingTokens) {
    // The trigram tokenizer starts a token at each character: alphabet gives alp, lph, pha, hab,
    // abe and bet, and neighbours share two characters.
    ASSERT_TRUE(conn_
                    .exec_batch("CREATE VIRTUAL TABLE g USING fts5(title, fts_body, "
                                "tokenize='trigram')")
                    .has_value());
    fill("g", 3);
    int rows = 0;
    // Three characters is the shortest text a trigram index can match, hence 项目管 rather than 项目.
    for (const char* m : {"pha", "alpha", "lph OR eta", "\"alp\" \"pha\"", "项目管", "mega"}) {
        for (int column : {1, -1}) {
            for (int tokens : {32, 5, 1}) rows += compare("g", m, column, tokens);
        }
    }
    EXPECT_GT(rows, 100);
}

}  // namespace
