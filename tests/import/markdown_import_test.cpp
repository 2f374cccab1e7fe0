// The Markdown import commands on a real data folder: a fixture tree with
// images, attachments and front matter, and the Markdown files this machine
// keeps under /usr/share/doc.
#include "services/markdown_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "recording_events.h"
#include "services/asset_path.h"
#include "state_fixture.h"
#include "util/file_write.h"

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown_import;
using Json = nlohmann::json;

// Runs the scan, import and open commands on temporary trees, then reads the database and the
// asset folder to see what was really stored. A typical test copies the fixture, scans it for
// paths, imports those paths with some options and looks each note up by its source path. Stored
// links are followed back to the files they were copied from, so the text, the mapping rows and
// the copied bytes are checked against each other. Tests of repeated imports depend on an earlier
// import into the same data folder.
const fs::path kFixtures = fs::path(VELMORA_IMPORT_FIXTURES_DIR) / "markdown";

// A failed read becomes a visible marker, so a comparison with real text fails with a readable
// message instead of dereferencing an empty result.
std::string read(const fs::path& p) {
    auto bytes = velmora::util::read_file(p);
    return bytes ? *bytes : std::string("<unreadable>");
}

// The helpers send commands by name with JSON arguments and read the outcome back with SQL, so a
// test can compare a command's answer with the rows behind it.
class MarkdownImport : public test_support::StateCommandTest {
  protected:
    // The fixture copied, so the test may change it.
    fs::path copy_fixture() {
        const fs::path tree = dir_.path() / "outside-tree";
        fs::copy(kFixtures, tree, fs::copy_options::recursive);
        // Notes are looked up by the exact string of their source path. A temporary folder reached
        // through a symlink would give a different spelling, so tests build their paths from the
        // canonical one.
        return fs::canonical(tree);
    }

    // Keeps the order of the scan's answer, which the import tests pass on unchanged.
    std::vector<std::string> scan(const fs::path& root) {
        auto scanned = ok("scan_markdown_folder", {{"path", root.string()}});
        std::vector<std::string> paths;
        for (const auto& f : scanned["files"]) paths.push_back(f["path"].get<std::string>());
        return paths;
    }

    // Keys in extra are merged over the base arguments, so a caller can add options such as policy
    // or rootPath. With none given, the command's defaults apply; a repeated import then skips
    // known files.
    nlohmann::ordered_json import(const std::vector<std::string>& paths,
                                  Json extra = Json::object()) {
        Json args = {{"filePaths", paths}};
        args.update(extra);
        return ok("import_selected_files", args);
    }

    // Matches the path byte for byte and ignores deleted notes, so the argument has to be spelled
    // as the import stored it.
    std::int64_t note_by_source(const fs::path& source) {
        return value<std::int64_t>(
            "SELECT id FROM notes WHERE source_file_path = ?1 AND is_deleted = 0", source.string());
    }

    std::string content(std::int64_t id) {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    }

    // Every URL mapping of the note points at a stored file whose bytes are
    // those of the file the original link names.
    void expect_mappings_resolve(std::int64_t id, const fs::path& source_dir) {
        // The guard lives until the end of the method, so the note's text is read below through
        // this same connection and not through content().
        auto guard = velmora::database::lock_conn(*state_->db);
        ASSERT_TRUE(guard);
        auto rows = (*guard)->query_rows<std::string, std::string>(
            "SELECT internal_url, original_url FROM note_url_mapping WHERE note_id = ?1", id);
        ASSERT_TRUE(rows);
        const std::string text = value_unlocked_content(**guard, id);
        for (const auto& [internal, original] : *rows) {
            SCOPED_TRACE(original);
            EXPECT_NE(text.find(internal), std::string::npos);
            // The bare URL is wrapped in link syntax because find_local_links parses Markdown
            // text, not single URLs.
            auto links = md::find_local_links("[x](" + internal + ")");
            ASSERT_EQ(links.size(), 0u) << "a stored link is no longer a local path";
            // A mapping may hold a title after the URL, as in map%20one.png "The map". Spaces in
            // the file name are written as %20, so the first real space ends the URL; without one,
            // find gives npos and substr keeps the whole string.
            auto url = internal.substr(0, internal.find(' '));
            auto stored =
                velmora::services::asset_path::resolve_content_asset_path(url, state_->data_dir);
            ASSERT_TRUE(stored);
            auto orig_links = md::find_local_links("[x](" + original + ")");
            ASSERT_EQ(orig_links.size(), 1u);
            // With "/" as the root no absolute path counts as outside, so this lookup depends only
            // on the note's folder and the link.
            auto source = md::resolve_link_target(orig_links[0].target, source_dir, fs::path("/"));
            ASSERT_TRUE(source);
            EXPECT_EQ(read(*stored), read(*source));
        }
    }

    // Needs a connection the caller has already locked. A missing note or failed query gives an
    // empty string, in which the caller's search for a stored link then fails.
    static std::string value_unlocked_content(velmora::database::Connection& conn,
                                              std::int64_t id) {
        auto v = conn.query_value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
        return v ? *v : std::string();
    }
};

TEST_F(MarkdownImport, FixtureTreeBecomesNotesWithTheirFilesFoldersAndSource) {
    const fs::path tree = copy_fixture();
    // Importing only trip leaves outside.png one level above the root, which makes ../outside.png
    // a link that leaves it.
    const fs::path trip = tree / "trip";
    auto paths = scan(trip);
    ASSERT_EQ(paths.size(), 4u);  // three .md and one .txt; images and the pdf are no notes
    const auto folder = exec("INSERT INTO folders (name) VALUES ('导入')");

    // preserveRoot makes the chosen folder itself a folder in the app: trip is created below the
    // folder inserted above, and the notes go into trip.
    auto answer =
        import(paths, {{"folderId", folder}, {"rootPath", trip.string()}, {"preserveRoot", true}});
    EXPECT_EQ(answer["created"], 4);
    EXPECT_EQ(answer["skipped"], 0);
    EXPECT_EQ(answer["failed"].size(), 0u);

    const auto id = note_by_source(trip / "Trip Notes.md");
    const std::string text = content(id);
    // The title comes from the front matter and wins over the file name, which would have given
    // "Trip Notes".
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "山间旅行");
    // The tree was copied moments ago, so times in 2024 can't be the file's own; they have to come
    // from its front matter.
    EXPECT_EQ(value<std::string>("SELECT created_at FROM notes WHERE id = ?1", id),
              "2024-05-01 08:30:00");
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2024-05-02 21:15:00");
    EXPECT_EQ(value<std::string>("SELECT source_file_type FROM notes WHERE id = ?1", id), "md");
    // The struct keyword is required because stat is also the name of the function called next.
    struct stat st {};
    ASSERT_EQ(::stat((trip / "Trip Notes.md").c_str(), &st), 0);
    // The column holds whole seconds, so only tv_sec is compared and the nanoseconds are left out.
    EXPECT_EQ(value<std::int64_t>("SELECT last_writeback_mtime FROM notes WHERE id = ?1", id),
              st.st_mtim.tv_sec);
    // The inner query sorts the names before group_concat joins them, which gives the expected
    // string a fixed order.
    EXPECT_EQ(
        value<std::string>("SELECT group_concat(name, ',') FROM (SELECT t.name FROM note_tags nt "
                           "JOIN tags t ON t.id = nt.tag_id WHERE nt.note_id = ?1 ORDER BY t.name)",
                           id),
        "2024,旅行");
    // The folder below the chosen one is the root itself.
    EXPECT_EQ(value<std::string>("SELECT f.name FROM notes n JOIN folders f ON f.id = n.folder_id "
                                 "WHERE n.id = ?1 AND f.parent_id = ?2",
                                 id, folder),
              "trip");

    // Two images (one linked three ways), the pdf linked twice: three copies.
    const fs::path data(state_->data_dir);
    // Copies are kept in a folder named after the note's id, so counting its entries counts this
    // note's images alone. An image linked several times must still appear once.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "vl_assets/images" / std::to_string(id)),
                            fs::directory_iterator{}),
              2);
    // Rewriting replaces the target but keeps the alt text and the title, and the space in "map
    // one.png" is stored as %20.
    EXPECT_NE(text.find("![map again](vl-asset://vl_assets/images/" + std::to_string(id) +
                        "/map%20one.png \"The map\")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<img src=\"vl-asset://"), std::string::npos);
    EXPECT_NE(text.find("[plan](vl-asset://"), std::string::npos);
    // What stays as written: links out of the root, missing files, URLs,
    // wiki links, code.
    for (const char* kept :
         {"![escape](../outside.png)", "![missing](images/none.png)",
          "![web](https://example.com/a.png)", "[[Wiki Link]]", "```\n![in code](images/photo.png)",
          "`![code](images/photo.png)`", "title: 山间旅行"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
    // Six links replaced; the two plan links became the same text, which
    // one mapping row stands for.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_url_mapping WHERE note_id = ?1", id),
              5);
    expect_mappings_resolve(id, trip);

    // Bad front matter: imported as text, titled by its file name.
    const auto broken = note_by_source(trip / "broken.md");
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", broken), "broken");
    // Unusable front matter isn't cut out: the note's text equals the file, including the broken
    // block.
    EXPECT_EQ(content(broken), read(trip / "broken.md"));
    EXPECT_EQ(value<std::string>("SELECT source_file_type FROM notes WHERE id = ?1",
                                 note_by_source(trip / "notes.txt")),
              "txt");
    // Without daily mode nothing is a daily note.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_daily = 1"), 0);
}

TEST_F(MarkdownImport, PoliciesDecideWhatHappensToAFileImportedBefore) {
    const fs::path tree = copy_fixture();
    auto paths = scan(tree / "trip");
    import(paths);
    // These counts are the baseline for the rest of the test; later checks are stated as
    // differences from them.
    const auto notes = value<std::int64_t>("SELECT COUNT(*) FROM notes");
    const auto mappings = value<std::int64_t>("SELECT COUNT(*) FROM note_url_mapping");

    auto again = import(paths);
    EXPECT_EQ(again["created"], 0);
    EXPECT_EQ(again["skipped"], 4);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), notes);

    const fs::path file = tree / "trip" / "2024-05-01.md";
    // The temporary stream is closed at the end of this statement, so the new text is on disk
    // before the import reads it.
    std::ofstream(file) << "# 改过的\n\n![p](images/photo.png)\n";
    auto over = import({file.string()}, {{"policy", "overwrite"}});
    EXPECT_EQ(over["updated"], 1);
    const auto id = note_by_source(file);
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "改过的");
    EXPECT_NE(content(id).find("vl-asset://vl_assets/images/" + std::to_string(id) + "/photo.png"),
              std::string::npos);
    // The new text has one local image, so the overwrite has to leave the table exactly one row
    // larger than after the first import.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_url_mapping"), mappings + 1);

    auto dup = import({file.string()}, {{"policy", "duplicate"}});
    EXPECT_EQ(dup["created"], 1);
    // One more than the baseline also shows that the overwrite before it updated its note in
    // place: only the duplicate added a row.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), notes + 1);

    // An unknown policy is an error of the whole command, unlike a bad file, which is only listed
    // under failed.
    EXPECT_EQ(error("import_selected_files", {{"filePaths", paths}, {"policy", "merge"}}),
              "参数无效: 未知的导入策略: merge（可选 skip、overwrite、duplicate）");
}

TEST_F(MarkdownImport, OneBadFileDoesNotStopTheRest) {
    const fs::path tree = copy_fixture();
    const fs::path big = tree / "big.md";
    {
        // The inner block closes the stream, so the full size is on disk before the import. One
        // byte over the limit is the smallest file that must be refused: 33554432 + 1 = 33554433,
        // the number in the message below.
        std::ofstream out(big);
        out << std::string(md::kMaxFileBytes + 1, 'a');
    }
    auto answer = import({(tree / "missing.md").string(), (tree / "outside.png").string(),
                          big.string(), (tree / "trip/notes.txt").string()});
    EXPECT_EQ(answer["created"], 1);
    // The failures are listed in the order of the arguments, which the indexes below rely on. The
    // good file comes last, so its note proves that the import went on after three failures.
    ASSERT_EQ(answer["failed"].size(), 3u);
    EXPECT_EQ(answer["failed"][0]["reason"],
              "未找到: 文件不存在: " + (tree / "missing.md").string());
    EXPECT_EQ(answer["failed"][1]["reason"], "参数无效: 只能导入 .md、.markdown 或 .txt 文件");
    EXPECT_EQ(answer["failed"][2]["reason"], "参数无效: 文件过大（33554433 字节），上限 32 MB");
}

TEST_F(MarkdownImport, DailyModeTurnsDayNamedFilesAndFoldersIntoDailyNotes) {
    const fs::path tree = copy_fixture();
    auto paths = scan(tree);
    auto answer = import(paths, {{"rootPath", tree.string()}, {"dailyMode", true}});
    // Scanning the whole tree adds journal/2024/05/03.md to the four files of trip.
    EXPECT_EQ(answer["created"], 5);
    EXPECT_EQ(value<std::string>("SELECT daily_date FROM notes WHERE id = ?1",
                                 note_by_source(tree / "trip/2024-05-01.md")),
              "2024-05-01");
    // Here the date is put together from the path: folder 2024, folder 05 and file name 03 give
    // 2024-05-03. The file in trip carries the whole date in its name.
    EXPECT_EQ(value<std::string>("SELECT daily_date FROM notes WHERE id = ?1",
                                 note_by_source(tree / "journal/2024/05/03.md")),
              "2024-05-03");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_daily = 1"), 2);
    // Folders below the root are recreated: journal/2024/05.
    EXPECT_EQ(
        value<std::string>(
            "SELECT f3.name || '<' || f2.name || '<' || f1.name FROM notes n "
            "JOIN folders f3 ON f3.id = n.folder_id JOIN folders f2 ON f2.id = f3.parent_id "
            "JOIN folders f1 ON f1.id = f2.parent_id WHERE n.id = ?1 AND f1.parent_id IS NULL",
            note_by_source(tree / "journal/2024/05/03.md")),
        "05<2024<journal");
}

TEST_F(MarkdownImport, OpenMarkdownFileAnswersTheNoteOfTheFile) {
    const fs::path tree = copy_fixture();
    const fs::path file = tree / "trip" / "2024-05-01.md";
    auto opened = ok("open_markdown_file", {{"filePath", file.string()}, {"asScratch", true}});
    EXPECT_EQ(opened["title"], "五月一日");
    EXPECT_EQ(opened["is_scratch"], true);
    EXPECT_EQ(opened["source_file_path"], file.string());
    // Again, through another spelling of the path: the same note.
    auto again =
        ok("open_markdown_file", {{"filePath", (tree / "trip" / "." / "2024-05-01.md").string()}});
    EXPECT_EQ(again["id"], opened["id"]);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_EQ(error("open_markdown_file", {{"filePath", (tree / "none.md").string()}}),
              "未找到: 文件不存在: " + (tree / "none.md").string());
}

TEST_F(MarkdownImport, ScanSkipsHiddenFoldersAndLinksAndReportsProgress) {
    const fs::path tree = copy_fixture();
    // Each of these entries would add paths to the scan if it were followed. The symlink in
    // particular would list the files of trip a second time under linked.
    fs::create_directories(tree / ".git");
    std::ofstream(tree / ".git" / "x.md") << "x";
    std::ofstream(tree / ".hidden.md") << "x";
    fs::create_directory_symlink(tree / "trip", tree / "linked");
    auto scanned = ok("scan_markdown_folder", {{"path", tree.string()}});
    std::vector<std::string> rel;
    for (const auto& f : scanned["files"]) rel.push_back(f["relativePath"]);
    // The expected order is by bytes, not by language: "Trip Notes.md" comes before "broken.md"
    // because capital letters sort before small ones.
    EXPECT_EQ(rel,
              (std::vector<std::string>{"journal/2024/05/03.md", "trip/2024-05-01.md",
                                        "trip/Trip Notes.md", "trip/broken.md", "trip/notes.txt"}));
    EXPECT_EQ(scanned["truncated"], false);
    EXPECT_EQ(scanned["files"][0]["size"], fs::file_size(tree / "journal/2024/05/03.md"));
    EXPECT_EQ(error("scan_markdown_folder", {{"path", (tree / "nope").string()}}),
              "未找到: 文件夹不存在: " + (tree / "nope").string());

    test_support::RecordingEvents sink;
    test_support::ReplyRecorder recorder;
    // The invocation is built by hand because an event sink has to be attached before it is
    // dispatched.
    auto inv = invoker_.invocation("import_selected_files",
                                   Json{{"filePaths", scan(tree / "trip")}}, recorder);
    inv.events = &sink;
    invoker_.dispatcher().dispatch_command(std::move(inv));
    // The events are read only once the runtime is idle. The sink is a local the invocation points
    // to, so the work must also be over before this scope ends.
    invoker_.runtime().wait_idle();
    const auto events = sink.all();
    // Four files give four progress events and one final event, so index 3 is the last progress
    // report and index 4 is import:done.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].name, "import:progress");
    EXPECT_EQ(events[3].payload["current"], 4);
    EXPECT_EQ(events[3].payload["total"], 4);
    EXPECT_EQ(events[4].name, "import:done");
    EXPECT_EQ(events[4].payload["created"], 4);
}

TEST_F(MarkdownImport, FilesInLegacyEncodingsAreReadAsUtf8) {
    const fs::path dir = dir_.path() / "legacy";
    fs::create_directories(dir);
    const std::string text = "# 中文标题\n\n正文：简体中文的 Markdown。\n";
    std::ofstream(dir / "utf8.txt") << text;
    for (const char* name : {"gb.md", "gb.txt"}) {
        // The paths are put in single quotes for the shell, and iconv writes the same text once
        // more in GB18030.
        const std::string command = "iconv -f UTF-8 -t GB18030 '" + (dir / "utf8.txt").string() +
                                    "' > '" + (dir / name).string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Makes sure the bytes really differ from UTF-8; otherwise the import could pass without
        // converting anything.
        ASSERT_NE(read(dir / name), text);
    }
    auto answer = import({(dir / "gb.md").string(), (dir / "gb.txt").string()});
    ASSERT_EQ(answer["created"], 2);
    for (const char* name : {"gb.md", "gb.txt"}) {
        const auto id = note_by_source(fs::canonical(dir / name));
        EXPECT_EQ(content(id), text) << name;
        // There is no front matter here, so the title is taken from the first heading, without its
        // "# ".
        EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "中文标题");
    }
}

// The Markdown files of this machine's documentation, with their folders:
// every file one note, and a second import creates nothing.
TEST_F(MarkdownImport, DocumentationTreeOfThisMachine) {
    const fs::path tree = dir_.path() / "doc";
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc"); it != fs::end(it); ++it) {
        // is_regular_file follows symlinks, so a link to a document counts too; copy_file then
        // writes its content as a plain file. The extension is compared exactly, which leaves out
        // names such as README.MD.
        if (!it->is_regular_file() || it->path().extension() != ".md") continue;
        const fs::path rel = it->path().lexically_relative("/usr/share/doc");
        fs::create_directories((tree / rel).parent_path());
        fs::copy_file(it->path(), tree / rel);
        ++files;
    }
    // Images next to the documents, linked from one of them.
    fs::create_directories(tree / "with images" / "img");
    // The file name has a space while the link below writes it as %20, so the import has to decode
    // the target before it finds the file.
    fs::copy_file(kFixtures / "trip/images/photo.png", tree / "with images/img/p 1.png");
    std::ofstream(tree / "with images" / "README.md") << "![p](img/p%201.png)\n[up](../x.md)\n";
    ++files;
    // Guards against a machine with hardly any documentation, where the checks below would pass
    // without proving much.
    ASSERT_GT(files, 100u);

    auto paths = scan(tree);
    ASSERT_EQ(paths.size(), files);
    auto first = import(paths, {{"rootPath", tree.string()}});
    EXPECT_EQ(first["created"], static_cast<std::int64_t>(files));
    EXPECT_EQ(first["failed"].size(), 0u) << first["failed"].dump();
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), static_cast<std::int64_t>(files));
    // Together with the plain count this shows one note for each file, with no path stored twice.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT source_file_path) FROM notes"),
              static_cast<std::int64_t>(files));
    // The lambda is called at once, and guard_ids is the list it returns. Its lock ends with it,
    // which matters because expect_mappings_resolve locks the same database for each note.
    auto guard_ids = [&] {
        std::vector<std::pair<std::int64_t, std::string>> out;
        auto g = velmora::database::lock_conn(*state_->db);
        auto rows = (*g)->query_rows<std::int64_t, std::string>(
            "SELECT DISTINCT note_id, n.source_file_path FROM note_url_mapping m "
            "JOIN notes n ON n.id = m.note_id");
        if (rows) {
            for (auto& [id, p] : *rows) out.emplace_back(id, p);
        }
        return out;
    }();
    // README.md alone provides one mapping, so an empty list would mean that the loop below checks
    // nothing.
    ASSERT_FALSE(guard_ids.empty());
    for (const auto& [id, source] : guard_ids)
        expect_mappings_resolve(id, fs::path(source).parent_path());
    const auto with_images = note_by_source(tree / "with images/README.md");
    EXPECT_NE(content(with_images).find("[up](../x.md)"), std::string::npos);

    auto second = import(paths, {{"rootPath", tree.string()}});
    EXPECT_EQ(second["created"], 0);
    EXPECT_EQ(second["skipped"], static_cast<std::int64_t>(files));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), static_cast<std::int64_t>(files));
}

}  // namespace
