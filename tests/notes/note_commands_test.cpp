// One note's commands through the dispatcher: the record they answer, the
// title rule, the rewrite with its snapshot and its event, trashing, pinning,
// filing, the scratch flag and the refusal of plain text in encrypted notes.
#include <gtest/gtest.h>

#include "notes_fixture.h"
#include "services/note.h"
#include "util/hash.h"

namespace {

using notes_test::keys_of;
using notes_test::NotesTest;
using json = nlohmann::ordered_json;

// The order is part of the check: keys_of is compared with this list element by element for the
// answers of create, update and get.
const std::vector<std::string> kNoteKeys = {
    "id",         "title",      "content",    "folder_id",        "is_daily",
    "daily_date", "is_pinned",  "is_hidden",  "is_encrypted",     "is_scratch",
    "word_count", "created_at", "updated_at", "source_file_path", "source_file_type",
    "sort_order", "note_type"};

class NoteCommands : public NotesTest {};

TEST_F(NoteCommands, CreateAnswersTheStoredNoteWithItsFieldsInOrder) {
    auto created =
        ok("create_note", {{"input", {{"title", " 周报 "}, {"content", "hello world"}}}});
    EXPECT_EQ(keys_of(created), kNoteKeys);
    EXPECT_EQ(created["title"], " 周报 ");  // stored untrimmed
    EXPECT_EQ(created["content"], "hello world");
    EXPECT_TRUE(created["folder_id"].is_null());
    EXPECT_EQ(created["is_daily"], false);
    EXPECT_TRUE(created["daily_date"].is_null());
    EXPECT_EQ(created["note_type"], "markdown");
    EXPECT_EQ(created["sort_order"], 0);
    EXPECT_GT(created["word_count"].get<int>(), 0);  // set by the table's trigger
    EXPECT_TRUE(created["source_file_path"].is_null());

    auto id = created["id"].get<std::int64_t>();
    // The trimming goes into a separate column, while the title itself keeps its spaces.
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id), "周报");
    // The hash covers the content alone, exactly as it was given, without the title.
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              velmora::util::sha256_hex("hello world"));
    // A UUID in its text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", id).size(), 36u);
    EXPECT_TRUE(events().empty());  // creating announces nothing
}

TEST_F(NoteCommands, EmptyTitlesAreRefusedBeforeAnythingIsWritten) {
    // A note that already exists, so that the refused updates have something they could have
    // damaged.
    auto id = note("原标题", std::nullopt, "原文");
    // U+3000 is the ideographic space, three bytes in UTF-8. A check for ASCII blanks alone would
    // let the last title through.
    for (std::string title : {"", "   ", "\t \n", "\u3000\u3000"}) {
        EXPECT_EQ(error("create_note", {{"input", {{"title", title}, {"content", "x"}}}}),
                  "参数无效: 笔记标题不能为空");
        EXPECT_EQ(
            error("update_note", {{"id", id}, {"input", {{"title", title}, {"content", "x"}}}}),
            "参数无效: 笔记标题不能为空");
    }
    // The one note is the one made above; none of the refused creates left a row.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "原文");
    // The title is judged before the old text is saved, so a refused update leaves no snapshot
    // behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(NoteCommands, UpdateRewritesAnnouncesAndKeepsOneSnapshotPerTenMinutes) {
    auto f = folder("工作");
    // Starts inside a folder, so that the first update, which names none, also counts as a move.
    auto id = note("A", f, "first text");

    // The last argument is the label of the calling window; it comes back as `sourceLabel` in the
    // event.
    auto updated =
        ok("update_note", {{"id", id}, {"input", {{"title", "B"}, {"content", "second"}}}},
           "popout-note-1");
    EXPECT_EQ(keys_of(updated), kNoteKeys);
    EXPECT_EQ(updated["title"], "B");
    EXPECT_EQ(updated["content"], "second");
    // An input without a folder takes the note out of its folder.
    EXPECT_TRUE(updated["folder_id"].is_null());
    EXPECT_TRUE(
        value<std::optional<std::string>>("SELECT folder_moved_at FROM notes WHERE id = ?1", id)
            .has_value());

    // Follows the first update at once, well within the ten minutes, so it must not add a second
    // snapshot.
    ok("update_note", {{"id", id}, {"input", {{"title", "B"}, {"content", "third"}}}});
    auto snapshots =
        value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots WHERE note_id = ?1", id);
    EXPECT_EQ(snapshots, 1);
    // A snapshot holds the text from before the rewrite. The one that is kept comes from the first
    // update, so "second" was never saved.
    EXPECT_EQ(value<std::string>("SELECT content FROM note_snapshots WHERE note_id = ?1", id),
              "first text");

    auto sent = events();
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].window.has_value());  // to every window
    EXPECT_EQ(sent[0].name, "note:updated");
    EXPECT_EQ(sent[0].payload.dump(), json({{"id", id}, {"sourceLabel", "popout-note-1"}}).dump());
    EXPECT_EQ(keys_of(sent[0].payload), (std::vector<std::string>{"id", "sourceLabel"}));
    // The second update passed no label, so the helper's default window, "main", is the one named.
    EXPECT_EQ(sent[1].payload["sourceLabel"], "main");

    // A call that comes from no window names none.
    ok("update_note", {{"id", id}, {"input", {{"title", "B"}, {"content", "fourth"}}}}, "");
    ASSERT_EQ(events().size(), 3u);
    // The key is left out altogether; it is neither null nor an empty string.
    EXPECT_EQ(events()[2].payload.dump(), json({{"id", id}}).dump());
}

TEST_F(NoteCommands, UpdateOfAMissingNoteFailsWithoutAnEvent) {
    EXPECT_EQ(error("update_note", {{"id", 4242}, {"input", {{"title", "T"}, {"content", ""}}}}),
              "未找到: 笔记 4242 不存在");
    EXPECT_TRUE(events().empty());
}

// Rewriting differs here from pinning, moving and flagging, which refuse a trashed note.
TEST_F(NoteCommands, ATrashedNoteCanBeRewrittenAndStaysInTheTrash) {
    auto id = note("T", std::nullopt, "old");
    ok("delete_note", {{"id", id}});
    auto updated =
        ok("update_note", {{"id", id}, {"input", {{"title", "T2"}, {"content", "new"}}}});
    EXPECT_EQ(updated["content"], "new");
    // The rewrite must not bring the note back as a side effect.
    EXPECT_EQ(value<int>("SELECT is_deleted FROM notes WHERE id = ?1", id), 1);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(NoteCommands, LargeContentIsRewrittenWithoutASnapshot) {
    // 4194305 is 4 * 1024 * 1024 + 1, one byte more than 4 MiB. The new text is tiny, so it is the
    // size of the old text, the one a snapshot would have to hold, that decides.
    auto id = note("big", std::nullopt, std::string(4194305, 'a'));
    ok("update_note", {{"id", id}, {"input", {{"title", "big"}, {"content", "small"}}}});
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 0);
}

// Plain text written over the placeholder would sit in clear beside the
// sealed text and be lost when the note is decrypted.
TEST_F(NoteCommands, AnEncryptedNoteTakesOnlyItsPlaceholderAsContent) {
    const std::string placeholder(velmora::services::note::kEncryptedPlaceholder);
    auto f = folder("私密");
    auto id = note("secret", std::nullopt, "x");
    // Sets up the encrypted state by hand, with a blob of a single byte; no real encryption is
    // needed, because update_note is judged only by the flag and the content it is given.
    exec("UPDATE notes SET is_encrypted = 1, encrypted_blob = x'00', content = ?1 WHERE id = ?2",
         placeholder, id);

    // The title is unchanged, so the content alone is the ground for the refusal.
    EXPECT_EQ(error("update_note",
                    {{"id", id}, {"input", {{"title", "secret"}, {"content", "plain text"}}}}),
              "参数无效: 笔记已加密，请先解锁后再编辑");
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), placeholder);
    EXPECT_TRUE(events().empty());

    // A rename and a move carry the placeholder unchanged and go through.
    auto renamed =
        ok("update_note",
           {{"id", id},
            {"input", {{"title", "renamed"}, {"content", placeholder}, {"folder_id", f}}}});
    EXPECT_EQ(renamed["title"], "renamed");
    EXPECT_EQ(renamed["folder_id"], f);
    EXPECT_EQ(renamed["is_encrypted"], true);
    // Still the one byte from the setup: the rename and the move left the sealed text in place.
    EXPECT_EQ(value<int>("SELECT length(encrypted_blob) FROM notes WHERE id = ?1", id), 1);
}

TEST_F(NoteCommands, GetAnswersAnyNoteByIdAndNotFoundOtherwise) {
    auto id = note("T", std::nullopt, "body");
    // Hidden, scratch and then trashed as well: fetching by id applies none of the filters that
    // the lists use.
    exec("UPDATE notes SET is_hidden = 1, is_scratch = 1 WHERE id = ?1", id);
    ok("delete_note", {{"id", id}});
    auto got = ok("get_note", {{"id", id}});
    EXPECT_EQ(keys_of(got), kNoteKeys);
    EXPECT_EQ(got["content"], "body");
    EXPECT_EQ(got["is_hidden"], true);
    EXPECT_EQ(got["is_scratch"], true);
    // This is the only note in the table, so the next id is certain to be unused.
    EXPECT_EQ(error("get_note", {{"id", id + 1}}),
              "未找到: 笔记 " + std::to_string(id + 1) + " 不存在");
}

TEST_F(NoteCommands, DeleteMovesALiveNoteToTheTrashOnce) {
    auto id = note("T");
    EXPECT_TRUE(ok("delete_note", {{"id", id}}).is_null());
    EXPECT_EQ(value<int>("SELECT is_deleted FROM notes WHERE id = ?1", id), 1);
    EXPECT_FALSE(value<std::string>("SELECT deleted_at FROM notes WHERE id = ?1", id).empty());
    auto expected = "未找到: 笔记 " + std::to_string(id) + " 不存在或已在回收站";
    // A second delete is an error and not a silent success. The text is the same for a trashed and
    // for a missing note, so the caller cannot tell the two apart.
    EXPECT_EQ(error("delete_note", {{"id", id}}), expected);
    EXPECT_EQ(error("delete_note", {{"id", 999}}), "未找到: 笔记 999 不存在或已在回收站");
}

TEST_F(NoteCommands, TogglePinFlipsAndTouchesTheNote) {
    auto id = note("T");
    // The times have a resolution of one second, so a toggle right after the note was made could
    // leave the same text. A time far in the past makes any change visible.
    set_updated(id, "2020-01-01 00:00:00");
    // The answer is the new state, not the one before the call.
    EXPECT_EQ(ok("toggle_pin", {{"id", id}}), true);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
    // Set back again, because the first toggle has already moved the time and the second has to be
    // seen to do so too.
    set_updated(id, "2020-01-01 00:00:00");
    EXPECT_EQ(ok("toggle_pin", {{"id", id}}), false);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
}

// Moving, pinning and flagging act on live notes only.
TEST_F(NoteCommands, FlagAndFolderCommandsRefuseTrashedAndMissingNotes) {
    auto trashed = note("gone");
    ok("delete_note", {{"id", trashed}});
    // Done after the delete, so that the final check sees only what the refused commands might
    // have changed.
    set_updated(trashed, "2020-01-01 00:00:00");
    struct Case {
        std::string command;
        json args;
    };
    // Both elements must have the same type for the list to be deduced, hence the spelled-out
    // std::int64_t. The trashed and the missing note get the same answer.
    for (std::int64_t id : {trashed, std::int64_t{777}}) {
        const std::vector<Case> cases = {
            {"toggle_pin", {{"id", id}}},
            {"move_note_to_folder", {{"noteId", id}, {"folderId", nullptr}}},
            {"set_note_scratch", {{"id", id}, {"scratch", true}}},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(error(c.command, c.args), "未找到: 笔记 " + std::to_string(id) + " 不存在")
                << c.command;
        }
    }
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", trashed),
              "2020-01-01 00:00:00");
    // The sum is zero only if neither flag was set.
    EXPECT_EQ(value<int>("SELECT is_pinned + is_scratch FROM notes WHERE id = ?1", trashed), 0);
}

TEST_F(NoteCommands, MoveToFolderFilesAndUnfilesWithoutTouchingTheOrder) {
    auto a = folder("A");
    auto id = note("T");
    // A value unlike the 0 a new note starts with, so that a move which resets the order would
    // show.
    exec("UPDATE notes SET sort_order = 7000 WHERE id = ?1", id);
    set_updated(id, "2020-01-01 00:00:00");
    EXPECT_TRUE(ok("move_note_to_folder", {{"noteId", id}, {"folderId", a}}).is_null());
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", id), a);
    EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM notes WHERE id = ?1", id), 7000);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");

    ok("move_note_to_folder", {{"noteId", id}});  // no folderId: uncategorised
    EXPECT_EQ(value<int>("SELECT folder_id IS NULL FROM notes WHERE id = ?1", id), 1);

    // An unknown folder is reported as a database error and not as "not found", unlike an unknown
    // note.
    auto err = error("move_note_to_folder", {{"noteId", id}, {"folderId", 999}});
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix; the rest of the text is left open.
    EXPECT_EQ(err.rfind("数据库错误: ", 0), 0u) << err;  // the foreign key refuses it
}

// Pinning and moving count as a change of the note, but this flag does not, so setting or clearing
// it does not make an old note look newly written.
TEST_F(NoteCommands, ScratchFlagLeavesUpdatedAtAlone) {
    auto id = note("T");
    set_updated(id, "2020-01-01 00:00:00");
    EXPECT_TRUE(ok("set_note_scratch", {{"id", id}, {"scratch", true}}).is_null());
    EXPECT_EQ(value<int>("SELECT is_scratch FROM notes WHERE id = ?1", id), 1);
    ok("set_note_scratch", {{"id", id}, {"scratch", false}});
    EXPECT_EQ(value<int>("SELECT is_scratch FROM notes WHERE id = ?1", id), 0);
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
}

TEST_F(NoteCommands, APoisonedLockAnswersTheLockText) {
    // Made before the lock is poisoned, so that the note exists and the failure below can only
    // come from the lock.
    auto id = note("T");
    poison_db();
    EXPECT_EQ(error("toggle_pin", {{"id", id}}), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("create_note", {{"input", {{"title", "x"}, {"content", ""}}}}),
              "poisoned lock: another task failed inside");
    // Commands that only read take the same lock and fail in the same way.
    EXPECT_EQ(error("list_notes", {{"query", json::object()}}),
              "poisoned lock: another task failed inside");
}

}  // namespace
