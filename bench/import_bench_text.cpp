// A 50 MB GB18030 text read as UTF-8 by read_text_file beside iconv's own
// command converting it to /dev/null (the child process timed whole). The
// detector sees a bounded window of the file; for comparison the time it
// would take over the whole file is printed as well.
#include <fmt/format.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "import_bench.h"
#include "services/text_import.h"
#include "util/file_write.h"

namespace import_bench {

namespace {

namespace fs = std::filesystem;
using bench_support::check;

constexpr std::size_t kTargetBytes = 50u * 1000 * 1000;
constexpr double kGoal = 1.3;

// UTF-8 text that is about 50 MB once in GB18030: Chinese prose with Latin
// words, digits and punctuation, lines of varying length.
std::string sample_utf8() {
    const std::string lines[] = {
        "第{}章　春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。\n",
        "The quick brown fox 跳过了懒狗 {} 次，然后回到了森林里休息。\n",
        "数据 {}：温度 23.5℃，湿度 61%，风速 3 米/秒；记录于二〇二六年。\n",
        "《笔记》第 {} 页——繁體字與简体字混排，还有全角标点（如此）。\n",
    };
    std::string text;
    text.reserve(kTargetBytes * 3 / 2);
    // GB18030 takes two bytes for each of these Chinese characters where
    // UTF-8 takes three: stop at about 1.45 times the target in UTF-8.
    for (int i = 0; text.size() < kTargetBytes * 145 / 100; ++i)
        text += fmt::format(fmt::runtime(lines[i % 4]), i);
    return text;
}

}  // namespace

void text_bench(int, char**) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vl-text-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path utf8 = dir / "sample.utf8.txt";
    const fs::path gb = dir / "sample.gb18030.txt";
    {
        std::ofstream out(utf8, std::ios::binary);
        const std::string text = sample_utf8();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::string make =
        fmt::format("iconv -f UTF-8 -t GB18030 '{}' > '{}'", utf8.string(), gb.string());
    check(std::system(make.c_str()) == 0, "iconv could not write the GB18030 file");
    const auto size = fs::file_size(gb);
    const auto expected = fs::file_size(utf8);

    const std::string convert =
        fmt::format("iconv -f GB18030 -t UTF-8 '{}' > /dev/null", gb.string());
    auto results = bench_support::measure(
        {
            [&] {
                auto text = velmora::services::import::read_text_file(gb);
                check(text.has_value() && text->size() == expected, "read_text_file differs");
            },
            [&] { check(std::system(convert.c_str()) == 0, "iconv failed"); },
        },
        20.0);

    // What detection over the whole file would add.
    auto whole = velmora::util::read_file(gb);
    check(whole.has_value(), "cannot read the sample");
    auto t0 = bench_support::Clock::now();
    uchardet_t detector = uchardet_new();
    uchardet_handle_data(detector, whole->data(), whole->size());
    uchardet_data_end(detector);
    const std::string whole_charset = uchardet_get_charset(detector);
    uchardet_delete(detector);
    const double whole_detect = bench_support::seconds_since(t0);

    const double ratio = results[0].p50 / results[1].p50;
    fmt::print("text: {:.1f} MB GB18030 (as UTF-8 {:.1f} MB), p50 / p95 ms\n", size / 1e6,
               expected / 1e6);
    fmt::print("  read_text_file        {}\n", bench_support::ms(results[0]));
    fmt::print("  iconv -f GB18030      {}\n", bench_support::ms(results[1]));
    fmt::print("  ratio {:.2f}x (goal: within {:.1f}x of iconv) {}\n", ratio, kGoal,
               ratio <= kGoal ? "met" : "NOT met");
    fmt::print("  uchardet over the whole file: {:.0f} ms ({}); read_text_file feeds it {} KiB\n",
               whole_detect * 1e3, whole_charset, velmora::services::import::kDetectBytes / 1024);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace import_bench
