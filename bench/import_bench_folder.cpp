// A Markdown folder of 10,000 files (100 folders, front matter, links
// between notes, an image linked from every fifth note) imported into a
// fresh data folder, beside `cp -r` of the same folder. Each side runs three
// times, alternating, each time into a new target after the page cache is
// flushed to disk; the medians are compared.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "import_bench.h"
#include "services/markdown_import.h"
#include "util/file_write.h"

namespace import_bench {

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown_import;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kImagesPerFolder = 5;
constexpr std::size_t kImageBytes = 30 * 1000;
constexpr int kRounds = 3;
constexpr double kGoal = 3.0;

// The source tree; answers the paths of its Markdown files.
std::vector<std::string> make_tree(const fs::path& root) {
    std::vector<std::string> paths;
    std::string image(kImageBytes, '\0');
    const std::string filler =
        "这是一段用来填充笔记正文的文字，带一些 English words and `code` 以及列表。\n"
        "- 第一项\n- 第二项\n\n";
    for (int f = 0; f < kFolders; ++f) {
        const fs::path dir = root / fmt::format("folder {:03}", f);
        fs::create_directories(dir / "img");
        for (int i = 0; i < kImagesPerFolder; ++i) {
            image[0] = static_cast<char>(f);
            image[1] = static_cast<char>(i);
            std::ofstream(dir / "img" / fmt::format("pic {}.png", i), std::ios::binary) << image;
        }
        for (int n = 0; n < kFilesPerFolder; ++n) {
            const fs::path file = dir / fmt::format("note-{:03}.md", n);
            std::ofstream out(file);
            out << fmt::format(
                "---\ntitle: 笔记 {}-{}\ntags: [bench, f{}]\ncreated: 2024-01-02\n---\n", f, n,
                f % 10);
            out << fmt::format("# 标题 {}\n\n", n);
            for (int k = 0; k < 12; ++k) out << filler;
            out << fmt::format("[next](note-{:03}.md) [web](https://example.com/{})\n",
                               (n + 1) % kFilesPerFolder, n);
            if (n % 5 == 0) out << fmt::format("![pic](img/pic%20{}.png)\n", n % kImagesPerFolder);
            paths.push_back(file.string());
        }
    }
    return paths;
}

double copy_once(const fs::path& source, const fs::path& target) {
    const std::string command = fmt::format("cp -r '{}' '{}'", source.string(), target.string());
    auto t0 = Clock::now();
    check(std::system(command.c_str()) == 0, "cp -r");
    return seconds_since(t0);
}

double import_once(const fs::path& source, const std::vector<std::string>& paths,
                   const fs::path& data_dir) {
    fs::create_directories(data_dir);
    auto st = std::make_shared<velmora::state::AppState>();
    st->data_dir = data_dir.string();
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open database");
    st->db = std::move(*db);
    md::ImportOptions options;
    options.root = source;
    auto t0 = Clock::now();
    auto summary = md::import_files(*st, paths, options);
    const double took = seconds_since(t0);
    check(summary && summary->created == static_cast<std::int64_t>(paths.size()) &&
              summary->failed.empty(),
          "import");
    return took;
}

// The floor of the database side: every file read and its text inserted as
// a note's title and content in one transaction with one prepared
// statement, the notes table's triggers (full-text index, word counts)
// included; no front matter, links, tags, files or folders.
double bare_insert_once(const std::vector<std::string>& paths, const fs::path& data_dir) {
    fs::create_directories(data_dir);
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open database");
    auto t0 = Clock::now();
    {
        auto conn = velmora::database::lock_conn(**db);
        check(conn.has_value(), "lock");
        check((*conn)->exec_batch("BEGIN IMMEDIATE").has_value(), "begin");
        auto stmt = (*conn)->prepare("INSERT INTO notes (title, content) VALUES (?1, ?2)");
        check(stmt.has_value(), "prepare");
        for (const auto& path : paths) {
            auto text = velmora::util::read_file(path);
            check(text.has_value(), "read");
            check(stmt->bind_all(fs::path(path).stem().string(), *text).has_value(), "bind");
            check(stmt->execute().has_value(), "insert");
            check(stmt->reset().has_value(), "reset");
        }
        check((*conn)->exec_batch("COMMIT").has_value(), "commit");
    }
    return seconds_since(t0);
}

}  // namespace

void folder_bench(int, char**) {
    const fs::path work = bench_support::make_temp_dir("vl-folder-bench");
    const fs::path source = work / "source";
    const auto paths = make_tree(source);
    bench_support::settle(work);
    std::vector<double> copy_times, import_times, bare_times;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path copy_target = work / fmt::format("copy-{}", round);
        const fs::path data_dir = work / fmt::format("data-{}", round);
        copy_times.push_back(copy_once(source, copy_target));
        bench_support::settle(work);
        import_times.push_back(import_once(source, paths, data_dir));
        bench_support::settle(work);
        const fs::path bare_dir = work / fmt::format("bare-{}", round);
        bare_times.push_back(bare_insert_once(paths, bare_dir));
        bench_support::settle(work);
        fs::remove_all(bare_dir);
        fs::remove_all(copy_target);
        fs::remove_all(data_dir);
    }
    const double copy = bench_support::median(copy_times);
    const double imported = bench_support::median(import_times);
    fmt::print(
        "folder: import of {} Markdown files ({} images linked) {:.3f} s, cp -r {:.3f} s, "
        "ratio {:.2f} (goal ≤ {:.1f}x)\n",
        paths.size(), paths.size() / 5, imported, copy, imported / copy, kGoal);
    const double bare = bench_support::median(bare_times);
    fmt::print(
        "folder: the files read and inserted as bare notes in one transaction {:.3f} s "
        "({:.2f}x of cp -r); the import is {:.2f}x of that floor\n",
        bare, bare / copy, imported / bare);
    fs::remove_all(work);
}

}  // namespace import_bench
