#include <fmt/format.h>

#include "import_bench.h"

namespace import_bench {

void text_bench(int, char**) {
    fmt::print("text: not measured yet\n");
}

}  // namespace import_bench
