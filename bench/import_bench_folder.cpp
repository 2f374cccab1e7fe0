#include <fmt/format.h>

#include "import_bench.h"

namespace import_bench {

void folder_bench(int, char**) {
    fmt::print("folder: not measured yet\n");
}

}  // namespace import_bench
