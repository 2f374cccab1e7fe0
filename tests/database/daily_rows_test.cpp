// Reading (id, text, text) rows of a prepared query.
#include <gtest/gtest.h>

#include "database/daily_notes.h"
#include "vl_core/sqlite.h"

namespace {

using velmora::database::notes::map_note_date_rows;
using velmora::database::notes::NoteDateRow;

vl_core::sql::Connection memory_db() {
    auto conn = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->exec_batch(R"(
        CREATE TABLE t (id INTEGER, a, b);
        INSERT INTO t VALUES (1, 'x', '2024-01-01');
        INSERT INTO t VALUES (2, 'y', '2024-01-02');
        INSERT INTO t VALUES (3, NULL, '2024-01-03');
        INSERT INTO t VALUES (4, 'z', '2024-01-04');
    )"));
    return std::move(*conn);
}

TEST(DailyRows, RowsInQueryOrder) {
    auto conn = memory_db();
    auto query = conn.prepare("SELECT id, a, b FROM t WHERE id <= ?1 ORDER BY id DESC");
    ASSERT_TRUE(query && query->bind(1, 2));
    auto rows = map_note_date_rows(*query);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<NoteDateRow>{{2, "y", "2024-01-02"}, {1, "x", "2024-01-01"}}));
}

TEST(DailyRows, AnUnreadableRowEndsWithItsError) {
    auto conn = memory_db();
    auto query = conn.prepare("SELECT id, a, b FROM t ORDER BY id");
    ASSERT_TRUE(query.has_value());
    auto rows = map_note_date_rows(*query);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().is_conversion()) << rows.error().message;

    auto text_id = conn.prepare("SELECT a, a, b FROM t WHERE id = 1");
    ASSERT_TRUE(text_id.has_value());
    EXPECT_FALSE(map_note_date_rows(*text_id).has_value());
}

}  // namespace
