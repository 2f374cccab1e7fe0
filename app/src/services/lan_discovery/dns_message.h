// DNS messages as multicast DNS (RFC 6762) uses them: questions and the
// record types the LAN sync announcement needs (PTR, SRV, TXT, A, and AAAA
// read from other responders). Names are written with compression; reading
// bounds the message size, name length and pointer chains, so no datagram
// from the network can make the reader loop or overrun.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::services::lan_discovery::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
// Top bit of the class: cache-flush in answers, unicast-response in questions.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA
// The largest datagram read or written (RFC 6762 section 17).
inline constexpr std::size_t kMaxMessage = 9000;

struct Question {
    std::string name;  // dotted, with the trailing "."
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // with its top bit
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
};

// TXT strings as they stand ("key=value", "key" or empty).
using TxtData = std::vector<std::string>;

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // with its top bit
    std::uint32_t ttl = 0;
    // A: 4 bytes, AAAA: 16 bytes (network order); PTR: a name; other types
    // are kept as raw bytes and ignored.
    std::variant<std::string, SrvData, TxtData, std::vector<std::uint8_t>> data;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Record makers with the right rdata alternative.
Record ptr_record(std::string name, std::string target, std::uint32_t ttl);
Record srv_record(std::string name, SrvData srv, std::uint32_t ttl, bool flush);
Record txt_record(std::string name, TxtData txt, std::uint32_t ttl, bool flush);
// `ipv4` in host byte order.
Record a_record(std::string name, std::uint32_t ipv4, std::uint32_t ttl, bool flush);

// The wire form, names compressed. Labels longer than 63 bytes or names
// longer than 255 bytes make it fail (none: nothing to send).
std::optional<std::vector<std::uint8_t>> encode(const Message& message);
// The message, or none when it is malformed or over the bounds.
std::optional<Message> decode(std::string_view bytes);

// ASCII case-insensitive name comparison (DNS names compare so).
bool same_name(std::string_view a, std::string_view b);

}  // namespace velmora::services::lan_discovery::dns
