// What the program's two servers (MCP over HTTP and the LAN sync server)
// grant a connection before it has shown the token, so that slow or
// unauthenticated clients never keep an authenticated one out:
//
// - a table of the open connections with a cap on all of them and a
//   smaller cap on the ones of one peer address without the token, in one
//   of two ways (Newcomers below). Connections that passed the token check
//   are never displaced; taking turns, the addresses that showed the token
//   are remembered, and their new connections start in places of their own
//   (AdmissionLimits::known_places);
// - a deadline per connection (for the TLS handshake, the request head, an
//   idle wait), checked by one timer of the table instead of a timer per
//   operation, so that setting one costs no system call;
// - a throttle for log lines that a flood of refused requests would
//   otherwise repeat once per request.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::services::server_admission {

using Clock = std::chrono::steady_clock;

// How the connections of one address without the token are held to their
// cap.
enum class Newcomers {
    // Only those that have waited `settle` without the token count against
    // the cap, and a newcomer over it displaces the oldest of them; at the
    // table's cap the oldest connection without the token anywhere gives
    // way. A client that opens many connections at once is not held to its
    // cap while they are new: each of them shows the token within moments.
    CountAfterSettle,
    // Each connection counts from its first byte: at most the cap of one
    // address start at once (a TLS handshake, the first request head), and
    // the others wait their turn, unread, until one of those has shown the
    // token or ended. A starting connection keeps its place for `settle`,
    // far longer than a handshake and a request take; after that a
    // newcomer of its own address may take it. When the connections
    // without the token fill their bound, the newcomer of an address with
    // fewer of them than another address takes a place of that address (a
    // waiting one first, else its oldest), so a flood from some addresses
    // neither displaces nor delays the one connection of another; failing
    // that, only a starting one that had its time makes way, of the
    // newcomer's own address or of one that holds as many. And when more
    // addresses hold such connections than there are places, none of them
    // more than one, the newcomer of an address without any takes the
    // place of the oldest that is still in its handshake (else the oldest
    // that has not shown the token): a client among floods from hundreds
    // of addresses still gets as many arrivals' time to finish as there
    // are places. An address whose connection made way so within `settle`
    // is refused as one of a crowd meanwhile, so that a flood reconnecting
    // at once does not displace in a chain, a handshake each time. The
    // work a flood makes stays bounded per address however fast it
    // reconnects.
    TakeTurns,
};

struct AdmissionLimits {
    // Connections open at once.
    std::size_t max_connections = 256;
    // Connections of one peer address without the token that count against
    // its cap (see Newcomers).
    std::size_t max_unauthenticated_per_peer = 16;
    // Newcomers::TakeTurns: connections without the token at once (starting
    // and waiting), and of those the ones waiting, in all and of one
    // address. A waiting connection is unread: what the kernel queues for
    // it is bounded by their number.
    std::size_t max_unauthenticated = SIZE_MAX;
    std::size_t max_waiting = SIZE_MAX;
    std::size_t max_waiting_per_peer = SIZE_MAX;
    // Newcomers::TakeTurns: connections that made way and have not ended
    // yet (each ends on its own thread, and holds its descriptor until
    // then). With this many, a newcomer without the token displaces
    // nobody: a flood that comes faster than the threads end what it
    // displaced piles up no descriptors. With `max_leaving_busy`, a
    // newcomer of an address that has connections without the token here,
    // or whose connection made way within `settle`, displaces nobody: a
    // flood whose addresses displace each other in turn stops well before
    // the bound, which is left to an address new here.
    std::size_t max_leaving = SIZE_MAX;
    std::size_t max_leaving_busy = SIZE_MAX;
    Clock::duration settle = std::chrono::seconds(1);
    Newcomers newcomers = Newcomers::CountAfterSettle;
    // Newcomers::TakeTurns: the addresses that showed the token, at most
    // `known_addresses` of them (the one that showed it longest ago is
    // forgotten first), each for `known_for` since it last showed it. What
    // an address that showed the token proves is that the token's holder
    // used that one address a moment ago, nothing about its neighbours (an
    // IPv6 host holds many addresses, and the hosts of a network share
    // their prefix), so addresses are remembered whole: a device that
    // comes back from a new address is a newcomer until it shows the token
    // there. A new connection of a known address starts in a place of its
    // own, `known_places` in all and `known_places_per_peer` of one
    // address, that connections of addresses that never showed the token
    // neither take nor displace, however long its handshake and request
    // take; its others wait their turn, unread, up to
    // `known_waiting_per_peer`, and none is held to `settle` or the caps
    // of the others. When the table is full, it takes the place of one
    // without the token (a waiting one first, then the oldest still in its
    // handshake, then the oldest), else of its own address's oldest
    // starting one that has had `settle`. 0 known_addresses: none is
    // remembered.
    std::size_t known_addresses = 0;
    Clock::duration known_for = std::chrono::hours(24);
    std::size_t known_places = 0;
    std::size_t known_places_per_peer = 0;
    std::size_t known_waiting_per_peer = 0;
    // How often deadlines are checked: a deadline ends its connection at
    // most this much late.
    Clock::duration tick = std::chrono::milliseconds(250);
};

// Why the table ends a connection.
enum class EndReason {
    Deadline,   // its deadline passed
    Displaced,  // it was the oldest unauthenticated one when a newcomer needed its place
};

// A connection as the table sees it.
class Admitted {
  public:
    virtual ~Admitted() = default;
    // Called from any thread, at most once per reason and never under the
    // table's lock: the connection ends itself on its own executor.
    virtual void end_by_table(EndReason reason) = 0;
    // Newcomers::TakeTurns: a connection admitted to wait for its turn may
    // start now. Called at most once, from any thread, never under the
    // table's lock.
    virtual void turn_by_table() {}
};

class ConnectionTable;

// A connection's place in the table, held by the connection for its life;
// destroying it gives the place back.
class Ticket {
  public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The connection must have made its next step within `limit` from now.
    void set_deadline(Clock::duration limit);
    void clear_deadline();
    // The connection showed the token: from now on no newcomer displaces
    // it, and it no longer counts against its peer's unauthenticated cap;
    // taking turns, its address is known from now on.
    void mark_authenticated();
    bool authenticated() const { return authenticated_; }
    // Newcomers::TakeTurns: its TLS handshake is done, so it is no longer
    // among the first to make way when places run out.
    void mark_handshake_done();
    // Newcomers::TakeTurns: admitted to wait for its turn (turn_by_table)
    // before it reads anything.
    bool admitted_waiting() const { return admitted_waiting_; }

    struct Entry;

  private:
    friend class ConnectionTable;
    Ticket(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
    bool authenticated_ = false;  // the connection's own view, read without the lock
    bool admitted_waiting_ = false;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  public:
    // The deadline timer runs on `executor`; it is armed only while the
    // table holds connections.
    static std::shared_ptr<ConnectionTable> create(boost::asio::any_io_executor executor,
                                                   AdmissionLimits limits);

    // Admits a new connection from `peer`, displacing another where a cap
    // is reached (that one is told through end_by_table after this returns
    // its place). Null: no place can be given (the table is full of
    // authenticated connections, or, taking turns, of connections that
    // keep theirs; or it is shut down), and the newcomer is to be closed.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& peer,
                                  std::weak_ptr<Admitted> connection);
    // The same, for a server that makes the connection only once it has a
    // place, so that a refusal costs nothing but the decision: `make` is
    // called (under the table's lock: it must not call the table) only
    // then. On a refusal `crowded` (when given) tells whether `peer` has
    // connections without the token in the table already (taking turns),
    // so that the newcomer is one more of a crowd rather than a client
    // that found the table full of others.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& peer,
                                  const std::function<std::weak_ptr<Admitted>()>& make,
                                  bool* crowded = nullptr);

    // Stops the deadline timer for good (the server is ending) and admits
    // nobody from now on.
    void shut_down();

    std::size_t size() const;
    // The connections of `peer` that count against its cap now.
    std::size_t waiting_of(const boost::asio::ip::address& peer) const;
    // Taking turns: whether `peer` showed the token within `known_for`
    // (its new connections start in places of their own).
    bool known(const boost::asio::ip::address& peer) const;

  private:
    friend class Ticket;
    ConnectionTable(boost::asio::any_io_executor executor, AdmissionLimits limits);

    // Under mutex_: whether a newcomer taking turns gets a place, and how:
    // waiting or starting, in the place of `displaced` (when set), with
    // `started`, a connection whose turn came, beside it. Changes nothing.
    bool admit_taking_turns(const boost::asio::ip::address& peer, Clock::time_point now,
                            bool& waiting, std::shared_ptr<Ticket::Entry>& displaced,
                            std::shared_ptr<Ticket::Entry>& started, bool& crowded);
    // Under mutex_, taking turns: `peer` has one starting connection fewer;
    // its longest waiting one, if any, starts (returned, to be told).
    std::shared_ptr<Ticket::Entry> next_turn(const boost::asio::ip::address& peer);
    // Under mutex_, taking turns, for a newcomer of a known address: the
    // same decision in the places of the known ones.
    bool admit_known(const boost::asio::ip::address& peer, Clock::time_point now, bool& waiting,
                     std::shared_ptr<Ticket::Entry>& displaced);
    bool known_at(const boost::asio::ip::address& peer, Clock::time_point now) const;
    void remember(const boost::asio::ip::address& peer, Clock::time_point now);
    // Under mutex_: a place of the known ones is free; the longest waiting
    // known connection whose address is below its cap starts (returned).
    std::shared_ptr<Ticket::Entry> next_known_turn();
    // Under mutex_: the connection without the token to make way for a
    // known newcomer at the table's cap, or null.
    Ticket::Entry* place_for_known() const;
    // Under mutex_, taking turns: the tallies of the connections without
    // the token.
    struct PeerTally;
    PeerTally* tally_of(const boost::asio::ip::address& peer);
    void count_in(Ticket::Entry& entry);   // as starting or waiting, per entry.waiting
    void count_out(Ticket::Entry& entry);  // no longer starting or waiting
    void start_waiting(Ticket::Entry& entry);
    void unlist(Ticket::Entry& entry);  // under mutex_
    // Under mutex_: the oldest connection without the token (of `peer`
    // alone, and admitted before `before`, when given), and how many of
    // those there are.
    std::shared_ptr<Ticket::Entry> oldest_unauthenticated(const boost::asio::ip::address* peer,
                                                          Clock::time_point before,
                                                          std::size_t* count) const;
    void arm();  // on the strand
    void on_tick();

    const AdmissionLimits limits_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;  // used on the strand only

    mutable std::mutex mutex_;
    std::uint64_t next_seq_ = 0;                                      // GUARDED_BY(mutex_)
    std::map<std::uint64_t, std::shared_ptr<Ticket::Entry>> by_age_;  // GUARDED_BY(mutex_)
    // Taking turns, GUARDED_BY(mutex_): per address that has connections
    // without the token, and those addresses by how many they have; the
    // starting connections in the order they started; the waiting ones.
    using TallyKey = std::pair<std::size_t, std::uint64_t>;
    std::map<boost::asio::ip::address, PeerTally> tallies_;
    std::map<TallyKey, PeerTally*> by_total_;
    std::list<Ticket::Entry*> starting_;
    std::size_t waiting_count_ = 0;
    // Taking turns, GUARDED_BY(mutex_): the addresses whose connection made
    // way for one of an address without any, within `settle`, and when.
    std::map<boost::asio::ip::address, Clock::time_point> made_way_;
    std::deque<std::pair<Clock::time_point, boost::asio::ip::address>> made_way_order_;
    // Taking turns, GUARDED_BY(mutex_): the known addresses, when each last
    // showed the token, in that order; the connections of known addresses
    // in their places, starting (per address and in all) and waiting (in
    // the order they came).
    struct Known {
        Clock::time_point shown;
        std::list<boost::asio::ip::address>::iterator in_order;
    };
    std::map<boost::asio::ip::address, Known> known_;
    std::list<boost::asio::ip::address> known_order_;
    struct KnownCount {
        std::size_t starting = 0;
        std::size_t waiting = 0;
    };
    std::map<boost::asio::ip::address, KnownCount> known_counts_;
    std::size_t known_starting_ = 0;
    std::list<Ticket::Entry*> known_waiting_;
    std::size_t leaving_ = 0;   // GUARDED_BY(mutex_): made way, not yet ended
    bool timer_armed_ = false;  // GUARDED_BY(mutex_)
    bool stopped_ = false;      // GUARDED_BY(mutex_)
};

// One log line per interval for a kind of event that a hostile client can
// repeat at will (a refused token, a failed handshake); the events in
// between are counted and the count goes out with the next line.
class LogThrottle {
  public:
    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(10))
        : interval_(interval) {}

    // True when a line may be logged now; `held_back` is then the number of
    // events passed over since the last line.
    bool allow(std::uint64_t& held_back);

  private:
    const Clock::duration interval_;
    std::mutex mutex_;
    Clock::time_point last_{};  // GUARDED_BY(mutex_)
    bool any_ = false;          // GUARDED_BY(mutex_)
    std::uint64_t held_ = 0;    // GUARDED_BY(mutex_)
};

}  // namespace velmora::services::server_admission
