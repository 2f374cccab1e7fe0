/*
 * Lists the machine's IPv4 interfaces and runs one UDP socket that sends and receives mDNS
 * messages on them. open() works in a fixed order: options, bind, group membership, then the wake
 * pipe; once the socket exists, an error return closes it. The interface indexes joined there
 * steer send_multicast, which tries one copy for each. receive() polls the socket and the pipe's
 * read end together, so a byte written by wake() ends the wait.
 */
#include "services/lan_discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace velmora::services::lan_discovery {

namespace {

// Reads errno, so it has to be called before another system call can change it.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

struct Interface {
    int index;
    std::uint32_t ipv4;
    bool loopback;
};

// Gives one entry per address, so an interface with two addresses appears twice with the same
// index. A failure of getifaddrs looks the same as having no interface: an empty list.
std::vector<Interface> ipv4_interfaces(bool multicast_only) {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        if (multicast_only && !(it->ifa_flags & IFF_MULTICAST)) continue;
        auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        out.push_back({static_cast<int>(::if_nametoindex(it->ifa_name)), ntohl(in->sin_addr.s_addr),
                       (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

std::vector<std::uint32_t> machine_ipv4_addresses() {
    std::vector<std::uint32_t> out, loopback;
    for (const auto& i : ipv4_interfaces(false)) {
        auto& list = i.loopback ? loopback : out;
        if (std::find(list.begin(), list.end(), i.ipv4) == list.end()) list.push_back(i.ipv4);
    }
    return out.empty() ? loopback : out;
}

std::expected<MdnsSocket, std::string> MdnsSocket::open() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    auto fail = [&](const char* what) {
        // The text is taken before close(), which may set errno itself.
        std::string text = errno_text(what);
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    int one = 1;
    // Both reuse options must be set before bind(), or a port already held by another responder
    // would make it fail.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("SO_REUSEADDR");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return fail("SO_REUSEPORT");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind 5353");
    unsigned char ttl = 255, loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    in_addr group{};
    ::inet_pton(AF_INET, kMdnsGroup, &group);
    std::vector<int> joined;
    std::set<int> seen;
    for (const auto& i : ipv4_interfaces(true)) {
        // Index 0 is what if_nametoindex returns on failure, and the set lets an interface with
        // several addresses join just once.
        if (i.index == 0 || !seen.insert(i.index).second) continue;
        ip_mreqn req{};
        req.imr_multiaddr = group;
        req.imr_ifindex = i.index;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0)
            joined.push_back(i.index);
    }
    if (joined.empty()) {
        // No interface of our own to name: let the routing table pick one.
        ip_mreqn req{};
        req.imr_multiaddr = group;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
            return fail("IP_ADD_MEMBERSHIP");
        // The 0 keeps the list non-empty, so send_multicast makes one pass and send_bytes leaves
        // the choice of interface to the system.
        joined.push_back(0);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    return MdnsSocket(fd, pipe_fds[0], pipe_fds[1], std::move(joined));
}

// The source is left with -1 in each descriptor, so its destructor closes nothing that now belongs
// to the new object.
MdnsSocket::MdnsSocket(MdnsSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      wake_read_(std::exchange(o.wake_read_, -1)),
      wake_write_(std::exchange(o.wake_write_, -1)),
      interfaces_(std::move(o.interfaces_)) {}

MdnsSocket::~MdnsSocket() {
    for (int fd : {fd_, wake_read_, wake_write_})
        if (fd >= 0) ::close(fd);
}

bool MdnsSocket::send_bytes(const std::vector<std::uint8_t>& bytes, std::uint32_t ipv4,
                            std::uint16_t port, int interface_index) {
    if (interface_index > 0) {
        ip_mreqn req{};
        req.imr_ifindex = interface_index;
        if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

bool MdnsSocket::send_multicast(const dns::Message& message) {
    auto bytes = dns::encode(message);
    if (!bytes) return false;
    in_addr group{};
    ::inet_pton(AF_INET, kMdnsGroup, &group);
    bool any = false;
    // send_bytes stands to the left of ||, so it runs for each interface even after one has
    // succeeded: results of false, true, false give true.
    for (int index : interfaces_)
        any = send_bytes(*bytes, ntohl(group.s_addr), kMdnsPort, index) || any;
    return any;
}

bool MdnsSocket::send_to(const dns::Message& message, std::uint32_t ipv4, std::uint16_t port) {
    auto bytes = dns::encode(message);
    return bytes && send_bytes(*bytes, ipv4, port, 0);
}

std::optional<Datagram> MdnsSocket::receive(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    if (::poll(fds, 2, ms) <= 0) return std::nullopt;
    // The wake pipe is looked at first. A datagram that arrived at the same moment stays queued in
    // the socket for the next call, and draining the pipe merges several wakes into one early
    // return.
    if (fds[1].revents) {
        char drain[64];
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
        return std::nullopt;
    }
    if (!(fds[0].revents & POLLIN)) return std::nullopt;
    Datagram d;
    // recvfrom cuts a longer datagram to the buffer. The extra byte lets a reader tell one over
    // the limit, with size kMaxMessage + 1, from one exactly at it.
    d.bytes.resize(dns::kMaxMessage + 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    d.from_ipv4 = ntohl(from.sin_addr.s_addr);
    d.from_port = ntohs(from.sin_port);
    return d;
}

// The write end does not block. If the pipe is full the byte is lost, but the unread ones already
// there make the next poll return.
void MdnsSocket::wake() {
    char one = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &one, 1);
}

}  // namespace velmora::services::lan_discovery
