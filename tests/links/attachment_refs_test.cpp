// Attachment references in note text, and get_notes_images, which lists the
// image references of notes through the dispatcher.
#include <gtest/gtest.h>

#include "links_fixture.h"
#include "services/sync_v1/attachment_scan.h"

namespace {

using json = nlohmann::ordered_json;
using velmora::services::sync_v1::attachment_scan::extract_attachment_refs;
using velmora::services::sync_v1::attachment_scan::is_asset_rel_path;
using Refs = std::vector<std::string>;

TEST(AttachmentRefs, EachWrittenFormGivesItsPath) {
    struct Case {
        std::string text;
        Refs refs;
    } cases[] = {
        {"![](vl-asset://vl_assets/images/12/a%20b.png)", {"vl_assets/images/12/a b.png"}},
        {"[r](vl-asset://vl_assets/attachments/3/r.pdf?v=2#p4)", {"vl_assets/attachments/3/r.pdf"}},
        {"[r](vl_assets/attachments/3/r.pdf?v=2)", {"vl_assets/attachments/3/r.pdf?v=2"}},
        {"![[ vl_assets/images/1/p.png |300]]", {"vl_assets/images/1/p.png"}},
        {"![[pdfs/7/x.pdf]]", {"pdfs/7/x.pdf"}},
        {"![a](images/a.png) ![a](/tmp/a.png) ![a](C:/a.png) ![a](vl_assets/../app.db) "
         "![a](https://example.com/vl_assets/x.png) ![a](Vl_assets/images/1/a.png)",
         {}},
        {"![x](dev-attachments/5/f.zip)", {"dev-attachments/5/f.zip"}},
        {"![x](sources/%E4%B8%AD.md)", {"sources/中.md"}},
        {"![x](sources/%FF.md)", {"sources/%FF.md"}},
        {"![x](pdfs/a%20b.pdf) ![y](pdfs/a b.pdf) [z](pdfs/a%20b.pdf)", {"pdfs/a b.pdf"}},
        {"[](pdfs/empty-text.pdf)", {}},
        {"![](pdfs/empty-alt.pdf \"a title\")", {"pdfs/empty-alt.pdf"}},
        {"![[pdfs/first.pdf]] then ![i](pdfs/second.pdf) ![i](pdfs/first.pdf)",
         {"pdfs/second.pdf", "pdfs/first.pdf"}},
        {"see <img src=\"vl-asset://vl_assets/images/4/c.png\"> and "
         "vl-asset://pdfs/9/d.pdf\u3000next",
         {"vl_assets/images/4/c.png", "pdfs/9/d.pdf"}},
        {"[[wiki link]] ![broken](pdfs/x.pdf ![[]] vl-asset://", {}},
        {"", {}},
    };
    // The rows carry no names, so the text itself is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(extract_attachment_refs(c.text), c.refs) << c.text;
}

TEST(AttachmentRefs, AcceptanceOfRelativePaths) {
    // Each prefix counts only with its slash and a dev- twin; the bare word vl_assets is refused
    // below.
    for (std::string ok : {"vl_assets/a", "dev-vl_assets/a", "pdfs/a", "dev-pdfs/a", "sources/a",
                           "dev-sources/a", "attachments/a", "dev-attachments/a"})
        EXPECT_TRUE(is_asset_rel_path(ok)) << ok;
    // Two dots refuse a path anywhere, even inside a file name such as a..b.png, and the prefix
    // match is case-sensitive.
    for (std::string bad : {"pdfs/a..b.png", "/pdfs/a", "asset:pdfs/a", "pdfs/x://y", "c:\\pdfs",
                            "http://pdfs/a", "vl_assets", "other/a", "PDFS/a"})
        EXPECT_FALSE(is_asset_rel_path(bad)) << bad;
}

class NoteImages : public links_test::LinksTest {};

// Three ids go in and one entry comes out. The first note refers only to a PDF and the id 999999
// has no row, so both are left out without an error, while a note in the trash is still read.
TEST_F(NoteImages, ListsImageReferencesOfEachNoteThatHasThem) {
    auto plain = note("plain", std::nullopt, "![f](pdfs/1/a.pdf) text");
    // The zip sits between the two images to show that it is dropped and that the images keep
    // their order.
    auto trashed = note("trashed", std::nullopt,
                        "![a](vl_assets/images/2/a.png) [b](vl_assets/attachments/2/b.zip) "
                        "![[vl_assets/images/2/c.png]]");
    set_flag(trashed, "is_deleted");
    auto out = ok("get_notes_images", {{"noteIds", {plain, trashed, 999999}}});
    EXPECT_EQ(out, json::parse(fmt::format(R"([{{"note_id": {}, "title": "trashed",
        "images": ["vl_assets/images/2/a.png", "vl_assets/images/2/c.png"]}}])",
                                           trashed)));
    EXPECT_EQ(ok("get_notes_images", {{"noteIds", json::array()}}), json::array());
}

}  // namespace
