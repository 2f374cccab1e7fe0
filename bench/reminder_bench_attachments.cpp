#include "reminder_bench.h"

namespace reminder_bench {

void attachment_copy_bench(int, char**) {}

}  // namespace reminder_bench
