// The orphan asset scan and clean-up through the commands, on a data
// directory holding folders of live, trashed and deleted-for-good notes,
// folders that are no note folders, and symbolic links leading out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/notes.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/image.h"
#include "services/orphan_assets.h"
#include "services/video.h"
#include "state_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Builds a data directory in which the notes' rows and their asset folders disagree in known ways,
// then checks what the scan reports and what the clean-up removes. The three note ids made in
// SetUp decide the outcome: folders of the live and the trashed note must survive, those of the
// deleted one are orphans. Paths go to the commands and come back relative to the data directory,
// so most tests take them from fmt(). A second temporary folder stands for the world outside,
// which neither command may touch even where links lead there.
class OrphanAssetsTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        live_ = note("live");
        trashed_ = note("trashed");
        // Trashing only marks the row. The note still exists, so its folders are no orphans.
        exec("UPDATE notes SET is_deleted = 1, deleted_at = datetime('now') WHERE id = ?1",
             trashed_);
        // The id outlives its row, which gives a folder number that really belonged to a note.
        gone_ = note("gone");
        exec("DELETE FROM notes WHERE id = ?1", gone_);

        for (const char* area : {"vl_assets/images", "vl_assets/attachments"}) {
            put(fmt(area, live_) + "/a.png", 10);
            put(fmt(area, trashed_) + "/a.png", 20);
        }
        // The sizes differ so that a file counted wrongly shows in the sums: this folder holds 100
        // + 50 = 150 bytes in two files, one of them nested.
        put(fmt("vl_assets/images", gone_) + "/a.png", 100);
        put(fmt("vl_assets/images", gone_) + "/deep/er/b.png", 50);
        put(fmt("vl_assets/attachments", gone_) + "/doc.pdf", 7);
        put(fmt("vl_assets/videos", gone_) + "/clip.mp4", 1000);
        put(fmt("pdfs", gone_) + "/x.pdf", 3);
        put("vl_assets/videos/999/old.mp4", 5);  // a note that never was here
        put("vl_assets/images/tmp/x.png", 1);    // not a note folder
        put("vl_assets/images/0999/x.png", 1);   // not the canonical form of 999
        put("vl_assets/images/4242", 9);         // a file, not a folder

        // Outside the data directory: a folder that links point to.
        put_outside("secret/keep.txt", 11);
        // No note has the id 888 and the name is a proper number, so being a link is the one thing
        // that keeps this entry out of the scan.
        fs::create_directory_symlink(outside_.path() / "secret", data() / "vl_assets/images/888");
        // A link inside an orphan folder, to be removed as a link.
        fs::create_directory_symlink(outside_.path() / "secret",
                                     data() / fmt("pdfs", gone_) / "link");
    }

    std::int64_t note(const std::string& title) {
        return exec("INSERT INTO notes (title, content) VALUES (?1, '')", title);
    }
    static std::string fmt(const char* area, std::int64_t id) {
        return std::string(area) + "/" + std::to_string(id);
    }
    fs::path data() const { return dir_.path(); }
    void put(const std::string& rel, std::size_t bytes) {
        test_support::write_file(data() / rel, std::string(bytes, 'x'));
    }
    void put_outside(const std::string& rel, std::size_t bytes) {
        test_support::write_file(outside_.path() / rel, std::string(bytes, 'x'));
    }
    std::vector<std::string> scanned_paths() {
        std::vector<std::string> paths;
        const ordered_json scan = ok("scan_orphan_assets");
        for (const auto& item : scan["items"]) paths.push_back(item["path"]);
        return paths;
    }

    test_support::TempDir outside_;
    std::int64_t live_ = 0, trashed_ = 0, gone_ = 0;
};

TEST_F(OrphanAssetsTest, ScanReportsFoldersOfNotesThatAreGone) {
    // Keys the command does not know are ignored.
    ordered_json scan = ok("scan_orphan_assets", {{"anything", 1}});
    // Folders come area by area, and within the videos gone_ stands before 999. The total is 150 +
    // 7 + 1000 + 5 + 3 = 1165. Missing from the list are the folders of the live and the trashed
    // note, the link 888, the names tmp and 0999, and the plain file 4242. Comparing ordered_json
    // values also fixes the order of the keys.
    ordered_json expected = {{"items",
                              {{{"kind", "images"},
                                {"noteId", gone_},
                                {"path", fmt("vl_assets/images", gone_)},
                                {"sizeBytes", 150},
                                {"fileCount", 2}},
                               {{"kind", "attachments"},
                                {"noteId", gone_},
                                {"path", fmt("vl_assets/attachments", gone_)},
                                {"sizeBytes", 7},
                                {"fileCount", 1}},
                               {{"kind", "videos"},
                                {"noteId", gone_},
                                {"path", fmt("vl_assets/videos", gone_)},
                                {"sizeBytes", 1000},
                                {"fileCount", 1}},
                               {{"kind", "videos"},
                                {"noteId", 999},
                                {"path", "vl_assets/videos/999"},
                                {"sizeBytes", 5},
                                {"fileCount", 1}},
                               // The link inside is counted as nothing: it is not followed.
                               {{"kind", "pdfs"},
                                {"noteId", gone_},
                                {"path", fmt("pdfs", gone_)},
                                {"sizeBytes", 3},
                                {"fileCount", 1}}}},
                             {"totalBytes", 1165}};
    EXPECT_EQ(scan, expected) << scan.dump(2);
    // Payloads without keys are accepted as well.
    EXPECT_EQ(ok("scan_orphan_assets", nlohmann::json()), expected);
}

// Ties the scan's list of areas to the folders the storing services use. If a service moved its
// folder and the list did not follow, the scan would look in the wrong place.
TEST(OrphanAssetAreas, AreTheFoldersTheNoteFilesAreStoredIn) {
    const fs::path data = "/data";
    const fs::path stored[] = {velmora::services::image::images_dir(data),
                               velmora::services::attachment::attachments_dir(data),
                               velmora::services::video::videos_dir(data),
                               velmora::services::asset_path::pdfs_dir(data)};
    // Has to be fatal, because the loop indexes both lists with one counter.
    ASSERT_EQ(std::size(velmora::services::orphan_assets::kAssetAreas), std::size(stored));
    for (std::size_t i = 0; i < std::size(stored); ++i)
        EXPECT_EQ(data / velmora::services::orphan_assets::kAssetAreas[i], stored[i]);
}

TEST_F(OrphanAssetsTest, ScanOfAnEmptyDataDirectory) {
    // remove_all deletes symbolic links themselves and does not follow them, so the outside folder
    // stays whole.
    fs::remove_all(data() / "vl_assets");
    fs::remove_all(data() / "pdfs");
    // Areas that do not exist are no error, and items is then an empty array, not null.
    EXPECT_EQ(ok("scan_orphan_assets"),
              (ordered_json{{"items", ordered_json::array()}, {"totalBytes", 0}}));
}

TEST_F(OrphanAssetsTest, AreaThatLeadsOutOfTheDataDirectoryIsNotScanned) {
    fs::remove_all(data() / "vl_assets/videos");
    put_outside("videos/555/v.mp4", 4);
    // The whole area is now a link. Behind it 555 looks just like the folder of a deleted note, so
    // only the place it really lies in tells it apart.
    fs::create_directory_symlink(outside_.path() / "videos", data() / "vl_assets/videos");
    for (const auto& path : scanned_paths()) EXPECT_EQ(path.find("videos"), std::string::npos);
    ordered_json result = ok("clean_orphan_assets", {{"items", {"vl_assets/videos/555"}}});
    // The last part of the path is a real folder and not a link, which is why the reason differs
    // from the one given for 888.
    EXPECT_EQ(result["skipped"][0]["reason"], "位于数据目录之外");
    EXPECT_TRUE(fs::exists(outside_.path() / "videos/555/v.mp4"));
}

TEST_F(OrphanAssetsTest, CleanRemovesExactlyTheOrphansGivenAndReportsTheRest) {
    const std::string gone_images = fmt("vl_assets/images", gone_);
    const std::string gone_pdfs = fmt("pdfs", gone_);
    // The absolute form of a folder inside the data directory is accepted too, and it is reported
    // back in its relative form.
    const std::string absolute_attachments =
        (data() / fmt("vl_assets/attachments", gone_)).string();
    // Each path with the reason it must be skipped for. Form is judged strictly: a path with .. in
    // it is refused even where it leads to a real orphan, 0999 is not taken for 999, and a leading
    // slash means the file system's root, not the data directory. 777 has the right form but no
    // folder.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {fmt("vl_assets/images", live_), "笔记仍存在"},
        {fmt("vl_assets/attachments", trashed_), "笔记仍存在"},
        {"vl_assets/images/888", "是符号链接"},
        {"../" + outside_.path().filename().string() + "/secret", "不是笔记资源目录"},
        {"vl_assets/images/../images/" + std::to_string(gone_), "不是笔记资源目录"},
        {(outside_.path() / "secret").string(), "不是笔记资源目录"},
        {"/vl_assets/videos/999", "不是笔记资源目录"},
        {"vl_assets/images", "不是笔记资源目录"},
        {"vl_assets/images/tmp", "不是笔记资源目录"},
        {"vl_assets/images/0999", "不是笔记资源目录"},
        {"vl_assets/task_files/" + std::to_string(gone_), "不是笔记资源目录"},
        {"vl_assets/images/4242", "不是目录"},
        {"vl_assets/images/777", "目录不存在"},
        {"", "不是笔记资源目录"},
    };
    // Order matters in this list, since removed and skipped are compared position by position
    // further down.
    nlohmann::json items = {gone_images, absolute_attachments, gone_pdfs};
    for (const auto& [item, reason] : refused) items.push_back(item);
    items.push_back(gone_images);  // given twice: the second finds nothing

    ordered_json result = ok("clean_orphan_assets", {{"items", items}});
    EXPECT_EQ(result["removed"],
              (ordered_json{gone_images, fmt("vl_assets/attachments", gone_), gone_pdfs}));
    // Bytes of the images, the attachment and the PDF, 160 together. The link in the PDF folder
    // adds nothing.
    EXPECT_EQ(result["removedBytes"], 150 + 7 + 3);
    // The 14 refused paths and the repeated one make 15 entries. The check is fatal because the
    // loop below indexes the answer.
    ASSERT_EQ(result["skipped"].size(), refused.size() + 1);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(result["skipped"][i]["path"], refused[i].first);
        EXPECT_EQ(result["skipped"][i]["reason"], refused[i].second) << refused[i].first;
    }
    EXPECT_EQ(result["skipped"].back()["reason"], "目录不存在");

    EXPECT_FALSE(fs::exists(data() / gone_images));
    // This folder held a link to the outside folder. That the file behind it can still be read
    // below shows that the link was removed and not followed.
    EXPECT_FALSE(fs::exists(data() / gone_pdfs));
    // Everything refused is still there, and so is what the links lead to.
    EXPECT_EQ(test_support::read_file(outside_.path() / "secret/keep.txt"), std::string(11, 'x'));
    // A refused link is left in place, not merely its target.
    EXPECT_TRUE(fs::is_symlink(data() / "vl_assets/images/888"));
    for (std::int64_t id : {live_, trashed_}) {
        EXPECT_TRUE(fs::exists(data() / fmt("vl_assets/images", id) / "a.png"));
        EXPECT_TRUE(fs::exists(data() / fmt("vl_assets/attachments", id) / "a.png"));
    }
    EXPECT_TRUE(fs::exists(data() / "vl_assets/images/tmp/x.png"));
    // What was not asked for stays, orphan or not.
    EXPECT_EQ(scanned_paths(),
              (std::vector<std::string>{fmt("vl_assets/videos", gone_), "vl_assets/videos/999"}));
}

TEST_F(OrphanAssetsTest, NoteMadeSinceTheScanKeepsItsFolder) {
    const std::string folder = fmt("vl_assets/images", gone_);
    // The images area is scanned first, so the orphan images folder heads the list.
    ASSERT_EQ(scanned_paths().front(), folder);
    // A sync brings the note back under its old id.
    exec("INSERT INTO notes (id, title, content) VALUES (?1, 'back', '')", gone_);
    // The path came from a valid scan, yet the clean-up has to ask the database again. Relying on
    // the earlier result would delete the files of a note that exists.
    ordered_json result = ok("clean_orphan_assets", {{"items", {folder}}});
    EXPECT_TRUE(result["removed"].empty());
    EXPECT_EQ(result["skipped"][0]["reason"], "笔记仍存在");
    EXPECT_TRUE(fs::exists(data() / folder / "deep/er/b.png"));
}

TEST_F(OrphanAssetsTest, FolderSwappedForALinkAfterTheScanIsLeftAlone) {
    const std::string folder = fmt("vl_assets/attachments", gone_);
    fs::remove_all(data() / folder);
    // The path keeps its proper form and its note is still gone, so only a look at the entry
    // itself at removal time reveals the change.
    fs::create_directory_symlink(outside_.path() / "secret", data() / folder);
    ordered_json result = ok("clean_orphan_assets", {{"items", {folder}}});
    EXPECT_EQ(result["skipped"][0]["reason"], "是符号链接");
    EXPECT_TRUE(fs::exists(outside_.path() / "secret/keep.txt"));
}

TEST_F(OrphanAssetsTest, OversizedRequestsChangeNothing) {
    const std::string folder = fmt("vl_assets/images", gone_);
    nlohmann::json many = nlohmann::json::array();
    many.push_back(folder);
    // One real orphan and 100000 fillers make 100001 entries, one more than allowed.
    for (int i = 0; i < 100'000; ++i) many.push_back("x");
    EXPECT_EQ(error("clean_orphan_assets", {{"items", many}}),
              "参数无效: 一次最多清理 100000 个目录（收到 100001 个）");
    // At 4097 bytes the second path is one byte over the limit and makes the whole request fail,
    // although the first path could be cleaned.
    EXPECT_EQ(error("clean_orphan_assets", {{"items", {folder, std::string(4097, 'a')}}}),
              "参数无效: 路径过长（超过 4096 字节）");
    // The real orphan stood first in both requests. Its survival shows that the limits are checked
    // before anything is removed.
    EXPECT_TRUE(fs::exists(data() / folder));
    // A single string in place of a list is an argument error, not a list of one.
    EXPECT_EQ(error("clean_orphan_assets", {{"items", folder}})
                  .rfind("invalid args `items` for command `clean_orphan_assets`: ", 0),
              0u);
}

TEST_F(OrphanAssetsTest, DatabaseFailuresAreAnswered) {
    // From here on, database access through this state fails with the poisoned lock text.
    poison_db();
    EXPECT_EQ(error("scan_orphan_assets"), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("clean_orphan_assets", {{"items", {fmt("vl_assets/images", gone_)}}}),
              "poisoned lock: another task failed inside");
    // Without the database nobody can tell whether the note exists, so the folder has to stay even
    // though it is an orphan.
    EXPECT_TRUE(fs::exists(data() / fmt("vl_assets/images", gone_)));
}

// ---- the note count ------------------------------------------------------------

using NoteCountTest = test_support::StateCommandTest;

TEST_F(NoteCountTest, EveryRowCountsTrashedHiddenAndScratchNotesIncluded) {
    // Five rows go in and one is deleted, so 4 remain. The deleted row makes the difference
    // between counting rows and counting the notes ever made, which would give 5.
    const char* rows[] = {
        "INSERT INTO notes (title, content) VALUES ('live', '')",
        "INSERT INTO notes (title, content, is_deleted) VALUES ('trash', '', 1)",
        "INSERT INTO notes (title, content, is_hidden) VALUES ('hidden', '', 1)",
        "INSERT INTO notes (title, content, is_scratch) VALUES ('scratch', '', 1)",
        "INSERT INTO notes (title, content) VALUES ('gone', '')"};
    for (const char* sql : rows) exec(sql);
    exec("DELETE FROM notes WHERE title = 'gone'");
    auto count = velmora::database::notes::count_notes(*state_->db);
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(*count, 4);

    poison_db();
    // The failure comes back as an error value, not as a count of zero.
    EXPECT_EQ(velmora::database::notes::count_notes(*state_->db).error().display(),
              "poisoned lock: another task failed inside");
}

}  // namespace
