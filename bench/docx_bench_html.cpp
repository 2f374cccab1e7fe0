#include "docx_bench.h"

namespace docx_bench {

void html_bench(int, char**) {}

}  // namespace docx_bench
