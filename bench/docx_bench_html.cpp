// The HTML export of a note with ten pictures of 5 MB each (random bytes in
// files named .png, in a temporary data directory) beside `base64 -w0` of
// the same ten files into one output file: the bare job of reading and
// encoding the bytes and writing them out. Each side runs three times,
// alternating, after the page cache is flushed to disk; the medians are
// compared. The export's peak memory is the process's high-water mark,
// reset just before each run.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "docx_bench.h"
#include "services/markdown.h"

namespace docx_bench {

namespace {

namespace fs = std::filesystem;
namespace md = velmora::services::markdown;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

constexpr int kPictures = 10;
constexpr std::size_t kPictureBytes = 5 * 1000 * 1000;
constexpr int kRounds = 3;
constexpr double kGoal = 1.5;

// The pictures under data_dir and the note's Markdown that shows them.
std::string make_pictures(const fs::path& data_dir, std::vector<fs::path>& files) {
    const fs::path images = data_dir / "vl_assets/images";
    fs::create_directories(images);
    std::mt19937_64 random(42);
    std::string bytes(kPictureBytes, '\0');
    std::string markdown = "# 图片\n\n";
    for (int i = 0; i < kPictures; ++i) {
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        const fs::path file = images / fmt::format("photo-{}.png", i);
        std::ofstream(file, std::ios::binary) << bytes;
        files.push_back(file);
        markdown += fmt::format(
            "第 {} 张\n\n![图 {}](vl-asset://vl_assets/images/photo-{}.png)\n\n", i, i, i);
    }
    return markdown;
}

struct ExportRun {
    double seconds = 0;
    double peak_mib = 0;
    std::uintmax_t bytes = 0;
};

ExportRun export_once(const std::string& markdown, const fs::path& data_dir,
                      const fs::path& target) {
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto result = md::export_markdown_html_file("图片", markdown, target, data_dir, std::nullopt);
    ExportRun run{seconds_since(t0), bench_support::peak_memory_mib(), 0};
    check(result && result->images_inlined == kPictures && result->images_missing == 0,
          "HTML export");
    run.bytes = fs::file_size(target);
    return run;
}

double base64_once(const std::vector<fs::path>& files, const fs::path& target) {
    std::string command = "for f in";
    for (const fs::path& file : files) command += " '" + file.string() + "'";
    command += "; do base64 -w0 \"$f\" || exit 1; done > '" + target.string() + "'";
    auto t0 = Clock::now();
    check(std::system(command.c_str()) == 0, "base64");
    return seconds_since(t0);
}

}  // namespace

void html_bench(int, char**) {
    const fs::path work = bench_support::make_temp_dir("vl-html-bench");
    const fs::path data_dir = work / "data";
    std::vector<fs::path> files;
    const std::string markdown = make_pictures(data_dir, files);
    bench_support::settle(work);
    // One warm-up of each side: the page cache holds the pictures for both.
    export_once(markdown, data_dir, work / "warm.html");
    base64_once(files, work / "warm.b64");
    fs::remove(work / "warm.html");
    fs::remove(work / "warm.b64");

    std::vector<double> export_times, base64_times, peaks;
    std::uintmax_t page_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path b64 = work / fmt::format("pictures-{}.b64", round);
        const fs::path page = work / fmt::format("note-{}.html", round);
        bench_support::settle(work);
        base64_times.push_back(base64_once(files, b64));
        bench_support::settle(work);
        ExportRun run = export_once(markdown, data_dir, page);
        export_times.push_back(run.seconds);
        peaks.push_back(run.peak_mib);
        page_bytes = run.bytes;
        fs::remove(b64);
        fs::remove(page);
    }
    const double exported = bench_support::median(export_times);
    const double encoded = bench_support::median(base64_times);
    fmt::print(
        "export_markdown_html_file: {} pictures of {} MB, a {:.1f} MB page in {:.3f} s; "
        "base64 -w0 of the same files {:.3f} s; ratio {:.2f} (goal ≤ {:.1f}x); peak memory of "
        "the run {:.1f} MiB\n",
        kPictures, kPictureBytes / 1000 / 1000, page_bytes / 1e6, exported, encoded,
        exported / encoded, kGoal, bench_support::median(peaks));
    fs::remove_all(work);
}

}  // namespace docx_bench
