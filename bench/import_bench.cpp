// Import benchmark, in one run: workbook parsing, text decoding and a
// Markdown folder import, each beside the tool that does the bare job.
//
// Usage: import_bench [--part workbook|text|folder]
#include "import_bench.h"

#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    std::string_view only;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--part") == 0) only = argv[i + 1];
    auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    if (wanted("workbook")) import_bench::workbook_bench(argc, argv);
    if (wanted("text")) import_bench::text_bench(argc, argv);
    if (wanted("folder")) import_bench::folder_bench(argc, argv);
    return 0;
}
