// Reminder benchmark: the scheduler's wake computation and one tick on
// 50,000 tasks, then a 64 MiB task attachment beside `cp`, in one run.
#include "reminder_bench.h"

int main(int argc, char** argv) {
    reminder_bench::scheduler_bench(argc, argv);
    reminder_bench::attachment_copy_bench(argc, argv);
    return 0;
}
