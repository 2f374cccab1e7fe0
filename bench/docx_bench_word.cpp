// The built-in Word export of a merged document of 1,000 notes (headings,
// bullet, ordered and task lists, tables, code blocks, links and 50 PNG
// pictures of 640 × 480 in a data directory of its own) beside
// `pandoc -f commonmark_x -t docx` of the same Markdown, whose pictures are
// named by absolute path so that pandoc embeds them too. No office suite is
// looked for, so the export takes its own route. Each side runs three
// times, alternating; the medians are compared. The export's peak memory is
// the process's high-water mark reset just before each run, pandoc's that
// of its process.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <fmt/format.h>
#include <spawn.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "docx_bench.h"
#include "services/converter.h"
#include "services/export_word.h"

extern char** environ;

namespace docx_bench {

namespace {

namespace fs = std::filesystem;
namespace ew = velmora::services::export_word;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

constexpr int kNotes = 1'000;
constexpr int kPictures = 50;
constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 480;
constexpr int kRounds = 3;

// A picture with some detail, so that its PNG is of a photo-like size.
void write_picture(const fs::path& file, int seed) {
    std::vector<unsigned char> pixels(kPictureWidth * kPictureHeight * 3);
    unsigned state = 2166136261u ^ static_cast<unsigned>(seed);
    for (int y = 0; y < kPictureHeight; ++y) {
        for (int x = 0; x < kPictureWidth; ++x) {
            state = state * 1664525u + 1013904223u;
            unsigned char* p = &pixels[(y * kPictureWidth + x) * 3];
            p[0] = static_cast<unsigned char>(x + seed);
            p[1] = static_cast<unsigned char>(y ^ seed);
            p[2] = static_cast<unsigned char>((state >> 24) & 0x3F);
        }
    }
    check(stbi_write_png(file.c_str(), kPictureWidth, kPictureHeight, 3, pixels.data(),
                         kPictureWidth * 3) != 0,
          "write png");
}

// The merged document: a title, a table of contents, then every note
// under a heading, as the merged export lays them out.
std::string merged_markdown(const fs::path& images) {
    std::string md = "# 合并导出\n\n## 目录\n\n";
    for (int n = 0; n < kNotes; ++n) md += fmt::format("- 笔记 {}\n", n);
    md += "\n";
    for (int n = 0; n < kNotes; ++n) {
        md += fmt::format("## 笔记 {}\n\n### 小节\n\n", n);
        md +=
            "这是一段用来填充笔记正文的文字，带一些 **English words**、*强调*、~~删除~~ 和 "
            "`inline code`，以及一个[链接](https://example.com/page)。\n第二行接着写。\n\n";
        md += "- 第一项\n- 第二项\n  1. 子项一\n  2. 子项二\n- [x] 已完成\n- [ ] 未完成\n\n";
        md += "> 引用的一段话。\n\n";
        md += "```cpp\nint main() {\n    return 0;\n}\n```\n\n";
        if (n % 4 == 0)
            md += "| 名称 | 数量 | 备注 |\n|---|---|---|\n| 苹果 | 3 | 红 |\n| 梨 | 5 | 黄 |\n\n";
        if (n % (kNotes / kPictures) == 0) {
            md += fmt::format(
                "![图 {}]({})\n\n", n,
                (images / fmt::format("img-{:02}.png", n / (kNotes / kPictures))).string());
        }
        md += "---\n\n";
    }
    return md;
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
};

Run export_once(const std::string& markdown, const fs::path& data_dir, const fs::path& target) {
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto result =
        ew::export_docx("合并导出", markdown, target, data_dir, std::nullopt, std::nullopt);
    Run run{seconds_since(t0), bench_support::peak_memory_mib()};
    check(result.has_value(), result ? "" : result.error().display());
    check(result->images_embedded == kPictures && result->images_missing == 0, "pictures");
    return run;
}

Run pandoc_once(const fs::path& input, const fs::path& target) {
    std::vector<std::string> args = {"pandoc", "-f", "commonmark_x",  "-t",
                                     "docx",   "-o", target.string(), input.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = 0;
    check(::posix_spawn(&pid, "/usr/bin/pandoc", nullptr, nullptr, argv.data(), environ) == 0,
          "spawn pandoc");
    int status = 0;
    struct rusage usage {};
    check(::wait4(pid, &status, 0, &usage) == pid, "wait pandoc");
    Run run{seconds_since(t0), usage.ru_maxrss / 1024.0};
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "pandoc failed");
    return run;
}

}  // namespace

void word_bench(int, char**) {
    const fs::path work = bench_support::make_temp_dir("vl-word-bench");
    const fs::path data_dir = work / "data";
    const fs::path images = data_dir / "vl_assets/images";
    fs::create_directories(images);
    for (int i = 0; i < kPictures; ++i) write_picture(images / fmt::format("img-{:02}.png", i), i);
    const std::string markdown = merged_markdown(images);
    const fs::path input = work / "merged.md";
    std::ofstream(input, std::ios::binary) << markdown;

    // The export's own route: no office suite anywhere.
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    ::setenv("PATH", (work / "no-bin").c_str(), 1);
    velmora::services::converter::reset_converter_status_for_tests(std::vector<fs::path>{});
    check(!velmora::services::converter::converter_status(), "an office suite was found");

    std::vector<double> ours, theirs, our_peaks, their_peaks;
    std::uintmax_t our_bytes = 0, their_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path our_target = work / fmt::format("ours-{}.docx", round);
        const fs::path their_target = work / fmt::format("pandoc-{}.docx", round);
        Run run = export_once(markdown, data_dir, our_target);
        ours.push_back(run.seconds);
        our_peaks.push_back(run.peak_mib);
        run = pandoc_once(input, their_target);
        theirs.push_back(run.seconds);
        their_peaks.push_back(run.peak_mib);
        our_bytes = fs::file_size(our_target);
        their_bytes = fs::file_size(their_target);
        fs::remove(our_target);
        fs::remove(their_target);
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    velmora::services::converter::reset_converter_status_for_tests();

    const double our_time = bench_support::median(ours);
    const double their_time = bench_support::median(theirs);
    fmt::print(
        "Word export (built-in route): {} notes, {} pictures of {}x{}, {:.1f} MB of Markdown\n"
        "  export_docx      {:8.3f} s  peak {:7.1f} MiB  {:6.1f} MB docx\n"
        "  pandoc -t docx   {:8.3f} s  peak {:7.1f} MiB  {:6.1f} MB docx\n"
        "  ratio {:.2f} (goal ≤ 1.00)\n",
        kNotes, kPictures, kPictureWidth, kPictureHeight, markdown.size() / 1e6, our_time,
        bench_support::median(our_peaks), our_bytes / 1e6, their_time,
        bench_support::median(their_peaks), their_bytes / 1e6, our_time / their_time);
    fs::remove_all(work);
}

}  // namespace docx_bench
