// Peer addresses: reading them from text and sockets, and telling public
// addresses from loopback, private, link-local and unique-local ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "services/http/client.h"

namespace velmora::services::http {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// An IPv4-mapped IPv6 address becomes its IPv4 address; anything else stays.
IpAddress normalized(const V6& bytes) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin()))
        return IpAddress{V4{bytes[12], bytes[13], bytes[14], bytes[15]}};
    return IpAddress{bytes};
}

AddressClass classify_v4(const V4& b) {
    if (b[0] == 0) return AddressClass::Unspecified;  // "this network", 0.0.0.0 included
    if (b[0] == 127) return AddressClass::Loopback;
    if (b[0] == 10) return AddressClass::Private;
    // The mask keeps the top four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
    // 0xf0 is 32 and stays Public.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return AddressClass::Private;
    if (b[0] == 192 && b[1] == 168) return AddressClass::Private;
    if (b[0] == 169 && b[1] == 254) return AddressClass::LinkLocal;
    return AddressClass::Public;
}

// Expects an address that has been through normalized(), since it has no test for the mapped form.
AddressClass classify_v6(const V6& b) {
    bool zero_head = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
    if (zero_head && b[15] == 0) return AddressClass::Unspecified;
    if (zero_head && b[15] == 1) return AddressClass::Loopback;
    // Dropping the lowest bit lets both 0xfc and 0xfd match, which is fc00::/7.
    if ((b[0] & 0xfe) == 0xfc) return AddressClass::UniqueLocal;
    // Only the top two bits of the second byte count, so fe80 to febf match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
    return AddressClass::Public;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Brackets come off first, so "[::1]" reads as ::1 and "[]" ends up empty and is rejected
    // below.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton takes no zone, so "fe80::1%eth0" is read as fe80::1 and the interface is lost.
    if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminating null, which a string_view does not promise.
    std::string owned(text);
    V4 v4{};
    if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return IpAddress{v4};
    V6 v6{};
    if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return normalized(v6);
    return std::nullopt;
}

// The family field decides how many bytes are read, so the caller's storage must hold a full
// sockaddr_in or sockaddr_in6. Port and scope id are not kept.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        V4 v4{};
        std::memcpy(v4.data(), &in.sin_addr, 4);
        return IpAddress{v4};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        V6 v6{};
        std::memcpy(v6.data(), &in6.sin6_addr, 16);
        return normalized(v6);
    }
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<V4>(&bytes))
        inet_ntop(AF_INET, v4->data(), text, sizeof text);
    else
        inet_ntop(AF_INET6, std::get<V6>(bytes).data(), text, sizeof text);
    return text;
}

AddressClass classify(const IpAddress& address) {
    if (const auto* v4 = std::get_if<V4>(&address.bytes)) return classify_v4(*v4);
    // An IpAddress can hold mapped bytes if it was not built by parse or from_sockaddr, so the
    // form is settled again here.
    IpAddress plain = normalized(std::get<V6>(address.bytes));
    if (const auto* v4 = std::get_if<V4>(&plain.bytes)) return classify_v4(*v4);
    return classify_v6(std::get<V6>(plain.bytes));
}

bool admits(AddressPolicy policy, const IpAddress& address) {
    if (classify(address) == AddressClass::Public) return true;
    if (policy != AddressPolicy::PublicAndLoopbackV4) return false;
    IpAddress plain = address;
    if (const auto* v6 = std::get_if<V6>(&address.bytes)) plain = normalized(*v6);
    return plain == IpAddress{V4{127, 0, 0, 1}};
}

}  // namespace velmora::services::http
