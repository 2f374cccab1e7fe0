// Import benchmark, in one run: workbook parsing, text decoding and a
// Markdown folder import, each beside the tool that does the bare job.
#include "import_bench.h"

int main(int argc, char** argv) {
    import_bench::workbook_bench(argc, argv);
    import_bench::text_bench(argc, argv);
    import_bench::folder_bench(argc, argv);
    return 0;
}
