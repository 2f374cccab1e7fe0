// The trash commands over a real database file and data directory: moving
// notes to the trash, the trash list, restoring, and deleting for good with
// the clean-up of the note's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "trash_fixture.h"

namespace fs = std::filesystem;

namespace {

// Calls the trash commands and compares their replies with the rows and files they leave. Notes
// are seeded live or already trashed at a chosen time, which lets the tests check list order and
// spot a deletion time that was overwritten; give_files adds files under a note's id. The
// permanent deletion tests look at what must stay as much as at what must go. Where poison_db is
// called, it comes after the seeding, since statements fail from then on.
class TrashCommands : public trash_test::CommandTest {
  protected:
    std::string deleted_at(std::int64_t id) {
        // A null time is read as the text "NULL", so a live note can be compared as a string like
        // the others.
        return value<std::string>("SELECT COALESCE(deleted_at, 'NULL') FROM notes WHERE id = ?1",
                                  id);
    }
    std::int64_t is_deleted(std::int64_t id) {
        return value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id);
    }

    // The note's own folders in the data directory, each with a file in it.
    void give_files(std::int64_t id) {
        // The id is the folder name: note 7 gets vl_assets/images/7/f.bin and so on. Videos are
        // included although permanent deletion leaves them in place.
        const std::string n = std::to_string(id);
        for (const char* dir :
             {"vl_assets/images", "vl_assets/attachments", "vl_assets/videos", "pdfs"})
            write_file(data_dir() / dir / n / "f.bin");
    }
};

TEST_F(TrashCommands, SoftDeleteMovesOnceAndKeepsTheFirstDeletionTime) {
    auto id = note("a");
    auto updated = value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id);
    EXPECT_TRUE(ok("soft_delete_note", {{"id", id}}).is_null());
    EXPECT_EQ(is_deleted(id), 1);
    // An old time is put in so that an overwrite by the second call would show; two calls within
    // one second could write equal times.
    exec("UPDATE notes SET deleted_at = '2020-01-01 00:00:00' WHERE id = ?1", id);

    // A note already in the trash and an id that does not exist get the same text, so the caller
    // cannot tell them apart.
    EXPECT_EQ(error("soft_delete_note", {{"id", id}}),
              "未找到: 笔记 " + std::to_string(id) + " 不存在或已在回收站");
    EXPECT_EQ(deleted_at(id), "2020-01-01 00:00:00");
    EXPECT_EQ(error("soft_delete_note", {{"id", 999}}), "未找到: 笔记 999 不存在或已在回收站");
    // Moving to the trash is not an edit of the note.
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id), updated);
}

TEST_F(TrashCommands, BatchAndAllCountOnlyNotesNewlyMoved) {
    auto a = note("a");
    auto b = note("b");
    auto old = trashed("old", "2020-01-01 00:00:00");
    // Four ids, one move: a counts once though listed twice, old is in the trash already and 999
    // has no row. Neither of the latter two makes the batch fail.
    EXPECT_EQ(ok("trash_notes_batch", {{"ids", {a, old, 999, a}}}), 1);
    EXPECT_EQ(is_deleted(a), 1);
    EXPECT_EQ(is_deleted(b), 0);
    EXPECT_EQ(deleted_at(old), "2020-01-01 00:00:00");

    // Every live note goes, whatever its kind.
    auto hidden = note("hidden");
    auto scratch = note("scratch");
    auto daily = note("daily");
    auto sealed = note("sealed");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-01-01' WHERE id = ?1", daily);
    exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", sealed);
    // The five are b, hidden, scratch, daily and sealed; a and old were in the trash before and
    // are not counted again.
    EXPECT_EQ(ok("trash_all_notes"), 5);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0"), 0);
    EXPECT_EQ(ok("trash_all_notes"), 0);
}

TEST_F(TrashCommands, EmptyBatchesAnswerWithoutTouchingTheDatabase) {
    poison_db();  // any statement would fail now
    EXPECT_EQ(ok("trash_notes_batch", {{"ids", nlohmann::json::array()}}), 0);
    EXPECT_EQ(ok("permanent_delete_notes_batch", {{"ids", nlohmann::json::array()}}), 0);
    auto none = ok("restore_notes_batch", {{"ids", nlohmann::json::array()}});
    // Comparing the dumped text pins the key order and the mixed-case toRoot as well as the zeros.
    EXPECT_EQ(none.dump(), R"({"restored":0,"toRoot":0})");
}

TEST_F(TrashCommands, ListIsNewestDeletionFirstWithPagingLimits) {
    // The notes are not created in the order of their deletion times, so a list sorted by id,
    // either way, would fail the check below.
    auto older = trashed("older", "2024-01-01 10:00:00");
    auto hidden = trashed("hidden", "2024-03-01 10:00:00");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    auto newer = trashed("newer", "2024-02-01 10:00:00");
    note("live");

    // Out-of-range paging is brought into range, not refused: page 0 becomes 1 and a size of 500
    // becomes 100. The total of 3 leaves out the live note.
    auto page = ok("list_trash", {{"page", 0}, {"pageSize", 500}});
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["page_size"], 100);
    EXPECT_EQ(page["total"], 3);
    std::vector<std::int64_t> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::int64_t>());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{hidden, newer, older}));

    // A note record with deleted_at as its eighteenth field.
    const auto& first = page["items"][0];
    // An assertion rather than an expectation, since the next line steps back from the end and
    // needs a field to land on.
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(std::prev(first.end()).key(), "deleted_at");
    EXPECT_EQ(first["deleted_at"], "2024-03-01 10:00:00");
    // The column was written as the integer 1, but the record carries a JSON boolean.
    EXPECT_EQ(first["is_hidden"], true);

    // Three rows at two to a page: page 2 skips hidden and newer and holds just the oldest.
    // Without arguments the size is 20.
    auto second = ok("list_trash", {{"page", 2}, {"pageSize", 2}});
    EXPECT_EQ(second["page_size"], 2);
    ASSERT_EQ(second["items"].size(), 1u);
    EXPECT_EQ(second["items"][0]["id"], older);
    EXPECT_EQ(ok("list_trash")["page_size"], 20);
}

TEST_F(TrashCommands, RestoreTellsWhetherTheNoteCameBackIntoAFolder) {
    auto kept = folder("kept");
    auto gone = folder("gone");
    auto in_kept = trashed("in kept", "2024-01-01 00:00:00", kept);
    auto in_gone = trashed("in gone", "2024-01-01 00:00:00", gone);
    auto loose = trashed("loose", "2024-01-01 00:00:00");
    exec("DELETE FROM folders WHERE id = ?1", gone);  // sets folder_id to null

    // The reply is true because the note still has its folder. False, as for in_gone below, is
    // also a success: the note is back, but at the root.
    EXPECT_EQ(ok("restore_note", {{"id", in_kept}}), true);
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", in_kept), kept);
    EXPECT_EQ(ok("restore_note", {{"id", in_gone}}), false);
    // Restoring has to clear both the flag and the time; together they undo what trashing set.
    EXPECT_EQ(deleted_at(in_gone), "NULL");
    EXPECT_EQ(is_deleted(in_gone), 0);
    EXPECT_EQ(error("restore_note", {{"id", in_gone}}),
              "未找到: 笔记 " + std::to_string(in_gone) + " 不存在或不在回收站");

    auto also_gone = trashed("also gone", "2024-01-01 00:00:00", kept);
    // in_kept is live again and 999 has no row, so two are restored. Of these, loose has no folder
    // and counts for toRoot, while also_gone, despite its title, returns to kept.
    auto again = ok("restore_notes_batch", {{"ids", {loose, in_kept, 999, also_gone}}});
    EXPECT_EQ(again.dump(), R"({"restored":2,"toRoot":1})");
}

TEST_F(TrashCommands, PermanentDeleteNeverTakesALiveNote) {
    auto live = note("live");
    give_files(live);
    EXPECT_EQ(error("permanent_delete_note", {{"id", live}}),
              "未找到: 笔记 " + std::to_string(live) + " 不存在或不在回收站");
    EXPECT_TRUE(row_exists(live));
    // The refusal has to come before any clean-up, or a live note would lose its images to a call
    // that failed.
    EXPECT_TRUE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(live)));

    auto gone = trashed("gone", "2024-01-01 00:00:00");
    // Of the four ids just one row goes: live is passed over, 999 is unknown, and the second gone
    // finds nothing left.
    EXPECT_EQ(ok("permanent_delete_notes_batch", {{"ids", {live, gone, 999, gone}}}), 1);
    EXPECT_TRUE(row_exists(live));
    EXPECT_FALSE(row_exists(gone));
}

TEST_F(TrashCommands, PermanentDeleteRemovesTheRowItsRowsElsewhereAndItsFiles) {
    auto id = trashed("pdf note", "2024-01-01 00:00:00");
    auto other = note("other");
    auto tag = exec("INSERT INTO tags (name) VALUES ('t')");
    exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", id, tag);
    // The doomed note is the target of the link, so rows that point at it from other notes have to
    // go too, not only those that start from it.
    exec("INSERT INTO note_links (source_id, target_id) VALUES (?1, ?2)", other, id);
    give_files(id);
    // The source file sits beside the note's own folder: pdfs/7.pdf next to pdfs/7/ for note 7.
    // Each is removed and logged on its own.
    const std::string pdf = "pdfs/" + std::to_string(id) + ".pdf";
    write_file(data_dir() / pdf);
    exec("UPDATE notes SET source_file_path = ?1 WHERE id = ?2", pdf, id);

    test_support::LogCapture log;
    EXPECT_TRUE(ok("permanent_delete_note", {{"id", id}}).is_null());
    EXPECT_FALSE(row_exists(id));
    // The count covers the whole table, which held only the row added above.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_tags"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_links"), 0);
    const std::string n = std::to_string(id);
    EXPECT_FALSE(fs::exists(data_dir() / "vl_assets/images" / n));
    EXPECT_FALSE(fs::exists(data_dir() / "vl_assets/attachments" / n));
    EXPECT_FALSE(fs::exists(data_dir() / "pdfs" / n));
    EXPECT_FALSE(fs::exists(data_dir() / pdf));
    // The videos are the orphan scan's to find.
    EXPECT_TRUE(fs::exists(data_dir() / "vl_assets/videos" / n / "f.bin"));
    EXPECT_TRUE(log.contains("已删除笔记 " + n + " 的所有图片"));
    EXPECT_TRUE(log.contains("已删除笔记 " + n + " 的所有附件"));
    EXPECT_TRUE(log.contains("已删除笔记 " + n + " 源文件: " + pdf));
    // This line is matched up to its colon only, so whatever follows it is not pinned.
    EXPECT_TRUE(log.contains("已删除笔记 " + n + " 的 PDF 子目录: "));
}

TEST_F(TrashCommands, MissingFilesAreNoFailureAndNoWarning) {
    auto id = trashed("bare", "2024-01-01 00:00:00");
    // The path lies in "sources", where a file could be deleted, so the missing file itself is
    // what is tested here and not the rule on locations.
    exec("UPDATE notes SET source_file_path = 'sources/missing.docx' WHERE id = ?1", id);
    test_support::LogCapture log;
    EXPECT_TRUE(ok("permanent_delete_note", {{"id", id}}).is_null());
    for (const auto& line : log.lines())
        EXPECT_LT(line.level, vl_core::log::Level::Warn) << line.message;
}

// A stored source path deletes a file only when it is relative and names one
// of the program's own copies in "pdfs" or "sources".
TEST_F(TrashCommands, SourceFileOutsideTheOwnCopiesIsLeftAlone) {
    test_support::TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "notes.md";
    write_file(outside);
    write_file(data_dir() / "vl-mcp.json");
    write_file(data_dir() / "pdfs" / "inside.pdf");
    fs::create_directories(data_dir() / "sources");
    // Through this link a path can begin with "sources" and still end in the other directory, so
    // comparing the text of the path is not enough to keep outside files.
    fs::create_directory_symlink(elsewhere.path(), data_dir() / "sources" / "linked");
    fs::create_symlink(outside, data_dir() / "pdfs" / "link.pdf");

    struct Case {
        std::string stored;
        fs::path must_stay;
    };
    // The fourth entry shows that the form of the path counts as well as the place: an absolute
    // path is left alone even when it points into pdfs. In the fifth, "pdfs/../app.db" starts with
    // an allowed folder but resolves to the database.
    const Case kept[] = {
        {outside.string(), outside},                  // opened from elsewhere
        {"app.db", data_dir() / "app.db"},            // the database itself
        {"vl-mcp.json", data_dir() / "vl-mcp.json"},  // another own file
        {(data_dir() / "pdfs" / "inside.pdf").string(), data_dir() / "pdfs" / "inside.pdf"},
        {"pdfs/../app.db", data_dir() / "app.db"},  // climbs out
        {"sources/../../" + outside.filename().string(), data_dir() / "app.db"},
        {"sources/linked/notes.md", outside},          // through a link
        {"pdfs/link.pdf", outside},                    // a link itself
        {"pdfs", data_dir() / "pdfs" / "inside.pdf"},  // the folder itself
    };
    for (const Case& c : kept) {
        auto id = trashed("c", "2024-01-01 00:00:00");
        exec("UPDATE notes SET source_file_path = ?1 WHERE id = ?2", c.stored, id);
        EXPECT_TRUE(ok("permanent_delete_note", {{"id", id}}).is_null()) << c.stored;
        // Keeping the file does not keep the note: the row goes in every case, and the command
        // still answers with success.
        EXPECT_FALSE(row_exists(id)) << c.stored;
        EXPECT_TRUE(fs::exists(c.must_stay)) << c.stored;
    }
    EXPECT_TRUE(fs::exists(data_dir() / "app.db"));
    // The database is still the live one.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 1"), 0);

    // The counterpart to the list above: the first two are relative paths into the program's own
    // folders, one with a leading "./", and their files do go.
    for (std::string stored : {"pdfs/inside.pdf", "./sources/doc.docx", "/sources/abs.docx"}) {
        // relative_path drops the leading "/". Joining an absolute path would discard data_dir()
        // and write to the root of the file system.
        const fs::path file = data_dir() / fs::path(stored).relative_path();
        write_file(file);
        auto id = trashed("c", "2024-01-01 00:00:00");
        exec("UPDATE notes SET source_file_path = ?1 WHERE id = ?2", stored, id);
        ok("permanent_delete_note", {{"id", id}});
        // A leading "/" makes the path absolute: not one of our copies.
        EXPECT_EQ(fs::exists(file), stored.front() == '/') << stored;
    }
}

TEST_F(TrashCommands, EmptyTrashDeletesEveryTrashedRowAndCleansItsFiles) {
    auto live = note("live");
    give_files(live);
    test_support::LogCapture log;
    // An empty trash is a success with a count of 0, and the summary line is logged all the same.
    EXPECT_EQ(ok("empty_trash"), 0);
    EXPECT_TRUE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(live)));
    EXPECT_TRUE(log.contains("清空回收站: DB 删除 0 条，清理 0 个笔记的资产"));

    auto a = trashed("a", "2024-01-01 00:00:00");
    auto b = trashed("b", "2024-01-02 00:00:00");
    give_files(a);
    log.clear();
    EXPECT_EQ(ok("empty_trash"), 2);
    EXPECT_FALSE(row_exists(a));
    EXPECT_FALSE(row_exists(b));
    EXPECT_TRUE(row_exists(live));
    EXPECT_FALSE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(a)));
    EXPECT_TRUE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(live)));
    // b had no files but is counted, so the second figure is the number of notes handled, not of
    // those that had something to remove.
    EXPECT_TRUE(log.contains("清空回收站: DB 删除 2 条，清理 2 个笔记的资产"));
}

TEST_F(TrashCommands, FailuresReachTheUiAsTheirTexts) {
    // A number sent as text is refused, not converted, and a missing key, next, gets a text of its
    // own that names the command twice.
    EXPECT_EQ(error("restore_note", {{"id", "5"}}),
              "invalid args `id` for command `restore_note`: invalid type: string \"5\", "
              "expected i64");
    EXPECT_EQ(error("trash_notes_batch"),
              "invalid args `ids` for command `trash_notes_batch`: command trash_notes_batch "
              "missing required key ids");
    // Row and files have to be in place before the database is poisoned, because seeding needs
    // working statements.
    auto id = trashed("a", "2024-01-01 00:00:00");
    give_files(id);
    poison_db();
    // The expected text is taken from the error type itself, so this test checks that it reaches
    // the UI unchanged, not how it is worded.
    const std::string poisoned = velmora::AppError::poisoned_lock().display();
    EXPECT_EQ(error("empty_trash"), poisoned);
    EXPECT_EQ(error("list_trash"), poisoned);
    // A failed statement touches no file.
    EXPECT_TRUE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(id)));
}

}  // namespace
