#include "lan_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace lan_flood {

namespace {

using Clock = std::chrono::steady_clock;

// What a TrickledHead connection sends, a byte at a time: a head that never
// ends.
constexpr std::string_view kHeadStart = "GET /vl-lan/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::string_view kHeadMore = "X-Slow: 1\r\n";

// OpenSSL writes to its sockets with plain write(): a connection the server
// has closed would raise SIGPIPE.
SSL_CTX* client_context() {
    static SSL_CTX* ctx = [] {
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made == nullptr) throw std::runtime_error("SSL_CTX_new");
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        return made;
    }();
    return ctx;
}

// The first flight of a TLS client, made once.
std::string client_hello() {
    SSL* ssl = SSL_new(client_context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    ERR_clear_error();
    if (hello.empty()) throw std::runtime_error("no ClientHello");
    return hello;
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + ip);
    return addr;
}

// A socket bound to `source` (its port picked at connect time, so that the
// many connections of one address do not run out of ports early).
int bound_socket(const std::string& source, int flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local = address_of(source, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Silent:
            return "silent";
        case Kind::StalledHello:
            return "stalled ClientHello";
        case Kind::TrickledHead:
            return "trickled head";
        case Kind::Junk:
            return "junk";
        case Kind::Churn:
            return "churn";
    }
    return "?";
}

struct Flood::Slot {
    enum class State {
        Closed,
        Connecting,
        Handshaking,
        Holding,
        Trickling,
        Sending,
        Churning,
        Ended
    };
    int fd = -1;
    State state = State::Closed;
    SSL* ssl = nullptr;
    const std::string* source = nullptr;
    std::size_t sent = 0;  // bytes of the head (or the junk) so far
    // Counts the sockets of the slot: an event of one closed already, met
    // in the same batch as the reopening, is not the new one's.
    std::uint32_t generation = 0;
    // TrickledHead: when the next byte goes; Churn: when it is left.
    Clock::time_point next_byte;

    void close() {
        if (ssl != nullptr) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
        state = State::Closed;
    }
};

Flood::Flood(FloodOptions options) : options_(std::move(options)) {
    if (options_.sources.empty()) throw std::invalid_argument("no source address");
    if (options_.kind == Kind::StalledHello || options_.kind == Kind::Churn)
        hello_ = client_hello();
    if (options_.kind == Kind::Junk) hello_.assign(64 * 1024, 'x');
    std::size_t threads = options_.kind == Kind::TrickledHead ? 2 : 1;
    threads = std::min(threads, std::max<std::size_t>(options_.connections, 1));
    std::size_t per = (options_.connections + threads - 1) / threads;
    for (std::size_t first = 0; first < options_.connections; first += per)
        threads_.emplace_back(
            [this, first, per] { run(first, std::min(per, options_.connections - first)); });
}

Flood::~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
}

void Flood::run(std::size_t first, std::size_t count) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Slot> slots(count);
    const sockaddr_in server = address_of("127.0.0.1", options_.port);

    auto tag = [&](const Slot& slot) {
        return static_cast<std::uint64_t>(&slot - slots.data()) << 32 | slot.generation;
    };
    auto watch = [&](Slot& slot, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events | EPOLLRDHUP;
        ev.data.u64 = tag(slot);
        ::epoll_ctl(ep, EPOLL_CTL_MOD, slot.fd, &ev);
    };
    auto open = [&](Slot& slot) {
        slot.close();
        slot.fd = bound_socket(*slot.source, SOCK_NONBLOCK);
        if (slot.fd < 0) return;
        int done = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        if (done != 0 && errno != EINPROGRESS) {
            slot.close();
            return;
        }
        slot.state = Slot::State::Connecting;
        ++slot.generation;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = tag(slot);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, slot.fd, &ev);
    };
    // Junk is sent once: a connection the server ends is not made again.
    auto dropped = [&](Slot& slot) {
        ++dropped_;
        if (options_.kind != Kind::Junk) return open(slot);
        slot.close();
        slot.state = Slot::State::Ended;
    };
    // Junk: as much as the socket takes now.
    auto send_junk = [&](Slot& slot) {
        while (slot.sent < options_.junk_bytes) {
            std::size_t n = std::min(hello_.size(), options_.junk_bytes - slot.sent);
            ssize_t put = ::send(slot.fd, hello_.data(), n, MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(slot, EPOLLOUT);
                return dropped(slot);
            }
            slot.sent += static_cast<std::size_t>(put);
        }
        slot.state = Slot::State::Holding;
        watch(slot, EPOLLIN);
    };
    auto handshake = [&](Slot& slot) {
        ERR_clear_error();
        int result = SSL_do_handshake(slot.ssl);
        if (result == 1) {
            ++handshakes_;
            slot.state = Slot::State::Trickling;
            slot.sent = 0;
            slot.next_byte = Clock::now();
            return watch(slot, EPOLLIN);
        }
        int error = SSL_get_error(slot.ssl, result);
        if (error == SSL_ERROR_WANT_READ) return watch(slot, EPOLLIN);
        if (error == SSL_ERROR_WANT_WRITE) return watch(slot, EPOLLOUT);
        dropped(slot);
    };
    auto connected = [&](Slot& slot) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        // Reset before it was seen made: the server took it and let it go.
        if (error == ECONNRESET) {
            ++connected_;
            return dropped(slot);
        }
        if (error != 0) return open(slot);
        ++connected_;
        switch (options_.kind) {
            case Kind::Silent:
                slot.state = Slot::State::Holding;
                return watch(slot, EPOLLIN);
            case Kind::StalledHello:
                if (::send(slot.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(hello_.size()))
                    return dropped(slot);
                slot.state = Slot::State::Holding;
                return watch(slot, EPOLLIN);
            case Kind::Junk:
                slot.state = Slot::State::Sending;
                slot.sent = 0;
                return send_junk(slot);
            case Kind::Churn:
                if (::send(slot.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(hello_.size()))
                    return dropped(slot);
                slot.state = Slot::State::Churning;
                slot.next_byte = Clock::now() + options_.churn_life;
                return watch(slot, EPOLLIN);
            case Kind::TrickledHead:
                slot.ssl = SSL_new(client_context());
                SSL_set_fd(slot.ssl, slot.fd);
                SSL_set_connect_state(slot.ssl);
                slot.state = Slot::State::Handshaking;
                return handshake(slot);
        }
    };
    // Reads and drops what the server sends; false when it ended the
    // connection.
    auto drain = [&](Slot& slot) {
        char sink[16 * 1024];
        if (slot.ssl == nullptr) {
            while (true) {
                ssize_t n = ::recv(slot.fd, sink, sizeof sink, 0);
                if (n > 0) continue;
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
        }
        while (true) {
            ERR_clear_error();
            int n = SSL_read(slot.ssl, sink, sizeof sink);
            if (n > 0) continue;
            return SSL_get_error(slot.ssl, n) == SSL_ERROR_WANT_READ;
        }
    };
    auto trickle = [&](Slot& slot, Clock::time_point now) {
        if (slot.state != Slot::State::Trickling || slot.next_byte > now) return;
        char byte = slot.sent < kHeadStart.size()
                        ? kHeadStart[slot.sent]
                        : kHeadMore[(slot.sent - kHeadStart.size()) % kHeadMore.size()];
        ERR_clear_error();
        int n = SSL_write(slot.ssl, &byte, 1);
        if (n != 1) {
            int error = SSL_get_error(slot.ssl, n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return dropped(slot);
        } else {
            ++slot.sent;
        }
        slot.next_byte = now + options_.trickle;
    };

    for (std::size_t i = 0; i < count; ++i) {
        slots[i].source = &options_.sources[(first + i) % options_.sources.size()];
        open(slots[i]);
    }
    std::vector<epoll_event> events(256);
    auto last_sweep = Clock::now();
    while (!stop_.load()) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        for (int i = 0; i < n; ++i) {
            auto& slot = slots[events[i].data.u64 >> 32];
            if (slot.fd < 0 || (events[i].data.u64 & 0xffffffffu) != slot.generation) continue;
            switch (slot.state) {
                case Slot::State::Connecting:
                    connected(slot);
                    break;
                case Slot::State::Handshaking:
                    if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                        dropped(slot);
                        break;
                    }
                    handshake(slot);
                    break;
                case Slot::State::Sending:
                    if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                        dropped(slot);
                        break;
                    }
                    send_junk(slot);
                    break;
                case Slot::State::Churning:
                    // Answered (or ended): left at once.
                    dropped(slot);
                    break;
                case Slot::State::Holding:
                case Slot::State::Trickling:
                    if (!drain(slot) || (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
                        dropped(slot);
                    break;
                case Slot::State::Closed:
                case Slot::State::Ended:
                    break;
            }
        }
        auto now = Clock::now();
        if (options_.kind == Kind::TrickledHead &&
            now - last_sweep >= std::chrono::milliseconds(5)) {
            last_sweep = now;
            for (auto& slot : slots) trickle(slot, now);
        }
        if (options_.kind == Kind::Churn && now - last_sweep >= std::chrono::milliseconds(5)) {
            last_sweep = now;
            for (auto& slot : slots)
                if (slot.state == Slot::State::Churning && slot.next_byte <= now) dropped(slot);
        }
        // A slot whose socket could not be made (no descriptor, no port)
        // tries again.
        for (auto& slot : slots)
            if (slot.state == Slot::State::Closed) open(slot);
    }
    for (auto& slot : slots) slot.close();
    ::close(ep);
}

namespace {

// What crossed the link one way and when it arrives at the other end.
struct InFlight {
    Clock::time_point due;
    std::string bytes;
};

}  // namespace

Sample paired_request(std::uint16_t port, const std::string& token, const std::string& target,
                      unsigned expected_status, const PairedOptions& options) {
    Sample sample;
    auto started = Clock::now();
    auto finish = [&](std::string why, bool refused) {
        sample.failure = std::move(why);
        sample.refused = refused;
        sample.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        return sample;
    };
    int fd = bound_socket(options.source, 0);
    if (fd < 0) return finish(std::string("socket: ") + std::strerror(errno), false);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.patience.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.patience.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // the connect's limit
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in server = address_of("127.0.0.1", port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        int error = errno;
        ::close(fd);
        return finish(std::string("connect: ") + std::strerror(error), error == ECONNREFUSED);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // TLS over memory buffers, so that what it sends and what it receives
    // can be held for the link's delay.
    SSL* ssl = SSL_new(client_context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    auto done = [&](std::string why, bool refused) {
        SSL_free(ssl);
        ::close(fd);
        return finish(std::move(why), refused);
    };

    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nConnection: close\r\n\r\n";
    std::deque<InFlight> sending, receiving;
    std::optional<Clock::time_point> end_arrives;  // the server's end, as the client will see it
    bool ended = false;
    bool handshaken = false;
    std::string reply;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    auto last_progress = Clock::now();
    char buf[16 * 1024];

    while (true) {
        auto now = Clock::now();
        // What has arrived by now goes to TLS.
        while (!receiving.empty() && receiving.front().due <= now) {
            BIO_write(in, receiving.front().bytes.data(),
                      static_cast<int>(receiving.front().bytes.size()));
            receiving.pop_front();
        }
        if (end_arrives && *end_arrives <= now && receiving.empty() && !ended) {
            ended = true;
            BIO_set_mem_eof_return(in, 0);
        }
        ERR_clear_error();
        if (!handshaken) {
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                handshaken = true;
                SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            } else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
                return done("handshake: " + std::to_string(SSL_get_error(ssl, r)), true);
            }
        }
        if (handshaken) {
            while (true) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<std::size_t>(n));
            }
            if (head_end == std::string::npos) {
                head_end = reply.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    auto at = reply.find("Content-Length: ");
                    if (at != std::string::npos && at < head_end)
                        length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
                }
            }
            if (head_end != std::string::npos && reply.size() >= head_end + 4 + length) break;
        }
        if (ended) {
            if (!handshaken) return done("handshake: closed", true);
            return done(reply.empty() ? "closed before an answer" : "closed inside the answer",
                        true);
        }
        // What TLS wrote leaves after the delay.
        if (auto pending = BIO_ctrl_pending(out); pending > 0) {
            std::string bytes(pending, '\0');
            int got = BIO_read(out, bytes.data(), static_cast<int>(pending));
            bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
            sending.push_back({now + options.one_way_delay, std::move(bytes)});
        }
        while (!sending.empty() && sending.front().due <= now) {
            auto& front = sending.front();
            ssize_t put = ::send(fd, front.bytes.data(), front.bytes.size(), MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                end_arrives = now + options.one_way_delay;
                sending.clear();
                break;
            }
            if (put < 0) break;
            front.bytes.erase(0, static_cast<std::size_t>(put));
            if (front.bytes.empty()) sending.pop_front();
        }
        // Wait for the socket or the next delivery, whichever comes first.
        auto next = now + std::chrono::milliseconds(50);
        if (!sending.empty()) next = std::min(next, sending.front().due);
        if (!receiving.empty()) next = std::min(next, receiving.front().due);
        if (end_arrives) next = std::min(next, *end_arrives);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        pollfd p{fd, static_cast<short>(end_arrives ? 0 : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(wait, 0))) > 0 && !end_arrives) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                receiving.push_back({Clock::now() + options.one_way_delay,
                                     std::string(buf, static_cast<std::size_t>(n))});
                last_progress = Clock::now();
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                end_arrives = Clock::now() + options.one_way_delay;
            }
        }
        if (Clock::now() - last_progress > options.patience + 2 * options.one_way_delay)
            return done("no answer within the patience", false);
    }
    unsigned status = reply.size() > 12 ? std::strtoul(reply.c_str() + 9, nullptr, 10) : 0;
    SSL_free(ssl);
    ::close(fd);
    sample.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    sample.answered = status == expected_status;
    if (!sample.answered) {
        sample.failure = "status " + std::to_string(status);
        sample.refused = true;
    }
    return sample;
}

PairedRun paired_run(std::uint16_t port, const std::string& token, const std::string& target,
                     unsigned expected_status, std::size_t clients, std::size_t requests,
                     const PairedOptions& options) {
    std::vector<std::vector<Sample>> samples(clients);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (std::size_t i = 0; i < requests; ++i)
                samples[c].push_back(paired_request(port, token, target, expected_status, options));
        });
    for (auto& t : threads) t.join();
    PairedRun run;
    std::vector<double> times;
    for (const auto& of_client : samples)
        for (const auto& sample : of_client) {
            ++run.asked;
            if (sample.answered) {
                ++run.answered;
                times.push_back(static_cast<double>(sample.took.count()) / 1000.0);
                continue;
            }
            if (sample.refused) ++run.refused;
            if (run.first_failure.empty()) run.first_failure = sample.failure;
        }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        run.median_ms = times[times.size() / 2];
    }
    return run;
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::vector<std::string> loopback_sources(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back("127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2));
    return out;
}

Queued queued_at(std::uint16_t port) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    Queued out;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx:%lx", &local_ip, &local_port,
                        &remote_ip, &remote_port, &state, &tx, &rx) != 7)
            continue;
        // The listener's own line counts the connections in its queue, not bytes.
        if (local_port != port || state == 0x0A) continue;
        out.bytes += rx;
        ++out.connections;
    }
    return out;
}

}  // namespace lan_flood
