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
    // Taking turns, GUARDED_BY(table mutex_): past its TLS handshake; while
    // counted (listed, without the token), its address's tally (else null)
    // and its places in the tally's list and in the table's list of
    // starting ones.
    bool handshake_done = false;
    ConnectionTable::PeerTally* tally = nullptr;
    std::list<Ticket::Entry*>::iterator in_tally;
    std::list<Ticket::Entry*>::iterator in_starting;
    // Taking turns, GUARDED_BY(table mutex_): admitted to a place of the
    // known addresses; counted there (listed, without the token), and its
    // place in the list of the waiting ones while it waits.
    bool known_lane = false;
    bool known_counted = false;
    std::list<Ticket::Entry*>::iterator in_known_waiting;
    bool leaving = false;  // GUARDED_BY(table mutex_): made way, not yet ended
};

struct ConnectionTable::PeerTally {
    std::list<Ticket::Entry*> starting;  // in the order they started
    std::list<Ticket::Entry*> waiting;   // in the order they came
    std::uint64_t since = 0;             // the seq of its first one
    std::map<TallyKey, PeerTally*>::iterator in_totals;
    std::size_t total() const { return starting.size() + waiting.size(); }
    // The last in the table's order is the busiest, and of equally busy
    // ones the address that has had connections here longest.
    TallyKey key() const { return {total(), std::numeric_limits<std::uint64_t>::max() - since}; }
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
        if (entry_->leaving) --table_->leaving_;
        if (entry_->listed) {
            bool starting = !entry_->authenticated && !entry_->waiting;
            table_->unlist(*entry_);
            if (starting)
                started = entry_->known_lane ? table_->next_known_turn()
                                             : table_->next_turn(entry_->peer);
        }
    }
    tell_turn(started);
}

void Ticket::mark_handshake_done() {
    std::lock_guard lock(table_->mutex_);
    entry_->handshake_done = true;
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
        table_->count_out(*entry_);
        entry_->authenticated = true;
        table_->remember(entry_->peer, Clock::now());
        if (starting)
            started =
                entry_->known_lane ? table_->next_known_turn() : table_->next_turn(entry_->peer);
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
    count_out(entry);
    entry.listed = false;
    by_age_.erase(entry.seq);
}

ConnectionTable::PeerTally* ConnectionTable::tally_of(const asio::ip::address& peer) {
    auto it = tallies_.find(peer);
    return it == tallies_.end() ? nullptr : &it->second;
}

void ConnectionTable::count_in(Ticket::Entry& entry) {
    if (limits_.newcomers != Newcomers::TakeTurns) return;
    if (entry.known_lane) {
        if (entry.known_counted) return;
        entry.known_counted = true;
        KnownCount& count = known_counts_[entry.peer];
        if (entry.waiting) {
            ++count.waiting;
            entry.in_known_waiting = known_waiting_.insert(known_waiting_.end(), &entry);
        } else {
            ++count.starting;
            ++known_starting_;
        }
        return;
    }
    if (entry.tally) return;
    auto [it, made] = tallies_.try_emplace(entry.peer);
    PeerTally& tally = it->second;
    if (made)
        tally.since = entry.seq;
    else
        by_total_.erase(tally.in_totals);
    entry.tally = &tally;
    if (entry.waiting) {
        entry.in_tally = tally.waiting.insert(tally.waiting.end(), &entry);
        ++waiting_count_;
    } else {
        entry.in_tally = tally.starting.insert(tally.starting.end(), &entry);
        entry.in_starting = starting_.insert(starting_.end(), &entry);
    }
    tally.in_totals = by_total_.emplace(tally.key(), &tally).first;
}

void ConnectionTable::count_out(Ticket::Entry& entry) {
    if (entry.known_counted) {
        entry.known_counted = false;
        auto it = known_counts_.find(entry.peer);
        if (entry.waiting) {
            --it->second.waiting;
            known_waiting_.erase(entry.in_known_waiting);
        } else {
            --it->second.starting;
            --known_starting_;
        }
        if (it->second.starting == 0 && it->second.waiting == 0) known_counts_.erase(it);
        return;
    }
    if (!entry.tally) return;
    PeerTally& tally = *entry.tally;
    by_total_.erase(tally.in_totals);
    if (entry.waiting) {
        tally.waiting.erase(entry.in_tally);
        --waiting_count_;
    } else {
        tally.starting.erase(entry.in_tally);
        starting_.erase(entry.in_starting);
    }
    entry.tally = nullptr;
    if (tally.total() == 0)
        tallies_.erase(entry.peer);
    else
        tally.in_totals = by_total_.emplace(tally.key(), &tally).first;
}

void ConnectionTable::start_waiting(Ticket::Entry& entry) {
    count_out(entry);
    entry.waiting = false;
    entry.started = Clock::now();
    count_in(entry);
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
    PeerTally* tally = tally_of(peer);
    if (!tally || tally->waiting.empty() ||
        tally->starting.size() >= std::max<std::size_t>(limits_.max_unauthenticated_per_peer, 1))
        return nullptr;
    Ticket::Entry* longest_waiting = tally->waiting.front();
    start_waiting(*longest_waiting);
    return by_age_.at(longest_waiting->seq);
}

bool ConnectionTable::known_at(const asio::ip::address& peer, Clock::time_point now) const {
    if (limits_.known_addresses == 0 || limits_.known_places == 0) return false;
    auto it = known_.find(peer);
    return it != known_.end() && now - it->second.shown < limits_.known_for;
}

void ConnectionTable::remember(const asio::ip::address& peer, Clock::time_point now) {
    if (limits_.newcomers != Newcomers::TakeTurns || limits_.known_addresses == 0) return;
    auto [it, made] = known_.try_emplace(peer);
    if (!made) known_order_.erase(it->second.in_order);
    it->second.shown = now;
    it->second.in_order = known_order_.insert(known_order_.end(), peer);
    while (known_.size() > limits_.known_addresses) {
        known_.erase(known_order_.front());
        known_order_.pop_front();
    }
}

std::shared_ptr<Ticket::Entry> ConnectionTable::next_known_turn() {
    if (stopped_ || known_starting_ >= limits_.known_places) return nullptr;
    const std::size_t cap = std::max<std::size_t>(limits_.known_places_per_peer, 1);
    for (Ticket::Entry* e : known_waiting_) {
        if (known_counts_.at(e->peer).starting >= cap) continue;
        start_waiting(*e);  // leaves the list: the loop ends here
        return by_age_.at(e->seq);
    }
    return nullptr;
}

Ticket::Entry* ConnectionTable::place_for_known() const {
    // A waiting one gives up nothing that has begun; one in its handshake
    // has done the least. With none waiting, no address has one whose turn
    // would pass on with the place.
    if (waiting_count_ > 0)
        for (auto it = by_total_.rbegin(); it != by_total_.rend(); ++it)
            if (!it->second->waiting.empty()) return it->second->waiting.front();
    for (Ticket::Entry* e : starting_)
        if (!e->handshake_done) return e;
    return starting_.empty() ? nullptr : starting_.front();
}

bool ConnectionTable::admit_known(const asio::ip::address& peer, Clock::time_point now,
                                  bool& waiting, std::shared_ptr<Ticket::Entry>& displaced) {
    auto counts = known_counts_.find(peer);
    const std::size_t starting = counts == known_counts_.end() ? 0 : counts->second.starting;
    const std::size_t waits = counts == known_counts_.end() ? 0 : counts->second.waiting;
    const std::size_t cap = std::max<std::size_t>(limits_.known_places_per_peer, 1);
    // Waiting, it starts when one of the known ones ends or shows the
    // token: there is one, since the places are taken.
    waiting = starting >= cap || known_starting_ >= limits_.known_places;
    if (waiting && waits >= limits_.known_waiting_per_peer) return false;
    if (by_age_.size() < limits_.max_connections) return true;
    if (Ticket::Entry* victim = place_for_known()) {
        displaced = by_age_.at(victim->seq);
        return true;
    }
    // Full of known ones and ones that showed the token: only its own
    // address's oldest starting one, once it has had its time, makes way,
    // and the newcomer starts in its place.
    if (starting == 0) return false;
    for (const auto& [seq, e] : by_age_) {
        if (!e->known_counted || e->waiting || e->peer != peer) continue;
        if (e->started + limits_.settle > now) break;
        displaced = e;
        waiting = false;
        return true;
    }
    return false;
}

bool ConnectionTable::admit_taking_turns(const asio::ip::address& peer, Clock::time_point now,
                                         bool& waiting, std::shared_ptr<Ticket::Entry>& displaced,
                                         std::shared_ptr<Ticket::Entry>& started, bool& crowded) {
    using Entry = Ticket::Entry;
    PeerTally* mine = tally_of(peer);
    const std::size_t my_starting = mine ? mine->starting.size() : 0;
    const std::size_t my_waiting = mine ? mine->waiting.size() : 0;
    const std::size_t my_total = my_starting + my_waiting;
    const std::size_t cap = std::max<std::size_t>(limits_.max_unauthenticated_per_peer, 1);
    const std::size_t unauthenticated = starting_.size() + waiting_count_;
    const bool room =
        by_age_.size() < limits_.max_connections && unauthenticated < limits_.max_unauthenticated;
    auto may_wait = [&](std::size_t of_mine, std::size_t in_all) {
        return of_mine < limits_.max_waiting_per_peer && in_all < limits_.max_waiting;
    };
    auto had_its_time = [&](const Entry& e) { return e.started + limits_.settle <= now; };
    while (!made_way_order_.empty() && made_way_order_.front().first + limits_.settle <= now) {
        auto it = made_way_.find(made_way_order_.front().second);
        if (it != made_way_.end() && it->second == made_way_order_.front().first)
            made_way_.erase(it);
        made_way_order_.pop_front();
    }
    const bool made_way = made_way_.contains(peer);
    // An address with connections here, or one whose connection made way a
    // moment ago, is one of those that would trade places at the rate they
    // reconnect: it stops displacing at the lower bound.
    const std::size_t may_leave =
        my_total > 0 || made_way ? limits_.max_leaving_busy : limits_.max_leaving;

    // The newcomer takes the place of `victim`. A starting one's turn goes
    // to the longest waiting one of its address, and the newcomer starts
    // when its own address is below its cap, else waits (when there is
    // room to wait).
    auto take_place = [&](Entry* victim) {
        if (leaving_ >= may_leave) return false;
        PeerTally& of = *victim->tally;
        Entry* promoted = !victim->waiting && !of.waiting.empty() ? of.waiting.front() : nullptr;
        std::size_t starting_after = my_starting, waiting_after = my_waiting;
        std::size_t waiting_in_all = waiting_count_;
        if (victim->waiting || promoted) --waiting_in_all;
        if (&of == mine) {
            if (victim->waiting)
                --waiting_after;
            else if (promoted)
                --waiting_after;
            else
                --starting_after;
        }
        bool must_wait = starting_after >= cap;
        if (must_wait && !may_wait(waiting_after, waiting_in_all)) return false;
        displaced = by_age_.at(victim->seq);
        if (promoted) started = by_age_.at(promoted->seq);
        waiting = must_wait;
        return true;
    };

    if (room && my_starting < cap) {
        waiting = false;
        return true;
    }
    if (my_starting >= cap) {
        // Its address at its cap: the oldest of its starting ones that had
        // its time makes way, else the newcomer waits.
        if (had_its_time(*mine->starting.front()) && take_place(mine->starting.front()))
            return true;
        if (room && may_wait(my_waiting, waiting_count_)) {
            waiting = true;
            return true;
        }
    }
    // Refused while its address has connections without the token here
    // already: one of a crowd.
    crowded = my_total > 0;
    if (room) return false;

    // No room. An address that holds more than the newcomer's would gives
    // up a place, a waiting one first.
    const std::size_t weight = my_total + 1;
    PeerTally* heaviest = nullptr;
    for (auto it = by_total_.rbegin(); it != by_total_.rend(); ++it)
        if (it->second != mine) {
            heaviest = it->second;
            break;
        }
    if (heaviest && heaviest->total() > weight &&
        take_place(heaviest->waiting.empty() ? heaviest->starting.front()
                                             : heaviest->waiting.front()))
        return true;
    // Else the oldest starting connection that has had its time, of the
    // newcomer's address or of one that holds as many.
    for (Entry* e : starting_) {
        if (!had_its_time(*e)) break;
        if (e->tally != mine && e->tally->total() < weight) continue;
        if (take_place(e)) return true;
        break;
    }
    // Else, with every place of the connections without the token held by
    // an address of its own, an address without any takes the place of the
    // oldest still in its handshake, or else the oldest of them all: the
    // age of a connection that has not shown the token is what tells a
    // flood from hundreds of addresses from a client that finishes its
    // handshake and request within moments.
    // An address whose connection made way so a moment ago is refused as
    // one of a crowd (and held) instead: a flood that reconnects at once
    // would otherwise displace in a chain, a handshake each time, and keep
    // the server busy with nothing else.
    if (my_total == 0 && unauthenticated >= limits_.max_unauthenticated &&
        (!heaviest || heaviest->total() <= 1) && !starting_.empty()) {
        if (made_way) {
            crowded = true;
            return false;
        }
        Entry* victim = starting_.front();
        for (Entry* e : starting_)
            if (!e->handshake_done) {
                victim = e;
                break;
            }
        if (take_place(victim)) {
            made_way_[victim->peer] = now;
            made_way_order_.emplace_back(now, victim->peer);
            return true;
        }
    }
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
    bool known_lane = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        // Taken under the lock, so the table's order is the order of the times.
        const auto now = Clock::now();
        if (limits_.newcomers == Newcomers::TakeTurns && known_at(peer, now)) {
            // Refused only when its own address has more than its places
            // and waiting places, or every place holds a client with the
            // token: never one of a crowd to be held.
            if (!admit_known(peer, now, waiting, displaced)) return nullptr;
            known_lane = true;
        } else if (limits_.newcomers == Newcomers::TakeTurns) {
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
        if (displaced) {
            unlist(*displaced);
            displaced->leaving = true;
            ++leaving_;
        }
        if (started) start_waiting(*started);

        entry = std::make_shared<Ticket::Entry>();
        entry->seq = next_seq_++;
        entry->admitted = now;
        entry->started = now;
        entry->peer = peer;
        entry->connection = make();
        entry->waiting = waiting;
        entry->known_lane = known_lane;
        entry->listed = true;
        by_age_.emplace(entry->seq, entry);
        count_in(*entry);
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

bool ConnectionTable::known(const asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    return known_at(peer, Clock::now());
}

std::size_t ConnectionTable::waiting_of(const asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    if (limits_.newcomers == Newcomers::TakeTurns) {
        auto it = tallies_.find(peer);
        return it == tallies_.end() ? 0 : it->second.starting.size();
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
