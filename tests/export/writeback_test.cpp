// Write-back of a note to its outside .md file: the four answers, the
// modification-time rule, references copied into "<stem>.assets" (only from
// the data directory), the URL map, the safe replacement of the file, and
// forgetting the link.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "export_fixture.h"
#include "services/source_writeback.h"
#include "util/file_write.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
namespace writeback = velmora::services::source_writeback;

// Encodes the slashes alone, so "/d/a.png" becomes "%2Fd%2Fa.png" and all other bytes pass
// unchanged. The asset URL built from it has one segment after the host, which must be decoded
// before it names a file.
std::string encode_all(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// Whole seconds, the unit in which the write-back time is stored and compared here. If stat fails,
// the expectation is recorded and the zeroed struct yields 0.
std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

// The note's file lies under outside_, apart from data_, as a file opened from elsewhere would.
// Trip.md starts as "old text" in every test, so finding that text again later proves that nothing
// was written to it.
class WriteBack : public export_test::ExportTest {
  protected:
    void SetUp() override {
        ExportTest::SetUp();
        folder_ = outside_.path() / "notes";
        md_ = folder_ / "Trip.md";
        write_file(md_, "old text");
    }
    // Makes an ordinary note and then sets the two source columns by SQL. last_writeback_mtime is
    // left alone, so the first write-back of such a note has no earlier time to compare with.
    std::int64_t linked(const std::string& content, const fs::path& file,
                        const std::string& kind = "md") {
        auto id = note("笔记", content);
        exec("UPDATE notes SET source_file_path = ?1, source_file_type = ?2 WHERE id = ?3",
             file.string(), kind, id);
        return id;
    }
    // Goes through the dispatcher and expects success: "skipped", "missing" and "conflict" are
    // normal results told apart by "kind". Real failures are tested with error() instead.
    nlohmann::ordered_json back(std::int64_t id, bool force = false) {
        return ok("write_back_source_md", {{"noteId", id}, {"force", force}});
    }
    // No value means that no write-back has been recorded for the note yet.
    std::optional<std::int64_t> stored(std::int64_t id) {
        return value<std::optional<std::int64_t>>(
            "SELECT last_writeback_mtime FROM notes WHERE id = ?1", id);
    }
    fs::path folder_, md_;
};

TEST_F(WriteBack, SkippedMissingAndUnknownNotes) {
    auto pdf = linked("x", md_, "pdf");
    auto plain = note("无来源", "x");
    // Two ways to be skipped: a source type other than "md", although the path names an existing
    // file, and no source at all.
    for (auto id : {pdf, plain})
        EXPECT_EQ(back(id).dump(), R"({"kind":"skipped","reason":"笔记不是从外部 .md 打开来的"})");
    EXPECT_EQ(read_file(md_), "old text");

    // The folder exists and only the file is gone. The answer gives the path back, and the file
    // must not be created anew.
    auto gone = linked("x", folder_ / "gone.md");
    EXPECT_EQ(
        back(gone).dump(),
        nlohmann::ordered_json({{"kind", "missing"}, {"file_path", (folder_ / "gone.md").string()}})
            .dump());
    EXPECT_FALSE(fs::exists(folder_ / "gone.md"));

    // A note in the trash counts as not existing, and force does not change that. This same note
    // was answered with "skipped" above, so the check for the note comes before the check of its
    // source type.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", pdf);
    EXPECT_EQ(error("write_back_source_md", {{"noteId", pdf}, {"force", true}}),
              "未找到: 笔记 " + std::to_string(pdf) + " 不存在");
    EXPECT_EQ(error("clear_source_md_link", {{"noteId", 999}}), "未找到: 笔记 999 不存在");
}

TEST_F(WriteBack, ReferencesAreCopiedMappedOrLeftAlone) {
    // Two files with the same name and no extension: the second copy has to become README_1. With
    // an extension the number goes before the dot, as in image_1.png.
    write_file(data_ / "x/README", "readme-x");
    write_file(data_ / "y/README", "readme-y");
    const auto a = (data_ / "vl_assets/images/a/image.png").string();
    const auto b = (data_ / "vl_assets/images/b/image.png").string();
    const auto secret = (outside_.path() / "secret.txt").string();
    // The link's own path is inside the data directory but its target is not. A check on the path
    // text alone would let it through, so the decision must rest on the resolved target.
    fs::create_symlink(outside_.path() / "secret.txt", data_ / "leak.txt");
    // One reference of each kind. The query "?v=1" and the fragment "#x" are not part of the file
    // name and must be cut off before the lookup. In the last line, a line break inside the
    // parentheses and an upper-case SRC both keep the text from being taken as a reference, so it
    // has to come out unchanged.
    const std::string content =
        "![a](asset://localhost/" + encode_all(a) +
        ")\n"  // copied
        "![again](http://asset.localhost/" +
        a.substr(1) +
        "?v=1)\n"  // the same file
        "![b](file://" +
        b +
        "#x)\n"  // image_1.png
        "[r1](file://" +
        (data_ / "x/README").string() +
        ") "
        "[r2](file://" +
        (data_ / "y/README").string() +
        ")\n"
        "<img src=\"file://" +
        secret +
        "\"> "  // outside: kept
        "<img src='file://" +
        (data_ / "leak.txt").string() +
        "'>\n"  // link out: kept
        "[m](http://asset.localhost/mapped.png) [s](asset://localhost/swapped.png)\n"
        "[gone](file://" +
        (data_ / "none.png").string() +
        ") [web](https://e.org/a.png)\n"
        "[broken](file://" +
        a + "\n) <img SRC=\"file://" + a + "\">";
    auto id = linked(content, md_);
    // The two mappings give their pair in opposite order, the asset URL first here and second
    // below. Both must come out as the relative path, whichever side holds the URL. Mapped
    // references need no file on disk and add nothing to the copy count.
    ASSERT_TRUE(writeback::add_url_mapping(*state_->db, id, "http://asset.localhost/mapped.png",
                                           "images/mapped.png"));
    ASSERT_TRUE(writeback::add_url_mapping(*state_->db, id, "images/swapped.png",
                                           "asset://localhost/swapped.png"));

    auto result = back(id);
    EXPECT_EQ(
        result.dump(),
        nlohmann::ordered_json({{"kind", "ok"}, {"assets_copied", 4}, {"file_path", md_.string()}})
            .dump());
    EXPECT_EQ(read_file(md_),
              "![a](Trip.assets/image.png)\n"
              "![again](Trip.assets/image.png)\n"
              "![b](Trip.assets/image_1.png)\n"
              "[r1](Trip.assets/README) [r2](Trip.assets/README_1)\n"
              "<img src=\"file://" +
                  secret +
                  "\"> "
                  "<img src='file://" +
                  (data_ / "leak.txt").string() +
                  "'>\n"
                  "[m](images/mapped.png) [s](images/swapped.png)\n"
                  "[gone](file://" +
                  (data_ / "none.png").string() +
                  ") [web](https://e.org/a.png)\n"
                  "[broken](file://" +
                  a + "\n) <img SRC=\"file://" + a + "\">");
    EXPECT_EQ(read_file(folder_ / "Trip.assets/image.png"), "png-a");
    EXPECT_EQ(read_file(folder_ / "Trip.assets/image_1.png"), "png-b");
    EXPECT_EQ(read_file(folder_ / "Trip.assets/README_1"), "readme-y");
    EXPECT_FALSE(fs::exists(folder_ / "Trip.assets/secret.txt"));
    EXPECT_FALSE(fs::exists(folder_ / "Trip.assets/leak.txt"));
    // The time stored is that of the file after the write. Storing an earlier one would make the
    // next write-back see its own change as a conflict.
    EXPECT_EQ(stored(id), mtime_of(md_));
}

TEST_F(WriteBack, NoReferencesNoAssetsFolder) {
    // A web link is no local reference, so there is nothing to copy, and the assets folder must
    // not be made just in case.
    auto id = linked("纯文本\n[web](https://e.org)", md_);
    EXPECT_EQ(back(id)["assets_copied"], 0);
    EXPECT_EQ(read_file(md_), "纯文本\n[web](https://e.org)");
    EXPECT_FALSE(fs::exists(folder_ / "Trip.assets"));
}

TEST_F(WriteBack, ChangedFileIsAConflictUntilForced) {
    auto id = linked("新内容", md_);
    ASSERT_EQ(back(id)["kind"], "ok");  // no stored time yet: no conflict possible
    // Kept from before the file is touched, since the conflict answer must report this time and
    // not the new one.
    const auto written = *stored(id);

    // Sets the time to 1577836800 seconds after 1970, which is earlier than the stored one. A test
    // for "newer than last time" would miss this change, as when an old copy is restored over the
    // file.
    ASSERT_EQ(std::system(("touch -d '2020-01-01 00:00:00 UTC' '" + md_.string() + "'").c_str()),
              0);
    exec("UPDATE notes SET content = '改过' WHERE id = ?1", id);
    EXPECT_EQ(back(id).dump(), nlohmann::ordered_json({{"kind", "conflict"},
                                                       {"external_mtime", 1577836800},
                                                       {"last_known_mtime", written},
                                                       {"file_path", md_.string()}})
                                   .dump());
    // A conflict changes neither the file nor the stored time, so the same answer would come again
    // until the write is forced.
    EXPECT_EQ(read_file(md_), "新内容");
    EXPECT_EQ(stored(id), written);

    EXPECT_EQ(back(id, true)["kind"], "ok");
    EXPECT_EQ(read_file(md_), "改过");
    // The forced write also records the new time, which settles the conflict for later calls.
    EXPECT_EQ(stored(id), mtime_of(md_));
}

// The outside file stays the same file: written through a symbolic link,
// with its mode, and with a second name that reads the new text too.
TEST_F(WriteBack, TheSameFileIsWrittenThroughLinksAndKeepsItsMode) {
    const auto real = folder_ / "real.md";
    write_file(real, "old");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, folder_ / "link.md");
    // A hard link shares the inode. Writing a temporary file and renaming it over the old one
    // would leave this name with the old text, which the inode comparison at the end also guards
    // against.
    fs::create_hard_link(real, folder_ / "second-name.md");
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    auto id = linked("新", folder_ / "link.md");
    EXPECT_EQ(back(id)["kind"], "ok");
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.md"));
    EXPECT_EQ(read_file(real), "新");
    EXPECT_EQ(read_file(folder_ / "second-name.md"), "新");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_ino, before.st_ino);
}

// A copy that fails half-way (here the process may write no larger file)
// over the copy an earlier write-back made, which the file still links to,
// leaves that copy whole; the reference stays as it was.
TEST_F(WriteBack, ACopyThatFailsLeavesTheEarlierCopyWhole) {
    write_file(folder_ / "Trip.assets/pic.png", "the picture of the last write-back");
    const auto pic = data_ / "vl_assets/images/a/pic.png";
    // 20,000 bytes against the limit of 4096 set below: the copy can start but cannot finish.
    write_file(pic, std::string(20'000, 'p'));
    const std::string content = "![p](file://" + pic.string() + ")";
    auto id = linked(content, md_);

    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise the
    // soft one again afterwards.
    rlimit lowered = old;
    lowered.rlim_cur = 4096;
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an error that the code under test can handle. The limit is lifted before the
    // old handler returns, so no write meets the limit with the default action in place.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    auto result = back(id);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    // One failed copy does not fail the whole write-back: the note is still written, with that
    // reference unchanged and not counted.
    EXPECT_EQ(result["kind"], "ok");
    EXPECT_EQ(result["assets_copied"], 0);
    EXPECT_EQ(read_file(folder_ / "Trip.assets/pic.png"), "the picture of the last write-back");
    EXPECT_EQ(read_file(md_), content);
}

TEST_F(WriteBack, FailedWriteLeavesFileAndTime) {
    auto id = linked(std::string(10000, 'x'), md_);
    // The hook makes the write report a full disk. It is shared by the whole process, so it is
    // removed before the checks, where a failure could otherwise carry it into later tests.
    velmora::util::set_write_fault_hook([](const fs::path&) { return ENOSPC; });
    auto text = error("write_back_source_md", {{"noteId", id}, {"force", false}});
    velmora::util::set_write_fault_hook(nullptr);
    EXPECT_EQ(text.rfind("IO 错误: ", 0), 0u) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_EQ(read_file(md_), "old text");
    // Without a successful write no time may be stored, or a later write-back would compare with a
    // write that did not happen.
    EXPECT_EQ(stored(id), std::nullopt);
    std::size_t entries = 0;
    // Counts everything in the folder except the note's file, so a leftover temporary file or an
    // assets folder would show.
    for (auto& e : fs::directory_iterator(folder_)) entries += e.path() != md_;
    EXPECT_EQ(entries, 0u);  // no temporary file left behind
}

TEST_F(WriteBack, ReferenceToItsOwnCopyStaysALink) {
    // Here the note's file is inside the data directory, so the picture it refers to is allowed as
    // a source and already lies where its copy would go. Copying it onto itself could empty it,
    // and a second copy would be needless. The link just becomes relative, with a count of 0.
    const auto inside = data_ / "notes";
    write_file(inside / "N.assets/pic.png", "pic");
    write_file(inside / "N.md", "old");
    auto id =
        linked("![p](file://" + (inside / "N.assets/pic.png").string() + ")", inside / "N.md");
    EXPECT_EQ(back(id)["assets_copied"], 0);
    EXPECT_EQ(read_file(inside / "N.md"), "![p](N.assets/pic.png)");
    EXPECT_EQ(read_file(inside / "N.assets/pic.png"), "pic");
}

TEST_F(WriteBack, ClearForgetsTheLink) {
    auto id = linked("内容", md_);
    ASSERT_TRUE(writeback::add_url_mapping(*state_->db, id, "asset://a", "a.png"));
    ASSERT_EQ(back(id)["kind"], "ok");
    EXPECT_EQ(ok("clear_source_md_link", {{"noteId", id}}), nullptr);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_url_mapping WHERE note_id = ?1", id),
              0);
    // The expression is 1 only when all three columns are NULL, so one query checks the whole
    // link.
    EXPECT_EQ(value<std::int64_t>("SELECT source_file_path IS NULL AND source_file_type IS NULL "
                                  "AND last_writeback_mtime IS NULL FROM notes WHERE id = ?1",
                                  id),
              1);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "内容");
    // With the link gone the note is like one written here, and a further write-back has no file
    // to go to.
    EXPECT_EQ(back(id)["kind"], "skipped");
}

TEST(WriteBackNames, AssetUrlTest) {
    // Scheme and host are compared without regard to case. With the host asset.localhost, http
    // counts as an asset URL but https does not.
    EXPECT_TRUE(writeback::is_asset_url("HTTP://Asset.Localhost/x"));
    EXPECT_TRUE(writeback::is_asset_url("asset://localhost/x"));
    EXPECT_FALSE(writeback::is_asset_url("https://asset.localhost/x"));
    EXPECT_FALSE(writeback::is_asset_url("images/a.png"));
}

}  // namespace
