// The two "sync-v1-rt" workers around one io_context, kept alive by a work
// guard for the life of the process.
#include "services/sync_v1/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vl_core/log.h"

namespace velmora::services::sync_v1 {

namespace {
constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::runtime";
}

SyncRuntime::SyncRuntime()
    : context_(static_cast<int>(kRuntimeThreads)), work_guard_(context_.get_executor()) {
    std::mutex started_mutex;
    std::condition_variable started;
    unsigned running = 0;
    for (unsigned i = 0; i < kRuntimeThreads; ++i) {
        try {
            std::thread worker([this, &started_mutex, &started, &running] {
                pthread_setname_np(pthread_self(), kRuntimeThreadName);
                {
                    // Notified under the lock: the constructor's locals are
                    // gone as soon as it sees the count complete.
                    std::lock_guard lock(started_mutex);
                    ++running;
                    started.notify_all();
                }
                for (;;) {
                    try {
                        context_.run();
                        return;
                    } catch (const std::exception& e) {
                        vl_core::log::error(kLogTarget, "[sync-v1] 同步运行时任务异常: {}",
                                            e.what());
                    } catch (...) {
                        vl_core::log::error(kLogTarget, "[sync-v1] 同步运行时任务异常");
                    }
                }
            });
            workers_.push_back(worker.get_id());
            worker.detach();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed to build sync_v1 runtime: %s\n", e.what());
            std::abort();
        }
    }
    // Workers are named before anyone can ask for the runtime.
    std::unique_lock lock(started_mutex);
    started.wait(lock, [&] { return running == kRuntimeThreads; });
}

bool SyncRuntime::on_worker_thread() const {
    auto self = std::this_thread::get_id();
    return std::find(workers_.begin(), workers_.end(), self) != workers_.end();
}

std::vector<std::thread::id> SyncRuntime::worker_ids() const {
    return workers_;
}

void SyncRuntime::spawn(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(context_, std::move(work), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            vl_core::log::error(kLogTarget, "[sync-v1] 同步任务异常结束: {}", e.what());
        } catch (...) {
            vl_core::log::error(kLogTarget, "[sync-v1] 同步任务异常结束");
        }
    });
}

SyncRuntime& runtime() {
    // Built once and never destroyed: detached workers may still be inside
    // the io_context while static destructors run at exit.
    static SyncRuntime* instance = new SyncRuntime();
    return *instance;
}

}  // namespace velmora::services::sync_v1
