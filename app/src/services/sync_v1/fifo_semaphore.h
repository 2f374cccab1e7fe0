// A counting semaphore for tasks on a Boost.Asio executor that grants its
// permits strictly in the order they were asked for: a released permit goes
// to the longest waiter, never to a task that arrives later. The WebDAV
// batch upload bounds its parallel PUTs with it. Waiting holds no thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace velmora::services::sync_v1 {

class FifoSemaphore {
  public:
    explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Completes with true once the caller holds a permit (give it back with
    // release), or with false when the semaphore is closed, before or while
    // waiting. The completion never runs inside this call nor inside
    // release or close: it is posted to the waiter's executor.
    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void(bool)>(
            [this](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler);
                enqueue([handler = std::move(handler), executor](bool granted) mutable {
                    boost::asio::post(executor, [handler = std::move(handler), granted]() mutable {
                        std::move(handler)(granted);
                    });
                });
            },
            token);
    }

    // Gives a permit back: to the first waiter when there is one.
    void release();
    // Refuses every waiter and every later acquire. Permits held stay valid.
    void close();

    // A permit held for a scope.
    class Permit {
      public:
        explicit Permit(FifoSemaphore& semaphore) : semaphore_(&semaphore) {}
        Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (semaphore_) semaphore_->release();
        }

      private:
        FifoSemaphore* semaphore_;
    };

  private:
    using Waiter = std::move_only_function<void(bool)>;

    void enqueue(Waiter waiter);

    std::mutex mutex_;
    std::size_t available_;       // GUARDED_BY(mutex_)
    std::deque<Waiter> waiters_;  // GUARDED_BY(mutex_)
    bool closed_ = false;         // GUARDED_BY(mutex_)
};

}  // namespace velmora::services::sync_v1
