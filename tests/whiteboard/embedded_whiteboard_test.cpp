// Whiteboards embedded in notes through the dispatcher: scene and preview
// files in the note's image folder, their versions by relative path, restore,
// the sealed form of encrypted notes, and the paths that are refused.
#include <string>

#include "crypto/crypto.h"
#include "whiteboard_fixture.h"

namespace whiteboard_test {
namespace {

// The size comes from the string and not from a terminator, so bytes after a NUL are encoded too.
std::string b64(const std::string& bytes) {
    return velmora::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Adds shorthands for the embedded whiteboard commands to the shared fixture. The save, list and
// load helpers go through the dispatcher like a real caller; add_version goes around it, to set up
// rows that a save would not produce.
class EmbeddedWhiteboards : public WhiteboardTest {
  protected:
    // Without a path the relPath key is left out altogether, which asks the command to choose a
    // new file name. The default preview is a short text in base64, since the command decodes it
    // but does not need a real image.
    Json save(std::int64_t note_id, std::optional<std::string> rel, const std::string& scene,
              const std::string& preview = b64("PNG")) {
        nlohmann::json args = {{"noteId", note_id}, {"scene", scene}, {"preview", preview}};
        if (rel) args["relPath"] = *rel;
        return ok("save_embedded_whiteboard", args);
    }
    // Takes the same arguments as save but expects the command to fail, and returns its error
    // message.
    std::string save_error(std::int64_t note_id, std::optional<std::string> rel,
                           const std::string& scene = scene_with("[]"),
                           const std::string& preview = b64("PNG")) {
        nlohmann::json args = {{"noteId", note_id}, {"scene", scene}, {"preview", preview}};
        if (rel) args["relPath"] = *rel;
        return error("save_embedded_whiteboard", args);
    }
    Json list(std::int64_t note_id, const std::string& rel) {
        return ok("list_embedded_whiteboard_snapshots", {{"noteId", note_id}, {"relPath", rel}});
    }
    std::string load(const std::string& rel) {
        return ok("load_embedded_whiteboard", {{"relPath", rel}}).get<std::string>();
    }
    // A version of the file `rel` written straight into the table; its id.
    std::int64_t add_version(std::int64_t note_id, const std::string& rel,
                             const std::string& content) {
        // The hash is a fixed dummy. The cast to BLOB makes length() count bytes, where on text it
        // would count characters. No content check and no ten-minute rule applies here, so a test
        // can store broken or blank versions at will.
        exec(
            "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, target_path) "
            "VALUES (?1, ?2, 'h', length(CAST(?2 AS BLOB)), ?3)",
            note_id, content, rel);
        // The highest id is the row just inserted, as nothing else writes to the table between the
        // two statements.
        return value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    }
};

TEST_F(EmbeddedWhiteboards, FirstSaveCreatesTheFilePairAndLaterSavesKeepVersions) {
    auto id = note("host", {}, "text");
    auto saved = save(id, std::nullopt, scene_with(R"([{"type":"text","text":"one"}])"));
    EXPECT_EQ(notes_test::keys_of(saved), (std::vector<std::string>{"scene_path", "preview_path"}));
    const std::string scene_path = saved["scene_path"];
    const std::string prefix = "vl_assets/images/" + std::to_string(id) + "/wb-";
    ASSERT_TRUE(scene_path.starts_with(prefix)) << scene_path;
    ASSERT_TRUE(scene_path.ends_with(".excalidraw")) << scene_path;
    // 11 is the length of ".excalidraw"; without it the stem is shared by the scene and its
    // preview.
    const std::string stem = scene_path.substr(0, scene_path.size() - 11);
    EXPECT_EQ(scene_path.size() - prefix.size() - 11, 36u);  // a UUID
    EXPECT_EQ(saved["preview_path"], stem + ".png");
    EXPECT_EQ(read(data() / scene_path), scene_with(R"([{"type":"text","text":"one"}])"));
    EXPECT_EQ(read(data() / (stem + ".png")), "PNG");
    EXPECT_EQ(snapshot_count(id), 0);  // nothing was overwritten

    // Saving to the returned path overwrites the pair in place, so the same two paths come back.
    // The scene that was there, "one", becomes the first version.
    auto again = save(id, scene_path, scene_with(R"([{"type":"text","text":"two"}])"), "");
    EXPECT_EQ(again, saved);
    EXPECT_EQ(read(data() / (stem + ".png")), "");  // an empty preview is an empty file
    auto versions = list(id, scene_path);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["reason"], "auto");
    EXPECT_EQ(ok("get_embedded_whiteboard_snapshot_scene", {{"snapshotId", versions[0]["id"]}}),
              scene_with(R"([{"type":"text","text":"one"}])"));
    // The note's own series is a different one.
    EXPECT_TRUE(ok("list_note_snapshots", {{"noteId", id}}).empty());

    // This overwrites "two" without keeping it, because the last version is too recent. After
    // age_snapshots the next save keeps "three", and the count goes to 2.
    save(id, scene_path, scene_with(R"([{"type":"text","text":"three"}])"));
    EXPECT_EQ(list(id, scene_path).size(), 1u);  // within ten minutes
    age_snapshots();
    save(id, scene_path, scene_with(R"([{"type":"text","text":"four"}])"));
    EXPECT_EQ(list(id, scene_path).size(), 2u);

    // Versions are found only under the path as it was written.
    EXPECT_TRUE(list(id, "/" + scene_path).empty());
    EXPECT_TRUE(list(id, "./" + scene_path).empty());
    // Four saves must leave no temporary file behind in the folder.
    for (const auto& name : names_in(images_of(id))) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(EmbeddedWhiteboards, ImagesMoveOutOnSaveAndBackOnLoad) {
    auto id = note("host", {}, "text");
    // The second argument of scene_with fills the scene's files: one image under the id f1,
    // inlined as a data URL.
    auto saved = save(
        id, std::nullopt,
        scene_with("[]", R"({"f1":{"mimeType":"image/webp","dataURL":"data:image/webp;base64,)" +
                             b64("WEBP") + R"("}})"));
    const std::string path = saved["scene_path"];
    auto on_disk = Json::parse(read(data() / path));
    // The image became a file of its own, named after its id with the extension of its type, and
    // the scene holds just a link to it. Loading reverses this, so the caller gets back the data
    // URL it saved.
    EXPECT_EQ(on_disk["files"]["f1"]["dataURL"],
              "vl-asset://vl_assets/images/" + std::to_string(id) + "/f1.webp");
    auto loaded = Json::parse(load(path));
    EXPECT_EQ(loaded["files"]["f1"]["dataURL"], "data:image/webp;base64," + b64("WEBP"));
}

TEST_F(EmbeddedWhiteboards, PathsThatAreRefused) {
    auto id = note("host", {}, "text");
    auto other = note("other", {}, "text");
    const std::string own = "vl_assets/images/" + std::to_string(id) + "/";
    // The name must end in ".excalidraw" and have something before it, so the bare extension is
    // refused with the same message as a wrong one.
    EXPECT_EQ(save_error(id, own + "board.json"),
              "参数无效: 无法从白板路径解析出文件名: " + own + "board.json");
    EXPECT_EQ(save_error(id, own + ".excalidraw"),
              "参数无效: 无法从白板路径解析出文件名: " + own + ".excalidraw");
    // This would still lie inside the data directory, in vl_assets/images, but a path that climbs
    // with ".." is refused all the same.
    EXPECT_TRUE(save_error(id, own + "../x.excalidraw").starts_with("参数无效: 白板路径非法: "));
    // Only the note's own image folder holds its embedded whiteboards.
    for (const std::string& rel :
         {std::string("x.excalidraw"), std::string("vl_assets/x.excalidraw"),
          "vl_assets/images/" + std::to_string(other) + "/x.excalidraw",
          own + "sub/x.excalidraw"}) {
        EXPECT_TRUE(save_error(id, rel).starts_with("参数无效: 白板路径非法: ")) << rel;
    }
    // With no path given, it is the missing note itself that stops the save.
    EXPECT_EQ(save_error(404, std::nullopt), "未找到: 笔记 404 不存在");
    // Refused saves must leave no trace: no file at the top of the data directory and no folder
    // made for the other note.
    EXPECT_FALSE(fs::exists(data() / "x.excalidraw"));
    EXPECT_FALSE(fs::exists(images_of(other)));

    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", "../app.db"}})
                    .starts_with("参数无效: 白板路径非法: "));
    // The file exists and holds a valid scene, so the refusal is about where it lies and not about
    // what is in it.
    write(data() / "plain.excalidraw", scene_with("[]"));
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", "plain.excalidraw"}})
                    .starts_with("参数无效: 白板路径非法: "));
}

TEST_F(EmbeddedWhiteboards, ThePreviewIsRequired) {
    auto id = note("host", {}, "text");
    // A missing preview differs from an empty one: the empty string is accepted and writes an
    // empty file, while the missing key fails before the note's folder is created.
    EXPECT_EQ(error("save_embedded_whiteboard", {{"noteId", id}, {"scene", scene_with("[]")}}),
              "invalid args `preview` for command `save_embedded_whiteboard`: "
              "command save_embedded_whiteboard missing required key preview");
    EXPECT_FALSE(fs::exists(images_of(id)));
}

TEST_F(EmbeddedWhiteboards, LoadFailures) {
    auto id = note("host", {}, "text");
    const std::string own = "vl_assets/images/" + std::to_string(id) + "/";
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", own + "none.excalidraw"}})
                    .starts_with("IO 错误: "));
    // An empty file on disk is an error, unlike a blank version in the table, which reads as the
    // empty scene.
    write(images_of(id) / "empty.excalidraw", "");
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", own + "empty.excalidraw"}})
                    .starts_with("参数无效: 白板内容不是合法 JSON: "));
    // The byte 0xFF occurs nowhere in valid UTF-8. The text is otherwise shaped like a scene, and
    // the message shows that the encoding is checked before the JSON is parsed.
    write(images_of(id) / "bad.excalidraw", "{\"elements\":[\"\xff\"]}");
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", own + "bad.excalidraw"}})
                    .starts_with("白板文件不是合法 UTF-8: "));
}

TEST_F(EmbeddedWhiteboards, ABadPreviewFailsAfterTheSceneWasWritten) {
    auto id = note("host", {}, "text");
    const std::string rel = "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw";
    // The scene is written before the preview is decoded, so an error from this command does not
    // mean that nothing changed: the new scene stays and the preview file is missing.
    EXPECT_TRUE(save_error(id, rel, scene_with("[]"), "not base64!")
                    .starts_with("参数无效: 预览图 base64 解码失败: "));
    EXPECT_EQ(read(images_of(id) / "wb.excalidraw"), scene_with("[]"));
    EXPECT_FALSE(fs::exists(images_of(id) / "wb.png"));
}

TEST_F(EmbeddedWhiteboards, EncryptedNotesGetSealedFilesAndNoVersions) {
    // The vault has to be open for the sealed saves and loads below; locking it at the end shows
    // that both then fail.
    unlock_vault();
    auto id = note("host", {}, "text");
    encrypt(id);
    const std::string own = "vl_assets/images/" + std::to_string(id) + "/";
    // The caller passes the plain name and gets the sealed names back, so it has to go on with the
    // returned path and not with the one it sent.
    auto saved = save(id, own + "wb.excalidraw", scene_with(R"([{"type":"text","text":"s"}])"));
    EXPECT_EQ(saved["scene_path"], own + "wb.excalidraw.enc");
    EXPECT_EQ(saved["preview_path"], own + "wb.png.enc");
    // A long enough piece of the scene that random sealed bytes never hold it.
    EXPECT_EQ(read(images_of(id) / "wb.excalidraw.enc").find(R"("type":"text","text":"s")"),
              std::string::npos);
    // The sealed path is accepted for the next save and names the same file, as the load below
    // returns this newer scene. Overwriting it adds no version, since that would put the plain
    // text into the table.
    save(id, saved["scene_path"].get<std::string>(), scene_with("[]"));
    EXPECT_EQ(snapshot_count(id), 0);
    EXPECT_EQ(load(saved["scene_path"]), scene_with("[]"));

    // Saves of an encrypted note keep no versions, so the row is inserted by hand. Restoring it is
    // refused even while the vault is open.
    auto version = add_version(id, own + "wb.excalidraw", "{\"elements\":[]}");
    EXPECT_EQ(error("restore_embedded_whiteboard_snapshot",
                    {{"noteId", id}, {"relPath", own + "wb.excalidraw"}, {"snapshotId", version}}),
              "参数无效: 加密笔记的内嵌白板暂不支持恢复历史版本");

    lock_vault();
    EXPECT_EQ(error("load_embedded_whiteboard", {{"relPath", saved["scene_path"]}}),
              "vault 未解锁");
    EXPECT_EQ(save_error(id, own + "wb.excalidraw"), "vault 未解锁");
}

TEST_F(EmbeddedWhiteboards, RestoreKeepsTheCurrentFileAndWritesTheVersion) {
    auto id = note("host", {}, "text");
    const std::string rel = "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw";
    save(id, rel, scene_with(R"([{"type":"text","text":"old"}])"));
    // The first save had nothing to overwrite, so this one creates the single version, which holds
    // "old".
    save(id, rel, scene_with(R"([{"type":"text","text":"new"}])"));
    auto old_version = list(id, rel)[0]["id"].get<std::int64_t>();

    auto restored = ok("restore_embedded_whiteboard_snapshot",
                       {{"noteId", id}, {"relPath", rel}, {"snapshotId", old_version}});
    EXPECT_EQ(restored, scene_with(R"([{"type":"text","text":"old"}])"));
    EXPECT_EQ(read(images_of(id) / "wb.excalidraw"), restored.get<std::string>());
    // The restore adds a version of the file it replaces although the last one is only moments
    // old, so the ten-minute rule does not hold here. The list has the newest version first.
    auto versions = list(id, rel);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["reason"], "before_restore");

    // A version that is no scene fails the check after the current file was kept.
    auto broken = add_version(id, rel, "not json");
    EXPECT_TRUE(error("restore_embedded_whiteboard_snapshot",
                      {{"noteId", id}, {"relPath", rel}, {"snapshotId", broken}})
                    .starts_with("参数无效: 白板内容不是合法 JSON: "));
    // Two versions from before, the broken row, and the copy of the current file made by the
    // failed restore add up to 4. The file itself is unchanged because the check comes before the
    // write.
    EXPECT_EQ(list(id, rel).size(), 4u);
    EXPECT_EQ(read(images_of(id) / "wb.excalidraw"), restored.get<std::string>());
}

TEST_F(EmbeddedWhiteboards, RestoreRefusals) {
    auto id = note("host", {}, "text");
    auto other = note("other", {}, "text");
    const std::string rel = "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw";
    save(id, rel, scene_with("[]"));
    auto version = add_version(id, rel, "{\"elements\":[]}");
    // The database file is itself one of the targets below, so its bytes are compared once all the
    // restores have been refused.
    const std::string db_before = read(data() / "app.db");
    auto restore = [&](std::int64_t note_id, const std::string& path, std::int64_t snapshot) {
        return error("restore_embedded_whiteboard_snapshot",
                     {{"noteId", note_id}, {"relPath", path}, {"snapshotId", snapshot}});
    };
    EXPECT_EQ(restore(id, rel, 999), "未找到: 历史版本 999 不存在");
    // The version exists but belongs to the first note, so the other note cannot take it.
    EXPECT_EQ(restore(other, rel, version), "参数无效: 该历史版本不属于这条笔记");
    EXPECT_TRUE(restore(id, "../" + rel, version).starts_with("参数无效: 白板路径非法: "));
    // Never over a file that is not a plain scene file of the note's folder.
    for (const std::string& target :
         {std::string("app.db"), std::string("whiteboard-library.excalidrawlib"),
          "vl_assets/images/" + std::to_string(id) + "/wb.png",
          "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw.enc",
          "vl_assets/images/" + std::to_string(other) + "/wb.excalidraw"}) {
        EXPECT_TRUE(restore(id, target, version).starts_with("参数无效: 白板路径非法: ")) << target;
    }
    // The single row is the one inserted by hand: a refused restore must not keep a version of the
    // current file either.
    EXPECT_EQ(snapshot_count(id), 1);
    EXPECT_EQ(read(data() / "app.db"), db_before);
}

// A note's image folder that is a symbolic link to a folder elsewhere (as a
// sync or an archive may leave one): nothing is written there or read back.
TEST_F(EmbeddedWhiteboards, ANoteFolderLinkedOutsideTheDataDirectoryIsRefused) {
    test_support::TempDir elsewhere;
    auto id = note("host", {}, "text");
    // Only the parent is created, as the link itself has to take the name of the note's folder.
    fs::create_directories(images_of(id).parent_path());
    fs::create_directory_symlink(elsewhere.path(), images_of(id));
    const std::string rel = "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw";
    // The scene carries an image, so besides the scene and the preview a third file could end up
    // behind the link.
    const std::string pasted =
        scene_with("[]", R"({"p":{"dataURL":"data:image/png;base64,)" + b64("PNG") + R"("}})");

    // Both ways to a target are tried: a name chosen by the command and a path from the caller.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional(rel)})
        EXPECT_TRUE(save_error(id, path, pasted).starts_with("参数无效: 白板路径非法: "));
    EXPECT_TRUE(names_in(elsewhere.path()).empty());

    const std::string outside_scene = scene_with(R"([{"type":"text","text":"outside"}])");
    // With a valid scene behind the link, the load and the restore cannot fail merely because the
    // file is missing or broken.
    write(elsewhere.path() / "wb.excalidraw", outside_scene);
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", rel}})
                    .starts_with("参数无效: 白板路径非法: "));
    auto version = add_version(id, rel, "{\"elements\":[]}");
    EXPECT_TRUE(error("restore_embedded_whiteboard_snapshot",
                      {{"noteId", id}, {"relPath", rel}, {"snapshotId", version}})
                    .starts_with("参数无效: 白板路径非法: "));
    EXPECT_EQ(read(elsewhere.path() / "wb.excalidraw"), outside_scene);
    EXPECT_EQ(snapshot_count(id), 1) << "the outside file's text was not kept as a version";
    // The file written by the test is still the only one there, so no preview, image or temporary
    // file was added.
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"wb.excalidraw"});
}

TEST_F(EmbeddedWhiteboards, AFileLinkedOutOfItsNoteFolderIsRefused) {
    test_support::TempDir elsewhere;
    auto id = note("host", {}, "text");
    const std::string outside_scene = scene_with(R"([{"type":"text","text":"outside"}])");
    write(elsewhere.path() / "x.excalidraw", outside_scene);
    fs::create_directories(images_of(id));
    // Here the folder is real and the file in it is the link, so checking the folder alone would
    // let this path through.
    fs::create_symlink(elsewhere.path() / "x.excalidraw", images_of(id) / "wb.excalidraw");
    const std::string rel = "vl_assets/images/" + std::to_string(id) + "/wb.excalidraw";
    EXPECT_TRUE(error("load_embedded_whiteboard", {{"relPath", rel}})
                    .starts_with("参数无效: 白板路径非法: "));
    EXPECT_TRUE(save_error(id, rel).starts_with("参数无效: 白板路径非法: "));
    EXPECT_EQ(snapshot_count(id), 0);
    // The save neither wrote through the link nor kept the outside text as a version.
    EXPECT_EQ(read(elsewhere.path() / "x.excalidraw"), outside_scene);
}

TEST_F(EmbeddedWhiteboards, ANoteFolderLinkedWithinTheDataDirectoryIsUsed) {
    auto id = note("host", {}, "text");
    fs::create_directories(data() / "moved" / "host");
    fs::create_directories(images_of(id).parent_path());
    // The link stays inside the data directory, which is what sets this case apart from the
    // refused ones.
    fs::create_directory_symlink(data() / "moved" / "host", images_of(id));
    auto saved = save(id, std::nullopt, scene_with(R"([{"type":"text","text":"in"}])"));
    const std::string scene_path = saved["scene_path"];
    // The returned path goes through the note's own folder and does not show where the link leads,
    // so it can be loaded like any other.
    EXPECT_TRUE(scene_path.starts_with("vl_assets/images/" + std::to_string(id) + "/wb-"))
        << scene_path;
    // The scene and its preview, both written through the link.
    EXPECT_EQ(names_in(data() / "moved" / "host").size(), 2u);
    EXPECT_EQ(load(scene_path), scene_with(R"([{"type":"text","text":"in"}])"));
}

TEST_F(EmbeddedWhiteboards, BlankVersionsReadAsTheEmptyScene) {
    auto id = note("host", {}, "text");
    // Reading a version goes by its id alone, so the stored path "p" does not matter, although no
    // save would accept it.
    auto version = add_version(id, "p", "  ");
    EXPECT_EQ(Json::parse(ok("get_embedded_whiteboard_snapshot_scene", {{"snapshotId", version}})
                              .get<std::string>())["source"],
              "velmora");
}

}  // namespace
}  // namespace whiteboard_test
