// The three parts of the import benchmark, each printing its own figures:
// a large xlsx workbook parsed beside openpyxl's read-only load, a large
// GB18030 text read beside iconv, and a Markdown folder imported beside a
// plain copy of it.
#pragma once

namespace import_bench {

void workbook_bench(int argc, char** argv);
void text_bench(int argc, char** argv);
void folder_bench(int argc, char** argv);

}  // namespace import_bench
