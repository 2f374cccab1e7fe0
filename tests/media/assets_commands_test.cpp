// What the media commands share, through the dispatcher on a temporary data
// folder: the keys each reads and in which order, names from the page that
// never leave their note's folder, the portable form of an asset link, and
// asset links inlined as data URLs only from inside the data folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_fixture.h"

namespace {

using media_test::base64;
using media_test::Json;
using media_test::kPng;
namespace fs = std::filesystem;

// Sends JSON payloads to the media commands by name and checks either the answer, through ok, or
// the error text, through error. The first test covers only how arguments are read; the later ones
// follow names, links and paths to the files they would touch. Tests about refusals also look at
// the disk afterwards, because an error message alone does not prove that nothing was written,
// read or removed.
class MediaCommands : public media_test::MediaTest {};

TEST_F(MediaCommands, EachCommandReadsItsKeysInOrder) {
    // The first key an empty payload misses, and a payload with that key of
    // the wrong kind.
    struct Case {
        const char* command;
        const char* first_key;
        // Holds that one key alone, so the type error must be raised before any later key is
        // missed.
        Json wrong;
    };
    // The wrong values are close to valid on purpose: the string "5" and the number 5.5 are both
    // refused as a noteId, so nothing is converted or rounded.
    const Case cases[] = {
        {"resolve_content_asset_rel", "url", {{"url", 5}}},
        {"resolve_asset_data_urls", "urls", {{"urls", "vl-asset://a.png"}}},
        {"export_png_to_file", "targetPath", {{"targetPath", nullptr}}},
        {"save_note_image", "noteId", {{"noteId", "5"}}},
        {"save_note_image_from_path", "noteId", {{"noteId", 5.5}}},
        {"download_image_to_assets", "noteId", {{"noteId", true}}},
        {"delete_note_images", "noteId", {{"noteId", nullptr}}},
        {"get_image_blob", "path", {{"path", 1}}},
        {"copy_image_to_clipboard", "path", {{"path", Json::array()}}},
        {"save_video", "noteId", {{"noteId", "1"}}},
        {"save_video_from_path", "noteId", {{"noteId", "1"}}},
        {"delete_note_videos", "noteId", {{"noteId", "1"}}},
        {"save_note_attachment", "noteId", {{"noteId", "1"}}},
        {"save_note_attachment_from_path", "noteId", {{"noteId", "1"}}},
        {"delete_note_attachments", "noteId", {{"noteId", "1"}}},
    };
    for (const auto& c : cases) {
        // The key appears twice in the text and the command twice, hence the numbered
        // placeholders.
        EXPECT_EQ(error(c.command),
                  fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required "
                              "key {0}",
                              c.first_key, c.command))
            << c.command;
        // Only the start is compared, since the rest of the message depends on the value that was
        // sent.
        auto wrong = error(c.command, c.wrong);
        EXPECT_TRUE(wrong.starts_with(fmt::format(
            "invalid args `{}` for command `{}`: invalid type", c.first_key, c.command)))
            << wrong;
    }
    // The later keys, each reported once the ones before it are there.
    const std::pair<const char*, std::vector<std::string>> orders[] = {
        {"save_note_image", {"noteId", "fileName", "base64Data"}},
        {"save_video", {"noteId", "fileName", "data"}},
        {"save_note_attachment", {"noteId", "fileName", "base64Data"}},
        {"download_image_to_assets", {"noteId", "url"}},
        {"export_png_to_file", {"targetPath", "base64Data"}},
        {"save_video_from_path", {"noteId", "sourcePath"}},
    };
    // The payload grows by one key a round. For save_video, an empty object misses noteId, adding
    // noteId misses fileName, and adding fileName misses data. The last key is added after the
    // last call, so no command ever runs with a complete payload.
    for (const auto& [command, keys] : orders) {
        Json payload = Json::object();
        for (const auto& key : keys) {
            EXPECT_NE(error(command, payload).find("missing required key " + key),
                      std::string::npos)
                << command << " " << key;
            // Each filler has the kind its key expects; otherwise a type error would hide the
            // report of the next missing key.
            payload[key] = key == "noteId" ? Json(1) : Json("x");
        }
    }
    // The folder commands take no argument at all.
    for (const char* command : {"get_images_dir", "get_videos_dir", "get_attachments_dir"})
        EXPECT_TRUE(ok(command, Json::array({1, 2})).is_string()) << command;
}

TEST_F(MediaCommands, NamesFromThePageStayInTheNotesFolder) {
    const std::pair<const char*, const char*> kinds[] = {
        {"save_note_image", "images"},
        {"save_video", "videos"},
        {"save_note_attachment", "attachments"},
    };
    // Pairs of the name sent and the name stored. Separators and other reserved characters become
    // underscores, a name with nothing usable left becomes "untitled", and a Windows device name
    // gets a leading underscore. The explicit length 7 keeps the NUL inside the string, which
    // would otherwise end at "a". The long name is cut to 200 characters before its extension,
    // which survives.
    const std::pair<std::string, std::string> hostile[] = {
        {"../../escape.png", ".._.._escape.png"},
        {"/etc/passwd", "_etc_passwd"},
        {std::string("a\0b.png", 7), "a_b.png"},
        {std::string(10 * 1024, 'x') + ".png", std::string(200, 'x') + ".png"},
        {"..", "untitled"},
        {"   .png", "untitled.png"},
        {"CON.png", "_CON.png"},
        {"sub\\dir:x?.png", "sub_dir_x_.png"},
        {"clip.mp4/../../x", "clip.mp4_.._.._x"},
    };
    auto id = note();
    int n = 0;
    for (const auto& [command, kind] : kinds) {
        for (const auto& [name, stored] : hostile) {
            // The counter runs on across all three kinds, so each of the 27 files has its own
            // content and reading one back proves that this very call wrote it.
            const std::string content = "content " + std::to_string(++n);
            // Only the video command takes its bytes under "data". The string_view compares the
            // text, where two const char pointers would compare addresses.
            const char* key = std::string_view(command) == "save_video" ? "data" : "base64Data";
            auto path = ok(command, {{"noteId", id}, {"fileName", name}, {key, base64(content)}});
            EXPECT_EQ(path, (folder(kind, id) / stored).string()) << command << " " << stored;
            EXPECT_EQ(test_support::read_file(path.get<std::string>()), content);
        }
        // One file per name: no two names fell together and nothing extra was left behind.
        EXPECT_EQ(names(folder(kind, id)).size(), std::size(hostile)) << kind;
    }
    // Nothing landed beside the asset tree, nor above the data folder.
    for (const auto& top : names(data_))
        EXPECT_TRUE(top.starts_with("app.db") || top == "vl_assets") << top;
    // The places where the name would end up if it climbed out of the data folder, with its
    // separators partly replaced or not at all.
    EXPECT_FALSE(fs::exists(data_.parent_path() / ".._escape.png"));
    EXPECT_FALSE(fs::exists(data_.parent_path() / "escape.png"));
    // Two levels above a note's folder is vl_assets itself, where an unchanged "../../escape.png"
    // would land, so it may hold nothing but the three kind folders.
    EXPECT_EQ(names(data_ / "vl_assets"),
              (std::vector<std::string>{"attachments", "images", "videos"}));
}

TEST_F(MediaCommands, ANoteFolderThatLinksOutOfTheDataFolderIsRefused) {
    auto id = note();
    test_support::TempDir outside;
    // Only the parent is created, because the symlink below needs the name "attachments" to be
    // free.
    fs::create_directories(data_ / "vl_assets");
    fs::create_directory_symlink(outside.path(), data_ / "vl_assets" / "attachments");
    auto refused = error("save_note_attachment",
                         {{"noteId", id}, {"fileName", "a.txt"}, {"base64Data", base64("x")}});
    EXPECT_TRUE(refused.starts_with(fmt::format("拒绝写入笔记 {} 的附件: ", id))) << refused;
    // Through the link this is the note's own attachment folder, so a delete that followed the
    // link would take keep.txt with it.
    test_support::write_file(outside.path() / std::to_string(id) / "keep.txt", "keep");
    auto kept = error("delete_note_attachments", {{"noteId", id}});
    EXPECT_TRUE(kept.starts_with("拒绝删除 ")) << kept;
    EXPECT_EQ(test_support::read_file(outside.path() / std::to_string(id) / "keep.txt"), "keep");
}

TEST_F(MediaCommands, TheRelativeFormOfAnAssetLink) {
    // A link is percent-decoded, loses its query and is cut to start at a known asset folder: the
    // first case decodes to a path under /home/u and keeps only the part from vl_assets on. Null
    // means no portable form exists, as for a foreign host, even with vl_assets in its path, or
    // for a portable link that climbs with "..".
    const std::pair<const char*, Json> cases[] = {
        {"asset://localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fcom.orvane.vl%2Fvl_assets%2Fimages%2F3"
         "%2Fa.png",
         "vl_assets/images/3/a.png"},
        {"http://asset.localhost/%2Fmnt%2Fdata%2Fpdfs%2F2%2Fx.pdf?x=1", "pdfs/2/x.pdf"},
        {"file:///D:/vl/dev-attachments/f.zip", "dev-attachments/f.zip"},
        {"vl-asset://vl_assets/videos/1/a%20b.mp4", "vl_assets/videos/1/a b.mp4"},
        {"/home/u/Pictures/a.png", nullptr},
        {"https://example.com/vl_assets/a.png", nullptr},
        {"data:image/png;base64,AAAA", nullptr},
        {"vl-asset://../vl_assets/a.png", nullptr},
    };
    for (const auto& [url, rel] : cases)
        EXPECT_EQ(ok("resolve_content_asset_rel", {{"url", url}}), rel) << url;
}

TEST_F(MediaCommands, DataUrlsComeOnlyFromFilesInsideTheDataFolder) {
    test_support::TempDir outside;
    test_support::write_file(outside.path() / "secret.png", kPng);
    test_support::write_file(data_ / "vl_assets/images/1/a.png", kPng);
    // 2000 bytes, over the maxBytes of 1000 used first but accepted once that bound is absent.
    test_support::write_file(data_ / "vl_assets/images/1/big.png", std::string(2000, 'b'));
    test_support::write_file(data_ / "vl_assets/attachments/1/r.pdf", "%PDF");
    // The path lies inside the data folder while its target does not, so a check on the text of
    // the path would let it through.
    fs::create_symlink(outside.path() / "secret.png", data_ / "vl_assets/images/1/link.png");
    const std::string png_url = "data:image/png;base64," + base64(kPng);

    // The app.db link is refused although it leads to a file inside the data folder.
    auto urls = Json::array({
        "vl-asset://vl_assets/images/1/a.png",
        "file://" + (data_ / "vl_assets/images/1/a.png").string(),
        "vl-asset://vl_assets/attachments/1/r.pdf",
        "vl-asset://vl_assets/images/1/big.png",
        "file://" + (outside.path() / "secret.png").string(),
        "vl-asset://vl_assets/images/1/link.png",
        "vl-asset://vl_assets/images/1/../../../app.db",
        "vl-asset://vl_assets/images/1/missing.png",
        "https://example.com/a.png",
        "vl-asset://vl_assets/images/1/a.png",
    });
    auto got = ok("resolve_asset_data_urls", {{"urls", urls}, {"maxBytes", 1000}});
    // The answer is keyed by link, so ten links with one repeated give nine entries. A link that
    // cannot be served stays in the answer as null, which lets the caller tell it from one never
    // asked for. A PDF gets the general octet-stream type.
    Json expected = {
        {urls[0].get<std::string>(), png_url},
        {urls[1].get<std::string>(), png_url},
        {urls[2].get<std::string>(), "data:application/octet-stream;base64," + base64("%PDF")},
        {urls[3].get<std::string>(), nullptr},  // over maxBytes
        {urls[4].get<std::string>(), nullptr},
        {urls[5].get<std::string>(), nullptr},
        {urls[6].get<std::string>(), nullptr},
        {urls[7].get<std::string>(), nullptr},
        {urls[8].get<std::string>(), nullptr},
    };
    EXPECT_EQ(got, expected);
    // Without maxBytes the image limit alone applies.
    EXPECT_TRUE(ok("resolve_asset_data_urls",
                   {{"urls", {urls[3]}}, {"maxBytes", nullptr}})[urls[3].get<std::string>()]
                    .is_string());

    // One more than the limit; the whole request is refused, with no partial answer for the first
    // 2000.
    Json many = Json::array();
    for (int i = 0; i < 2001; ++i) many.push_back("vl-asset://x" + std::to_string(i));
    EXPECT_EQ(error("resolve_asset_data_urls", {{"urls", many}}),
              "一次最多解析 2000 个资源链接（收到 2001 个）");
}

}  // namespace
