// What a running server announces by mDNS: the instance name phones see,
// the host name, the port and the TXT properties, all derived from the
// certificate's fingerprint and the device name. The responder that sends
// them is the discovery module's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::services::lan_server {

inline constexpr std::size_t kInstanceLabelMaxBytes = 40;
inline constexpr const char* kFallbackLabel = "Velmora";

struct ServiceRecord {
    std::string service_type;   // "_vl-lan._tcp.local."
    std::string instance_name;  // "label (ABCD0123)"
    std::string host_name;      // "vl-ABCD0123.local."
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // fp (64 hex digits), v = "1"
};

// The device name without dots and control characters, cut at the last
// whole character within 40 bytes; "Velmora" when nothing but white space
// remains.
std::string instance_label(std::string_view device_name);

// The fingerprint text ("AB:CD:...") without colons, first eight characters.
std::string short_id(std::string_view fingerprint);

ServiceRecord service_record(std::string_view fingerprint, std::uint16_t port,
                             std::string_view device_name);

}  // namespace velmora::services::lan_server
