// Files the runner finds already current, newer than the program, or with a
// version it cannot know.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/schema_steps.h"
#include "schema_fixture.h"

namespace {

using schema_test::DbFile;
using velmora::ErrorKind;
namespace schema = velmora::database::schema;

// Everything a migration could touch: the objects with their SQL, the
// version and the rows of the seeded tables.
std::vector<std::string> snapshot(DbFile& db) {
    // Indexes that SQLite makes by itself have no SQL text, and the NULL would blank out the whole
    // line without coalesce.
    auto out = db.strings(
        "SELECT type || ' ' || name || ': ' || coalesce(sql, '') "
        "FROM sqlite_master ORDER BY type, name");
    out.push_back("user_version " + std::to_string(db.user_version()));
    for (const auto& table : db.strings("SELECT name FROM sqlite_master WHERE type = 'table' "
                                        "AND name NOT LIKE 'notes_fts%' AND name != 'notes_cjk' "
                                        "ORDER BY name")) {
        std::string row_sql;
        for (const auto& column :
             db.strings("SELECT name FROM pragma_table_info('" + table + "')")) {
            // Builds an expression such as quote(a) || ',' || quote(b). quote() writes NULL as a
            // word, so an empty cell does not swallow its row, and it keeps the number 1 apart
            // from the text '1'.
            row_sql += (row_sql.empty() ? "" : " || ',' || ") + ("quote(" + column + ")");
        }
        // Sorting by the built text makes the result independent of the order in which rows are
        // stored.
        for (auto& row : db.strings("SELECT " + row_sql + " FROM " + table + " ORDER BY 1"))
            out.push_back(table + " " + row);
    }
    return out;
}

TEST(SchemaVersions, CurrentFileIsOnlyCheckedAndRegistersTheWordCount) {
    DbFile db;
    db.migrate();
    db.exec("INSERT INTO notes (title, content) VALUES ('a', 'one two')");
    auto before = snapshot(db);
    // SQL functions belong to one connection, so the word count function registered by the first
    // migrate is gone after this. The second migrate has to register it again even though no step
    // runs.
    db.reopen();

    test_support::LogCapture logs;
    db.migrate();
    EXPECT_EQ(schema_test::schema_messages(logs),
              (std::vector<std::string>{"数据库迁移完成, 当前版本: 73"}));
    EXPECT_EQ(snapshot(db), before);

    // The fresh connection can write notes: the triggers' function is there.
    db.exec("INSERT INTO notes (title, content) VALUES ('b', 'three four five')");
    EXPECT_EQ(db.count("SELECT word_count FROM notes WHERE title = 'b'"), 3);
}

TEST(SchemaVersions, NewerFileIsRefusedAndLeftAsItWas) {
    DbFile db;
    // 74 is one above the program's version, the smallest number that has to be refused.
    db.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept'); PRAGMA user_version = 74");
    auto before = snapshot(db);

    auto r = schema::migrate(db.conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::SchemaTooNew);
    EXPECT_EQ(r.error().db_version(), 74);
    EXPECT_EQ(r.error().app_version(), 73);
    EXPECT_EQ(r.error().display(), "数据库版本(74)高于当前应用支持的版本(73)，请升级应用后再打开");

    // Comparing through a new connection shows what is really in the file.
    db.reopen();
    EXPECT_EQ(snapshot(db), before);
    EXPECT_EQ(db.strings("SELECT x FROM t"), (std::vector<std::string>{"kept"}));
}

TEST(SchemaVersions, NegativeVersionIsAnUnknownVersion) {
    DbFile db;
    db.exec("PRAGMA user_version = -1");
    auto r = schema::migrate(db.conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Custom);
    EXPECT_EQ(r.error().display(), "未知的数据库版本: -1");
    EXPECT_EQ(db.user_version(), -1);
    // The version is rejected before anything is created, so the empty file stays empty.
    EXPECT_EQ(db.count("SELECT count(*) FROM sqlite_master"), 0);
}

TEST(SchemaVersions, StepsResumeFromTheRecordedVersion) {
    DbFile db(40);
    test_support::LogCapture logs;
    db.migrate();
    auto messages = schema_test::schema_messages(logs);
    ASSERT_FALSE(messages.empty());
    // The list of steps starts at index 0, so steps()[40] leads from 40 to 41 and steps()[39] is
    // the last one already done.
    EXPECT_EQ(messages.front(), schema::steps()[40].message);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), schema::steps()[39].message), 0);
    EXPECT_EQ(db.user_version(), 73);
}

}  // namespace
