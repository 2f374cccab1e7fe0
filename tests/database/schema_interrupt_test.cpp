// A step that fails half way leaves nothing of itself behind, keeps the
// version below it, and runs again from its beginning once the obstacle is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "database/schema_steps.h"
#include "schema_fixture.h"

namespace {

using schema_test::DbFile;
using velmora::ErrorKind;
namespace schema = velmora::database::schema;

// The name is compared byte for byte, so the case of the letters counts.
bool has_column(DbFile& db, const std::string& table, const std::string& column) {
    auto columns = db.columns(table);
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

TEST(SchemaInterrupt, FailedStepIsUndoneAndRunsAgain) {
    struct Case {
        const char* name;
        // Both the version the file is built at and the index of the step expected to fail: a file
        // at 35 is stopped by `steps()[35]`.
        std::int32_t version;
        const char* obstacle;                          // run at `version`
        // Called twice, before and after the file is reopened, so it must only read.
        std::function<void(DbFile&)> nothing_remains;  // after the failure
        const char* remove_obstacle;
        std::function<void(DbFile&)> done;  // after the second run
    };
    const Case cases[] = {
        {"backfill, then the unique index meets a duplicate", 35,
         R"(
             ALTER TABLE notes ADD COLUMN stable_uuid TEXT;
             INSERT INTO notes (title, stable_uuid) VALUES ('a', 'dup');
             INSERT INTO notes (title, stable_uuid) VALUES ('b', 'dup');
             INSERT INTO notes (title) VALUES ('c');
         )",
         [](DbFile& db) {
             // Rows 'a' and 'b' hold 'dup', so the one NULL is row 'c'. The step fills it before
             // the index fails; finding it NULL again shows that the backfill was undone as well.
             EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE stable_uuid IS NULL"), 1);
             EXPECT_FALSE(db.has_object("idx_notes_stable_uuid"));
         },
         "UPDATE notes SET stable_uuid = NULL WHERE title = 'b'",
         [](DbFile& db) {
             EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE stable_uuid IS NULL"), 0);
             // DISTINCT skips NULLs, so three means one value per row: 'dup' kept by 'a', and new
             // ones for 'b', which the repair set to NULL, and 'c'.
             EXPECT_EQ(db.count("SELECT count(DISTINCT stable_uuid) FROM notes"), 3);
             EXPECT_EQ(db.text("SELECT stable_uuid FROM notes WHERE title = 'a'"), "dup");
         }},
        {"column changes, backfill and triggers of a batch step", 71,
         R"(
             ALTER TABLE cards ADD COLUMN stable_uuid TEXT;
             INSERT INTO cards (front, back, stable_uuid) VALUES ('f1', 'b1', 'same');
             INSERT INTO cards (front, back, stable_uuid) VALUES ('f2', 'b2', 'same');
         )",
         [](DbFile& db) {
             // `cards.stable_uuid` is left out here because the obstacle itself adds that column,
             // so it rightly survives the failure.
             EXPECT_FALSE(has_column(db, "prompt_templates", "stable_uuid"));
             EXPECT_FALSE(has_column(db, "note_templates", "stable_uuid"));
             EXPECT_FALSE(has_column(db, "note_templates", "updated_at"));
             EXPECT_FALSE(has_column(db, "card_review_logs", "stable_uuid"));
             EXPECT_FALSE(db.has_object("sync_tombstones"));
             EXPECT_FALSE(db.has_object("cards_fill_stable_uuid"));
             EXPECT_FALSE(db.has_object("idx_card_logs_stable_uuid"));
         },
         "UPDATE cards SET stable_uuid = 'other' WHERE front = 'f2'",
         [](DbFile& db) {
             EXPECT_EQ(db.text("SELECT stable_uuid FROM prompt_templates "
                               "WHERE builtin_code = 'continue'"),
                       "builtin:continue");
             EXPECT_TRUE(db.has_object("sync_tombstones"));
         }},
        {"provider rewrite meets a row it cannot read", 61,
         "UPDATE ai_models SET api_url = CAST(x'68ff' AS TEXT)",
         [](DbFile& db) {
             // The CAST stores its bytes as text without checking them, and ff cannot occur in
             // UTF-8. The update succeeds and the trouble starts only when the step reads the URL.
             EXPECT_FALSE(has_column(db, "ai_models", "limits_source"));
             EXPECT_FALSE(has_column(db, "ai_models", "max_output"));
         },
         "UPDATE ai_models SET api_url = 'http://localhost:11434'",
         [](DbFile& db) {
             EXPECT_EQ(db.text("SELECT api_url FROM ai_models"), "http://localhost:11434/v1");
             EXPECT_EQ(db.text("SELECT limits_source FROM ai_models"), "user");
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbFile db(c.version);
        db.exec(c.obstacle);

        // Capture starts after the obstacle has run, so the messages come from the migration
        // alone.
        test_support::LogCapture logs;
        auto r = schema::migrate(db.conn);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Database) << r.error().debug();
        EXPECT_EQ(db.user_version(), c.version);
        auto messages = schema_test::schema_messages(logs);
        ASSERT_FALSE(messages.empty());
        // The first schema message has to be that of the failing step, which shows that the run
        // began at the stored version and not at an earlier step.
        EXPECT_EQ(messages.front(), schema::steps()[c.version].message);
        EXPECT_FALSE(logs.contains("数据库迁移完成"));
        c.nothing_remains(db);

        // A later open finds the same file.
        db.reopen();
        // Reopening repeats the checks on what is in the file, not on what the first connection
        // still held.
        EXPECT_EQ(db.user_version(), c.version);
        c.nothing_remains(db);

        db.exec(c.remove_obstacle);
        db.migrate();
        // The second run goes past the repaired step to the newest version, so this number has to
        // follow when a step is added.
        EXPECT_EQ(db.user_version(), 73);
        c.done(db);
    }
}

}  // namespace
