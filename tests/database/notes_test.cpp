/*
 * Tests how single notes are read and updated, using rows that are put in with raw SQL. Results
 * are checked in the returned record or by reading the columns back. The functions that take the
 * database handle lock the connection themselves, while get_note_on_conn runs on a connection the
 * caller has already locked. The two paths report a missing or unreadable row differently, and the
 * tests pin both answers.
 */
#include "database/notes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "database/links.h"
#include "db_fixture.h"
#include "util/hash.h"

namespace {

using velmora::ErrorKind;
using velmora::database::DbHandle;
using velmora::database::lock_conn;
namespace notes = velmora::database::notes;

class NotesDb : public test_support::DbTest {
  protected:
    // Returns the result of the insert, which the tests use as the new note's id. The updated_at
    // in the year 2000 lies far in the past, so a test can see that an update stamped the row by
    // checking that this value is gone, without waiting for the clock to move on.
    std::int64_t add_note(const std::string& title, const std::string& content) {
        return exec(
            "INSERT INTO notes (title, content, title_normalized, content_hash, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, '2000-01-01 00:00:00')",
            title, content, velmora::database::links::normalize_title(title),
            velmora::util::sha256_hex(content));
    }

    std::int64_t add_folder(const std::string& name) {
        return exec("INSERT INTO folders (name) VALUES (?1)", name);
    }
};

TEST_F(NotesDb, ReadsEveryColumnIntoTheRecord) {
    auto folder = add_folder("F");
    auto id = exec(
        "INSERT INTO notes (title, content, folder_id, is_daily, daily_date, is_pinned, "
        "is_hidden, is_encrypted, created_at, updated_at, source_file_path, source_file_type, "
        "sort_order, note_type, is_scratch) VALUES ('T', 'body', ?1, 1, '2024-05-06', 1, 1, 0, "
        "'2024-05-06 07:08:09', '2024-05-07 08:09:10', 'pdfs/1.pdf', 'pdf', 3000, 'whiteboard', "
        "1)",
        folder);
    // The trigger's count, whatever the counting rule is.
    auto words = value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id);

    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a row was found. Both are checked before the double dereference further down.
    auto note = notes::get_note(*db_, id);
    ASSERT_TRUE(note.has_value()) << note.error().display();
    ASSERT_TRUE(note->has_value());
    notes::Note expected{.id = id,
                         .title = "T",
                         .content = "body",
                         .folder_id = folder,
                         .is_daily = true,
                         .daily_date = "2024-05-06",
                         .is_pinned = true,
                         .is_hidden = true,
                         .is_encrypted = false,
                         .is_scratch = true,
                         .word_count = words,
                         .created_at = "2024-05-06 07:08:09",
                         .updated_at = "2024-05-07 08:09:10",
                         .source_file_path = "pdfs/1.pdf",
                         .source_file_type = "pdf",
                         .sort_order = 3000,
                         .note_type = "whiteboard"};
    EXPECT_EQ(**note, expected);

    // Field order of the UI's record, nulls for absent optionals.
    auto plain = notes::get_note(*db_, add_note("P", "")).value().value();
    auto j = notes::to_json(plain);
    std::vector<std::string> keys;
    // Walks the keys in the order the JSON object yields them, so an object that sorted its keys
    // would fail here: "content" would come first instead of "id".
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "folder_id", "is_daily",
                                              "daily_date", "is_pinned", "is_hidden",
                                              "is_encrypted", "is_scratch", "word_count",
                                              "created_at", "updated_at", "source_file_path",
                                              "source_file_type", "sort_order", "note_type"}));
    EXPECT_TRUE(j["folder_id"].is_null());
    EXPECT_TRUE(j["daily_date"].is_null());
    EXPECT_TRUE(j["source_file_path"].is_null());
    EXPECT_EQ(j["is_daily"], false);
    EXPECT_EQ(j["note_type"], "markdown");
}

TEST_F(NotesDb, MissingNoteIsNoneButNoRowsOnTheConnection) {
    // Through the handle a missing id is a success that holds nothing, so callers must test the
    // inner optional as well as the result.
    auto none = notes::get_note(*db_, 4242);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // The guard is taken after the get_note call because that function locks the same connection
    // itself. It must live as long as the connection taken from it is in use.
    auto g = lock_conn(*db_);
    auto r = notes::get_note_on_conn(g->conn(), 4242);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_no_rows());
}

TEST_F(NotesDb, AStatementThatCannotBePreparedIsADatabaseError) {
    // With the table renamed, the SQL of get_note names a table that no longer exists and fails
    // before any id is looked up. That is why asking for id 1 in a database with no notes still
    // gives an error and not an empty result.
    exec("ALTER TABLE notes RENAME TO notes_elsewhere");
    auto r = notes::get_note(*db_, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    // Only the prefix is compared, since the text after it comes from the failure itself.
    EXPECT_TRUE(r.error().display().starts_with("数据库错误: ")) << r.error().display();
}

TEST_F(NotesDb, DeletedNotesAreReadWithTheirText) {
    auto id = add_note("Old", "kept text");
    // A note in the trash is still an ordinary row with is_deleted set, and get_note does not
    // filter on that flag.
    exec("UPDATE notes SET is_deleted = 1, deleted_at = '2024-01-01 00:00:00' WHERE id = ?1", id);
    auto note = notes::get_note(*db_, id).value();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->content, "kept text");
}

// Each case spoils one column of a good row. The byte FF cannot occur in UTF-8, and the cast to
// TEXT keeps the bytes as they are. The flag 4294967296 is 2 to the power 32, whose low 32 bits
// are all zero, so a read that cut it down would quietly give false instead of a conversion error.
TEST_F(NotesDb, UnreadableRowsAreErrorsOnTheConnectionAndNoneThroughTheHandle) {
    struct Case {
        const char* name;
        const char* corrupt;
    } cases[] = {
        {"invalid UTF-8 in the title",
         "UPDATE notes SET title = CAST(X'41FF42' AS TEXT) WHERE id = ?1"},
        {"flag beyond 32 bits", "UPDATE notes SET is_pinned = 4294967296 WHERE id = ?1"},
    };
    for (const auto& c : cases) {
        auto id = add_note("fine", "text");
        exec(c.corrupt, id);
        {
            // The inner block ends the guard's life before get_note is called below, which needs
            // the lock for itself.
            auto g = lock_conn(*db_);
            auto r = notes::get_note_on_conn(g->conn(), id);
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_TRUE(r.error().is_conversion()) << c.name << ": " << r.error().message;
        }
        auto none = notes::get_note(*db_, id);
        ASSERT_TRUE(none.has_value()) << c.name;
        EXPECT_FALSE(none->has_value()) << c.name;
    }
}

TEST_F(NotesDb, UpdateContentKeepsTheHashInStepAndTheTitleUntouched) {
    auto id = add_note("My  Title", "old");
    // The normalized title is read before the update and compared afterwards, so the test holds
    // whatever the normalizing rule is.
    auto normalized_before =
        value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id);
    ASSERT_TRUE(notes::update_note_content(*db_, id, "new words here").has_value());

    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "new words here");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              velmora::util::sha256_hex("new words here"));
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              normalized_before);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2000-01-01 00:00:00");
}

TEST_F(NotesDb, UpdatesOfAMissingNoteAreNotFound) {
    // The two calls use different ids, 77 and 78, so each message is shown to carry the id that
    // was passed in.
    auto content = notes::update_note_content(*db_, 77, "x");
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(content.error().display(), "未找到: 笔记 77 不存在");

    auto fields = notes::update_note_fields(*db_, 78, {"t", "c", std::nullopt});
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(fields.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(fields.error().display(), "未找到: 笔记 78 不存在");
}

TEST_F(NotesDb, UpdateFieldsReturnsTheRowAsWritten) {
    auto folder = add_folder("Box");
    auto id = add_note("Before", "before");
    exec("UPDATE notes SET folder_id = ?1, is_deleted = 1 WHERE id = ?2", folder, id);

    // The title keeps its outer and doubled spaces in the record, while title_normalized becomes
    // "after title". An empty folder clears folder_id rather than leaving the old folder in place.
    auto moved = notes::update_note_fields(*db_, id, {"  After  Title ", "one two", std::nullopt});
    ASSERT_TRUE(moved.has_value()) << moved.error().display();
    EXPECT_EQ(moved->title, "  After  Title ");
    EXPECT_EQ(moved->content, "one two");
    EXPECT_EQ(moved->folder_id, std::nullopt);
    EXPECT_NE(moved->updated_at, "2000-01-01 00:00:00");
    // The expected count comes from the SQL function itself, so the test does not fix a counting
    // rule; it checks that the returned record holds the count for the new text.
    EXPECT_EQ(moved->word_count, value<std::int64_t>("SELECT vl_word_count('one two', 0)"));
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              "after title");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              velmora::util::sha256_hex("one two"));
    // A note in the trash is rewritten like any other and stays there.
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id), 1);

    auto back = notes::update_note_fields(*db_, id, {"After", "one two", folder});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->folder_id, folder);
}

TEST_F(NotesDb, UpdateFieldsIntoAMissingFolderIsADatabaseError) {
    auto id = add_note("T", "c");
    // Folder 999 does not exist, so the foreign key on folder_id refuses the update. The title is
    // still "T" afterwards, which shows that no part of the change was kept.
    auto r = notes::update_note_fields(*db_, id, {"T2", "c2", 999});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "T");
}

TEST_F(NotesDb, PoisonedLockIsReportedByEveryLockingFunction) {
    // The note exists before the lock is poisoned, so the errors below cannot come from a missing
    // row. The three functions must all give the same text.
    auto id = add_note("T", "c");
    poison();
    const std::string text = "poisoned lock: another task failed inside";
    auto read = notes::get_note(*db_, id);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::Custom);
    EXPECT_EQ(read.error().display(), text);
    auto content = notes::update_note_content(*db_, id, "x");
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().display(), text);
    auto fields = notes::update_note_fields(*db_, id, {"a", "b", std::nullopt});
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(fields.error().display(), text);
}

}  // namespace
