#include "services/server_admission.h"

#include <boost/asio/post.hpp>
#include <limits>
#include <vector>

namespace velmora::services::server_admission {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

}  // namespace

struct Ticket::Entry {
    std::uint64_t seq = 0;
    Clock::time_point admitted;
    asio::ip::address peer;
    std::weak_ptr<Admitted> connection;
    // Written by the connection's thread, read by the timer: no lock.
    std::atomic<std::int64_t> deadline{kNoDeadline};
    bool authenticated = false;  // GUARDED_BY(table mutex_)
    bool listed = false;         // GUARDED_BY(table mutex_)
};

Ticket::~Ticket() {
    std::lock_guard lock(table_->mutex_);
    if (entry_->listed) table_->unlist(*entry_);
}

void Ticket::set_deadline(Clock::duration limit) {
    entry_->deadline.store(ticks(Clock::now() + limit), std::memory_order_relaxed);
}

void Ticket::clear_deadline() {
    entry_->deadline.store(kNoDeadline, std::memory_order_relaxed);
}

void Ticket::mark_authenticated() {
    if (authenticated_) return;
    authenticated_ = true;
    std::lock_guard lock(table_->mutex_);
    entry_->authenticated = true;
}

ConnectionTable::ConnectionTable(asio::any_io_executor executor, AdmissionLimits limits)
    : limits_(limits), strand_(asio::make_strand(executor)), timer_(strand_) {}

std::shared_ptr<ConnectionTable> ConnectionTable::create(asio::any_io_executor executor,
                                                         AdmissionLimits limits) {
    return std::shared_ptr<ConnectionTable>(new ConnectionTable(std::move(executor), limits));
}

void ConnectionTable::unlist(Ticket::Entry& entry) {
    entry.listed = false;
    by_age_.erase(entry.seq);
}

std::shared_ptr<Ticket::Entry> ConnectionTable::oldest_unauthenticated(
    const asio::ip::address* peer, Clock::time_point before, std::size_t* count) const {
    // At most a few hundred entries, in the order they came.
    std::shared_ptr<Ticket::Entry> oldest;
    for (const auto& [seq, entry] : by_age_) {
        if (entry->admitted >= before) break;
        if (entry->authenticated || (peer && entry->peer != *peer)) continue;
        if (!oldest) oldest = entry;
        if (!count) break;
        ++*count;
    }
    return oldest;
}

std::unique_ptr<Ticket> ConnectionTable::admit(const asio::ip::address& peer,
                                               std::weak_ptr<Admitted> connection) {
    std::shared_ptr<Ticket::Entry> displaced;
    auto entry = std::make_shared<Ticket::Entry>();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        // Taken under the lock, so the table's order is the order of the times.
        const auto now = Clock::now();
        std::size_t waiting = 0;
        auto oldest_waiting = oldest_unauthenticated(&peer, now - limits_.settle, &waiting);
        if (waiting >= limits_.max_unauthenticated_per_peer)
            displaced = oldest_waiting;
        else if (by_age_.size() >= limits_.max_connections)
            displaced = oldest_unauthenticated(nullptr, Clock::time_point::max(), nullptr);
        if (!displaced && by_age_.size() >= limits_.max_connections) return nullptr;
        if (displaced) unlist(*displaced);

        entry->seq = next_seq_++;
        entry->admitted = now;
        entry->peer = peer;
        entry->connection = std::move(connection);
        entry->listed = true;
        by_age_.emplace(entry->seq, entry);
        if (!timer_armed_) {
            timer_armed_ = true;
            asio::post(strand_, [self = shared_from_this()] { self->arm(); });
        }
    }
    if (displaced)
        if (auto conn = displaced->connection.lock()) conn->end_by_table(EndReason::Displaced);
    return std::unique_ptr<Ticket>(new Ticket(shared_from_this(), std::move(entry)));
}

void ConnectionTable::arm() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
    }
    timer_.expires_after(limits_.tick);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->on_tick();
    });
}

void ConnectionTable::on_tick() {
    std::vector<std::shared_ptr<Admitted>> overdue;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        const std::int64_t now = ticks(Clock::now());
        for (auto& [seq, entry] : by_age_) {
            std::int64_t due = entry->deadline.load(std::memory_order_relaxed);
            if (due > now) continue;
            // Told once: a connection that is slow to end is not told again
            // unless it sets a new deadline.
            entry->deadline.compare_exchange_strong(due, kNoDeadline, std::memory_order_relaxed);
            if (auto conn = entry->connection.lock()) overdue.push_back(std::move(conn));
        }
        again = !by_age_.empty();
        timer_armed_ = again;
    }
    for (auto& conn : overdue) conn->end_by_table(EndReason::Deadline);
    if (again) arm();
}

void ConnectionTable::shut_down() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return by_age_.size();
}

std::size_t ConnectionTable::waiting_of(const asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    oldest_unauthenticated(&peer, Clock::now() - limits_.settle, &waiting);
    return waiting;
}

bool LogThrottle::allow(std::uint64_t& held_back) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (any_ && now - last_ < interval_) {
        ++held_;
        return false;
    }
    any_ = true;
    last_ = now;
    held_back = held_;
    held_ = 0;
    return true;
}

}  // namespace velmora::services::server_admission
