// notes_fts with its prefix indexes: a file whose table is still the one of
// the schema steps is rebuilt once on open, and every full-text answer
// (rows, ranking, excerpts) stays what the table without them gave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/full_text.h"
#include "database/search.h"
#include "search_fixture.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"

namespace {

namespace search = velmora::database::search;
namespace full_text = velmora::database::full_text;

class FtsPrefix : public search_test::SearchTest {
  protected:
    std::string table_sql() {
        return value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'notes_fts'");
    }
    // notes_fts as the schema steps leave it.
    void make_steps_form() {
        exec("DROP TABLE notes_fts");
        exec(
            "CREATE VIRTUAL TABLE notes_fts USING fts5(\n"
            "            title, fts_body, content='notes', content_rowid='id', "
            "tokenize='unicode61'\n        )");
        exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
    }
    // Both programs' full-text answers to the queries.
    std::vector<std::string> answers(const std::vector<std::string>& queries) {
        std::vector<std::string> out;
        for (const auto& q : queries) {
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
};

TEST_F(FtsPrefix, AFileWithoutThemIsRebuiltOnceWithTheSameAnswers) {
    EXPECT_NE(table_sql().find("prefix='2 3'"), std::string::npos) << table_sql();
    const char* clauses[] = {"测试的设计问题", "测试方案", "数据库设计",    "数据同步",
                             "项目进展顺利",   "设计",     "design review", "deadline"};
    for (int i = 0; i < 60; ++i) {
        search_test::NoteRow n;
        n.title = std::string(clauses[i % 8]) + " " + std::to_string(i);
        n.content = std::string(clauses[(i + 3) % 8]) + "，" + clauses[(i * 5) % 8] + "。" +
                    clauses[(i + 1) % 8];
        n.updated_at = "2024-03-0" + std::to_string(1 + i % 9) + " 10:00:00";  // ties
        add_note(n);
    }
    exec("UPDATE notes SET is_hidden = 1 WHERE id % 7 = 0");
    const std::vector<std::string> queries = {"测试", "数据库", "数据", "项目 测试", "设计",
                                              "de",   "design", "测",   "项目进展"};
    make_steps_form();
    const auto before = answers(queries);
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
    EXPECT_NE(table_sql().find("prefix='2 3'"), std::string::npos);
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(answers(queries), before);

    // The triggers keep writing to it.
    add_note("测试新笔记", "数据库");
    exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");

    // A table of another form is left as it is.
    exec("DROP TABLE notes_fts");
    exec("CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, tokenize='trigram')");
    auto guard = velmora::database::lock_conn(db());
    auto other = full_text::ensure_prefix_indexes(guard->conn());
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(*other);
}

}  // namespace
