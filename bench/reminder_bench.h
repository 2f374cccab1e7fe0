// The two halves of the reminder benchmark: the scheduler's wake computation
// and tick on a large task table, and storing a large task attachment beside
// a plain copy of the same file. Each prints its own figures.
#pragma once

namespace reminder_bench {

void scheduler_bench(int argc, char** argv);
void attachment_copy_bench(int argc, char** argv);

}  // namespace reminder_bench
