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

}  // namespace velmora::state
