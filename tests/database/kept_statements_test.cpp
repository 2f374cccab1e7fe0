// Statements kept for reuse while a KeptStatements is alive: the calls give
// the answers of fresh statements, a kept statement holds no lock between
// calls, the same SQL can run again from inside a row callback, and nothing
// stays prepared after the scope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vl_core/sqlite.h"

namespace {

using vl_core::sql::Connection;
using vl_core::sql::KeptStatements;

std::vector<sqlite3_stmt*> live_statements(const Connection& conn) {
    std::vector<sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s;
         s = sqlite3_next_stmt(conn.raw(), s))
        out.push_back(s);
    return out;
}

Connection open_file(const std::string& path) {
    auto conn = Connection::open(path, vl_core::sql::kOpenReadWriteCreate);
    EXPECT_TRUE(conn) << conn.error().message;
    EXPECT_TRUE(conn->exec_batch("PRAGMA journal_mode=WAL"));
    return std::move(*conn);
}

TEST(KeptStatements, ReusedCallsAnswerAsFreshOnesAndHoldNoLock) {
    test_support::TempDir dir;
    const std::string path = dir.file("kept.db");
    Connection conn = open_file(path);
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)"));
    {
        KeptStatements kept(conn);
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", i,
                                     "n" + std::to_string(i)));
        // One kept statement for the five inserts.
        EXPECT_EQ(live_statements(conn).size(), 1u);

        // A failed step leaves the kept statement usable by the next call.
        auto dup = conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", 6, "n1");
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().primary_code(), SQLITE_CONSTRAINT);
        ASSERT_TRUE(conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", 6, "n6"));

        // A query that stops at its first row, then the same query with other
        // parameters: each answer is its own.
        const char* first = "SELECT name FROM t WHERE id >= ?1 ORDER BY id";
        EXPECT_EQ(conn.query_optional<std::string>(first, 2).value(), "n2");
        EXPECT_EQ(conn.query_optional<std::string>(first, 5).value(), "n5");
        EXPECT_EQ(conn.query_optional<std::string>(first, 9).value(), std::nullopt);

        // Between calls no kept statement is running, so no read snapshot is
        // held: another connection can write and truncate the log.
        for (sqlite3_stmt* s : live_statements(conn)) EXPECT_EQ(sqlite3_stmt_busy(s), 0);
        Connection other = open_file(path);
        ASSERT_TRUE(other.execute("INSERT INTO t (id, name) VALUES (7, 'n7')"));
        auto log = other.query_rows<int, int, int>("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(log);
        EXPECT_EQ(std::get<0>(log->at(0)), 0) << "the checkpoint was blocked";
        EXPECT_EQ(conn.query_optional<std::string>(first, 7).value(), "n7");

        // The same SQL from inside a row callback of itself.
        const char* names = "SELECT name FROM t WHERE id <= ?1 ORDER BY id";
        std::vector<std::string> pairs;
        ASSERT_TRUE(conn.for_each_row(
            names,
            [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                auto outer = TRY(row.get<std::string>(0));
                auto inner = TRY(conn.query_rows<std::string>(names, 2));
                pairs.push_back(outer + ":" + std::to_string(inner.size()));
                return {};
            },
            3));
        EXPECT_EQ(pairs, (std::vector<std::string>{"n1:2", "n2:2", "n3:2"}));

        // A kept statement follows a change of the table it reads.
        ASSERT_TRUE(
            conn.exec_batch("ALTER TABLE t RENAME COLUMN name TO label; "
                            "ALTER TABLE t ADD COLUMN name TEXT"));
        ASSERT_TRUE(conn.execute("UPDATE t SET name = 'x' || id"));
        EXPECT_EQ(conn.query_optional<std::string>(first, 2).value(), "x2");

        {
            KeptStatements nested(conn);
            EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 7);
        }
        // The inner scope's end keeps the outer scope's statements.
        EXPECT_GE(live_statements(conn).size(), 3u);
    }
    EXPECT_TRUE(live_statements(conn).empty());

    // Outside a scope every call prepares and finalizes its own statement.
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 7);
    EXPECT_TRUE(live_statements(conn).empty());
}

}  // namespace
