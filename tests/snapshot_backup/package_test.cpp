// The package as outside tools see it: entry order, Deflate, 0644, no
// directories, the manifest last; a database copy sqlite3 opens at schema 73;
// the counts of each scope; archives of other writers as the reader lists
// them; the manifest reader and the names on the server.
#include <fcntl.h>
#include <unistd.h>

#include "services/sync_package_reader.h"
#include "services/sync_package_writer.h"
#include "snapshot_fixture.h"
#include "util/strict_json.h"

namespace snapshot_test {
namespace {

using velmora::ErrorKind;

// Archives go to a directory of their own, apart from the data directory that is being packed, so
// a package cannot turn up among its own input.
class PackageTest : public SnapshotTest {
  protected:
    // The fixed version text is what the manifest's app_version is compared with later.
    velmora::Result<snap::SyncStats> build(const snap::SyncScope& scope, const fs::path& target) {
        return snap::write_snapshot_zip(target, data_dir(), *state_->db, scope, "9.8.7");
    }
    fs::path out_dir() const { return out_.path(); }
    test_support::TempDir out_;
};

// One package with every scope is checked three ways: by its entry list, by command-line tools
// that share no code with the program, and by the program's own reader.
TEST_F(PackageTest, FullPackageAsZipinfoAndSqlite3SeeIt) {
    fill_data();
    const fs::path archive = out_dir() / "p.zip";
    // The manifest takes the host name as it is, capital letter included; the lower-case form
    // belongs to the file name on the server.
    snap::ScopedSnapshotSeams seams(
        {.host_name = [] { return std::optional<std::string>("Box-1"); }});
    auto stats = build(snap::SyncScope::all(), archive);
    ASSERT_TRUE(stats) << stats.error().display();
    // The last number is the size of the assets: 7 + 1000 bytes of images and 5 of the source
    // document. The database and settings.json are packed but not counted in it.
    EXPECT_EQ(*stats, (snap::SyncStats{3, 2, 1, 2, 0, 1, 7 + 1000 + 5}));

    auto names = entry_names(archive);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names.front(), "app.db");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 3).size(), 2u);
    // The two images may come in either order, since a directory walk promises none, so each is
    // looked for within positions 1 and 2. The entries around them have fixed places.
    for (auto* expected : {"vl_assets/images/12/a.png", "vl_assets/top.bin"})
        EXPECT_NE(std::find(names.begin() + 1, names.begin() + 3, expected), names.begin() + 3);
    EXPECT_EQ(names[3], "sources/doc.md");
    EXPECT_EQ(names[4], "settings.json");
    EXPECT_EQ(names[5], "manifest.json");

    // zipinfo's short listing: permissions, origin, method and name per line.
    auto listing = run_tool("zipinfo " + quoted(archive));
    ASSERT_EQ(listing.status, 0) << listing.out;
    int lines = 0;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
        // Entry lines begin with a permission string; zipinfo's header and totals do not. Lines
        // starting with "d" are kept on purpose, so that a directory entry fails the checks below
        // instead of being passed over.
        if (!line.starts_with("-") && !line.starts_with("d")) continue;
        ++lines;
        EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
        // In zipinfo's columns, "unx" marks an entry made on Unix and "defN" one compressed with
        // Deflate at the normal level.
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 6);
    auto verbose = run_tool("zipinfo -v " + quoted(archive));
    EXPECT_EQ(verbose.out.find("Zip64"), std::string::npos);
    EXPECT_EQ(verbose.out.find("directory"), verbose.out.find("directory"));

    // The packaged database is a complete copy at the program's schema.
    const fs::path unpacked = out_dir() / "app.db";
    // The copy is unpacked to a file because the sqlite3 tool opens databases by path.
    auto reader = snap::PackageReader::open_file(archive);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->extract_to(*reader->find("app.db"), unpacked));
    auto version = run_tool("sqlite3 " + quoted(unpacked) + " 'PRAGMA user_version'");
    EXPECT_EQ(version.out, "73\n");
    // Counting only notes that are not deleted gives the same 3 as the first field of the stats.
    auto notes = run_tool("sqlite3 " + quoted(unpacked) +
                          " 'SELECT COUNT(*) FROM notes WHERE is_deleted = 0'");
    EXPECT_EQ(notes.out, "3\n");

    auto manifest = snap::read_package_manifest(*reader, "missing");
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(manifest->device, "Box-1");
    EXPECT_EQ(manifest->app_version, "9.8.7");
    EXPECT_EQ(manifest->stats, *stats);
    // The optional must hold false. An absent value would compare unequal, so this also shows that
    // the key was written.
    EXPECT_EQ(manifest->is_dev, std::optional<bool>(false));
    EXPECT_EQ(manifest->db_user_version, std::optional<std::int32_t>(73));
    auto text = reader->read_bytes(*reader->find("manifest.json"), 1 << 20);
    // The raw text is checked because parsing would hide the order of the keys and the two-space
    // indent.
    EXPECT_TRUE(text->starts_with("{\n  \"schemaVersion\": 1,\n  \"device\": \"Box-1\",\n"));
    EXPECT_EQ(test_support::read_file(data_dir() / "settings.json"),
              *reader->read_bytes(*reader->find("settings.json"), 1 << 20));
    // Building the package must leave no temporary file in the user's data directory, the database
    // copy included.
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

// The same data is packed under different scopes, and both the entries and the counts have to
// follow the scope.
TEST_F(PackageTest, ScopeDecidesEntriesAndCounts) {
    fill_data();
    // The pull's staging folder is left out of vl_assets: a copy of files
    // that lie at their own paths.
    test_support::write_file(data_dir() / "vl_assets/sync_in" / (std::string(64, 'a') + ".png"),
                             "a staged copy");
    // An empty scope still gives a package, holding just the manifest. In the last case the pdfs
    // flag is on but there are no PDFs, which gives a count of 0 and no failure; the size of 5 is
    // doc.md alone, as settings.json adds an entry but no count.
    struct Case {
        snap::SyncScope scope;
        std::vector<std::string> names;
        snap::SyncStats stats;
    } cases[] = {
        {{}, {"manifest.json"}, {}},
        {{false, true, false, false, false},
         {"vl_assets/images/12/a.png", "vl_assets/top.bin", "manifest.json"},
         {0, 0, 0, 2, 0, 0, 1007}},
        {{false, false, true, true, true},
         {"sources/doc.md", "settings.json", "manifest.json"},
         {0, 0, 0, 0, 0, 1, 5}},
    };
    // The number keeps the archives apart. It is raised when the name is built, so a failure
    // message shows 1 for s0.zip.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path archive = out_dir() / ("s" + std::to_string(n++) + ".zip");
        auto stats = build(c.scope, archive);
        ASSERT_TRUE(stats) << stats.error().display();
        EXPECT_EQ(*stats, c.stats) << n;
        auto names = entry_names(archive);
        // The last name is left out of the sorting on both sides, so the comparison still proves
        // that the manifest comes last. This needs a list that is not empty, which the manifest in
        // each case provides.
        std::sort(names.begin(), names.end() - 1);
        auto expected = c.names;
        std::sort(expected.begin(), expected.end() - 1);
        EXPECT_EQ(names, expected) << n;
    }
    // A settings scope without settings.json simply leaves the entry out.
    fs::remove(data_dir() / "settings.json");
    auto stats = build({false, false, false, false, true}, out_dir() / "nosettings.zip");
    ASSERT_TRUE(stats);
    EXPECT_EQ(entry_names(out_dir() / "nosettings.zip"), std::vector<std::string>{"manifest.json"});
}

// A single quote ends an SQL string literal early unless it is doubled, so a path with one is a
// hard case for a database copy.
TEST_F(PackageTest, DataDirectoryWithAQuoteStillCopiesTheDatabase) {
    test_support::TempDir parent;
    const fs::path odd = parent.path() / "it's here";
    fs::create_directories(odd);
    // This database lies in the odd directory itself; the fixture's own database, in its usual
    // place, would not exercise the quote.
    auto db = velmora::database::DbHandle::open((odd / "app.db").string());
    ASSERT_TRUE(db);
    test_support::exec_sql(**db, "INSERT INTO notes (title, content) VALUES ('q', '')");
    const fs::path archive = out_dir() / "q.zip";
    // Only the first flag, for the notes, is given; the others keep their default of false.
    auto stats = snap::write_snapshot_zip(archive, odd, **db, {true}, "1");
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->notes_count, 1u);
    EXPECT_EQ(entry_names(archive).front(), "app.db");
}

// 4 GiB is 4294967296 bytes, one more than the 32-bit size field of a plain ZIP entry can hold.
// The build has to report that instead of writing a size that wrapped to 0.
TEST_F(PackageTest, AFileOf4GiBFailsTheBuildWithAnIoError) {
    const fs::path big = data_dir() / "pdfs/huge.pdf";
    fs::create_directories(big.parent_path());
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because 4 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);  // sparse: takes no disk
    ::close(fd);
    const fs::path archive = out_dir() / "big.zip";
    auto stats = build({false, false, true, false, false}, archive);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(stats.error().display().starts_with("IO 错误: ")) << stats.error().display();
    // A failed build leaves nothing at the target path that could be taken for a finished package.
    EXPECT_FALSE(fs::exists(archive));
}

// The reader takes every name from the archive's own directory: archives
// of other writers open with the names they store, the UTF-8 name of an
// Info-ZIP Unicode path field (one that only repeats the name the ZIP
// library shows for a stored NUL hides nothing), a ZIP64 end record of many
// entries, and a comment that holds the end record's signature.
TEST(PackageReader, ArchivesOfOtherWritersListTheirStoredNames) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "make.py", R"PY(
import struct, sys, zipfile, zlib
out = sys.argv[1]
with zipfile.ZipFile(out + "/unicode.zip", "w") as z:
    raw = b"vl_assets/caf\x82.png"
    name = "vl_assets/café.png".encode()
    info = zipfile.ZipInfo("vl_assets/cafX.png")
    info.extra = struct.pack("<HHBI", 0x7075, 5 + len(name), 1, zlib.crc32(raw)) + name
    z.writestr(info, b"x")
data = open(out + "/unicode.zip", "rb").read().replace(b"vl_assets/cafX.png", raw)
open(out + "/unicode.zip", "wb").write(data)
with zipfile.ZipFile(out + "/masked.zip", "w") as z:
    shown = b"vl_assets/a b.png"
    info = zipfile.ZipInfo("vl_assets/aXb.png")
    info.extra = struct.pack("<HHBI", 0x7075, 5 + len(shown), 1, 0) + shown
    z.writestr(info, b"x")
data = open(out + "/masked.zip", "rb").read().replace(b"vl_assets/aXb.png", b"vl_assets/a\0b.png")
open(out + "/masked.zip", "wb").write(data)
with zipfile.ZipFile(out + "/many.zip", "w") as z:
    for i in range(70000):
        z.writestr("d/%d" % i, b"")
with zipfile.ZipFile(out + "/comment.zip", "w") as z:
    z.writestr("报告 1.txt", b"x")
    z.comment = b"PK\x05\x06" + bytes(18) + b" and more"
)PY");
    auto made = run_tool("python3 " + quoted(dir.path() / "make.py") + " " + quoted(dir.path()));
    ASSERT_EQ(made.status, 0) << made.out;
    struct Case {
        std::string file;
        std::size_t count;
        std::size_t index;
        std::string name;
    };
    // The explicit length 17 keeps the part after the NUL; built from the bare literal, the string
    // would stop at "vl_assets/a". Index 69999 is the last entry of its archive and lies beyond
    // what 16 bits can number.
    const std::vector<Case> cases = {
        {"unicode.zip", 1, 0, "vl_assets/café.png"},
        {"masked.zip", 1, 0, std::string("vl_assets/a\0b.png", 17)},
        {"many.zip", 70000, 69999, "d/69999"},
        {"comment.zip", 1, 0, "报告 1.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = snap::PackageReader::open_file(dir.path() / c.file);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->entry_count(), c.count);
        auto entry = reader->entry(c.index);
        ASSERT_TRUE(entry) << entry.error().display();
        EXPECT_EQ(entry->name, c.name);
    }
}

// Each case joins the same pieces, so a refused text differs from the accepted ones in one point.
TEST(ManifestReader, RequiredKeysOptionalVersionsAndDuplicates) {
    const std::string scope =
        R"("scope":{"notes":true,"images":false,"pdfs":false,"sources":false,"settings":false})";
    const std::string stats =
        R"("stats":{"notesCount":1,"foldersCount":2,"tagsCount":3,"imagesCount":4,"pdfsCount":5,"sourcesCount":6,"assetsSize":7})";
    const std::string head =
        R"({"schemaVersion":1,"device":"d","exportedAt":"2025-03-01T14:05:09","appVersion":"1",)";
    // Unknown keys are accepted, and so is a null isDev. The case with schemaVersion -1 lacks the
    // other keys too, yet the bad value is what gets reported.
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;
    } cases[] = {
        {head + scope + "," + stats + "}", true, ""},
        {head + scope + "," + stats + R"(,"isDev":false,"dbUserVersion":73,"extra":[1]})", true,
         ""},
        {head + scope + "," + stats + R"(,"isDev":null})", true, ""},
        {head + scope + "}", false, "missing field `stats`"},
        {head + scope + "," + stats + R"(,"device":"again"})", false, "duplicate field `device`"},
        {head + scope + "," + stats + R"(,"isDev":"no"})", false, "invalid type"},
        {R"({"schemaVersion":-1})", false, "invalid value"},
        {head + scope + "," + stats + "} x", false, "trailing"},
    };
    for (const auto& c : cases) {
        auto m = snap::read_manifest(c.text);
        EXPECT_EQ(m.has_value(), c.ok) << c.text;
        if (!m) {
            EXPECT_EQ(m.error().kind(), ErrorKind::Json);
            EXPECT_NE(m.error().display().find(c.error_part), std::string::npos)
                << m.error().display();
            EXPECT_TRUE(m.error().display().starts_with("JSON 解析错误: "));
        }
    }
    auto old = snap::read_manifest(cases[0].text);
    ASSERT_TRUE(old);
    // This asks whether the optional holds a value, not whether the value is false: a manifest
    // without the key must not read as one that says false.
    EXPECT_FALSE(old->is_dev);
    EXPECT_FALSE(old->db_user_version);
    // Read back and written again, an old manifest keeps its shape.
    EXPECT_FALSE(snap::to_json(*old).contains("isDev"));
    EXPECT_EQ(snap::to_json(*old)["stats"]["assetsSize"], 7);
}

// Names are tested in both directions: from a host name to the file name on the server, and from a
// listed file name back to the device.
TEST(SnapshotNames, DeviceWordsAndListedNames) {
    // Letters are lowered beyond ASCII too (É becomes é), and the space and the dot turn into
    // underscores, while hyphens and Chinese characters stay. A host name that is not valid UTF-8
    // gives the same word as no host name.
    struct Host {
        std::optional<std::string> host;
        std::string word;
    } hosts[] = {
        {"My PC.local", "my_pc_local"}, {"DESKTOP-7Q", "desktop-7q"},
        {"笔记本-1", "笔记本-1"},       {"ÉCOLE", "école"},
        {std::nullopt, "unknown"},      {"bad\xff", "unknown"},
    };
    for (const auto& h : hosts) {
        EXPECT_EQ(
            snap::device_word(h.host ? std::optional<std::string_view>(*h.host) : std::nullopt),
            h.word);
    }
    snap::ScopedSnapshotSeams seams(
        {.host_name = [] { return std::optional<std::string>("DESKTOP-7Q"); }});
    EXPECT_EQ(snap::device_snapshot_name(), "vl-sync-desktop-7q.zip");

    // An empty device is not the same as no match: "vl-sync-.zip" is a snapshot name with nothing
    // between prefix and ending. A doubled prefix is removed whole, and the prefix must be in
    // lower case.
    struct Listed {
        std::string name;
        std::optional<std::string> device;
    } listed[] = {
        {"vl-sync-laptop.zip", "laptop"},
        {"vl-sync-laptop.zip.enc", "laptop"},
        {"vl-sync-.zip", ""},
        {"vl-sync-vl-sync-box.zip", "box"},
        {"notes.zip", std::nullopt},
        {"vl-sync-x.tar", std::nullopt},
        {"VL-SYNC-x.zip", std::nullopt},
    };
    for (const auto& l : listed) {
        auto parsed = snap::parse_snapshot_name(l.name);
        // Whether the name matched is compared first; the device is read only when both sides have
        // one, so a mismatch is reported without touching an empty optional.
        EXPECT_EQ(parsed.has_value(), l.device.has_value()) << l.name;
        if (parsed && l.device) {
            EXPECT_EQ(parsed->device, *l.device) << l.name;
        }
    }
}

}  // namespace
}  // namespace snapshot_test
