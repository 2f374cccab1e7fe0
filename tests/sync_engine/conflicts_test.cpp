// The conflict commands through the dispatcher: listing the copies of every
// backend beside their notes, and the three resolutions, with the copy kept
// whenever a resolution fails and nothing outside the conflicts folder read,
// written or deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "database/notes.h"
#include "services/sync_v1/note_md.h"
#include "state_fixture.h"
#include "test_app_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::json;

// A copy lies in the application data under sync_conflicts/backend_<id>/ and is named after the
// stable id of its note, with an optional number: abc.md, abc_1.md. The tests lay such files down
// by hand, run the commands, and then look at both the folder and the notes table.
class ConflictCommandsTest : public test_support::StateCommandTest {
  protected:
    // The base class goes first, since exec() needs its database. The two rows get fixed ids so
    // that they match the folder names built by dir_of().
    void SetUp() override {
        StateCommandTest::SetUp();
        invoker_.set_app(&app_);
        exec(
            "INSERT INTO sync_backends (id, kind, name) VALUES (1, 'local', 'Home'), (2, 'local', "
            "'Work')");
    }
    fs::path dir_of(int backend) {
        return app_.app_data() / "sync_conflicts" / ("backend_" + std::to_string(backend));
    }
    // Makes the folder on demand and overwrites a file of the same name. The temporary stream
    // closes at the end of its statement, so the text is on disk before a command reads it.
    fs::path copy(int backend, const std::string& name, const std::string& text) {
        fs::create_directories(dir_of(backend));
        const fs::path p = dir_of(backend) / name;
        std::ofstream(p) << text;
        return p;
    }
    // The stable id is set afterwards to a short, known one, because it is what ties the note to a
    // copy's file name.
    std::int64_t note(const std::string& uuid, const std::string& title,
                      const std::string& content) {
        auto n = database::notes::create_note(*state_->db, {title, content, std::nullopt}).value();
        exec("UPDATE notes SET stable_uuid = ?1 WHERE id = ?2", uuid, n.id);
        return n.id;
    }
    // Gives "" on success and the error text otherwise. A command that didn't answer exactly once
    // gets a text of its own, so it can't pass for a success.
    std::string resolve(const fs::path& file, const std::string& how,
                        std::optional<std::string> merged = std::nullopt) {
        json args = {{"conflictFilePath", file.string()}, {"resolution", how}};
        // Without a merged text the key is left out altogether, which is what the refusal of
        // "merged" is tested with.
        if (merged) args["mergedContent"] = *merged;
        auto out = invoker_.call("sync_v1_resolve_conflict", args);
        if (!out.answered_once()) return "<no answer>";
        return out.answer().ok ? "" : out.answer().error();
    }

    test_support::TestAppHandle app_;
};

TEST_F(ConflictCommandsTest, ListsEveryBackendsCopiesBesideTheirNotes) {
    // No conflicts folder has been made yet, and that is an empty list, not an error.
    EXPECT_EQ(ok("sync_v1_list_conflicts"), nlohmann::ordered_json::array());

    note("abc", "Local title", "local text");
    // An encrypted note has only this placeholder as its content, and is_encrypted marks it.
    const auto sealed = note("sec", "Sealed", "🔒 已加密");
    exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", sealed);
    // Five files, four results: abc.md and abc_1.md are two copies for one note, the .txt is
    // skipped, and lost.md has no note.
    copy(1, "abc.md", services::sync_v1::note_md::note_file_text("Remote title", "remote text"));
    copy(1, "abc_1.md", "# Older\n\nolder text");
    copy(1, "abc.txt", "not listed");
    copy(2, "sec.md", "c2VjcmV0");
    copy(2, "lost.md", "# Lost note\n\nonly here");

    const auto list = ok("sync_v1_list_conflicts");
    ASSERT_EQ(list.size(), 4u);
    std::map<std::string, nlohmann::ordered_json> by_file;
    // Looked up by file name, so the test doesn't depend on the order of the list. That works
    // because no name occurs under both backends.
    for (const auto& item : list) by_file[item["conflictFileName"]] = item;
    const auto& abc = by_file.at("abc.md");
    EXPECT_EQ(abc["backendId"], 1);
    EXPECT_EQ(abc["backendName"], "Home");
    EXPECT_EQ(abc["stableId"], "abc");
    // The title is the local note's, not the "Remote title" in the copy. The copy's heading is
    // also cut from remoteContent, leaving just the body.
    EXPECT_EQ(abc["title"], "Local title");
    EXPECT_EQ(abc["localContent"], "local text");
    EXPECT_EQ(abc["remoteContent"], "remote text");
    EXPECT_EQ(abc["conflictFilePath"], (dir_of(1) / "abc.md").string());
    EXPECT_TRUE(abc["detectedAt"].is_string());
    EXPECT_EQ(abc["noteMissingLocally"], false);
    // The number is taken off: abc_1 belongs to abc.
    EXPECT_EQ(by_file.at("abc_1.md")["stableId"], "abc");
    EXPECT_EQ(by_file.at("abc_1.md")["remoteContent"], "older text");
    const auto& sec = by_file.at("sec.md");
    // For an encrypted note neither side is shown, neither the placeholder nor what the copy
    // holds.
    EXPECT_EQ(sec["encrypted"], true);
    EXPECT_EQ(sec["localContent"], "");
    EXPECT_EQ(sec["remoteContent"], "");
    // With no local note, the title comes from the copy's own heading.
    const auto& lost = by_file.at("lost.md");
    EXPECT_EQ(lost["noteId"], nullptr);
    EXPECT_EQ(lost["title"], "Lost note");
    EXPECT_EQ(lost["remoteContent"], "only here");
    EXPECT_EQ(lost["noteMissingLocally"], true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : abc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"backendId", "backendName", "stableId", "noteId",
                                              "title", "conflictFilePath", "conflictFileName",
                                              "detectedAt", "localContent", "remoteContent",
                                              "encrypted", "noteMissingLocally"}));
}

TEST_F(ConflictCommandsTest, TheThreeResolutionsWriteTheNoteAndRemoveItsCopies) {
    const std::string remote = services::sync_v1::note_md::note_file_text("Remote", "remote text");
    struct Case {
        const char* how;
        std::optional<std::string> merged;
        std::string title, content;
    };
    // Only use_remote takes over the title; merged changes the content and keeps the local title.
    const std::vector<Case> cases = {
        {"keep_local", std::nullopt, "Mine", "mine"},
        {"use_remote", std::nullopt, "Remote", "remote text"},
        {"merged", "both texts", "Mine", "both texts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The previous pass has changed the note, so each resolution starts from a fresh one with
        // the same stable id.
        exec("DELETE FROM notes");
        const auto id = note("abc", "Mine", "mine");
        // Set far back, so that any new time is greater; in this format, text order is time order.
        // keep_local has to advance the time as well, though the text stays.
        exec("UPDATE notes SET updated_at = '2024-01-01 00:00:00' WHERE id = ?1", id);
        const auto file = copy(1, "abc.md", remote);
        // abc_2.md is another copy for the same note and goes with it. abcd.md merely begins with
        // the same letters and must stay.
        copy(1, "abc_2.md", remote);
        copy(1, "abcd.md", remote);
        EXPECT_EQ(resolve(file, c.how, c.merged), "");
        EXPECT_EQ(value<std::string>("SELECT title || '|' || content FROM notes WHERE id = ?1", id),
                  c.title + "|" + c.content);
        EXPECT_GT(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
                  "2024-01-01 00:00:00");
        EXPECT_FALSE(fs::exists(dir_of(1) / "abc.md"));
        EXPECT_FALSE(fs::exists(dir_of(1) / "abc_2.md"));
        EXPECT_TRUE(fs::exists(dir_of(1) / "abcd.md"));
    }
}

TEST_F(ConflictCommandsTest, MissingAndEncryptedNotesAreResolvedWithoutTouchingTheirText) {
    const auto file = copy(1, "new.md", "# From remote\n\nbody");
    // There is no note to overwrite, so use_remote creates one under the stable id from the file
    // name. The 1 at the end says it lies in no folder.
    EXPECT_EQ(resolve(file, "use_remote"), "");
    EXPECT_EQ(value<std::string>(
                  "SELECT title || '|' || content || '|' || (folder_id IS NULL) FROM notes "
                  "WHERE stable_uuid = 'new'"),
              "From remote|body|1");

    // Keeping a local side that doesn't exist removes the copy and creates no note.
    const auto gone = copy(1, "gone.md", "x");
    EXPECT_EQ(resolve(gone, "keep_local"), "");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = 'gone'"), 0);

    const auto sealed = note("sec", "Sealed", "🔒 已加密");
    exec("UPDATE notes SET is_encrypted = 1, encrypted_blob = x'01' WHERE id = ?1", sealed);
    const auto sec = copy(1, "sec.md", "AQ==");
    // The call succeeds and the copy goes, but placeholder and blob must be as before: text from a
    // copy written into an encrypted note would replace what only the blob holds.
    EXPECT_EQ(resolve(sec, "use_remote"), "");
    EXPECT_FALSE(fs::exists(sec));
    EXPECT_EQ(value<std::string>("SELECT content || hex(encrypted_blob) FROM notes WHERE id = ?1",
                                 sealed),
              "🔒 已加密01");

    // In the trash too, an encrypted note keeps its blob.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", sealed);
    // The call above removed the file, so it is laid down again.
    const auto trashed = copy(1, "sec.md", "AQ==");
    EXPECT_EQ(resolve(trashed, "merged", "plain text"), "");
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_EQ(value<std::string>("SELECT content || hex(encrypted_blob) FROM notes WHERE id = ?1",
                                 sealed),
              "🔒 已加密01");
}

TEST_F(ConflictCommandsTest, RefusalsKeepTheCopyAndTouchNothingOutside) {
    const auto id = note("abc", "Mine", "mine");
    const auto file = copy(1, "abc.md", "# R\n\nr");
    // The text is demanded before anything is removed, so the user can try again with the same
    // copy.
    EXPECT_EQ(resolve(file, "merged"), "缺少合并结果内容");
    EXPECT_TRUE(fs::exists(file));

    // Both files exist and could be read, so the refusals below can only come from where they lie.
    const fs::path outside = dir_.path() / "abc.md";
    std::ofstream(outside) << "# Outside\n\nx";
    const fs::path beside = app_.app_data() / "abc.md";
    std::ofstream(beside) << "# Beside\n\nx";
    // The link's own path is inside the folder and only its target is outside, so comparing path
    // prefixes wouldn't be enough to refuse it.
    fs::create_symlink(outside, dir_of(1) / "abc_link.md");
    // In the second path the two ".." lead from backend_1 over sync_conflicts to the application
    // data, and so to the file `beside`.
    for (const fs::path& p :
         {outside, dir_of(1) / ".." / ".." / "abc.md", dir_of(1) / "abc_link.md"}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(resolve(p, "use_remote"), "非法的冲突文件路径（不在 sync_conflicts 目录内）");
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "mine");
    // A path inside the folder with no file gets a different message; only its fixed start is
    // compared.
    EXPECT_TRUE(
        resolve(dir_of(1) / "none.md", "keep_local").starts_with("冲突文件不存在或无法访问: "));

    // An unknown resolution already fails as an argument and leaves the copy alone.
    auto out = invoker_.call("sync_v1_resolve_conflict",
                             json{{"conflictFilePath", file.string()}, {"resolution", "theirs"}});
    ASSERT_TRUE(out.answered_once());
    EXPECT_NE(out.answer().error().find("invalid args `resolution`"), std::string::npos);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
