// The blocking pool on a Boost.Asio thread pool. Every task is counted from
// spawn() to its end so that wait_idle() can tell when the pool has drained;
// a task that throws ends alone: the fault is logged and the worker goes on
// with the next task.
#include "state/runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "vl_core/log.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::state {

namespace {

constexpr const char* kLogTarget = "velmora_lib::runtime";
constexpr unsigned kMinimumThreads = 4;
constexpr int kMmapThreshold = 16 << 20;
constexpr int kTrimThreshold = 32 << 20;
// Threads share at most this many arenas, which bounds what they keep
// resident (four times the trim threshold) whatever the pool's size.
constexpr int kArenaMax = 4;

unsigned pool_size(unsigned requested) {
    if (requested > 0) return requested;
    return std::max(std::thread::hardware_concurrency(), kMinimumThreads);
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(unsigned threads) : pool(threads) {}

    boost::asio::thread_pool pool;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;  // GUARDED_BY(mutex)

    void finished() {
        std::lock_guard lock(mutex);
        if (--pending == 0) idle.notify_all();
    }
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(pool_size(threads))) {}

Runtime::~Runtime() {
    // Tasks already posted still run; join() returns once they are done.
    impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->pending;
    }
    Impl* impl = impl_.get();
    boost::asio::post(impl->pool, [impl, task = std::move(task)]() mutable {
        try {
            task();
        } catch (const std::exception& e) {
            vl_core::log::error(kLogTarget, "[runtime] task failed: {}", e.what());
        } catch (...) {
            vl_core::log::error(kLogTarget, "[runtime] task failed with an unknown fault");
        }
        // Release what the task holds (its invocation, its reply handle)
        // before it counts as finished.
        task = nullptr;
        impl->finished();
    });
}

void tune_allocator() {
#if defined(__GLIBC__)
    // Either value set by hand turns off glibc's own adjusting of both.
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 ||
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1 || mallopt(M_ARENA_MAX, kArenaMax) != 1)
        vl_core::log::warn(kLogTarget, "[runtime] allocator thresholds not set");
#endif
}

void Runtime::wait_idle() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
}

}  // namespace velmora::state
