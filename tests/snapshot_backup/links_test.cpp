// Symbolic links in the asset folders: the package writer and the sync
// attachment scan read a linked file only when it lies in the data
// directory (or in the asset folder itself, which may be a link the user
// made), and skip a link that leads elsewhere on the machine, with one
// warning each.
#include "db_helpers.h"
#include "services/sync_package_writer.h"
#include "services/sync_v1/attachment_scan.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

namespace scan = velmora::services::sync_v1::attachment_scan;

// Each test starts from the same four entries in vl_assets: a plain file, a link to a PDF
// elsewhere in the data directory, a link to a file outside it and a link to a whole folder
// outside it.
class LinksTest : public SnapshotTest {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        test_support::write_file(outside_.path() / "secret.txt", "not for the package");
        test_support::write_file(data_dir() / "vl_assets/in.png", "inside");
        test_support::write_file(data_dir() / "pdfs/p.pdf", "pdf");
        fs::create_symlink(outside_.path() / "secret.txt", data_dir() / "vl_assets/out.png");
        fs::create_symlink(data_dir() / "pdfs/p.pdf", data_dir() / "vl_assets/to-pdf.pdf");
        // The folder behind this link holds secret.txt, so a walk that went down linked folders
        // would add vl_assets/out-dir/secret.txt and break the exact list of names below.
        fs::create_symlink(outside_.path(), data_dir() / "vl_assets/out-dir");
    }
    test_support::TempDir outside_;
    test_support::TempDir out_;
};

TEST_F(LinksTest, ThePackageLeavesOutLinksThatLeadOutOfTheDataDirectory) {
    test_support::LogCapture logs;
    const fs::path archive = out_.path() / "p.zip";
    // Only the second scope flag is set, the one that takes in vl_assets. The linked PDF is still
    // packed, because it is reached through vl_assets and not through pdfs.
    auto stats = snap::write_snapshot_zip(archive, data_dir(), *state_->db,
                                          {false, true, false, false, false}, "1");
    ASSERT_TRUE(stats) << stats.error().display();
    auto names = entry_names(archive);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "vl_assets/in.png",
                                               "vl_assets/to-pdf.pdf"}));
    auto reader = snap::PackageReader::open_file(archive);
    ASSERT_TRUE(reader);
    // The entry holds the bytes of the link's target under the link's own name, not the target's
    // path.
    EXPECT_EQ(*reader->read_bytes(*reader->find("vl_assets/to-pdf.pdf"), 100), "pdf");
    EXPECT_EQ(stats->images_count, 2u);
    // Two links lead out, yet this text is logged once and for out.png; the folder link adds no
    // warning of this wording.
    EXPECT_EQ(logs.count("[sync] 跳过指向数据目录之外的符号链接 "), 1u);
    EXPECT_TRUE(logs.contains((data_dir() / "vl_assets/out.png").string()));
}

TEST_F(LinksTest, AnAssetFolderThatIsItselfALinkIsReadWhole) {
    test_support::TempDir elsewhere;
    test_support::write_file(elsewhere.path() / "src/a.md", "a");
    // The call throws if the name is already taken, so the data directory must not yet have a
    // sources entry here.
    fs::create_symlink(elsewhere.path() / "src", data_dir() / "sources");
    const fs::path archive = out_.path() / "s.zip";
    auto stats = snap::write_snapshot_zip(archive, data_dir(), *state_->db,
                                          {false, false, false, true, false}, "1");
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(entry_names(archive), (std::vector<std::string>{"sources/a.md", "manifest.json"}));
    auto read = scan::read_attachment_file(data_dir(), "sources/a.md");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->bytes, "a");
}

TEST_F(LinksTest, TheAttachmentScanAndTheUploadReadSkipLinksThatLeadOut) {
    // The note refers to three of the four entries, the outward file link among them, so the scan
    // has to judge that one and cannot merely miss it.
    exec("INSERT INTO notes (title, content) VALUES ('n', ?1)",
         std::string("![a](vl_assets/in.png) ![b](vl_assets/out.png) ![c](vl_assets/to-pdf.pdf)"));
    test_support::LogCapture logs;
    auto rows = scan::scan_attachments(*state_->db, data_dir(), true);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, 2u);
    // The subquery sorts the paths before they are joined; without it the joined text would depend
    // on the order of the rows.
    EXPECT_EQ(value<std::string>("SELECT group_concat(local_rel_path, ',') FROM "
                                 "(SELECT local_rel_path FROM note_attachments ORDER BY 1)"),
              "vl_assets/in.png,vl_assets/to-pdf.pdf");
    EXPECT_EQ(logs.count("是指向数据目录之外的链接，跳过"), 1u);

    // The read refuses the outward link by its own check, since it is given just the directory and
    // the path and no result of the scan.
    EXPECT_FALSE(scan::read_attachment_file(data_dir(), "vl_assets/out.png"));
    auto in = scan::read_attachment_file(data_dir(), "vl_assets/to-pdf.pdf");
    ASSERT_TRUE(in) << in.error().display();
    EXPECT_EQ(in->bytes, "pdf");
}

}  // namespace
}  // namespace snapshot_test
