// The sync runtime: built once with two named workers, work handed to it
// and waited for, and no waiting from its own workers.
#include "services/sync_v1/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using velmora::Result;
using velmora::services::sync_v1::kBlockOnRuntimeThread;
using velmora::services::sync_v1::runtime;
using velmora::services::sync_v1::SyncRuntime;

// Linux lists every thread of the process as a folder here, with its name in "comm". The kernel
// keeps at most 15 characters of a name, so a longer one would not match. A thread that ends
// during the loop yields an empty line and is not counted.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

TEST(SyncRuntime, ConcurrentFirstCallersShareOneRuntimeWithTwoNamedWorkers) {
    // Sized before the threads start, so the slots do not move while each thread writes its own.
    // The joins make those writes visible to the checks.
    std::vector<SyncRuntime*> seen(8);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &runtime(); });
    for (auto& c : callers) c.join();
    for (auto* r : seen) EXPECT_EQ(r, seen.front());
    // A second runtime built in the race would raise this count even if its object had been thrown
    // away with its threads still running.
    EXPECT_EQ(threads_named("sync-v1-rt"), 2);
    EXPECT_EQ(runtime().worker_ids().size(), 2u);
    EXPECT_FALSE(runtime().on_worker_thread());
}

asio::awaitable<Result<std::thread::id>> where_it_runs() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The wait suspends the coroutine, so the thread id is taken after it has been resumed by its
    // executor.
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::this_thread::get_id();
}

TEST(SyncRuntime, BlockOnRunsTheWorkOnAWorkerAndReturnsItsResult) {
    auto ran_on = runtime().block_on(where_it_runs());
    ASSERT_TRUE(ran_on.has_value());
    auto workers = runtime().worker_ids();
    EXPECT_NE(std::find(workers.begin(), workers.end(), *ran_on), workers.end());
}

// The inner error is handed on unchanged, so the outer caller can compare its text with the
// constant.
asio::awaitable<Result<int>> nested_wait() {
    // A worker that waited for the runtime could wait for itself.
    auto inner = runtime().block_on(where_it_runs());
    if (!inner) co_return velmora::fail(inner.error());
    co_return 1;
}

asio::awaitable<Result<int>> throws() {
    throw std::runtime_error("boom");
    // Without a co_return this would be a plain function and would throw at the call, before
    // block_on had any work to run.
    co_return 0;
}

TEST(SyncRuntime, WaitingFromAWorkerIsRefusedAndExceptionsBecomeErrors) {
    auto nested = runtime().block_on(nested_wait());
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().display(), kBlockOnRuntimeThread);

    // The exception leaves the coroutine on a worker; block_on turns it into an error that carries
    // its what() text.
    auto thrown = runtime().block_on(throws());
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().display(), "同步任务异常结束: boom");
    // The runtime goes on working.
    EXPECT_TRUE(runtime().block_on(where_it_runs()).has_value());
}

}  // namespace
