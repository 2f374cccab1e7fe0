// The row readers of the sync statements and their two policies, and the
// nullable repairing text reader they use.
#include <gtest/gtest.h>

#include "database/projects.h"
#include "database/text_health.h"
#include "db_fixture.h"
#include "services/sync_v1/manifest_rows.h"

namespace {

using namespace velmora;
using namespace velmora::services::sync_v1::manifest;
using vl_core::sql::Connection;

// Runs the sync statements against the fixture's database and checks what their row readers make
// of odd cells. Collecting readers go through read_all, which returns either the whole list or an
// error; skipping readers are stepped by hand in a loop and pass over bad rows. Tests alter rows
// in place between reads, so the statements within a test depend on their order. The lossy text
// reader is checked apart, on an in-memory connection with captured logs.
class RowReadersTest : public test_support::DbTest {
  protected:
    // Holds the connection guard while collect drains the statement, then returns the rows by
    // value, so they outlive both. Lock and prepare are unwrapped on the spot; the error a caller
    // sees comes from collect. The optional text goes to parameter 1, as SQLite counts parameters
    // from 1 but columns from 0.
    template <class T>
    vl_core::sql::Result<std::vector<T>> read_all(const char* sql, Next<T> (*next)(Statement&),
                                                  std::optional<std::string> param = std::nullopt) {
        auto guard = database::lock_conn(*db_).value();
        auto stmt = guard->prepare(sql).value();
        if (param) {
            EXPECT_TRUE(stmt.bind(1, *param));
        }
        return collect(stmt, next);
    }
};

TEST_F(RowReadersTest, CollectingReadersEndAtTheFirstBadRow) {
    exec(
        "INSERT INTO notes (title, content, stable_uuid, encrypted_blob) VALUES ('a', '', 'u-a', "
        "NULL)");
    auto notes = read_all(kNotesSql, next_note_row, std::string("2000-01-01 00:00:00"));
    ASSERT_TRUE(notes.has_value()) << notes.error().message;
    EXPECT_FALSE(notes->at(0).encrypted_blob.has_value());
    // Text in the blob column is a type error, not bytes.
    exec("UPDATE notes SET encrypted_blob = 'text' WHERE stable_uuid = 'u-a'");
    // SQLite lets the update store text in that column, so it is the reader that must refuse it.
    // The refusal fails the whole read instead of dropping the row.
    EXPECT_FALSE(
        read_all(kNotesSql, next_note_row, std::string("2000-01-01 00:00:00")).has_value());

    exec(
        "INSERT INTO tasks (title, created_at, updated_at, repeat_kind, repeat_interval, "
        "kanban_stage, "
        "important, stable_uuid) VALUES ('t', 'c', 'u', 'none', 1, 'todo', 2, 'x')");
    auto tasks = read_all(kTasksSql, next_task_row);
    ASSERT_TRUE(tasks.has_value()) << tasks.error().message;
    // The stored value is 2: a flag is true for a number other than 1 as well.
    EXPECT_TRUE(tasks->at(0).important);
    EXPECT_EQ(tasks->at(0).subtask_total, 0);
    // SQLite integers have 64 bits, so the update succeeds. The value exceeds 2147483647 and must
    // be reported as out of range; cut to 32 bits it would become -1294967296.
    exec("UPDATE tasks SET priority = 3000000000");
    auto too_big = read_all(kTasksSql, next_task_row);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_NE(too_big.error().message.find("out of range"), std::string::npos);

    exec("INSERT INTO projects (name, archived, stable_uuid) VALUES ('p', 5, 'p')");
    auto projects = database::projects::list_projects_for_sync(*db_).value();
    EXPECT_TRUE(projects.at(0).archived);
    EXPECT_EQ(projects.at(0).active_task_count, 0);

    // A folder entry whose parent has no identity has no parentStableId.
    exec("INSERT INTO folders (id, name, stable_uuid) VALUES (50, 'P', 'p-50')");
    exec("INSERT INTO folders (id, name, parent_id, stable_uuid) VALUES (51, 'C', 50, 'p-51')");
    exec("UPDATE folders SET stable_uuid = NULL WHERE id = 50");
    auto folders = read_all(kFolderEntriesSql, next_folder_entry).value();
    // Only the child is left: folder 50 lost its identity and drops out itself, while folder 51
    // stays with its parent id absent.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(folders[0].parent_stable_id.has_value());
}

TEST_F(RowReadersTest, SkippingReadersDropBadRows) {
    exec("INSERT INTO notes (id, title, content) VALUES (1, 'a', '')");
    // Five rows, two of them bad: the cast puts the lone byte ff, which is not UTF-8, once into a
    // path and once into a hash. Three rows should survive.
    exec(
        "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex) VALUES "
        "(1, 'vl_assets/b', 'h'), (1, CAST(x'ff' AS TEXT), 'h'), (1, 'vl_assets/a', 'h'), "
        "(1, 'vl_assets/c', 'g'), (1, 'vl_assets/d', CAST(x'ff' AS TEXT))");
    auto guard = database::lock_conn(*db_).value();
    auto stmt = guard->prepare(kAttachmentPathsSql).value();
    // An empty result ends the loop, so the reader has to step past a bad row internally;
    // returning empty for it would cut the list short.
    std::vector<std::string> paths;
    while (auto p = next_attachment_path(stmt)) paths.push_back(p->hash + " " + p->path);
    // Compared in order: hash first, then path, although b was inserted before a and c.
    EXPECT_EQ(paths, (std::vector<std::string>{"g vl_assets/c", "h vl_assets/a", "h vl_assets/b"}));

    // Columns declared without a type keep values as inserted, so note_id can hold the text 'x'
    // and name can be NULL.
    guard->execute("CREATE TABLE fake_tags (note_id, name)").value();
    guard->execute("INSERT INTO fake_tags VALUES (1, 'b'), ('x', 'a'), (2, NULL), (3, 'c')")
        .value();
    auto tags = guard->prepare("SELECT note_id, name FROM fake_tags").value();
    std::vector<std::int64_t> ids;
    while (auto t = next_note_tag(tags)) ids.push_back(t->note_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3}));
}

TEST(OptionalTextLossy, NullNumbersAndIndexes) {
    auto conn = Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate).value();
    // One column per case: NULL, valid text, an 'a' followed by a bad byte, an integer, and a
    // blob. Index 5 is past the last column and must give an error, not an absent value.
    auto stmt = conn.prepare("SELECT NULL, 'ok', CAST(x'61ff' AS TEXT), 5, x'6869'").value();
    ASSERT_TRUE(stmt.step().value());
    test_support::LogCapture logs;
    namespace th = database::text_health;
    EXPECT_EQ(th::get_opt_text_lossy(stmt, 0, "t.a").value(), std::nullopt);
    EXPECT_EQ(th::get_opt_text_lossy(stmt, 1, "t.b").value(), "ok");
    EXPECT_EQ(th::get_opt_text_lossy(stmt, 2, "t.c").value(), "a\uFFFD");
    EXPECT_FALSE(th::get_opt_text_lossy(stmt, 3, "t.d").has_value());
    EXPECT_EQ(th::get_opt_text_lossy(stmt, 4, "t.e").value(), "hi");
    EXPECT_FALSE(th::get_opt_text_lossy(stmt, 5, "t.f").has_value());
    EXPECT_FALSE(th::get_text_lossy(stmt, 5, "t.f").has_value());
    // Just two reads log: the repaired text and the blob. The count is of stored bytes, so 61 ff
    // gives 2 although the repaired text takes 4.
    EXPECT_EQ(
        logs.messages(),
        (std::vector<std::string>{"[text-health] t.c 含非法 UTF-8（2 字节），本次读取已降级修正",
                                  "[text-health] t.e 含非法 UTF-8（2 字节），本次读取已降级修正"}));
}

}  // namespace
