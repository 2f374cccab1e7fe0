#include "docx_bench.h"

namespace docx_bench {

void word_bench(int, char**) {}

}  // namespace docx_bench
