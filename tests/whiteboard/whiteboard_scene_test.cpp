// Whiteboard notes through the dispatcher: creation, scene reads and saves
// with images moved out and back in, element links, versions, the library.
#include <regex>
#include <string>

#include "crypto/crypto.h"
#include "util/hash.h"
#include "whiteboard_fixture.h"

namespace whiteboard_test {
namespace {

// Follows whiteboard scenes from creation through saving, loading, versions and search. A save
// checks the scene, moves inline images into files of the board's own folder and refreshes links,
// search text and hash; a load turns the file references back into inline data. The tests
// therefore compare two views, the stored column and the answer of the load command. Scenes are
// compared as exact text in several places, so member order counts, also in this constant, which
// is what a new board stores and a blank one reads as.
constexpr const char* kEmptyScene =
    R"({"type":"excalidraw","version":2,"source":"velmora","elements":[],)"
    R"("appState":{"viewBackgroundColor":"#ffffff"},"files":{}})";

// Encodes raw bytes, so test images may contain bytes that are not valid text.
std::string b64(const std::string& bytes) {
    return velmora::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class WhiteboardScenes : public WhiteboardTest {
  protected:
    void save(std::int64_t id, const std::string& scene) {
        ok("save_whiteboard_scene", {{"id", id}, {"scene", scene}});
    }
    // Parses the column itself, where images appear as vl-asset references.
    Json stored(std::int64_t id) { return Json::parse(content_of(id)); }
    // Goes through the load command, where readable images are inline again.
    Json loaded(std::int64_t id) {
        return Json::parse(ok("get_whiteboard_scene", {{"id", id}}).get<std::string>());
    }
};

TEST_F(WhiteboardScenes, CreateStoresTheEmptySceneLastInItsFolder) {
    auto folder_id = folder("F");
    // A title of blanks counts as no title, and the board is named after the current date and
    // time. Only the pattern is checked, because the clock moves.
    auto first = ok("create_whiteboard", {{"title", "  "}, {"folderId", folder_id}});
    EXPECT_TRUE(std::regex_match(first["title"].get<std::string>(),
                                 std::regex("白板 \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}")))
        << first["title"];
    EXPECT_EQ(first["note_type"], "whiteboard");
    EXPECT_EQ(first["content"], kEmptyScene);
    EXPECT_EQ(first["sort_order"], 0);
    EXPECT_EQ(first["folder_id"], folder_id);

    auto second = ok("create_whiteboard", {{"title", " Plan "}, {"folderId", folder_id}});
    EXPECT_EQ(second["title"], "Plan");
    // New boards go 1000 after the last one in the folder, which leaves room to place others
    // between them.
    EXPECT_EQ(second["sort_order"], 1000);
    auto id = second["id"].get<std::int64_t>();
    EXPECT_EQ(value<std::string>("SELECT search_text FROM notes WHERE id = ?1", id), "");
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id), "plan");
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(value<std::int64_t>("SELECT length(stable_uuid) FROM notes WHERE id = ?1", id), 36);
    EXPECT_EQ(ok("create_whiteboard")["sort_order"], 0);  // no folder: a folder of its own
    EXPECT_TRUE(events().empty());
}

TEST_F(WhiteboardScenes, ReadingAScene) {
    auto board = whiteboard();
    // Blank content is read as the empty scene instead of failing as invalid JSON.
    set_content(board, " \n ");
    EXPECT_EQ(ok("get_whiteboard_scene", {{"id", board}}), kEmptyScene);
    // The read fails on the content, not on the kind of note: a markdown note gets as far as the
    // JSON parser.
    auto markdown = note("md", {}, "# not a scene");
    EXPECT_TRUE(error("get_whiteboard_scene", {{"id", markdown}})
                    .starts_with("参数无效: 白板内容不是合法 JSON: "));
    EXPECT_EQ(error("get_whiteboard_scene", {{"id", 999}}), "未找到: 白板 999 不存在");
}

TEST_F(WhiteboardScenes, SaveKeepsMemberOrderAndWords) {
    auto board = whiteboard();
    // The members are out of alphabetical order on purpose. A JSON type that sorts its keys would
    // put alpha first and a before b, and the stored text would no longer equal the one sent.
    const std::string scene =
        R"({"zeta":1,"elements":[{"type":"text","text":"hello","isDeleted":false},)"
        R"({"type":"frame","name":"Frame A"},{"type":"text","text":"gone","isDeleted":true}],)"
        R"("appState":{"b":1,"a":2},"alpha":[3]})";
    save(board, scene);
    EXPECT_EQ(content_of(board), scene);
    // Text elements and frame names are searchable, while the element marked as deleted adds
    // nothing.
    EXPECT_EQ(value<std::string>("SELECT search_text FROM notes WHERE id = ?1", board),
              "hello\nFrame A");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", board),
              velmora::util::sha256_hex(scene));
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (Json{{"id", board}, {"sourceLabel", "main"}}));
}

TEST_F(WhiteboardScenes, SaveRefusalsChangeNothing) {
    auto board = whiteboard();
    auto markdown = note("md", {}, "text");
    // The board cases fail on the shape of the scene and the markdown case on the kind of note.
    // For the depth cases, the object is level one, so 256 arrays inside it make 257 levels. The
    // 200000 levels check that the bound takes hold before a recursive walk could exhaust the
    // stack.
    struct Case {
        std::int64_t id;
        std::string scene;
        std::string expected;
    } cases[] = {
        {board, R"({"files":{}})", "参数无效: 白板内容缺少 elements 数组，可能已损坏"},
        {board, R"({"elements":{}})", "参数无效: 白板内容缺少 elements 数组，可能已损坏"},
        {board, R"([{"elements":[]}])", "参数无效: 白板内容必须是 JSON 对象"},
        {markdown, R"({"elements":[]})",
         "未找到: 白板 " + std::to_string(markdown) + " 不存在，或该笔记不是白板类型"},
        // Nesting one level beyond the bound (the object is the first) and far beyond it.
        {board, R"({"elements":[],"x":)" + std::string(256, '[') + std::string(256, ']') + "}",
         "参数无效: 白板内容嵌套过深（超过 256 层），可能已损坏"},
        {board,
         R"({"elements":[],"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         "参数无效: 白板内容嵌套过深（超过 256 层），可能已损坏"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("save_whiteboard_scene", {{"id", c.id}, {"scene", c.scene}}), c.expected);
    }
    // Only the start is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(error("save_whiteboard_scene", {{"id", board}, {"scene", "{"}})
                    .starts_with("参数无效: 白板内容不是合法 JSON: "));
    // Both notes keep their content, including the markdown note that was sent a well-formed
    // scene.
    EXPECT_EQ(content_of(board), kEmptyScene);
    EXPECT_EQ(content_of(markdown), "text");
    EXPECT_TRUE(events().empty());
}

TEST_F(WhiteboardScenes, TextElementsLinkTheNotesTheyName) {
    auto plan = note("Plan", {}, "the plan");
    auto board = whiteboard();
    // Four elements, one rule each: a title that matches nothing is passed over and the next one
    // is used, an id after the bar counts as the target, a web link without a reference stays, and
    // elements other than text are ignored.
    save(board, scene_with(R"([{"type":"text","text":"see [[Missing]] and [[plan]]"},)"
                           R"({"type":"text","text":"by id [[Other|424242]]","link":"#/notes/1"},)"
                           R"({"type":"text","text":"web","link":"https://example.org"},)"
                           R"({"type":"rectangle","text":"[[Plan]]"}])"));
    auto elements = stored(board)["elements"];
    // The name [[plan]] finds the note titled Plan, so letter case does not matter.
    EXPECT_EQ(elements[0]["link"], "#/notes/" + std::to_string(plan));
    // The id is used as written although no note has it, and it replaces the link that the element
    // carried before.
    EXPECT_EQ(elements[1]["link"], "#/notes/424242");
    EXPECT_EQ(elements[2]["link"], "https://example.org");
    EXPECT_FALSE(elements[3].contains("link"));
    EXPECT_EQ(value<std::int64_t>("SELECT target_id FROM note_links WHERE source_id = ?1", board),
              plan);

    ok("delete_note", {{"id", plan}});
    // Saving the stored scene again makes the names resolve anew, now that the note is in the bin.
    save(board, content_of(board));
    elements = stored(board)["elements"];
    EXPECT_TRUE(elements[0].contains("link"));
    // The stale link becomes a JSON null and the member itself stays, so code that reads it must
    // accept null as well as a string.
    EXPECT_TRUE(elements[0]["link"].is_null());
    EXPECT_EQ(elements[2]["link"], "https://example.org");
    // The row for the deleted note is gone, and the id 424242 has no row either, as no such note
    // exists.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_links WHERE source_id = ?1", board),
              0);
}

TEST_F(WhiteboardScenes, PastedImagesBecomeFilesAndComeBackInline) {
    auto board = whiteboard();
    // The blank after \xe0 also ends the escape. A hex digit in its place would be read as part of
    // the number.
    const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
    // Of the five entries, two are valid images. The others are not base64, lack the comma before
    // the data, or hold data that cannot be decoded, and these must be stored unchanged instead of
    // failing the save.
    const std::string files =
        R"({"abc":{"mimeType":"image/jpeg","id":"abc","dataURL":"data:image/jpeg;base64,)" +
        b64(jpeg) +
        R"("},"plain":{"dataURL":"data:text/plain,hello"},)"
        R"("nocomma":{"dataURL":"data:image/png;base64"},)"
        R"("broken":{"dataURL":"data:image/png;base64,@@@"},)"
        R"("../../escape":{"mimeType":"image/gif","dataURL":"data:image/gif;base64,)" +
        b64("GIF89a") + R"("}})";
    save(board, scene_with("[]", files));

    auto saved = stored(board)["files"];
    // The file is named after the entry's id, with an extension taken from the image type:
    // image/jpeg gives .jpg.
    const std::string rel = "vl_assets/images/" + std::to_string(board) + "/abc.jpg";
    EXPECT_EQ(saved["abc"]["dataURL"], "vl-asset://" + rel);
    EXPECT_EQ(saved["abc"]["mimeType"], "image/jpeg");
    EXPECT_EQ(saved["abc"]["id"], "abc");
    EXPECT_EQ(read(data() / rel), jpeg);
    EXPECT_EQ(saved["plain"]["dataURL"], "data:text/plain,hello");
    EXPECT_EQ(saved["nocomma"]["dataURL"], "data:image/png;base64");
    EXPECT_EQ(saved["broken"]["dataURL"], "data:image/png;base64,@@@");
    // A file id that is not a plain token does not become a path.
    const std::string escaped = saved["../../escape"]["dataURL"];
    // Cutting 7 characters removes "abc.jpg" and leaves the board's folder. The unusable id is
    // replaced by a generated name beginning with img-.
    EXPECT_TRUE(escaped.starts_with("vl-asset://" + rel.substr(0, rel.size() - 7) + "img-"))
        << escaped;
    // Where the id would have led if used as a path: two levels up from the board's folder is
    // vl_assets.
    EXPECT_FALSE(fs::exists(data() / "vl_assets" / "escape.gif"));

    auto back = loaded(board)["files"];
    // The load restores the original data URL byte for byte, under the same entry ids.
    EXPECT_EQ(back["abc"]["dataURL"], "data:image/jpeg;base64," + b64(jpeg));
    EXPECT_EQ(back["../../escape"]["dataURL"], "data:image/gif;base64," + b64("GIF89a"));

    // A second save of the stored scene leaves the file where it is.
    save(board, content_of(board));
    EXPECT_EQ(stored(board)["files"]["abc"]["dataURL"], "vl-asset://" + rel);
    // One file per valid image. The second save has added neither another copy nor a temporary
    // file.
    EXPECT_EQ(names_in(images_of(board)).size(), 2u);
}

TEST_F(WhiteboardScenes, ReadsOnlyInlineFilesOfTheNotesOwnImageFolder) {
    auto board = whiteboard();
    auto other = whiteboard("other");
    write(images_of(other) / "theirs.png", "other note's image");
    write(images_of(board) / "mine.png", "my image");
    // The link sits in the board's own folder but points to the database, so checking the path
    // text alone would let it through.
    fs::create_symlink(data() / "app.db", images_of(board) / "link.png");
    // Entries a to e must not be inlined: a file outside the image folders, another board's image,
    // the same image reached through "..", a symbolic link and a missing file. Entry f has a third
    // slash before the path and is still accepted.
    const std::string scene =
        scene_with("[]", R"({"a":{"dataURL":"vl-asset://app.db"},)"
                         R"("b":{"dataURL":"vl-asset://vl_assets/images/)" +
                             std::to_string(other) +
                             R"(/theirs.png"},)"
                             R"("c":{"dataURL":"vl-asset://vl_assets/images/)" +
                             std::to_string(board) + R"(/../)" + std::to_string(other) +
                             R"(/theirs.png"},)"
                             R"("d":{"dataURL":"vl-asset://vl_assets/images/)" +
                             std::to_string(board) +
                             R"(/link.png"},)"
                             R"("e":{"dataURL":"vl-asset://vl_assets/images/)" +
                             std::to_string(board) +
                             R"(/missing.png"},)"
                             R"("f":{"dataURL":"vl-asset:///vl_assets/images/)" +
                             std::to_string(board) + R"(/mine.png"}})");
    // Written straight to the table, so the load is tested on references that have not passed
    // through a save.
    set_content(board, scene);
    auto files = loaded(board)["files"];
    auto original = Json::parse(scene)["files"];
    for (const char* key : {"a", "b", "c", "d", "e"}) {
        // A reference that cannot be resolved is handed back as it was, and the rest of the scene
        // still loads.
        EXPECT_EQ(files[key], original[key]) << key;
    }
    EXPECT_EQ(files["f"]["dataURL"], "data:image/png;base64," + b64("my image"));
}

TEST_F(WhiteboardScenes, ANoteFolderLinkedOutsideTheDataDirectoryIsNeitherWrittenNorRead) {
    test_support::TempDir elsewhere;
    auto board = whiteboard();
    // Only the parent is created, because the board's folder itself is to be the link.
    fs::create_directories(images_of(board).parent_path());
    fs::create_directory_symlink(elsewhere.path(), images_of(board));
    write(elsewhere.path() / "old.png", "outside");

    const std::string inline_url = "data:image/png;base64," + b64("PNG");
    const std::string stored_url =
        "vl-asset://vl_assets/images/" + std::to_string(board) + "/old.png";
    // One save covers both directions: an inline image that would have to be written through the
    // link, and a reference that would have to be read through it.
    save(board, scene_with("[]", R"({"new":{"dataURL":")" + inline_url +
                                     R"("},"old":{"dataURL":")" + stored_url + R"("}})"));
    // The save still succeeds, and the image stays in the scene, so it is not lost when no file
    // can be written.
    EXPECT_EQ(stored(board)["files"]["new"]["dataURL"], inline_url) << "kept inline";
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"old.png"});
    EXPECT_EQ(loaded(board)["files"]["old"]["dataURL"], stored_url) << "not read";

    // The library file is not followed out of the data directory either.
    write(elsewhere.path() / "library", R"({"libraryItems":[1]})");
    fs::create_symlink(elsewhere.path() / "library", data() / "whiteboard-library.excalidrawlib");
    // Reading and saving the library both refuse the linked file, and the outside file keeps its
    // content.
    EXPECT_TRUE(error("get_whiteboard_library").starts_with("素材库文件位置非法: "));
    EXPECT_TRUE(error("save_whiteboard_library", {{"content", R"({"libraryItems":[]})"}})
                    .starts_with("素材库文件位置非法: "));
    EXPECT_EQ(read(elsewhere.path() / "library"), R"({"libraryItems":[1]})");
}

TEST_F(WhiteboardScenes, ImagesOfAnEncryptedBoardAreSealed) {
    // Sealing and opening images both need the vault key, so the vault is unlocked before the
    // save.
    unlock_vault();
    auto board = whiteboard();
    encrypt(board);
    save(board, scene_with("[]", R"({"p":{"dataURL":"data:image/png;base64,)" + b64("PNGDATA") +
                                     R"("}})"));
    const std::string url = stored(board)["files"]["p"]["dataURL"];
    // The original extension stays in front of .enc, so the image type can still be told from the
    // name.
    EXPECT_TRUE(url.ends_with("/p.png.enc")) << url;
    EXPECT_NE(read(images_of(board) / "p.png.enc"), "PNGDATA");
    EXPECT_EQ(loaded(board)["files"]["p"]["dataURL"], "data:image/png;base64," + b64("PNGDATA"));
    lock_vault();  // unreadable now: the reference stays
    // A locked vault does not fail the load. The scene comes back with the reference in place of
    // the image.
    EXPECT_EQ(loaded(board)["files"]["p"]["dataURL"], url);
}

TEST_F(WhiteboardScenes, SavesTakeAutomaticVersions) {
    auto board = whiteboard();
    save(board, scene_with(R"([{"type":"text","text":"one"}])"));
    EXPECT_EQ(snapshot_count(board), 1);  // the empty scene it replaced
    save(board, scene_with(R"([{"type":"text","text":"two"}])"));
    // The second save falls within ten minutes of the first version, so the scene with "one" is
    // not kept.
    EXPECT_EQ(snapshot_count(board), 1);
    age_snapshots();
    save(board, scene_with(R"([{"type":"text","text":"three"}])"));
    EXPECT_EQ(snapshot_count(board), 2);
}

TEST_F(WhiteboardScenes, VersionsRestoreThroughTheirOwnCommands) {
    auto board = whiteboard();
    // Replacing the empty scene takes an automatic version. The manual one that follows is written
    // although that version is fresh, since the window applies only to automatic versions.
    save(board, scene_with(R"([{"type":"text","text":"kept"}])"));
    EXPECT_TRUE(ok("create_whiteboard_snapshot", {{"noteId", board}}).get<bool>());
    EXPECT_FALSE(ok("create_whiteboard_snapshot", {{"noteId", board}}).get<bool>());
    auto list = ok("list_whiteboard_snapshots", {{"noteId", board}});
    ASSERT_EQ(list.size(), 2u);
    auto manual = list[0]["id"].get<std::int64_t>();
    EXPECT_EQ(ok("get_whiteboard_snapshot_scene", {{"snapshotId", list[1]["id"]}}), kEmptyScene);

    // The fresh manual version holds back an automatic one, so the changed scene is not in the
    // history until the restore keeps it.
    save(board, scene_with(R"([{"type":"text","text":"changed"}])"));
    auto other = whiteboard("other");
    EXPECT_EQ(error("restore_whiteboard_snapshot", {{"noteId", other}, {"snapshotId", manual}}),
              "参数无效: 该历史版本不属于这块白板");
    EXPECT_EQ(error("restore_whiteboard_snapshot", {{"noteId", board}, {"snapshotId", 999}}),
              "未找到: 历史版本 999 不存在");
    EXPECT_EQ(error("get_whiteboard_snapshot_scene", {{"snapshotId", 999}}),
              "未找到: 历史版本 999 不存在");
    // The refused restore must not have kept a version of the other board first.
    EXPECT_EQ(snapshot_count(other), 0);

    // The saves above have sent events already, so the restore is judged by the difference.
    auto before = events().size();
    EXPECT_TRUE(
        ok("restore_whiteboard_snapshot", {{"noteId", board}, {"snapshotId", manual}}).is_null());
    // The search text is rebuilt from the restored scene, so "changed" is no longer found for this
    // board.
    EXPECT_EQ(value<std::string>("SELECT search_text FROM notes WHERE id = ?1", board), "kept");
    list = ok("list_whiteboard_snapshots", {{"noteId", board}});
    // The empty scene, the manual version and the changed scene kept by the restore.
    ASSERT_EQ(list.size(), 3u);  // before_restore, and no automatic one after it
    EXPECT_EQ(list[0]["reason"], "before_restore");
    auto sent = events();
    ASSERT_EQ(sent.size(), before + 1);
    // No sourceLabel here, unlike the event of an ordinary save.
    EXPECT_EQ(sent.back().payload, (Json{{"id", board}}));

    // A version restored into a note that is not a whiteboard fails at the
    // update, after the version of the current text was kept.
    auto markdown = note("md", {}, "words");
    exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size) "
        "VALUES (?1, '{\"elements\":[]}', 'h', 15)",
        markdown);
    auto foreign = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    EXPECT_EQ(error("restore_whiteboard_snapshot", {{"noteId", markdown}, {"snapshotId", foreign}}),
              "未找到: 白板 " + std::to_string(markdown) + " 不存在，或该笔记不是白板类型");
    EXPECT_EQ(content_of(markdown), "words");
    EXPECT_EQ(snapshot_count(markdown), 2);
}

TEST_F(WhiteboardScenes, LibraryFile) {
    // Without a library file the answer is an empty text, not an error.
    EXPECT_EQ(ok("get_whiteboard_library"), "");
    EXPECT_EQ(error("save_whiteboard_library", {{"content", R"({"libraryItems":{}})"}}),
              "参数无效: 素材库缺少 libraryItems 数组");
    EXPECT_EQ(error("save_whiteboard_library", {{"content", R"([1])"}}),
              "参数无效: 素材库缺少 libraryItems 数组");
    EXPECT_TRUE(error("save_whiteboard_library", {{"content", "{oops"}})
                    .starts_with("参数无效: 素材库不是合法 JSON: "));
    // The library has the same depth bound as a scene, and it is checked on input far beyond it.
    EXPECT_EQ(error("save_whiteboard_library",
                    {{"content", R"({"libraryItems":)" + std::string(100000, '[') +
                                     std::string(100000, ']') + "}"}}),
              "参数无效: 素材库嵌套过深（超过 256 层）");
    // The spaces inside the braces would disappear if the library were parsed and written out
    // again. Both checks below expect the text exactly as it was sent.
    const std::string library =
        "{ \"type\": \"excalidrawlib\", \"libraryItems\": [ {\"id\": 1} ] }";
    EXPECT_TRUE(ok("save_whiteboard_library", {{"content", library}}).is_null());
    EXPECT_EQ(ok("get_whiteboard_library"), library);
    EXPECT_EQ(read(data() / "whiteboard-library.excalidrawlib"), library);
    for (const auto& name : names_in(data())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(WhiteboardScenes, SearchSnippetsOfWhiteboardsAreEscaped) {
    auto board = whiteboard();
    // The board's text contains markup. In the snippet only the mark tags added by the search may
    // remain as tags, and the rest has to be escaped.
    save(board, scene_with(R"([{"type":"text","text":"hello <img src=x onerror=alert(1)>"}])"));
    auto hits = ok("search_notes", {{"query", "hello"}});
    ASSERT_EQ(hits.size(), 1u);
    const std::string snippet = hits[0]["snippet"];
    EXPECT_EQ(snippet.find("<img"), std::string::npos) << snippet;
    EXPECT_NE(snippet.find("&lt;img"), std::string::npos) << snippet;
    EXPECT_NE(snippet.find("<mark>hello</mark>"), std::string::npos) << snippet;

    // A hit in the middle of a CJK run is found by the fallback search.
    auto cjk = whiteboard("cjk");
    // In the scene the quotes are written as \" for JSON. The text itself has plain quotes, which
    // the snippet shows as &quot;.
    save(cjk, scene_with(R"([{"type":"text","text":"今天学习了数据库 a & b \"c\""}])"));
    hits = ok("search_notes", {{"query", "数据库"}});
    ASSERT_EQ(hits.size(), 1u);
    const std::string fallback = hits[0]["snippet"];
    // The fallback search builds its snippet separately, so its escaping of & and quotes is
    // checked here as well.
    EXPECT_NE(fallback.find("a &amp; b &quot;c&quot;"), std::string::npos) << fallback;
}

}  // namespace
}  // namespace whiteboard_test
