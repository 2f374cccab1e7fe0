// The sync I/O runtime: one process-wide Boost.Asio io_context run by
// exactly two worker threads named "sync-v1-rt", built on first use and
// kept until the process ends. All network I/O of the sync backends (and
// the HTTP client's transfer engine) runs here; a backend operation blocks
// its caller, a thread of the blocking pool, until its work is done.
//
// Work is written as a coroutine (boost::asio::awaitable) and handed to
// block_on, or started with spawn when nobody waits for it. Blocking from one
// of the two workers would stall half of the runtime, or all of it, so
// block_on refuses it with an error instead.
#pragma once

// clang-format off
#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "error.h"

namespace velmora::services::sync_v1 {

inline constexpr const char* kRuntimeThreadName = "sync-v1-rt";
inline constexpr unsigned kRuntimeThreads = 2;

// The failure of block_on called from a worker of the runtime.
inline constexpr const char* kBlockOnRuntimeThread = "同步运行时的线程不能等待同步操作";

class SyncRuntime {
  public:
    SyncRuntime(const SyncRuntime&) = delete;
    SyncRuntime& operator=(const SyncRuntime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

    // Whether the calling thread is one of the two workers.
    bool on_worker_thread() const;
    // The workers' ids, for tests.
    std::vector<std::thread::id> worker_ids() const;

    // Runs `work` on the runtime and waits for its result. From a worker
    // the call fails at once with kBlockOnRuntimeThread. An exception that
    // escapes `work` becomes a Custom error with its text.
    template <class T>
    Result<T> block_on(boost::asio::awaitable<Result<T>> work) {
        auto outcome = block_on_value(std::move(work));
        if (!outcome) return fail(std::move(outcome.error()));
        return std::move(*outcome);
    }

    // As block_on for work whose result is not a Result (a batch's list of
    // results): the refusal and an escaping exception are the error.
    template <class T>
    Result<T> block_on_value(boost::asio::awaitable<T> work) {
        if (on_worker_thread()) return fail(AppError::custom(kBlockOnRuntimeThread));
        auto future = boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
        try {
            return future.get();
        } catch (const std::exception& e) {
            return fail(AppError::custom(std::string("同步任务异常结束: ") + e.what()));
        } catch (...) {
            return fail(AppError::custom("同步任务异常结束"));
        }
    }

    // Starts `work` on the runtime and returns at once. An escaping
    // exception is logged.
    void spawn(boost::asio::awaitable<void> work);

  private:
    friend SyncRuntime& runtime();
    SyncRuntime();
    ~SyncRuntime() = delete;  // lives until the process ends

    boost::asio::io_context context_;
    // Never reset: the workers run until the process ends.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
    std::vector<std::thread::id> workers_;
};

// The one runtime, built on the first call (concurrent first callers wait
// for that build). The program stops with "failed to build sync_v1
// runtime: ..." when the threads cannot be made.
SyncRuntime& runtime();

}  // namespace velmora::services::sync_v1
