// The async runtime's blocking pool: long-running or blocking work (command
// bodies of asynchronous commands, file scans, sync I/O) runs here, never on
// the thread that delivers UI invocations.
#pragma once

#include <functional>
#include <memory>

namespace velmora::state {

class Runtime {
  public:
    // A pool of `threads` workers (0: one per processor, at least 4).
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // waits for the tasks already started
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the task and returns at once; the caller keeps no handle.
    void spawn(std::function<void()> task);

    // Blocks until every task spawned so far has finished (tests, shutdown).
    void wait_idle();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Fixes glibc's allocator thresholds for the whole process; called first in
// main, before any thread starts. A pool worker often allocates megabytes
// for one command (thousands of task records, daily notes of a megabyte)
// and frees all of it at the end. With glibc's default, self-adjusting
// thresholds the worker's arena then ends with a free top beyond its trim
// threshold and hands it back to the kernel, so the next command faults
// every page in again (a third of the time of a day plan over 5,000 open
// tasks). Blocks up to 16 MB come from the arenas, and an arena returns its
// free top only beyond 32 MB: each arena that once held that much keeps up
// to 32 MB of freed memory resident, and the threads share at most four
// arenas, so the whole process keeps at most 128 MB of it (a day-plan
// benchmark peaks lower than with glibc's defaults). No effect on other C
// libraries.
void tune_allocator();

}  // namespace velmora::state
