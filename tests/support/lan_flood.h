// Hostile clients of the LAN server for its flood tests and its benchmark:
// many connections from chosen loopback addresses (127.0.0.2, ...), each
// opened again as soon as the server drops it (but junk), that never get as
// far as a request; and the paired client whose requests must still be answered
// meanwhile, each on a connection of its own from its own address, one or
// several at a time, over a link as fast as loopback or one with a long
// round trip. Also what the kernel holds for the server: the bytes waiting
// in the receive queues of its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace lan_flood {

enum class Kind {
    Silent,        // connects and sends nothing
    StalledHello,  // sends a TLS ClientHello and never answers the server's reply
    TrickledHead,  // finishes the handshake, then sends a request head a byte at a time
    Junk,          // sends `junk_bytes` that are no TLS at all and waits; not made again once ended
    Churn,         // sends a ClientHello and closes as soon as the server answers it (or after
                   // `churn_life`), then connects again: a handshake begun and left, over and over
};

const char* kind_name(Kind kind);

struct FloodOptions {
    Kind kind = Kind::Silent;
    std::uint16_t port = 0;  // on 127.0.0.1
    // The addresses the connections come from, in turn.
    std::vector<std::string> sources = {"127.0.0.2"};
    // Connections kept open at once.
    std::size_t connections = 300;
    // TrickledHead: the pause between two bytes of one connection's head.
    std::chrono::milliseconds trickle{100};
    // Junk: what each connection sends before it waits for its end.
    std::size_t junk_bytes = 256 * 1024;
    // Churn: how long a connection the server does not answer is kept.
    std::chrono::milliseconds churn_life{100};
};

// Runs on threads of its own from construction to destruction.
class Flood {
  public:
    explicit Flood(FloodOptions options);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections the server accepted (TCP) and handshakes it finished
    // (TrickledHead), counted since the start.
    std::uint64_t connected() const { return connected_.load(); }
    std::uint64_t handshakes() const { return handshakes_.load(); }
    // Connections that ended, by the server or (Churn) by the flood itself,
    // and were opened again.
    std::uint64_t dropped() const { return dropped_.load(); }

    struct Slot;

  private:
    void run(std::size_t first, std::size_t count);

    FloodOptions options_;
    std::string hello_;  // one ClientHello, sent by every StalledHello connection
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> connected_{0};
    std::atomic<std::uint64_t> handshakes_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::vector<std::thread> threads_;
};

// The result of one request of the paired client.
struct Sample {
    bool answered = false;  // a complete answer with the expected status came back
    // The server refused it: it closed or reset the connection before the
    // answer (in the handshake too), or answered another status.
    bool refused = false;
    std::chrono::microseconds took{0};
    std::string failure;  // why not
};

// How the paired client reaches the server.
struct PairedOptions {
    std::string source = "127.0.0.1";
    // Each byte either way arrives this much later than it was sent (a
    // round trip of twice this): the client holds what it sends and what it
    // receives for this long. The TCP handshake itself is not delayed, so
    // the server meets the connection silent for this long first.
    std::chrono::milliseconds one_way_delay{0};
    // A step that does not move on within this fails the request (a wait
    // far beyond any the server imposes: the measure of "answered" is what
    // the server does, not how fast the machine is).
    std::chrono::milliseconds patience{60'000};
};

// A new TLS connection to 127.0.0.1:port, one GET with the bearer token and
// its answer, then the connection closed.
Sample paired_request(std::uint16_t port, const std::string& token, const std::string& target,
                      unsigned expected_status, const PairedOptions& options = {});

// `clients` paired clients at once (each a thread of its own), each making
// `requests` requests one after the other: the shares and the median time
// of the answered ones.
struct PairedRun {
    std::size_t asked = 0;
    std::size_t answered = 0;
    std::size_t refused = 0;
    double median_ms = 0;
    std::string first_failure;
};
PairedRun paired_run(std::uint16_t port, const std::string& token, const std::string& target,
                     unsigned expected_status, std::size_t clients, std::size_t requests,
                     const PairedOptions& options = {});

// Raises the soft limit of open descriptors to the hard one; the limit now.
std::size_t raise_descriptor_limit();

// `count` loopback addresses: 127.0.0.2, 127.0.0.3, ... 127.0.0.251, then
// 127.0.1.2 and on.
std::vector<std::string> loopback_sources(std::size_t count);

// The bytes waiting in the receive queues of the TCP connections whose
// local port is `port` (the server's side of them, accepted or still in its
// listener's queue), as /proc/net/tcp tells them; and their number.
struct Queued {
    std::uint64_t bytes = 0;
    std::size_t connections = 0;
};
Queued queued_at(std::uint16_t port);

}  // namespace lan_flood
