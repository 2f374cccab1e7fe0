// Workbook part of the import benchmark: parse_workbook_file of a
// 100,000-row, 10-column xlsx (strings, numbers, booleans and dates, made
// by openpyxl's write-only mode before any timing) beside openpyxl's
// read-only load of the same file iterating every cell, timed inside the
// Python process so that its start-up is not counted against it. Goal: at
// least 5x faster than openpyxl.
//
// Usage: import_bench [--workbook-rounds N]
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "import_bench.h"
#include "services/excel_parser.h"

namespace import_bench {

namespace {

namespace fs = std::filesystem;
using namespace bench_support;

constexpr int kRows = 100'000;
constexpr int kDefaultRounds = 5;

const char* kMakeWorkbook = R"PY(
import sys, datetime, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("数据")
ws.append(["编号", "名称", "类别", "数量", "单价", "金额", "完成", "日期", "备注", "序号"])
day = datetime.date(2024, 1, 1)
for i in range(int(sys.argv[2])):
    ws.append([i, "item-%d" % i, "类别%d" % (i % 10), i % 97, i * 0.25, i * 1.5 + 0.125,
               i % 2 == 0, day + datetime.timedelta(days=i % 365), "备注 %d" % (i % 1000), -i])
wb.save(sys.argv[1])
)PY";

const char* kOpenpyxlRead = R"PY(
import sys, time, openpyxl
t = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        for value in row:
            cells += 1
wb.close()
print(time.perf_counter() - t, cells)
)PY";

int rounds(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--workbook-rounds") == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return kDefaultRounds;
}

void write_text(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open " + path.string());
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Seconds and cell count printed by the openpyxl script.
std::pair<double, long> run_openpyxl(const fs::path& script, const fs::path& book) {
    const std::string command =
        fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), book.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    check(pipe != nullptr, "popen python3");
    double seconds = 0;
    long cells = 0;
    const int got = std::fscanf(pipe, "%lf %ld", &seconds, &cells);
    check(::pclose(pipe) == 0 && got == 2, "openpyxl read");
    return {seconds, cells};
}

}  // namespace

void workbook_bench(int argc, char** argv) {
    namespace excel = velmora::services::excel_parser;
    std::string pattern = (fs::temp_directory_path() / "vl-workbook-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    const fs::path dir = pattern;
    const fs::path book = dir / "bench.xlsx";
    write_text(dir / "make.py", kMakeWorkbook);
    write_text(dir / "read.py", kOpenpyxlRead);
    const std::string make = fmt::format("/usr/bin/python3 '{}' '{}' {}",
                                         (dir / "make.py").string(), book.string(), kRows);
    check(std::system(make.c_str()) == 0, "make the workbook with openpyxl");

    const int n = rounds(argc, argv);
    std::vector<double> ours;
    std::vector<double> theirs;
    long cells = 0;
    std::size_t markdown_bytes = 0;
    // Alternating sides, after one warm-up call each (page cache, code).
    check(excel::parse_workbook_file(book).has_value(), "parse_workbook_file");
    run_openpyxl(dir / "read.py", book);
    for (int round = 0; round < n; ++round) {
        auto t = Clock::now();
        auto parsed = excel::parse_workbook_file(book);
        ours.push_back(seconds_since(t));
        check(parsed.has_value(), "parse_workbook_file");
        check(parsed->total_rows == static_cast<std::uint64_t>(kRows), "row count");
        markdown_bytes = parsed->markdown.size();
        auto [seconds, counted] = run_openpyxl(dir / "read.py", book);
        theirs.push_back(seconds);
        cells = counted;
    }
    const Stats a = stats(ours);
    const Stats b = stats(theirs);
    fmt::print("workbook: {} rows x 10 columns xlsx ({:.1f} MB), {} rounds, p50 / p95 in ms\n",
               kRows, static_cast<double>(fs::file_size(book)) / 1e6, n);
    fmt::print("  parse_workbook_file      {}   (Markdown {} bytes)\n", ms(a), markdown_bytes);
    fmt::print("  openpyxl read-only load  {}   ({} cells)\n", ms(b), cells);
    fmt::print("  ratio openpyxl / ours at p50: {:.1f}x (goal: at least 5x)\n", b.p50 / a.p50);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace import_bench
