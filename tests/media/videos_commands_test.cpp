// Note videos through the dispatcher on a temporary data folder: the
// videos folder of the asset tree, unique names and identical-content
// reuse, copies of local files, videos of an encrypted note, and the
// removal of a note's videos.
#include <gtest/gtest.h>

#include <string>

#include "media_fixture.h"
#include "services/note_files.h"

namespace {

using media_test::base64;
using media_test::Json;
namespace fs = std::filesystem;

const std::string kClip = std::string(
                              "\0\0\0\x18"
                              "ftypmp42",
                              12) +
                          std::string(300, 'v');

class NoteVideos : public media_test::MediaTest {
  protected:
    Json save(std::int64_t id, const std::string& name, const std::string& bytes) {
        return ok("save_video", {{"noteId", id}, {"fileName", name}, {"data", base64(bytes)}});
    }
};

TEST_F(NoteVideos, VideosGetTheNotesFolderInTheVideosTree) {
    EXPECT_EQ(ok("get_videos_dir"), (data_ / "vl_assets" / "videos").string());
    EXPECT_TRUE(fs::is_directory(data_ / "vl_assets" / "videos"));

    auto id = note();
    auto first = save(id, "clip.mp4", kClip);
    EXPECT_EQ(first, (folder("videos", id) / "clip.mp4").string());
    EXPECT_EQ(save(id, "clip.mp4", kClip), first);
    EXPECT_EQ(save(id, "clip.mp4", kClip + "2"), (folder("videos", id) / "clip-1.mp4").string());
    EXPECT_EQ(test_support::read_file(first.get<std::string>()), kClip);

    const fs::path source = dir_.path() / "holiday.webm";
    test_support::write_file(source, kClip + "3");
    EXPECT_EQ(ok("save_video_from_path", {{"noteId", id}, {"sourcePath", source.string()}}),
              (folder("videos", id) / "holiday.webm").string());
    EXPECT_EQ(test_support::read_file(folder("videos", id) / "holiday.webm"), kClip + "3");

    test_support::LogCapture log;
    EXPECT_EQ(ok("delete_note_videos", {{"noteId", id}}), nullptr);
    EXPECT_FALSE(fs::exists(folder("videos", id)));
    EXPECT_TRUE(log.contains("已删除笔记 " + std::to_string(id) + " 的所有视频"));
}

TEST_F(NoteVideos, AnEncryptedNotesVideoStaysPlainAsEncryptionLeavesIt) {
    // Encrypting a note seals its images only; a video saved into it later
    // is stored the same way, readable while the vault is locked.
    auto id = encrypted_note();
    const fs::path source = dir_.path() / "clip.mov";
    test_support::write_file(source, kClip);
    auto saved = save(id, "clip.mp4", kClip).get<std::string>();
    auto copied = ok("save_video_from_path", {{"noteId", id}, {"sourcePath", source.string()}});
    EXPECT_EQ(saved, (folder("videos", id) / "clip.mp4").string());
    EXPECT_EQ(copied, (folder("videos", id) / "clip.mov").string());
    for (const auto& path : {saved, copied.get<std::string>()})
        EXPECT_EQ(test_support::read_file(path), kClip);
}

TEST_F(NoteVideos, OversizedContentIsRefusedWithTheVideoLimit) {
    auto id = note();
    const std::string over((velmora::services::note_files::kMaxVideoBytes + 2) / 3 * 4 + 4, 'A');
    EXPECT_EQ(error("save_video", {{"noteId", id}, {"fileName", "a.mp4"}, {"data", over}}),
              "视频过大（约 200.0 MB），上限 200 MB");
    EXPECT_FALSE(fs::exists(folder("videos", id)));
}

}  // namespace
