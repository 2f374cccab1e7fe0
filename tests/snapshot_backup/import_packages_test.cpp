// import_snapshot on small packages: the checks of the manifest, the entry
// names, the two modes, the skipped entries, the packaged database's version
// and every failing step through the file-operations seam, with the data
// folder compared afterwards.
#include <gtest/gtest.h>

#include <optional>

#include "crypto/crypto.h"
#include "import_support.h"
#include "package_maker.h"
#include "services/sync_import.h"

namespace {

using namespace import_test;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;
using Json = nlohmann::ordered_json;

// Builds a live data folder and a packaged database under one temporary root, zips a package
// beside them, runs import_snapshot on it and compares the folder before and after. Each test
// writes package() first, because import() opens that file afresh on every call. Old and new
// content differ in their text ("old a" against "new a", the note "live" against "packaged 1"), so
// reading one file shows which side it came from.
class ImportTest : public ::testing::Test {
  protected:
    // The packaged database is built as a real file outside data() and then held as bytes, since a
    // ZIP entry takes bytes. Of the assets, a.png stands on both sides with different content,
    // b.png exists only in the package and p.pdf only in the live folder, which gives the modes
    // something to differ on.
    void SetUp() override {
        fs::create_directories(data());
        make_app_db(data() / "app.db", {"live"});
        write_file(data() / "vl_assets" / "images" / "1" / "a.png", "old a");
        write_file(data() / "pdfs" / "p.pdf", "old p");
        write_file(data() / "settings.json", "{\"old\":true}");
        make_app_db(root_.path() / "pkg.db", {"packaged 1", "packaged 2"});
        packaged_db_ = read_file(root_.path() / "pkg.db");
    }

    fs::path data() const { return root_.path() / "data"; }
    // The package lies next to the data folder and not in it, so tree(data()) and
    // top_names(data()) never list it.
    fs::path package() const { return root_.path() / "package.zip"; }

    // The patch goes to manifest_text, so a test changes single manifest fields and keeps the
    // entries. app.db stands first, which the merge test relies on when it inserts at begin() + 1;
    // the manifest stands last, so the import has to find it after other entries.
    std::vector<ZipEntry> full_package(Json patch = Json::object()) const {
        return {{"app.db", packaged_db_},
                {"vl_assets/images/1/a.png", "new a"},
                {"vl_assets/images/2/b.png", "new b"},
                {"settings.json", "{\"new\":true}"},
                {"manifest.json", manifest_text(std::move(patch))}};
    }

    // A null ops keeps the file operations that ImportEnv starts with. The result of open_file is
    // handed on unchecked, so an archive that cannot be opened comes back as the error of
    // import_snapshot. The fixed stamp makes backup names predictable, such as
    // app.db.bak-20250301-140509.
    velmora::Result<sync::SyncManifest> import(bool overwrite, sync::FileOps* ops = nullptr) {
        sync::ImportEnv env;
        if (ops != nullptr) env.ops = ops;
        env.backup_stamp = [] { return std::string("20250301-140509"); };
        return sync::import_snapshot({data(), data() / "app.db", overwrite},
                                     sync::PackageReader::open_file(package()), env);
    }

    // The data folder as a user sees it: the database by its notes.
    std::map<std::string, std::string> state() const {
        // The titles are joined into one string, for instance "packaged 1|packaged 2", so that the
        // database takes a single place in the map.
        const std::string notes = fmt::format("{}", fmt::join(note_titles(data() / "app.db"), "|"));
        auto t = tree(data());
        // The bytes of app.db may change while its notes stay the same, for example when the
        // journal mode in its header changes. Comparing bytes here would report a rolled back
        // import as a difference.
        t.erase("app.db");
        t.erase("app.db-wal");  // made by the test's own reads
        t.erase("app.db-shm");
        t["<notes>"] = notes;
        return t;
    }

    test_support::TempDir root_;
    std::string packaged_db_;
};

// This is the baseline for overwrite mode: both asset folders are replaced as a whole, while the
// database and the settings are replaced as files.
TEST_F(ImportTest, OverwriteReplacesTheScopedRootsAndKeepsBackups) {
    make_zip(package(), full_package());
    auto imported = import(true);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(imported->device, "desk");
    // The list is exact, so it also proves that no staging file or journal is left. settings.json
    // is the one replaced item without a backup beside it.
    EXPECT_EQ(top_names(data()),
              (std::vector<std::string>{"app.db", "app.db.bak-20250301-140509", "pdfs",
                                        "pdfs.bak-20250301-140509", "settings.json", "vl_assets",
                                        "vl_assets.bak-20250301-140509"}));
    EXPECT_EQ(note_titles(data() / "app.db"),
              (std::vector<std::string>{"packaged 1", "packaged 2"}));
    EXPECT_EQ(read_file(data() / "vl_assets" / "images" / "1" / "a.png"), "new a");
    // The old picture is found under its full path inside the backup, because the folder was moved
    // aside whole and not file by file.
    EXPECT_EQ(read_file(data() / "vl_assets.bak-20250301-140509" / "images" / "1" / "a.png"),
              "old a");
    // pdfs is in scope without entries: an empty folder, the old one kept aside.
    EXPECT_TRUE(fs::is_empty(data() / "pdfs"));
    EXPECT_EQ(read_file(data() / "pdfs.bak-20250301-140509" / "p.pdf"), "old p");
    EXPECT_EQ(read_file(data() / "settings.json"), "{\"new\":true}");
}

// Merge: new files join the live folders; every file already there keeps
// its bytes, whatever the package holds under its name, and nothing is
// moved into a backup folder (import after import, the user's own file is
// still in its place); the database and settings are replaced.
TEST_F(ImportTest, MergeAddsNewFilesAndKeepsEveryFileThatIsThere) {
    // This live file equals the package's b.png, and the next one is empty where the package has
    // content. Neither may be touched: an empty file counts as present, so "whole c" must not fill
    // it.
    write_file(data() / "vl_assets" / "images" / "2" / "b.png", "new b");
    write_file(data() / "vl_assets" / "images" / "3" / "c.png", "");
    auto entries = full_package();
    // Both insertions go to the place right after app.db, so the package lists d.png before c.png
    // and both before a.png.
    entries.insert(entries.begin() + 1, {"vl_assets/images/3/c.png", "whole c"});
    entries.insert(entries.begin() + 1, {"vl_assets/images/4/d.png", "new d"});
    make_zip(package(), entries);
    // The first run adds images/4/d.png; the three after it find every name taken and must end
    // with the same tree. All four use the same stamp.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(import(false));
        EXPECT_EQ(tree(data() / "vl_assets"),
                  (std::map<std::string, std::string>{{"images", "<dir>"},
                                                      {"images/1", "<dir>"},
                                                      {"images/1/a.png", "old a"},
                                                      {"images/2", "<dir>"},
                                                      {"images/2/b.png", "new b"},
                                                      {"images/3", "<dir>"},
                                                      {"images/3/c.png", ""},
                                                      {"images/4", "<dir>"},
                                                      {"images/4/d.png", "new d"}}));
        // Only folder backups of vl_assets are ruled out here. The database is replaced in this
        // mode too, so a backup of it is no error.
        for (const auto& name : top_names(data()))
            EXPECT_FALSE(name.starts_with("vl_assets.bak-")) << name;
        // pdfs is in scope but has no entries in the package. Overwrite mode would leave an empty
        // folder; a merge has nothing to add and keeps p.pdf.
        EXPECT_EQ(read_file(data() / "pdfs" / "p.pdf"), "old p");
        EXPECT_EQ(read_file(data() / "settings.json"), "{\"new\":true}");
        EXPECT_EQ(note_titles(data() / "app.db"),
                  (std::vector<std::string>{"packaged 1", "packaged 2"}));
        // The staging folder and the journal must both be gone after a successful run. A journal
        // left behind would make the next run of this loop deal with an interrupted import first.
        EXPECT_FALSE(fs::exists(data() / ".sync-tmp-import-assets"));
        EXPECT_FALSE(fs::exists(data() / ".sync-import-journal.json"));
    }
}

// An asset folder that is a link to a folder on another disk (the user's
// choice): merged files arrive there whole, through a temporary name that
// does not stay.
TEST_F(ImportTest, MergeIntoAnAssetFolderOnAnotherDisk) {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array. /dev/shm is a memory file system on Linux; a rename from the data folder into another
    // file system fails, so the merge cannot simply move files there.
    char pattern[] = "/dev/shm/vl-merge-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << "no /dev/shm for a second file system";
    const fs::path other(pattern);
    // The assets are copied out first and the live folder is removed next, because a symlink
    // cannot be created under a name that is still taken.
    fs::copy(data() / "vl_assets", other / "vl_assets", fs::copy_options::recursive);
    fs::remove_all(data() / "vl_assets");
    fs::create_symlink(other / "vl_assets", data() / "vl_assets");
    make_zip(package(), full_package());
    ASSERT_TRUE(import(false));
    // The exact tree on the other disk shows both results: b.png has arrived under its final name,
    // and no temporary name is left next to it.
    EXPECT_EQ(tree(other / "vl_assets"),
              (std::map<std::string, std::string>{{"images", "<dir>"},
                                                  {"images/1", "<dir>"},
                                                  {"images/1/a.png", "old a"},
                                                  {"images/2", "<dir>"},
                                                  {"images/2/b.png", "new b"}}))
        << "a changed file has no backup folder on that disk and stays";
    // The link itself must survive. Replacing it by a plain folder would cut the user's data
    // folder off from the other disk.
    EXPECT_TRUE(fs::is_symlink(data() / "vl_assets"));
    // This folder lies outside root_, so the fixture's temporary directory does not remove it.
    fs::remove_all(other);
}

// A link that stands in the live folder is never followed by a merge: the
// package's file whose place it holds (or lies below it) is skipped.
TEST_F(ImportTest, MergeDoesNotFollowLinksInTheLiveFolder) {
    // The link target is a separate temporary folder, so anything written through a link would
    // show up there. The test before has the root itself as a link, which is followed; here the
    // links stand below the root, and those are not.
    test_support::TempDir elsewhere;
    write_file(elsewhere.path() / "target.txt", "outside");
    fs::create_directories(elsewhere.path() / "dir");
    fs::create_symlink(elsewhere.path() / "dir", data() / "vl_assets" / "link");
    fs::create_symlink(elsewhere.path() / "target.txt", data() / "vl_assets" / "file.txt");
    // The first entry lies below a linked folder and the second has the very name of a linked
    // file, the two ways to meet a link. The third has a free place and must still arrive. There
    // is no app.db, so the notes are out of scope.
    make_zip(package(), {{"vl_assets/link/x.txt", "through the link"},
                         {"vl_assets/file.txt", "over the link"},
                         {"vl_assets/ok.png", "ok"},
                         {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}});
    test_support::LogCapture logs;
    ASSERT_TRUE(import(false));
    EXPECT_TRUE(fs::is_empty(elsewhere.path() / "dir"));
    EXPECT_EQ(read_file(elsewhere.path() / "target.txt"), "outside");
    EXPECT_TRUE(fs::is_symlink(data() / "vl_assets" / "file.txt"));
    EXPECT_EQ(read_file(data() / "vl_assets" / "ok.png"), "ok");
    // The count of 2 covers x.txt and file.txt; ok.png was merged and is not counted.
    EXPECT_TRUE(
        logs.contains("[sync] 合并导入 vl_assets：2 个文件的位置被符号链接或同名文件夹占用"));
}

// The clean-up of passwords does not depend on the database being replaced: the live app.db stays,
// and its unreadable entry goes all the same.
TEST_F(ImportTest, PackageWithoutDatabaseLeavesTheLiveOneAndStillPurgesPasswords) {
    // The value is sealed with a key derived for another host name, so the key of the machine
    // running the test cannot open it.
    auto foreign = velmora::crypto::encrypt_bytes(
        velmora::crypto::machine_key_for_host("elsewhere"), std::vector<std::uint8_t>{'p', 'w'});
    ASSERT_TRUE(foreign);
    {
        // The inner block ends the lock and the handle before the import starts, so the test holds
        // no connection of its own while the import works on the file.
        auto db = velmora::database::DbHandle::open((data() / "app.db").string());
        ASSERT_TRUE(db);
        auto conn = velmora::database::lock_conn(**db);
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO app_config(key, value) VALUES ('sync.webdav_pw_enc.u', ?1)",
            velmora::crypto::base64_encode(*foreign)));
    }
    make_zip(package(), {{"vl_assets/images/2/b.png", "new b"},
                         {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}});
    ASSERT_TRUE(import(true));
    EXPECT_EQ(note_titles(data() / "app.db"), std::vector<std::string>{"live"});
    // Overwrite mode swaps the whole vl_assets folder, so a picture the package lacks is no longer
    // in the live one.
    EXPECT_FALSE(fs::exists(data() / "vl_assets" / "images" / "1" / "a.png"));
    EXPECT_EQ(read_file(data() / "vl_assets" / "images" / "2" / "b.png"), "new b");
    // The database is opened again after the import, so the count comes from what is stored in the
    // file.
    auto db = velmora::database::DbHandle::open((data() / "app.db").string());
    ASSERT_TRUE(db);
    auto conn = velmora::database::lock_conn(**db);
    EXPECT_EQ((*conn)->query_value<std::int64_t>(
                  "SELECT count(*) FROM app_config WHERE key LIKE 'sync.webdav_pw_enc.%'"),
              0);
}

// Packages refused before anything changes, and those refused later with
// only the staging undone: each leaves the data folder as it was.
TEST_F(ImportTest, RefusedPackagesChangeNothing) {
    // An ordinary app database gets its user_version raised to 74, one above the 73 that the
    // expected message gives as supported. It is closed before its bytes are read, so that SQLite
    // has finished writing the file.
    sqlite3* newer = nullptr;
    make_app_db(root_.path() / "newer.db", {"from the future"});
    sqlite3_open((root_.path() / "newer.db").c_str(), &newer);
    sqlite3_exec(newer, "PRAGMA user_version = 74", nullptr, nullptr, nullptr);
    sqlite3_close(newer);
    const std::string newer_db = read_file(root_.path() / "newer.db");
    // This text is a format string chosen at run time, which is why it goes through fmt::runtime
    // below; fmt otherwise checks format strings while compiling.
    const std::string bad_name = "同步包包含非法路径条目 \"{}\"，疑似被篡改或损坏，已中止导入";

    // Only the start of the message is compared, because several messages end in the text of a
    // parser or of SQLite.
    struct Case {
        std::string label;
        std::vector<ZipEntry> entries;  // empty: a file that is no ZIP
        std::string message;            // the start of it
    };
    // Both version cases expect the same message from different checks. "newer schema" has 74 in
    // the manifest; "newer packaged database" has null there, so only the number stored in the
    // database itself can cause the refusal. The 4096 bytes of x come with a valid manifest and so
    // get as far as the database check.
    std::vector<Case> cases = {
        {"no zip", {}, "解析 ZIP 失败: "},
        {"no manifest", {{"app.db", packaged_db_}}, "ZIP 缺少 manifest.json，不是合法的同步包"},
        {"manifest not json", {{"manifest.json", "{"}}, "JSON 解析错误: "},
        {"manifest without stats",
         {{"manifest.json", manifest_text({{"stats", nullptr}})}},
         "JSON 解析错误: "},
        {"newer format",
         {{"manifest.json", manifest_text({{"schemaVersion", 2}})}},
         "同步包版本 2 高于当前应用支持的 1, 请升级应用"},
        {"newer schema",
         {{"manifest.json", manifest_text({{"dbUserVersion", 74}})}},
         "该备份来自更新版本的应用（数据库结构 v74，当前应用支持 v73）。"},
        {"dev package",
         {{"manifest.json", manifest_text({{"isDev", true}})}},
         "同步包来源是 dev 实例，当前是 prod "
         "实例，不允许跨环境导入（资产目录前缀不同会变成孤儿数据）"},
        {"newer packaged database",
         {{"app.db", newer_db}, {"manifest.json", manifest_text({{"dbUserVersion", nullptr}})}},
         "该备份来自更新版本的应用（数据库结构 v74，当前应用支持 v73）。"},
        {"database that is no database",
         {{"app.db", std::string(4096, 'x')}, {"manifest.json", manifest_text()}},
         "备份包中的数据库不可用（文件可能已损坏或不是本应用的数据库）: "},
    };
    // The names cover a climb to the parent, absolute paths with either slash and drive letters.
    // "vl_assets/a..png" stays inside the folder and is refused as well: two dots in a row are
    // enough, wherever they stand.
    for (std::string name : {"../up.png", "/etc/x", "\\x", "c:/x", "c:\\x", "vl_assets/a..png"}) {
        std::string quoted = name;
        // The message shows a backslash doubled. For c:\x the loop finds one at 2, inserts another
        // there and goes on at 4; a step of one would find the same backslash again and never end.
        for (std::size_t at = 0; (at = quoted.find('\\', at)) != std::string::npos; at += 2)
            quoted.insert(at, "\\");
        // A good entry comes before the bad name, so the test also shows that a refusal leaves
        // nothing behind of the entries listed earlier.
        cases.push_back({name,
                         {{"vl_assets/images/2/b.png", "new b"},
                          {name, "x"},
                          {"manifest.json", manifest_text()}},
                         fmt::format(fmt::runtime(bad_name), quoted)});
    }
    // The state is taken once for all cases. Each must leave the folder unchanged, so a case that
    // fails to do so also shows in the ones after it.
    const auto before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The archive of the previous case goes first, so no case can read an old package.
        fs::remove(package());
        if (c.entries.empty())
            write_file(package(), "PK but not really a zip archive");
        else
            make_zip(package(), c.entries);
        // Overwrite mode is used because it replaces whole folders, where a late refusal would
        // have the most to undo.
        auto imported = import(true);
        ASSERT_FALSE(imported);
        EXPECT_TRUE(imported.error().display().starts_with(c.message))
            << imported.error().display();
        EXPECT_EQ(state(), before);
    }
}

// A null isDev stands for a manifest that does not say whether it came from a dev instance. Unlike
// isDev true, which is refused, it only costs a warning.
TEST_F(ImportTest, OldManifestWithoutIsDevIsAcceptedWithAWarning) {
    make_zip(package(), {{"manifest.json", manifest_text({{"isDev", nullptr},
                                                          {"dbUserVersion", nullptr},
                                                          {"scope", {{"notes", false}}}})}});
    test_support::LogCapture logs;
    auto imported = import(false);
    ASSERT_TRUE(imported) << imported.error().display();
    // The field stays empty instead of becoming false, so a caller can still tell "not stated"
    // from "prod".
    EXPECT_FALSE(imported->is_dev.has_value());
    EXPECT_TRUE(
        logs.contains("[sync] 同步包未带 is_dev 字段（老版本导出），跳过 dev/prod 一致性校验"));
}

// Entries that are no snapshot content, or lie outside the package's own
// scope, are skipped in both modes and counted in one log line.
TEST_F(ImportTest, EntriesOutsideTheSnapshotOrItsScopeAreSkipped) {
    // Both modes run on the same data folder, so the merge starts from what the overwrite left.
    // The checks hold for both because they look only at names that neither may touch.
    for (bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "merge");
        auto entries = full_package({{"scope", {{"pdfs", false}}}});
        // These six entries give the 6 in the log line, and data_dir.txt is its example because it
        // comes first. "vl_assets" is a file with the name of a root, not something below it.
        // sources needs no patch, as the default scope does not include it.
        entries.insert(entries.begin(), {{"data_dir.txt", "/somewhere/else"},
                                         {"vl-mcp.json", "{}"},
                                         {"app.db-wal", "a stray log"},
                                         {"vl_assets", "not below the root"},
                                         {"pdfs/p.pdf", "out of scope"},
                                         {"sources/s.txt", "out of scope"}});
        make_zip(package(), entries);
        test_support::LogCapture logs;
        ASSERT_TRUE(import(overwrite));
        for (const char* name : {"data_dir.txt", "vl-mcp.json", "app.db-wal", "sources"})
            EXPECT_FALSE(fs::exists(data() / name)) << name;
        EXPECT_EQ(read_file(data() / "pdfs" / "p.pdf"), "old p");
        // Had the plain file called vl_assets been unpacked, it would stand where the folder must
        // be.
        EXPECT_TRUE(fs::is_directory(data() / "vl_assets"));
        EXPECT_TRUE(logs.contains(
            "[sync] 同步包中 6 个条目不属于快照内容或不在其范围内，已跳过（如 \"data_dir.txt\"）"));
    }
    // Without the settings in scope its entry is skipped too.
    write_file(data() / "settings.json", "{\"old\":true}");
    // The new patch turns off the settings only. The old text was written back just before, since
    // both runs above had replaced the file.
    make_zip(package(), full_package({{"scope", {{"settings", false}}}}));
    ASSERT_TRUE(import(false));
    EXPECT_EQ(read_file(data() / "settings.json"), "{\"old\":true}");
}

// Packages that fail a check, or hold more than they declare or than the
// disk holds, in both modes: the data folder byte for byte as it was, and
// nothing written outside it.
TEST_F(ImportTest, HostilePackagesLeaveTheLiveFolderAsItWas) {
    // Nearly every package below opens with its own x2.png under this name. If an import wrote
    // entries before all checks had passed, "package x2" would appear in place of "live x2".
    write_file(data() / "vl_assets" / "x2.png", "live x2");
    // The last four fields have defaults, so most cases give only a label, entries and a message.
    // An empty declared_entry or stored_name leaves the archive as it was zipped, and an empty
    // free keeps the default query for disk space.
    struct Case {
        std::string label;
        std::vector<ZipEntry> entries;
        std::string message;  // the start of it
        std::string declared_entry = {};
        std::uint32_t declared = 0;
        std::optional<std::uint64_t> free = std::nullopt;
        std::pair<std::string, std::string> stored_name = {};  // patched into the archive
    };
    // The sizes lie in both directions: 8 MiB of zeros declared as 1024 bytes, and the 10 bytes of
    // "package x2" declared as 100. The name with a NUL is patched in with the same length, 7
    // bytes for 7, so offsets in the archive stay valid. Literals such as "a\x01" "b.png" are
    // split because b is a hex digit and would join the escape.
    const std::vector<Case> cases = {
        {"invalid database",
         {{"vl_assets/x2.png", "package x2"},
          {"app.db", std::string(4096, 'x')},
          {"manifest.json", manifest_text()}},
         "备份包中的数据库不可用（文件可能已损坏或不是本应用的数据库）: "},
        {"entry inflating past its declared size",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/bomb.bin", std::string(8 << 20, '\0')},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/bomb.bin\" 解压后的大小与其声明的 1024 字节不符",
         "vl_assets/bomb.bin",
         1024},
        {"entry shorter than declared",
         {{"vl_assets/x2.png", "package x2"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/x2.png\" 解压后的大小与其声明的 100 字节不符",
         "vl_assets/x2.png",
         100},
        {"more than the disk holds",
         {{"vl_assets/x2.png", "package x2"}, {"manifest.json", manifest_text()}},
         "导入同步包需要 ",
         {},
         0,
         std::uint64_t{4}},
        {"the same entry twice",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/x2.png", "again"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包包含重复条目 \"vl_assets/x2.png\"，疑似被篡改或损坏，已中止导入"},
        {"two databases",
         {{"vl_assets/x2.png", "package x2"},
          {"app.db", packaged_db_},
          {"app.db", packaged_db_},
          {"manifest.json", manifest_text()}},
         "同步包包含重复条目 \"app.db\"，疑似被篡改或损坏，已中止导入"},
        {"a link with an entry below it",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/dir", "../../..", true},
          {"vl_assets/dir/inner.png", "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/dir\" 是符号链接，疑似被篡改或损坏，已中止导入"},
        {"a folder entry and a file of one name",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/both/", ""},
          {"vl_assets/both", "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/both\" 既是文件又是文件夹，疑似被篡改或损坏，已中止导入"},
        {"a NUL in a name",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/aXb.png", "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包包含非法路径条目 \"vl_assets/a\\0b.png\"，疑似被篡改或损坏，已中止导入",
         {},
         0,
         std::nullopt,
         {"aXb.png", std::string("a\0b.png", 7)}},
        {"a line break in a name",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/a\nb.png", "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包包含非法路径条目 \"vl_assets/a\\nb.png\"，疑似被篡改或损坏，已中止导入"},
        {"a control character in a name",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/a\x01"
           "b.png",
           "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包包含非法路径条目 \"vl_assets/a\\u{1}b.png\"，疑似被篡改或损坏，已中止导入"},
        {"a C1 control character in a name",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/a\xC2\x85"
           "b.png",
           "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包包含非法路径条目 \"vl_assets/a\\u{85}b.png\"，疑似被篡改或损坏，已中止导入"},
        {"a second manifest",
         {{"vl_assets/x2.png", "package x2"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})},
          {"manifest.json", manifest_text()}},
         "同步包包含重复条目 \"manifest.json\"，疑似被篡改或损坏，已中止导入"},
        {"a path of 70 folders",
         {{"vl_assets/x2.png", "package x2"},
          {[] {
               // The path becomes vl_assets/, 70 times d/ and x.png, only 155 characters in all,
               // so its depth is what stands out and not its length.
               std::string deep = "vl_assets/";
               for (int i = 0; i < 70; ++i) deep += "d/";
               return deep + "x.png";
           }(),
           "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/d/d/"},
        {"a file where a folder must be",
         {{"vl_assets/x2.png", "package x2"},
          {"vl_assets/x2.png/inner", "x"},
          {"manifest.json", manifest_text({{"scope", {{"notes", false}}}})}},
         "同步包条目 \"vl_assets/x2.png/inner\" 位于文件条目 \"vl_assets/x2.png\" "
         "之下，疑似被篡改或损坏，已中止导入"},
    };
    // This compares raw bytes, app.db included, and is stricter than state(): a refused package
    // may not even change the header of the live database.
    const auto before = tree(data());
    for (bool overwrite : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label + (overwrite ? ", overwrite" : ", merge"));
            fs::remove(package());
            make_zip(package(), c.entries);
            // Both edits work on the finished archive and so come after make_zip and before
            // open_file. The size or name they leave there is what the reader meets.
            if (!c.declared_entry.empty()) declare_size(package(), c.declared_entry, c.declared);
            if (!c.stored_name.first.empty())
                patch_bytes(package(), c.stored_name.first, c.stored_name.second);
            // The environment is built here and not by import(), which has no way to pass a
            // free_space function.
            sync::ImportEnv env;
            env.backup_stamp = [] { return std::string("20250301-140509"); };
            // The lambda holds c by reference, which is enough because the import ends within this
            // turn of the loop. With 4 bytes reported free, the 10 bytes of x2.png already do not
            // fit.
            if (c.free) env.free_space = [&](const fs::path&) { return c.free; };
            auto imported = sync::import_snapshot({data(), data() / "app.db", overwrite},
                                                  sync::PackageReader::open_file(package()), env);
            ASSERT_FALSE(imported);
            EXPECT_TRUE(imported.error().display().starts_with(c.message))
                << imported.error().display();
            EXPECT_EQ(tree(data()), before);
        }
    }
}

// A journal that cannot be read tells nothing of what an earlier import did:
// the data folder is left alone, and the next import refuses to begin.
TEST_F(ImportTest, AnUnreadableJournalIsLeftAloneAndStopsTheNextImport) {
    // The JSON breaks off inside a string, as a write that was cut short would leave it.
    write_file(data() / ".sync-import-journal.json", "{\"phase\": \"half");
    make_zip(package(), full_package());
    // The tree is taken after the journal was written, so the journal is part of the comparison:
    // neither the recovery nor the refused import may delete or rewrite it.
    const auto before = tree(data());
    test_support::LogCapture logs;
    // Recovery reports false and logs the reason. The import that follows tries again by itself
    // and turns the same trouble into an error.
    EXPECT_FALSE(sync::recover_interrupted_import(data()));
    EXPECT_TRUE(logs.contains("[sync] 读取上次导入的日志 "));
    auto imported = import(true);
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().display().starts_with(
        "上次中断的导入尚未处理完，已中止本次导入: 导入日志内容无效"))
        << imported.error().display();
    EXPECT_EQ(tree(data()), before);
}

// Every step that can fail after unpacking, made to fail through the seam:
// the live data as before, the staging gone.
TEST_F(ImportTest, FailingStepsRollBack) {
    // op and suffix go to FailingOps and pick the operation that fails by its name and the end of
    // its path.
    struct Case {
        std::string op, suffix;
        std::string message;
    };
    // The two renames are the halves of a folder swap: first the live folder is moved aside, then
    // the staged one is moved in. "import-assets/pdfs" matches only the staged path, so the second
    // half fails while the old pdfs is already out of its place and has to be brought back.
    const std::vector<Case> cases = {
        {"rename", "/vl_assets", "替换 vl_assets 目录失败，已中止导入（原数据未受影响）。"},
        {"rename", "import-assets/pdfs", "换入新的 pdfs 目录失败，已中止导入（原数据未受影响）: "},
        {"copy_database", "app.db", "替换数据库文件失败，已中止导入（原数据未受影响）: "},
        {"remove", "app.db-shm", "清理 "},
    };
    make_zip(package(), full_package());
    // The backups that earlier imports kept stay all three: a failed import
    // neither keeps a backup of its own nor prunes one.
    for (const char* stamp : {"20240101-000001", "20240101-000002", "20240101-000003"})
        fs::copy(data() / "app.db", data() / fmt::format("app.db.bak-{}", stamp));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.suffix);
        // The stale file is written again for each case, because an earlier case may have got far
        // enough to remove it.
        write_file(data() / "app.db-shm", "stale");
        auto before = state();
        FailingOps ops(c.op, c.suffix);
        // The import's stamp is newer than the three backups made above. Since state() lists every
        // file, an extra backup or a pruned old one would show as a difference.
        auto imported = import(true, &ops);
        ASSERT_FALSE(imported);
        EXPECT_TRUE(imported.error().display().starts_with(c.message))
            << imported.error().display();
        auto after = state();
        // A stale shared-memory file that was not reached stays.
        after.erase("app.db-shm");
        before.erase("app.db-shm");
        EXPECT_EQ(after, before);
    }
}

// The settings are the one part whose failure does not stop the import: it succeeds, logs the
// trouble and keeps the old file, where a failing asset or database step rolls everything back.
TEST_F(ImportTest, SettingsThatCannotBeRenamedKeepTheOldFile) {
    make_zip(package(), full_package());
    FailingOps ops("rename", ".sync-tmp-import-settings");
    test_support::LogCapture logs;
    ASSERT_TRUE(import(false, &ops));
    EXPECT_EQ(read_file(data() / "settings.json"), "{\"old\":true}");
    EXPECT_TRUE(logs.contains("[sync] 替换设置文件失败，保留原设置: "));
    // The staged settings are removed even though their rename failed; otherwise they would stay
    // in the data folder after a successful import.
    EXPECT_FALSE(fs::exists(data() / ".sync-tmp-import-settings"));
}

}  // namespace
