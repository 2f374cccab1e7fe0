#include "reminder_bench.h"

namespace reminder_bench {

void scheduler_bench(int, char**) {}

}  // namespace reminder_bench
