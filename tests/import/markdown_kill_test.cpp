// An import killed with SIGKILL part-way leaves only whole notes: each with
// its text, its copied files and its link records. The import runs in a
// child process (this test program again, running only the child case).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "services/asset_path.h"
#include "services/markdown_import.h"
#include "state_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown_import;

// Starts this program again as a child that imports thousands of files, kills it once some notes
// are visible and inspects what it left in the database and asset folder. Parent and child share
// only the data folder, whose path travels in this environment variable; without it the child case
// skips itself. The parent must write the tree before the fork and reap the child before it judges
// the notes.
constexpr const char* kChildEnv = "VELMORA_MD_KILL_CHILD";
// Large enough that the child should still be busy when the parent has seen 50 notes. Both
// processes use it, so the names n0.md to n2999.md agree.
constexpr int kFiles = 3000;

fs::path tree_of(const fs::path& data) {
    return data / "tree";
}

// Runs only inside the child: imports the tree into the data folder it is given.
TEST(MarkdownKillChild, ImportTree) {
    const char* data = std::getenv(kChildEnv);
    if (data == nullptr) GTEST_SKIP() << "runs as the child of the kill test";
    auto st = std::make_shared<velmora::state::AppState>();
    st->data_dir = data;
    auto db = velmora::database::DbHandle::open((fs::path(data) / "app.db").string());
    ASSERT_TRUE(db);
    st->db = std::move(*db);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i)
        paths.push_back((tree_of(data) / fmt::format("n{}.md", i)).string());
    md::ImportOptions options;
    options.root = tree_of(data);
    auto summary = md::import_files(*st, paths, options);
    ASSERT_TRUE(summary);
}

class MarkdownKill : public test_support::StateCommandTest {};

TEST_F(MarkdownKill, KilledImportLeavesNoHalfNote) {
    const fs::path data(state_->data_dir);
    const fs::path tree = tree_of(data);
    fs::create_directories(tree / "img");
    // Each image has exactly 20000 bytes, so a copy cut short shows up by its size.
    for (int i = 0; i < 3; ++i)
        std::ofstream(tree / "img" / fmt::format("p{}.png", i)) << std::string(20000, 'a' + i);
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(tree / fmt::format("n{}.md", i))
            << "---\ntags: [k]\n---\n# N" << i
            << "\n![a](img/p0.png)\n![b](img/p1.png)\n[c](img/p2.png)\n";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kChildEnv, data.c_str(), 1);
        // /proc/self/exe is this same program, and the filter keeps the child from running the
        // kill test and forking again.
        execl("/proc/self/exe", "child", "--gtest_filter=MarkdownKillChild.ImportTree", nullptr);
        // Reached only if execl fails; _exit ends the forked copy without running the parent's
        // exit handlers.
        _exit(127);
    }
    const bool started = test_support::wait_until(
        [&] { return value<std::int64_t>("SELECT COUNT(*) FROM notes") >= 50; });
    ::kill(child, SIGKILL);
    // The child is reaped before any assertion can leave the test, so it no longer writes to the
    // data folder.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started);
    const auto notes = value<std::int64_t>("SELECT COUNT(*) FROM notes");
    EXPECT_LT(notes, kFiles) << "the child finished before it was killed";

    auto guard = velmora::database::lock_conn(*state_->db);
    ASSERT_TRUE(guard);
    auto rows = (*guard)->query_rows<std::int64_t, std::string>("SELECT id, content FROM notes");
    ASSERT_TRUE(rows);
    for (const auto& [id, content] : *rows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(content.find("](img/"), std::string::npos) << content;
        auto maps = (*guard)->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM note_url_mapping WHERE note_id = ?1", id);
        // Three links to three different images give three rows, and the front matter gives one
        // tag.
        EXPECT_EQ(*maps, 3);
        auto tags = (*guard)->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM note_tags WHERE note_id = ?1", id);
        EXPECT_EQ(*tags, 1);
        auto source = (*guard)->query_value<std::string>(
            "SELECT source_file_path FROM notes WHERE id = ?1", id);
        EXPECT_TRUE(source);
        std::size_t pos = 0;
        int found = 0;
        while ((pos = content.find("vl-asset://", pos)) != std::string::npos) {
            // These links have no title, so the URL runs up to the closing bracket; the search
            // then continues from there.
            const auto end = content.find(')', pos);
            auto file = velmora::services::asset_path::resolve_content_asset_path(
                content.substr(pos, end - pos), data);
            ASSERT_TRUE(file);
            EXPECT_EQ(fs::file_size(*file), 20000u);
            pos = end;
            ++found;
        }
        EXPECT_EQ(found, 3);
    }
}

}  // namespace
