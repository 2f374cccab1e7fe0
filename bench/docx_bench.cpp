// Export benchmark, in one run: the built-in Word export of a merged
// document beside pandoc, and the HTML export of a note with large pictures
// beside base64.
//
// Usage: docx_bench [--part word|html]
#include "docx_bench.h"

#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    std::string_view only;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--part") == 0) only = argv[i + 1];
    auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    if (wanted("word")) docx_bench::word_bench(argc, argv);
    if (wanted("html")) docx_bench::html_bench(argc, argv);
    return 0;
}
