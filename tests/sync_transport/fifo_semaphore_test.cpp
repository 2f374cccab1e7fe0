// The FIFO semaphore of the batch uploads: permits in the order asked for
// (a newcomer never overtakes a waiter), never more holders than permits,
// and refusal once closed.
#include "services/sync_v1/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using velmora::services::sync_v1::FifoSemaphore;

// Lets the other coroutines of the context run for a while.
asio::awaitable<void> yield(int times) {
    // Each post puts the coroutine behind the handlers already queued, so yield(3) gives the
    // others three turns.
    for (int i = 0; i < times; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What the holders leave behind for the checks. The mutex guards only `granted`; the counters are
// atomic because one test runs the holders on two threads.
struct Record {
    std::mutex mutex;
    std::vector<int> granted;
    std::atomic<int> holding{0};
    std::atomic<int> most_holding{0};
    std::atomic<int> refused{0};

    void hold(int id) {
        {
            std::lock_guard lock(mutex);
            granted.push_back(id);
        }
        int now = ++holding;
        int seen = most_holding.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and
        // seen = 2, if the other thread stores 3 first, seen becomes 3 and the loop ends.
        while (now > seen && !most_holding.compare_exchange_weak(seen, now)) {
        }
    }
};

// Semaphore and record are taken by reference, so both must outlive context.run().
asio::awaitable<void> holder(FifoSemaphore& semaphore, Record& record, int id, int hold_for) {
    if (!co_await semaphore.async_acquire(asio::use_awaitable)) {
        ++record.refused;
        co_return;
    }
    FifoSemaphore::Permit permit(semaphore);
    record.hold(id);
    co_await yield(hold_for);
    // Counted down before the permit goes back at the end of the scope. The other way round, the
    // next holder could be counted while this one still is, and the maximum would pass the number
    // of permits.
    --record.holding;
}

TEST(FifoSemaphore, GrantsInOrderAndNewcomersQueueBehindWaiters) {
    asio::io_context context;
    FifoSemaphore semaphore(2);
    Record record;
    // The first holder lets go and at once a newcomer asks, before the
    // waiter that the permit went to has run: the newcomer must still queue
    // behind the four that asked earlier.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await semaphore.async_acquire(asio::use_awaitable);
            record.hold(0);
            co_await yield(3);
            --record.holding;
            // Released by hand, not through a Permit, so that the newcomer's request follows in
            // the same turn with no suspension between.
            semaphore.release();
            // A callback, not co_await: the request is made at once and its grant arrives later on
            // the context.
            semaphore.async_acquire(asio::bind_executor(context, [&](bool ok) {
                if (!ok) return;
                record.hold(6);
                --record.holding;
                semaphore.release();
            }));
        },
        asio::detached);
    for (int id = 1; id <= 5; ++id)
        asio::co_spawn(context, holder(semaphore, record, id, 2), asio::detached);
    context.run();

    // 0 and 1 take the two permits, 2 to 5 queue, and 6 asks last.
    EXPECT_EQ(record.granted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(record.most_holding.load(), 2);
    EXPECT_EQ(record.refused.load(), 0);
}

TEST(FifoSemaphore, CloseRefusesWaitersAndLaterCallers) {
    asio::io_context context;
    FifoSemaphore semaphore(1);
    Record record;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await semaphore.async_acquire(asio::use_awaitable);
            FifoSemaphore::Permit permit(semaphore);
            record.hold(0);
            co_await yield(3);  // two waiters queue meanwhile
            // Closed while the permit is still held: handing it back afterwards must not grant it
            // to 1 or 2.
            semaphore.close();
        },
        asio::detached);
    asio::co_spawn(context, holder(semaphore, record, 1, 1), asio::detached);
    asio::co_spawn(context, holder(semaphore, record, 2, 1), asio::detached);
    context.run();
    EXPECT_EQ(record.granted, (std::vector<int>{0}));
    EXPECT_EQ(record.refused.load(), 2);

    // A run() that is out of work leaves the context stopped; without restart() the next run()
    // would return at once and holder 3 would never ask.
    context.restart();
    asio::co_spawn(context, holder(semaphore, record, 3, 1), asio::detached);
    context.run();
    EXPECT_EQ(record.refused.load(), 3);
}

TEST(FifoSemaphore, NeverMoreHoldersThanPermitsOnTwoThreads) {
    asio::io_context context;
    FifoSemaphore semaphore(3);
    Record record;
    constexpr int kTasks = 200;
    // Holding times vary from 1 to 4 turns (id 7 holds for 4), so permits come back out of step.
    for (int id = 0; id < kTasks; ++id)
        asio::co_spawn(context, holder(semaphore, record, id, 1 + id % 4), asio::detached);
    std::thread second([&] { context.run(); });
    context.run();
    // After the join no other thread touches the record, so `granted` is read without its mutex.
    second.join();
    EXPECT_EQ(static_cast<int>(record.granted.size()), kTasks);
    // Only the upper bound is checked, as the peak depends on how the threads interleave.
    EXPECT_LE(record.most_holding.load(), 3);
    EXPECT_EQ(record.refused.load(), 0);
}

}  // namespace
