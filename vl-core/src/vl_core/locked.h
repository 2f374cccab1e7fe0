// A value behind a mutual-exclusion lock that can be poisoned: when a holder's
// scope is left by an exception, the lock is marked poisoned and every later
// attempt to take it fails. The database connections of both programs live in
// one of these, so a task that failed half-way through its statements is never
// followed by others working on whatever state it left.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace vl_core {

// The failure of taking a poisoned lock.
struct LockPoisoned {
    static constexpr std::string_view text = "poisoned lock: another task failed inside";
    std::string_view what() const { return text; }
};

template <class T>
class Locked {
  public:
    class Guard {
      public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), uncaught_(o.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

      private:
        friend class Locked;
        explicit Guard(Locked* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
        Locked* owner_;
        int uncaught_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Blocks until the lock is free; fails (and releases it again) when poisoned.
    std::expected<Guard, LockPoisoned> lock() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::unexpected(LockPoisoned{});
        }
        return Guard(this);
    }

    bool is_poisoned() const { return poisoned_.load(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace vl_core
