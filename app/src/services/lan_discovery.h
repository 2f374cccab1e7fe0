// The mDNS side of the LAN sync: the desktop announces its server as
// "_vl-lan._tcp.local." with the certificate fingerprint in TXT `fp`, and a
// peer that lost the desktop's address browses for that fingerprint. Both
// sides are our own small responder on UDP 5353 (shared with a system mDNS
// daemon through SO_REUSEPORT).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/lan_server/state.h"

namespace velmora::services::lan_discovery {

inline constexpr const char* kLogTarget = "velmora_lib::services::lan_discovery";
inline constexpr const char* kServiceType = "_vl-lan._tcp.local.";
inline constexpr const char* kFallbackLabel = "Velmora";
inline constexpr std::size_t kMaxLabelBytes = 40;

// The fingerprint without ":" cut to eight characters ("ABCD0123").
std::string short_id(std::string_view fingerprint);
// The device name without ".", C0/C1 controls and DEL, at most 40 bytes of
// whole characters; "Velmora" when nothing but white space is left.
std::string instance_label(std::string_view device_name);

// A live registration (the server's announcement slot holds it); destroying
// it sends the goodbye (TTL 0) and shuts the responder down.
using MdnsAnnouncement = lan_server::LanAnnouncement;

// Starts a responder announcing the service at `port` with the machine's
// IPv4 addresses. Failures: "mDNS 启动失败: {}", "mDNS 服务信息无效: {}",
// "mDNS 广播失败: {}".
std::expected<std::unique_ptr<MdnsAnnouncement>, std::string> announce(
    std::string_view fingerprint, std::uint16_t port, std::string_view device_name);

// Browses for up to about `timeout` and answers the IPv4 endpoints (with the
// announced port) of the first announcement whose TXT `fp` equals the
// fingerprint without ":" (ASCII case ignored); empty when none came.
// Failures (custom errors): "mDNS 启动失败: {}", "mDNS 查找失败: {}".
Result<std::vector<boost::asio::ip::tcp::endpoint>> find_desktop(std::string_view fingerprint,
                                                                 std::chrono::milliseconds timeout);

}  // namespace velmora::services::lan_discovery
