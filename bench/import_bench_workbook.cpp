#include <fmt/format.h>

#include "import_bench.h"

namespace import_bench {

void workbook_bench(int, char**) {
    fmt::print("workbook: not measured yet\n");
}

}  // namespace import_bench
