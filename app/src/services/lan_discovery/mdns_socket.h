// The one UDP socket of an mDNS responder or browser: bound to 0.0.0.0:5353
// with SO_REUSEPORT (beside a system daemon), a member of 224.0.0.251 on
// every multicast interface, sending to the group on each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "services/lan_discovery/dns_message.h"

namespace velmora::services::lan_discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

struct Datagram {
    std::string bytes;
    std::uint32_t from_ipv4 = 0;  // host byte order
    std::uint16_t from_port = 0;
};

// The IPv4 addresses (host byte order) of interfaces that are up, loopback
// left out unless nothing else is there.
std::vector<std::uint32_t> machine_ipv4_addresses();

class MdnsSocket {
  public:
    // Failure: the system's error text.
    static std::expected<MdnsSocket, std::string> open();
    MdnsSocket(MdnsSocket&& o) noexcept;
    MdnsSocket& operator=(MdnsSocket&&) = delete;
    MdnsSocket(const MdnsSocket&) = delete;
    ~MdnsSocket();

    // To the group on every joined interface; false when no copy left.
    bool send_multicast(const dns::Message& message);
    bool send_to(const dns::Message& message, std::uint32_t ipv4, std::uint16_t port);
    // The next datagram within `wait`; none on time-out. Also returns early
    // (none) when wake() is called.
    std::optional<Datagram> receive(std::chrono::milliseconds wait);
    // Makes a pending receive return; safe from another thread.
    void wake();

  private:
    MdnsSocket(int fd, int wake_read, int wake_write, std::vector<int> interfaces)
        : fd_(fd),
          wake_read_(wake_read),
          wake_write_(wake_write),
          interfaces_(std::move(interfaces)) {}
    bool send_bytes(const std::vector<std::uint8_t>& bytes, std::uint32_t ipv4, std::uint16_t port,
                    int interface_index);

    int fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::vector<int> interfaces_;  // indexes of the joined interfaces
};

}  // namespace velmora::services::lan_discovery
