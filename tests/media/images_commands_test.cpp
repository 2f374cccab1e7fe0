// Note images through the dispatcher on a temporary data folder: stored
// from Base64 or a local file under unique names, sealed for an encrypted
// note and readable only while the vault is open, the size bound of the
// page's content, a rendered PNG written where the user chose, the images
// folder, and an image put on the clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "commands/media_args.h"
#include "media_fixture.h"

namespace {

using media_test::base64;
using media_test::Json;
using media_test::kPng;
namespace fs = std::filesystem;

// Stores images for plain and encrypted notes and reads them back through the blob, data URL and
// clipboard commands. For an encrypted note the order matters: the vault must be unlocked before a
// save, and locking it again cuts off all three ways of reading. The local save helper returns the
// stored path, which the tests hand on to the reading commands.
class NoteImages : public media_test::MediaTest {
  protected:
    Json save(std::int64_t id, const std::string& name, const std::string& bytes) {
        return ok("save_note_image",
                  {{"noteId", id}, {"fileName", name}, {"base64Data", base64(bytes)}});
    }
    // The bytes get_image_blob answers, as a string.
    std::string blob(const std::string& path) {
        // The command answers with a JSON array of numbers, one per byte, so each is narrowed back
        // to a char to compare with the original string.
        std::string out;
        for (const auto& byte : ok("get_image_blob", {{"path", path}}))
            out.push_back(static_cast<char>(byte.get<int>()));
        return out;
    }
};

TEST_F(NoteImages, TakenNamesCountUpAndIdenticalContentIsReused) {
    auto id = note();
    auto first = save(id, "shot.png", kPng);
    EXPECT_EQ(first, (folder("images", id) / "shot.png").string());
    EXPECT_EQ(save(id, "shot.png", kPng), first);
    EXPECT_EQ(save(id, "shot.png", kPng + "x"), (folder("images", id) / "shot-1.png").string());
    // Both shot.png and shot-1.png are taken by other content, so the counter moves on to 2.
    EXPECT_EQ(save(id, "shot.png", kPng + "y"), (folder("images", id) / "shot-2.png").string());
    EXPECT_EQ(blob(first.get<std::string>()), kPng);
    // The hyphen sorts before the dot, which puts the numbered names first.
    EXPECT_EQ(names(folder("images", id)),
              (std::vector<std::string>{"shot-1.png", "shot-2.png", "shot.png"}));
}

TEST_F(NoteImages, AnEncryptedNotesImageIsSealedAndReadBackOnlyWhileTheVaultIsOpen) {
    auto id = encrypted_note();
    EXPECT_EQ(error("save_note_image",
                    {{"noteId", id}, {"fileName", "a.png"}, {"base64Data", base64(kPng)}}),
              "vault 未解锁");
    // The refused save left no sealed file behind.
    EXPECT_FALSE(fs::exists(folder("images", id) / "a.png.enc"));

    unlock_vault();
    auto sealed = save(id, "a.png", kPng).get<std::string>();
    // The suffix is added after the real extension, so the image type can still be told from the
    // name.
    EXPECT_EQ(sealed, (folder("images", id) / "a.png.enc").string());
    // A plain PNG carries these letters in its signature, so finding them would mean the file was
    // stored unsealed.
    EXPECT_EQ(test_support::read_file(sealed).find("PNG"), std::string::npos);
    // Sealing never matches earlier content: a second save takes a new name.
    EXPECT_EQ(save(id, "a.png", kPng), (folder("images", id) / "a-1.png.enc").string());
    EXPECT_EQ(blob(sealed), kPng);
    // The portable link names the sealed file, yet the data URL is typed image/png and holds the
    // unsealed bytes.
    const std::string link = "vl-asset://vl_assets/images/" + std::to_string(id) + "/a.png.enc";
    EXPECT_EQ(ok("resolve_asset_data_urls", {{"urls", {link}}})[link],
              "data:image/png;base64," + base64(kPng));

    lock_vault();
    EXPECT_EQ(error("get_image_blob", {{"path", sealed}}), "vault 未解锁");
    // The batch command answers null for a sealed image it cannot open, where the single read
    // above fails with an error.
    EXPECT_EQ(ok("resolve_asset_data_urls", {{"urls", {link}}})[link], nullptr);
}

TEST_F(NoteImages, AMissingOrTrashedNoteGetsNoImage) {
    auto trashed = note();
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);
    // One note in the trash and one id that was never created: both get the same answer, so a
    // trashed note counts as missing.
    for (std::int64_t id : {trashed, std::int64_t{999}}) {
        EXPECT_EQ(error("save_note_image",
                        {{"noteId", id}, {"fileName", "a.png"}, {"base64Data", base64(kPng)}}),
                  fmt::format("未找到: 笔记 {} 不存在", id));
        EXPECT_FALSE(fs::exists(folder("images", id)));
    }
}

TEST_F(NoteImages, ContentOverTheLimitIsRefusedBeforeDecoding) {
    auto id = note();
    namespace media = velmora::commands::media;
    const auto limit = velmora::services::note_files::kMaxImageBytes;
    // Not Base64 at all, so only the length check can have answered.
    const std::string over(media::base64_length(limit) + 4, '!');
    // Four characters more is one more Base64 group, at most three bytes over the limit, which is
    // why the rounded size in the message still reads 50.0 MB.
    EXPECT_EQ(
        error("save_note_image", {{"noteId", id}, {"fileName", "a.png"}, {"base64Data", over}}),
        "图片过大（约 50.0 MB），上限 50 MB");
    EXPECT_EQ(error("export_png_to_file",
                    {{"targetPath", (dir_.path() / "o.png").string()}, {"base64Data", over}}),
              "图片过大（约 50.0 MB），上限 50 MB");
    // Short enough to pass the length check, so this one does reach the decoder.
    EXPECT_TRUE(
        error("save_note_image", {{"noteId", id}, {"fileName", "a.png"}, {"base64Data", "a$=="}})
            .starts_with("base64 解码失败: "));
    // None of the refused saves created the note's folder.
    EXPECT_FALSE(fs::exists(folder("images", id)));
}

TEST_F(NoteImages, ALocalFileIsReadUnderItsOwnName) {
    auto id = note();
    const fs::path source = dir_.path() / "pics" / "照片.png";
    test_support::write_file(source, kPng);
    EXPECT_EQ(ok("save_note_image_from_path", {{"noteId", id}, {"sourcePath", source.string()}}),
              (folder("images", id) / "照片.png").string());
    // The source is copied, not moved.
    EXPECT_EQ(test_support::read_file(source), kPng);

    // Opening a pipe for reading normally blocks until a writer appears, so the kind of file has
    // to be checked first or this test would hang.
    const fs::path fifo = dir_.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The length 16 covers the 11 characters of /etc/passwd, the NUL and ".png". A C file call
    // would stop at the NUL and open /etc/passwd while the name still ends like an image.
    const std::pair<std::string, std::string> refused[] = {
        {fifo.string(), "参数无效: 不是普通文件: " + fifo.string()},
        {(dir_.path() / "pics").string(),
         "参数无效: 不是普通文件: " + (dir_.path() / "pics").string()},
        {(dir_.path() / "gone.png").string(),
         "未找到: 文件不存在: " + (dir_.path() / "gone.png").string()},
        {std::string("/etc/passwd\0.png", 16), "路径中含有 NUL 字符: sourcePath"},
    };
    for (const auto& [path, text] : refused)
        EXPECT_EQ(error("save_note_image_from_path", {{"noteId", id}, {"sourcePath", path}}), text);
    // Only the first, accepted file is there; no refusal left a partial copy.
    EXPECT_EQ(names(folder("images", id)), std::vector<std::string>{"照片.png"});
}

TEST_F(NoteImages, APngIsExportedByReplacingTheChosenFile) {
    const fs::path target = dir_.path() / "out" / "board.png";
    fs::create_directories(target.parent_path());
    test_support::write_file(target, "old");
    EXPECT_EQ(
        ok("export_png_to_file", {{"targetPath", target.string()}, {"base64Data", base64(kPng)}}),
        nullptr);
    EXPECT_EQ(test_support::read_file(target), kPng);
    // The target is alone in its folder, so no temporary file remains beside it.
    EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"board.png"});

    // A missing parent folder is an error; the export does not create it.
    EXPECT_TRUE(
        error("export_png_to_file", {{"targetPath", (dir_.path() / "no/such/x.png").string()},
                                     {"base64Data", base64(kPng)}})
            .starts_with("IO 错误: "));
    // A folder as target gets its own message instead of the general IO error.
    EXPECT_EQ(error("export_png_to_file",
                    {{"targetPath", target.parent_path().string()}, {"base64Data", base64(kPng)}}),
              "导出路径是文件夹: " + target.parent_path().string());
}

TEST_F(NoteImages, TheImagesFolderIsCreatedOnAskingAndANotesFolderRemoved) {
    // The payload is null here, which the command accepts because it takes no arguments.
    EXPECT_EQ(ok("get_images_dir", nullptr), (data_ / "vl_assets" / "images").string());
    EXPECT_TRUE(fs::is_directory(data_ / "vl_assets" / "images"));
    auto id = note();
    save(id, "a.png", kPng);
    test_support::LogCapture log;
    EXPECT_EQ(ok("delete_note_images", {{"noteId", id}}), nullptr);
    EXPECT_FALSE(fs::exists(folder("images", id)));
    EXPECT_TRUE(log.contains("已删除笔记 " + std::to_string(id) + " 的所有图片"));
    // Deleting again, with the folder already gone, succeeds in the same way.
    EXPECT_EQ(ok("delete_note_images", {{"noteId", id}}), nullptr);
}

TEST_F(NoteImages, AnImageIsPutOnTheClipboardThroughTheShell) {
    auto id = encrypted_note();
    unlock_vault();
    auto sealed = save(id, "a.png", kPng).get<std::string>();
    // The vault is open and the image readable, so this error can only come from the clipboard
    // that has not been set up yet.
    EXPECT_EQ(error("copy_image_to_clipboard", {{"path", sealed}}), "剪贴板不可用");

    auto clipboard = use_clipboard();
    EXPECT_EQ(ok("copy_image_to_clipboard", {{"path", sealed}}), nullptr);
    // The clipboard receives the unsealed bytes, not the content of the .enc file.
    EXPECT_EQ(clipboard->images(), std::vector<std::string>{kPng});

    lock_vault();
    EXPECT_EQ(error("copy_image_to_clipboard", {{"path", sealed}}), "vault 未解锁");
    // From here the clipboard rejects images with this text, and the command must pass it on
    // behind its own prefix.
    clipboard->refuse_with("图片无法解码: 未知格式");
    const fs::path plain = dir_.path() / "b.png";
    test_support::write_file(plain, "not an image");
    EXPECT_EQ(error("copy_image_to_clipboard", {{"path", plain.string()}}),
              "复制图片失败: 图片无法解码: 未知格式");
    // Still the single image from the successful copy: neither failure added one.
    EXPECT_EQ(clipboard->images().size(), 1u);
}

}  // namespace
