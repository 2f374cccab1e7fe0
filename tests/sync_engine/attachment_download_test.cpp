// The pull's attachment step against a real local-folder store and a real
// data directory: what is fetched and announced, where the bytes land, and
// that no remote name (path, hash or extension) and no planted symbolic
// link leads a write out of the asset trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "database/mod.h"
#include "db_helpers.h"
#include "disk_faults.h"
#include "engine_fixture.h"
#include "faulty_backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/pull_attachments.h"
#include "store_writer.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace {

namespace fs = std::filesystem;
namespace m = velmora::services::sync_v1::manifest;
namespace pull = velmora::services::sync_v1::pull;
using test_support::BackendOp;
using test_support::Fault;
using test_support::FaultKind;
using test_support::FaultyBackend;

// One call of the progress callback. The defaulted comparison lets a test check the whole
// sequence, with its order and counters, in one EXPECT_EQ.
struct Progress {
    std::string message;
    std::uint64_t current;
    std::uint64_t total;
    bool operator==(const Progress&) const = default;
};

// Runs the step on a data directory and a store that lie side by side in one temporary folder. The
// step reads through `faulty_`, which counts calls and can inject faults, while the tests fill
// `store_` directly. Results gather in the members, so a test with several runs must clear them or
// expect sums.
class AttachmentDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The database file is opened inside this folder, so the folder has to exist first.
        fs::create_directories(data_);
        auto opened = velmora::database::DbHandle::open((data_ / "app.db").string());
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = std::move(*opened);
        fs::create_directories(store_dir_);
    }

    // Puts the bytes into the store and gives the manifest entry.
    m::AttachmentEntry stored(const std::string& bytes, std::vector<std::string> paths,
                              std::optional<std::string> ext = "png") {
        m::AttachmentEntry e;
        // Hash and size are taken from the real bytes, so the entry is honest. A test that needs a
        // lying one overwrites the stored object or sets the fields by hand.
        e.hash = vl_core::sha256_hex(bytes);
        e.size = static_cast<std::int64_t>(bytes.size());
        e.ext = std::move(ext);
        e.paths = std::move(paths);
        EXPECT_TRUE(store_.put_attachment(e.hash, bytes));
        return e;
    }

    // `downloaded_`, `errors_` and `progress_` are added to and not reset here. The entries go
    // through the fault-injecting backend unless a test passes another.
    void run(const std::vector<m::AttachmentEntry>& entries,
             velmora::services::sync_v1::Backend* backend = nullptr) {
        pull::download_attachments(
            *db_, data_, backend ? *backend : faulty_, entries,
            [&](const std::string& message, std::uint64_t current, std::uint64_t total) {
                progress_.push_back({message, current, total});
            },
            downloaded_, errors_);
    }

    // read_file gives "" for a missing file, so comparing the result with "" also covers a staging
    // copy that was never written.
    std::string staged(const m::AttachmentEntry& e, const std::string& ext) {
        return test_support::read_file(data_ / "vl_assets/sync_in" / (e.hash + "." + ext));
    }

    // The names in the staging folder, sorted.
    std::vector<std::string> staging_names() {
        std::vector<std::string> out;
        // With the error code, a staging folder that does not exist yet gives an empty list
        // instead of an exception.
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(data_ / "vl_assets/sync_in", ec))
            out.push_back(f.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Every file below the data directory but the database's own.
    std::vector<std::string> files_outside_assets() {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(data_); it != fs::end(it); ++it) {
            const std::string rel = fs::relative(it->path(), data_).string();
            // The prefix test for app.db also passes over names that extend it, such as
            // app.db-wal.
            if (rel == "vl_assets" || rel.starts_with("vl_assets/") || rel.starts_with("app.db"))
                continue;
            if (!it->is_directory()) out.push_back(rel);
        }
        return out;
    }

    // The order of these members matters: the paths are built from `dir_`, the store from its path
    // and the faulty backend from the store. Destruction runs the other way, so the database
    // handle goes before the temporary folder that holds its file.
    test_support::TempDir dir_;
    fs::path data_ = dir_.path() / "data";
    fs::path store_dir_ = dir_.path() / "store";
    velmora::services::sync_v1::LocalBackend store_{store_dir_.string()};
    FaultyBackend faulty_{store_};
    std::unique_ptr<velmora::database::DbHandle> db_;
    std::vector<Progress> progress_;
    std::uint64_t downloaded_ = 0;
    std::vector<std::string> errors_;
};

TEST_F(AttachmentDownloadTest, FetchesWhatTheIndexLacksStagesItAndPlacesItsPaths) {
    auto picture = stored("PNG bytes", {"vl_assets/images/a.png", "pdfs/copy.png"});
    auto loose = stored("no paths, no ext", {}, std::nullopt);
    auto known = stored("already here", {"vl_assets/images/known.png"});
    // The index row below makes `known` an attachment this device already has. No file is written
    // for it, so the test shows that the index alone decides.
    const std::int64_t note =
        test_support::exec_sql(*db_, "INSERT INTO notes (title, content) VALUES ('n', 'c')");
    test_support::exec_sql(*db_,
                           "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex) "
                           "VALUES (?1, 'vl_assets/images/known.png', ?2)",
                           note, known.hash);

    run({picture, loose, known});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    // The known attachment is neither fetched nor counted, and the progress total is 2 instead of
    // 3 for the same reason.
    EXPECT_EQ(downloaded_, 2u);
    EXPECT_EQ(faulty_.calls(BackendOp::GetAttachment), 2u);
    EXPECT_EQ(progress_, (std::vector<Progress>{
                             {"下载附件 " + picture.hash.substr(0, 8) + " (9 bytes)", 1, 2},
                             {"下载附件 " + loose.hash.substr(0, 8) + " (16 bytes)", 2, 2}}));
    // The staging copy of what lies at its paths now is gone; one without
    // paths is the only copy.
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/sync_in" / (picture.hash + ".png")));
    // An entry without an extension is staged under its hash with "bin".
    EXPECT_EQ(staged(loose, "bin"), "no paths, no ext");
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/a.png"), "PNG bytes");
    EXPECT_EQ(test_support::read_file(data_ / "pdfs/copy.png"), "PNG bytes");
    // An indexed attachment is skipped altogether: its missing file is not restored by this step.
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/images/known.png"));
}

TEST_F(AttachmentDownloadTest, ASecondRunBeforeTheIndexLearnsFetchesNothingAndChangesNothing) {
    auto a = stored("alpha", {"vl_assets/images/a.png", "attachments/a.bin"});
    auto b = stored("beta", {"sources/b.txt"}, "txt");
    run({a, b});
    ASSERT_EQ(faulty_.calls(BackendOp::GetAttachment), 2u);
    const auto target = data_ / "vl_assets/images/a.png";
    // An hour-old time makes a rewrite visible: writing the same bytes again would leave the
    // content equal but move the time forward.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(target, old_time);
    // Only the progress is cleared. The call count and `downloaded_` go on from the first run, so
    // an unchanged 2 means that the second run added nothing.
    progress_.clear();

    run({a, b});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(faulty_.calls(BackendOp::GetAttachment), 2u) << "the bytes are here already";
    EXPECT_EQ(downloaded_, 2u);
    EXPECT_EQ(fs::last_write_time(target), old_time);
    // Attachments found on this device still get a progress line each, with another wording and
    // the same numbering, though they do not count as downloaded.
    EXPECT_EQ(progress_, (std::vector<Progress>{
                             {"本机已有附件 " + a.hash.substr(0, 8) + " (5 bytes)", 1, 2},
                             {"本机已有附件 " + b.hash.substr(0, 8) + " (4 bytes)", 2, 2}}));
    EXPECT_EQ(staging_names(), std::vector<std::string>{});
}

TEST_F(AttachmentDownloadTest, LocalBytesFillMissingPathsOnlyWhenTheyMatchTheHash) {
    // The three entries stand for three sources of the bytes: another path of the same attachment,
    // its staging copy, and the store when nothing local matches.
    auto a = stored("alpha", {"vl_assets/images/a.png", "attachments/a.bin"});
    auto b = stored("bravo", {"sources/b.txt"}, "txt");
    auto c = stored("charlie", {"vl_assets/files/c.png"});
    run({a, b, c});
    ASSERT_EQ(faulty_.calls(BackendOp::GetAttachment), 3u);

    // a: one path lost, the other holds the bytes. b: its path altered to
    // bytes of the same size, a staging copy intact (as a pull whose path
    // failed leaves it). c: path and staging copy altered, so only the
    // store has its bytes.
    fs::remove(data_ / "attachments/a.bin");
    // "BRAVO" and "bravo" both have 5 bytes, so a check by size would accept the altered file;
    // only the hash tells them apart.
    test_support::write_file(data_ / "sources/b.txt", "BRAVO");
    test_support::write_file(data_ / "vl_assets/sync_in" / (b.hash + ".txt"), "bravo");
    test_support::write_file(data_ / "vl_assets/files/c.png", "CHARLIE");
    test_support::write_file(data_ / "vl_assets/sync_in" / (c.hash + ".png"), "CHARLIE");
    run({a, b, c});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    // Three fetches from the first run and one for c make 4, and `downloaded_` grows by the same
    // one.
    EXPECT_EQ(faulty_.calls(BackendOp::GetAttachment), 4u) << "only c is fetched again";
    EXPECT_EQ(downloaded_, 4u);
    EXPECT_EQ(test_support::read_file(data_ / "attachments/a.bin"), "alpha");
    EXPECT_EQ(test_support::read_file(data_ / "sources/b.txt"), "bravo");
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/files/c.png"), "charlie");
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/sync_in" / (b.hash + ".txt")));
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/sync_in" / (c.hash + ".png")));
    // The altered files were this device's own bytes: kept before replaced.
    for (const auto& [mine, ext] : {std::pair{"BRAVO", ".txt"}, std::pair{"CHARLIE", ".png"}}) {
        EXPECT_EQ(test_support::read_file(data_ / "vl_assets/sync_in" /
                                          (vl_core::sha256_hex(mine) + ext)),
                  mine);
    }
}

// A pulled attachment takes its space once: its staging copy goes when its
// bytes lie at every one of its paths, and stays while it is the only copy.
TEST_F(AttachmentDownloadTest, AStagingCopyStaysOnlyWhileItIsNeeded) {
    auto placed = stored("placed everywhere", {"vl_assets/images/p.png", "attachments/p.bin"});
    auto blocked = stored("one path blocked", {"vl_assets/images/b.png", "vl_assets/files/b.png"});
    auto loose = stored("no paths", {});
    fs::create_directories(data_ / "vl_assets/files/b.png/inside");  // no file can go there

    run({placed, blocked, loose});
    // The blocked path gives one error line, yet all three count as downloaded: the count follows
    // the fetched bytes, not whether every path could be filled.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("还原附件到 ")) << errors_[0];
    EXPECT_EQ(downloaded_, 3u);
    EXPECT_EQ(test_support::read_file(data_ / "attachments/p.bin"), "placed everywhere");
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/b.png"), "one path blocked");
    // The names are hashes, so their order is not that of the list; both sides are sorted before
    // they are compared.
    std::vector<std::string> kept = {blocked.hash + ".png", loose.hash + ".png"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(staging_names(), kept);

    // The next pull places the blocked path from the staging copy, then lets it go.
    fs::remove_all(data_ / "vl_assets/files/b.png");
    errors_.clear();
    run({placed, blocked, loose});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(faulty_.calls(BackendOp::GetAttachment), 3u) << "nothing fetched again";
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/files/b.png"), "one path blocked");
    // The attachment without paths keeps its copy after this run too, as nothing else holds its
    // bytes.
    EXPECT_EQ(staging_names(), std::vector<std::string>{loose.hash + ".png"});
}

// Attachments that fit on the disk once land there: none needs its space
// twice on the way.
TEST_F(AttachmentDownloadTest, AttachmentsThatFitOnceAllLandOnANearlyFullDisk) {
    std::vector<m::AttachmentEntry> entries;
    for (char c : {'a', 'b', 'c'})
        entries.push_back(stored(std::string(200 << 10, c), {std::string("vl_assets/files/") + c}));
    // The limit leaves 700 KiB on top of what the data directory uses now. Three files of 200 KiB
    // need 600; holding even one of them twice at the end would need 800 and fail.
    auto disk = test_support::DiskFaults::small_disk(
        data_, test_support::DiskFaults::used_bytes(data_) + (700 << 10));
    run(entries);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(downloaded_, 3u);
    // The content is checked by hash, so a file cut short by the full disk would not pass for a
    // placed one.
    for (const auto& e : entries)
        EXPECT_EQ(vl_core::sha256_hex(test_support::read_file(data_ / e.paths[0])), e.hash);
    EXPECT_EQ(staging_names(), std::vector<std::string>{});
}

// What earlier pulls left in the staging folder goes when the attachment
// index names a file that holds the same bytes; what exists nowhere else
// stays, even on a pull with nothing to fetch.
TEST_F(AttachmentDownloadTest, EarlierStagingCopiesGoWhenTheIndexedFileHoldsTheirBytes) {
    const fs::path staging = data_ / "vl_assets/sync_in";
    const std::int64_t note =
        test_support::exec_sql(*db_, "INSERT INTO notes (title, content) VALUES ('n', 'c')");
    // Writes an index row with the hash of the given bytes, whatever the file at that path holds.
    // This is how a row can disagree with its file below.
    auto index = [&](const std::string& rel, const std::string& bytes) {
        test_support::exec_sql(*db_,
                               "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex) "
                               "VALUES (?1, ?2, ?3)",
                               note, rel, vl_core::sha256_hex(bytes));
    };
    const std::string copied(3000, 'c'), changed = "changed bytes", mine = "kept local bytes";
    test_support::write_file(data_ / "vl_assets/images/copied.png", copied);
    index("vl_assets/images/copied.png", copied);
    // The row promises the hash of `changed`, but the file holds other bytes. The staging copy is
    // then the last one with the promised content and has to stay.
    test_support::write_file(data_ / "vl_assets/images/changed.png", "other bytes now");
    index("vl_assets/images/changed.png", changed);
    test_support::write_file(staging / (vl_core::sha256_hex(copied) + ".png"), copied);
    test_support::write_file(staging / (vl_core::sha256_hex(changed) + ".png"), changed);
    // No index row names these bytes, so this copy stays as well. The next file is not named by a
    // hash and is left alone for that reason.
    test_support::write_file(staging / (vl_core::sha256_hex(mine) + ".md"), mine);
    test_support::write_file(staging / "readme.txt", "not a staging name");

    test_support::LogCapture logs;
    // An empty list still runs the tidying. The log capture has to exist before this call, since
    // it records only lines written during its life.
    run({});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    std::vector<std::string> left = {vl_core::sha256_hex(changed) + ".png",
                                     vl_core::sha256_hex(mine) + ".md", "readme.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(staging_names(), left);
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/copied.png"), copied);
    // One copy was removed, and 3000 is the length of `copied`, so the message reports the bytes
    // really freed.
    EXPECT_TRUE(logs.contains("[sync_v1] 已清理 sync_in 中 1 个已在原位的附件副本（3000 字节）"));
}

TEST_F(AttachmentDownloadTest, HostilePathsAreRefusedOneByOne) {
    const std::string app_db_before = test_support::read_file(data_ / "app.db");
    // The cases cover steps to a parent, absolute and drive-letter paths, backslashes, the empty
    // path, the data directory's own files, empty and "." segments, a folder that is not an asset
    // tree, and a path that is too long.
    const std::vector<std::string> hostile = {"../x.png",
                                              "/etc/x",
                                              "\\x.png",
                                              "C:\\x",
                                              "a:/b",
                                              "",
                                              "app.db",
                                              "data_dir.txt",
                                              "a/../../app.db",
                                              "vl_assets/../app.db",
                                              "vl_assets//x.png",
                                              "vl_assets/./x.png",
                                              "notes/outside.png",
                                              "vl_assets/a\\b.png",
                                              "vl_assets/" + std::string(600, 'a')};
    std::vector<std::string> paths = hostile;
    // The one good path comes last, so it is written only if the refusals before it do not end the
    // entry.
    paths.push_back("vl_assets/images/ok.png");
    auto e = stored("bytes", paths);

    run({e});
    std::vector<std::string> expected;
    for (const std::string& p : hostile) {
        // A long path is shown by its first 200 bytes and an ellipsis. The last hostile path has
        // 610 bytes, 10 for "vl_assets/" and 600 letters, and is the one that gets cut.
        const std::string shown = p.size() > 200 ? p.substr(0, 200) + "…" : p;
        expected.push_back("拒绝可疑附件路径 " + shown + " (hash " + e.hash.substr(0, 8) + ")");
    }
    EXPECT_EQ(errors_, expected);
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/ok.png"), "bytes");
    EXPECT_EQ(files_outside_assets(), std::vector<std::string>{});
    EXPECT_EQ(test_support::read_file(data_ / "app.db"), app_db_before);
    // From the data directory, "../x.png" would land here, beside it.
    EXPECT_FALSE(fs::exists(dir_.path() / "x.png"));
}

TEST_F(AttachmentDownloadTest, ASymbolicLinkOnTheWayOrAtTheNameIsNeverFollowed) {
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    test_support::write_file(outside / "victim.png", "precious");
    fs::create_directories(data_ / "vl_assets/files");
    // One link stands in for a folder on the way and the other for the file itself. The paths
    // below reach an existing file through the first, a folder still to be made through it, and
    // the second link by name.
    fs::create_directory_symlink(outside, data_ / "vl_assets/images");
    fs::create_symlink(outside / "victim.png", data_ / "vl_assets/files/link.png");

    auto e = stored("evil", {"vl_assets/images/victim.png", "vl_assets/images/new/x.png",
                             "vl_assets/files/link.png"});
    run({e});
    ASSERT_EQ(errors_.size(), 3u);
    // A path can fail while its folder is made or while the file is placed, so both message
    // openings are accepted.
    for (const std::string& line : errors_)
        EXPECT_TRUE(line.starts_with("还原附件到 ") || line.starts_with("创建附件目录失败 "))
            << line;
    EXPECT_EQ(test_support::read_file(outside / "victim.png"), "precious");
    EXPECT_FALSE(fs::exists(outside / "new"));
    // The link must also not be replaced by a regular file: it is still a link after the run.
    EXPECT_TRUE(fs::is_symlink(data_ / "vl_assets/files/link.png"));
    // The fetch itself succeeded, so the attachment counts although none of its paths could be
    // written.
    EXPECT_EQ(downloaded_, 1u);

    // A linked staging folder is refused the same way.
    errors_.clear();
    downloaded_ = 0;
    // The earlier run created the staging folder, so it must go before a link can take its name.
    fs::remove_all(data_ / "vl_assets/sync_in");
    fs::create_directory_symlink(outside, data_ / "vl_assets/sync_in");
    run({stored("second", {})});
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("写入附件 ")) << errors_[0];
    // Bytes that could not be staged do not count as downloaded, unlike those above that failed
    // only at their paths.
    EXPECT_EQ(downloaded_, 0u);
    // The outside folder still has its single entry, victim.png, so nothing was staged through the
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(AttachmentDownloadTest, BytesMustMatchTheirHashAndRemoteNamesAreChecked) {
    // The store holds other bytes under a hash (a cut or altered object).
    auto lying = stored("the real bytes", {"vl_assets/images/lie.png"});
    // Storing again under the same hash replaces the object. "the real" has 8 bytes, the number
    // the error line gives.
    ASSERT_TRUE(store_.put_attachment(lying.hash, "the real"));
    m::AttachmentEntry bad_hash;
    bad_hash.hash = "../../../../etc/passwd";
    bad_hash.paths = {"vl_assets/images/p.png"};
    // An extension with path parts and one of 17 letters are not errors: the attachment is kept
    // and staged as "bin" instead.
    auto bad_ext = stored("odd ext", {}, "../../x");
    auto long_ext = stored("long ext", {}, std::string(17, 'a'));

    run({lying, bad_hash, bad_ext, long_ext});
    // The refused hash is reported before the mismatch although it stands second in the list: it
    // is turned away before the contents of fetched objects are checked.
    EXPECT_EQ(errors_,
              (std::vector<std::string>{"拒绝可疑附件 hash ../../../../etc/passwd",
                                        "下载附件 " + lying.hash.substr(0, 8) +
                                            " 失败: 内容与 hash 不符（8 bytes），未写入"}));
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/images/lie.png"));
    EXPECT_EQ(staged(lying, "png"), "");
    EXPECT_EQ(staged(bad_ext, "bin"), "odd ext");
    EXPECT_EQ(staged(long_ext, "bin"), "long ext");
    // The two with odd extensions count; the mismatch and the refused hash do not.
    EXPECT_EQ(downloaded_, 2u);
    EXPECT_EQ(files_outside_assets(), std::vector<std::string>{});
}

TEST_F(AttachmentDownloadTest, CutOrCorruptedTransfersWriteNothing) {
    for (FaultKind kind : {FaultKind::Cut, FaultKind::Corrupt}) {
        errors_.clear();
        // Without this, the fault of the first round would still be armed in the second, and the
        // round would not test its own kind.
        faulty_.clear_faults();
        faulty_.add_fault(Fault{.op = BackendOp::GetAttachment, .nth = 0, .kind = kind});
        // The kind is part of the bytes and of the path, so the rounds share neither hash nor
        // file, and the second cannot find anything from the first.
        auto e = stored("bytes of " + std::to_string(static_cast<int>(kind)),
                        {"vl_assets/files/f" + std::to_string(static_cast<int>(kind))});
        run({e});
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_NE(errors_[0].find("内容与 hash 不符"), std::string::npos) << errors_[0];
        EXPECT_FALSE(fs::exists(data_ / e.paths[0]));
        EXPECT_EQ(staged(e, "png"), "");
    }
    // The counter is not reset between the rounds, so 0 here covers both kinds of fault.
    EXPECT_EQ(downloaded_, 0u);
}

TEST_F(AttachmentDownloadTest, SameBytesAreLeftAloneOtherBytesAreKeptBeforeTheyAreReplaced) {
    test_support::write_file(data_ / "vl_assets/images/same.png", "content");
    test_support::write_file(data_ / "vl_assets/images/other.png", "mine");
    // Setting the time back two days shows whether the file with equal bytes was rewritten or left
    // alone.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(data_ / "vl_assets/images/same.png", old_time);

    auto e = stored("content", {"vl_assets/images/same.png", "vl_assets/images/other.png"});
    run({e});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(fs::last_write_time(data_ / "vl_assets/images/same.png"), old_time);
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/other.png"), "content");
    // "mine" existed only at the replaced path. It is found again in the staging folder under its
    // own hash, with that path's extension.
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/sync_in" /
                                      (vl_core::sha256_hex("mine") + ".png")),
              "mine");
}

TEST_F(AttachmentDownloadTest, AFailingOrEmptyAnswerSkipsOnlyThatAttachment) {
    auto first = stored("one", {"vl_assets/images/1.png"});
    auto second = stored("two", {"vl_assets/images/2.png"});
    auto third = stored("three", {"vl_assets/images/3.png"});
    // The second fetch fails with this text, which has to reach the error line unchanged. The
    // attachments before and after it must still land.
    faulty_.add_fault(Fault{.op = BackendOp::GetAttachment, .nth = 2, .text = "连接被重置"});
    run({first, second, third});
    EXPECT_EQ(errors_, std::vector<std::string>{"下载附件 " + second.hash.substr(0, 8) +
                                                " 失败: 连接被重置"});
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/1.png"), "one");
    EXPECT_FALSE(fs::exists(data_ / "vl_assets/images/2.png"));
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/3.png"), "three");
    EXPECT_EQ(downloaded_, 2u);

    errors_.clear();
    // The hash is well formed, but the store has no object for it. That is an empty answer and not
    // a failed call, so it gets a message of its own.
    m::AttachmentEntry absent;
    absent.hash = vl_core::sha256_hex("never stored");
    run({absent});
    EXPECT_EQ(errors_, std::vector<std::string>{"远端 manifest 有附件 " + absent.hash.substr(0, 8) +
                                                " 但 get_attachment 返回空"});
}

TEST_F(AttachmentDownloadTest, ManyAttachmentsKeepTheirLinesInOrderAndOneNameIsWrittenInListOrder) {
    // More attachments than are written at once, with failures among them.
    std::vector<m::AttachmentEntry> entries;
    std::vector<std::string> expected;
    std::size_t folders = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string bytes = "bytes " + std::to_string(i);
        auto e = stored(bytes, {"vl_assets/files/" + std::to_string(i) + ".bin"});
        // Nine values of i match here: 3, 10, 17 and so on up to 59. The object is overwritten
        // with "other", whose 5 bytes appear in the expected line.
        if (i % 7 == 3) {
            ASSERT_TRUE(store_.put_attachment(e.hash, "other"));
            expected.push_back("下载附件 " + e.hash.substr(0, 8) +
                               " 失败: 内容与 hash 不符（5 bytes），未写入");
        } else if (i % 11 == 5) {
            // The path of a folder: no file can take its place.
            fs::create_directories(data_ / e.paths[0] / "inside");
            // Counts the blocked paths actually made: 5, 16, 27 and 49. The value 38 fits this
            // rule too, but the first branch has already taken it.
            ++folders;
        }
        entries.push_back(std::move(e));
    }
    run(entries);
    std::vector<std::string> mismatches;
    std::vector<std::size_t> placed_failures;
    // Sorts the lines by cause, so that the mismatches can be compared in full and the placing
    // failures by number. A line of any other kind fails the check for the placing message.
    for (std::size_t i = 0; i < errors_.size(); ++i) {
        if (errors_[i].find("内容与 hash 不符") != std::string::npos) {
            mismatches.push_back(errors_[i]);
        } else {
            EXPECT_NE(errors_[i].find("还原附件到"), std::string::npos) << errors_[i];
            placed_failures.push_back(i);
        }
    }
    EXPECT_EQ(mismatches, expected);
    // Each line stands where its attachment stands in the list.
    std::vector<std::string> in_list_order;
    // Rebuilds the list by going through the entries in order and collecting the lines that name
    // each one, by hash or by file. The slash before the name keeps "5.bin" from matching
    // "15.bin". A line out of place, unmatched or matched twice makes the two lists differ.
    for (int i = 0; i < 60; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        for (const std::string& line : errors_)
            if (line.find(entries[i].hash.substr(0, 8)) != std::string::npos ||
                line.find("/" + name) != std::string::npos)
                in_list_order.push_back(line);
    }
    EXPECT_EQ(in_list_order, errors_);
    EXPECT_EQ(placed_failures.size(), folders);
    // The nine mismatches are taken off 60, leaving 51. The four blocked paths still count, as
    // their bytes were fetched intact.
    EXPECT_EQ(downloaded_, 60u - expected.size());
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/files/0.bin"), "bytes 0");

    // Two attachments that name one path: the later one in the list is the file.
    errors_.clear();
    // Both entries want the same file with different bytes, so the outcome would depend on timing
    // if the writes to one name were not kept in list order.
    auto first = stored("first", {"vl_assets/files/shared.bin"});
    auto second = stored("second", {"vl_assets/files/shared.bin"});
    run({first, second});
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/files/shared.bin"), "second");
}

TEST_F(AttachmentDownloadTest, WritingGoesOnBesideTheCallerAndItsLinesComeFirst) {
    auto good = stored("good bytes", {"vl_assets/images/good.png"});
    auto lying = stored("true bytes", {"vl_assets/images/lie.png"});
    ASSERT_TRUE(store_.put_attachment(lying.hash, "false"));
    // A line from before the step shows that its own lines are put after what was already there,
    // not at the very front.
    errors_ = {"before the step"};
    // The list is a named variable that outlives `writes`, so the entries stay valid while the
    // step is still at work.
    const std::vector<m::AttachmentEntry> entries{good, lying};
    {
        auto writes = pull::begin_attachments(
            *db_, data_, faulty_, entries, [](const std::string&, std::uint64_t, std::uint64_t) {},
            downloaded_, errors_);
        // What the caller does meanwhile, such as writing the notes.
        errors_.push_back("while the step writes");
        writes.finish();
        writes.finish();  // a second time does nothing
    }
    // The step's error takes the place where the step began: after the older line and before the
    // one the caller added meanwhile.
    EXPECT_EQ(errors_, (std::vector<std::string>{"before the step",
                                                 "下载附件 " + lying.hash.substr(0, 8) +
                                                     " 失败: 内容与 hash 不符（5 bytes），未写入",
                                                 "while the step writes"}));
    EXPECT_EQ(downloaded_, 1u);
    EXPECT_EQ(test_support::read_file(data_ / "vl_assets/images/good.png"), "good bytes");
}

}  // namespace

namespace {

// The step as a pull calls it: a store written by another device, the run's
// context with its event sink, and the run's result record.
TEST(AttachmentStep, FillsTheRunResultAndAnnouncesItsPhase) {
    test_support::Device device;
    test_support::TempDir store_dir;
    velmora::services::sync_v1::LocalBackend store(store_dir.path().string());
    test_support::StoreWriter writer;
    writer.add_attachment("picture", {"vl_assets/images/p.png"});
    writer.add_attachment("document", {"attachments/d.pdf"}, "pdf");
    ASSERT_TRUE(writer.write(store));
    // Two things are checked: that the read succeeded and that the store really holds a manifest.
    // Only then can its attachment list be used below.
    auto remote = store.read_manifest();
    ASSERT_TRUE(remote && *remote);

    // The backend id 7 is an arbitrary value that has to come back in the events, and the sink is
    // the device's own, so the test can read what was announced.
    const velmora::services::sync_v1::PullContext ctx{.db = device.db(),
                                                      .backend_id = 7,
                                                      .backend = store,
                                                      .app_version = {},
                                                      .device_name = {},
                                                      .data_dir = device.data_dir(),
                                                      .conflict_dir = {},
                                                      .events = &device.events()};
    velmora::services::sync_v1::SyncPullResult result;
    // This overload takes its database, folder, store and event sink from the context and writes
    // the count and the errors into the result record.
    pull::download_attachments(ctx, (*remote)->attachments, result);

    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.attachments_downloaded, 2u);
    EXPECT_EQ(test_support::read_file(device.data_dir() / "vl_assets/images/p.png"), "picture");
    EXPECT_EQ(test_support::read_file(device.data_dir() / "attachments/d.pdf"), "document");
    const auto events = device.events().named("sync_v1:progress");
    // One event for each attachment. The last one is examined because its counter has reached the
    // total, 2 of 2.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["backendId"], 7);
    EXPECT_EQ(events[1]["phase"], "attachments");
    EXPECT_EQ(events[1]["current"], 2);
    EXPECT_EQ(events[1]["total"], 2);
}

}  // namespace
