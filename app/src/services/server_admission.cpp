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
    // Taking turns: when it started (was admitted to start, or its turn
    // came), the beginning of the time it keeps its place.
    Clock::time_point started;  // GUARDED_BY(table mutex_)
    asio::ip::address peer;
    std::weak_ptr<Admitted> connection;
    // Written by the connection's thread, read by the timer: no lock.
    std::atomic<std::int64_t> deadline{kNoDeadline};
    bool authenticated = false;  // GUARDED_BY(table mutex_)
    bool listed = false;         // GUARDED_BY(table mutex_)
    bool waiting = false;        // GUARDED_BY(table mutex_): for its turn, not started
};

namespace {

// Tells a connection whose turn came; outside the table's lock.
void tell_turn(const std::shared_ptr<Ticket::Entry>& entry) {
    if (!entry) return;
    if (auto conn = entry->connection.lock()) conn->turn_by_table();
}

}  // namespace

Ticket::~Ticket() {
    std::shared_ptr<Entry> started;
    {
        std::lock_guard lock(table_->mutex_);
        if (entry_->listed) {
            bool starting = !entry_->authenticated && !entry_->waiting;
            table_->unlist(*entry_);
            if (starting) started = table_->next_turn(entry_->peer);
        }
    }
    tell_turn(started);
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
    std::shared_ptr<Entry> started;
    {
        std::lock_guard lock(table_->mutex_);
        bool starting = entry_->listed && !entry_->waiting;
        entry_->authenticated = true;
        if (starting) started = table_->next_turn(entry_->peer);
    }
    tell_turn(started);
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

std::shared_ptr<Ticket::Entry> ConnectionTable::next_turn(const asio::ip::address& peer) {
    if (stopped_ || limits_.newcomers != Newcomers::TakeTurns) return nullptr;
    std::size_t starting = 0;
    std::shared_ptr<Ticket::Entry> longest_waiting;
    for (const auto& [seq, entry] : by_age_) {
        if (entry->authenticated || entry->peer != peer) continue;
        if (!entry->waiting)
            ++starting;
        else if (!longest_waiting)
            longest_waiting = entry;
    }
    if (!longest_waiting ||
        starting >= std::max<std::size_t>(limits_.max_unauthenticated_per_peer, 1))
        return nullptr;
    longest_waiting->waiting = false;
    longest_waiting->started = Clock::now();
    return longest_waiting;
}

struct ConnectionTable::PeerTally {
    asio::ip::address peer;
    std::size_t starting = 0;
    std::size_t waiting = 0;
    Ticket::Entry* oldest_starting = nullptr;
    Ticket::Entry* oldest_waiting = nullptr;
    std::size_t total() const { return starting + waiting; }
};

bool ConnectionTable::admit_taking_turns(const asio::ip::address& peer, Clock::time_point now,
                                         bool& waiting, std::shared_ptr<Ticket::Entry>& displaced,
                                         std::shared_ptr<Ticket::Entry>& started, bool& crowded) {
    // What each address holds without the token, in the order of its
    // oldest connection (at most the table's few dozen entries).
    using Tally = PeerTally;
    auto& tallies = tallies_;
    tallies.clear();
    auto tally_of = [&](const asio::ip::address& of) -> Tally* {
        for (auto& t : tallies)
            if (t.peer == of) return &t;
        return nullptr;
    };
    for (const auto& [seq, entry] : by_age_) {
        if (entry->authenticated) continue;
        Tally* t = tally_of(entry->peer);
        if (!t) {
            t = &tallies.emplace_back();
            t->peer = entry->peer;
        }
        if (entry->waiting) {
            ++t->waiting;
            if (!t->oldest_waiting) t->oldest_waiting = entry.get();
        } else {
            ++t->starting;
            if (!t->oldest_starting || entry->started < t->oldest_starting->started)
                t->oldest_starting = entry.get();
        }
    }
    Tally none;
    none.peer = peer;
    const Tally& mine = tally_of(peer) ? *tally_of(peer) : none;
    const std::size_t cap = std::max<std::size_t>(limits_.max_unauthenticated_per_peer, 1);
    const bool room = by_age_.size() < limits_.max_connections;
    auto had_its_time = [&](const Ticket::Entry& e) { return e.started + limits_.settle <= now; };

    // The newcomer takes the place of `victim`, an entry of `of`. A
    // starting one's turn goes to the longest waiting one of its address,
    // and the newcomer starts when its own address is below its cap.
    auto take_place = [&](Ticket::Entry* victim, const Tally& of) {
        displaced = by_age_.at(victim->seq);
        std::size_t mine_starting = mine.starting;
        if (!victim->waiting && of.oldest_waiting) {
            started = by_age_.at(of.oldest_waiting->seq);
            started->waiting = false;
            started->started = now;
        }
        if (of.peer == peer && !victim->waiting)
            mine_starting = mine_starting - 1 + (started ? 1 : 0);
        waiting = mine_starting >= cap;
        return true;
    };

    if (mine.starting < cap && room) {
        waiting = false;
        return true;
    }
    if (mine.starting >= cap) {
        if (had_its_time(*mine.oldest_starting)) return take_place(mine.oldest_starting, mine);
        if (room) {
            waiting = true;
            return true;
        }
    }
    // The table is full. An address that holds more than the newcomer's
    // would gives up a place, a waiting one first.
    const std::size_t weight = mine.total() + 1;
    const Tally* heaviest = nullptr;
    for (const auto& t : tallies)
        if (t.peer != peer && t.total() > weight && (!heaviest || t.total() > heaviest->total()))
            heaviest = &t;
    if (heaviest)
        return take_place(
            heaviest->oldest_waiting ? heaviest->oldest_waiting : heaviest->oldest_starting,
            *heaviest);
    // Else the oldest starting connection that has had its time, of the
    // newcomer's address or of one that holds as many.
    const Tally* of = nullptr;
    for (const auto& t : tallies) {
        if (!t.oldest_starting || !had_its_time(*t.oldest_starting)) continue;
        if (t.peer != peer && t.total() < weight) continue;
        if (!of || t.oldest_starting->started < of->oldest_starting->started) of = &t;
    }
    if (of) return take_place(of->oldest_starting, *of);
    // Refused while its address has connections without the token here
    // already: one of a crowd.
    crowded = mine.total() > 0;
    return false;
}

std::unique_ptr<Ticket> ConnectionTable::admit(const asio::ip::address& peer,
                                               std::weak_ptr<Admitted> connection) {
    return admit(peer, [&connection] { return std::move(connection); });
}

std::unique_ptr<Ticket> ConnectionTable::admit(const asio::ip::address& peer,
                                               const std::function<std::weak_ptr<Admitted>()>& make,
                                               bool* crowded) {
    if (crowded) *crowded = false;
    std::shared_ptr<Ticket::Entry> displaced;
    std::shared_ptr<Ticket::Entry> started;
    std::shared_ptr<Ticket::Entry> entry;
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        // Taken under the lock, so the table's order is the order of the times.
        const auto now = Clock::now();
        if (limits_.newcomers == Newcomers::TakeTurns) {
            bool own_share = false;
            if (!admit_taking_turns(peer, now, waiting, displaced, started, own_share)) {
                if (crowded) *crowded = own_share;
                return nullptr;
            }
        } else {
            std::size_t counted = 0;
            auto oldest_waiting = oldest_unauthenticated(&peer, now - limits_.settle, &counted);
            if (counted >= limits_.max_unauthenticated_per_peer)
                displaced = oldest_waiting;
            else if (by_age_.size() >= limits_.max_connections)
                displaced = oldest_unauthenticated(nullptr, Clock::time_point::max(), nullptr);
            if (!displaced && by_age_.size() >= limits_.max_connections) return nullptr;
        }
        if (displaced) unlist(*displaced);

        entry = std::make_shared<Ticket::Entry>();
        entry->seq = next_seq_++;
        entry->admitted = now;
        entry->started = now;
        entry->peer = peer;
        entry->connection = make();
        entry->waiting = waiting;
        entry->listed = true;
        by_age_.emplace(entry->seq, entry);
        if (!timer_armed_) {
            timer_armed_ = true;
            asio::post(strand_, [self = shared_from_this()] { self->arm(); });
        }
    }
    if (displaced)
        if (auto conn = displaced->connection.lock()) conn->end_by_table(EndReason::Displaced);
    tell_turn(started);
    std::unique_ptr<Ticket> ticket(new Ticket(shared_from_this(), entry));
    // As it was admitted: its turn may have come already meanwhile, and is
    // then told through turn_by_table.
    ticket->admitted_waiting_ = waiting;
    return ticket;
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
    if (limits_.newcomers == Newcomers::TakeTurns) {
        for (const auto& [seq, entry] : by_age_)
            if (entry->peer == peer && !entry->authenticated && !entry->waiting) ++waiting;
        return waiting;
    }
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
