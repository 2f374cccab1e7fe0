// What a phone needs to reach and trust this desktop's LAN sync server: the
// self-signed certificate and its key, the bearer token, the port, the
// device name and the desktop's private IPv4 addresses. The certificate and
// the token are made on first use and kept in app_config (token and key
// sealed); port, name and addresses are worked out at every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::lan_sync {

inline constexpr const char* kIdentityLogTarget = "velmora_lib::services::lan_sync";
inline constexpr std::uint16_t kDefaultPort = 47321;
inline constexpr const char* kFallbackDeviceName = "我的电脑";
inline constexpr const char* kCertDnsName = "vl-lan.local";
inline constexpr const char* kPayloadKind = "vl-lan";
inline constexpr std::uint32_t kPayloadVersion = 1;

inline constexpr const char* kTokenKey = "lan_sync.token";
inline constexpr const char* kCertKey = "lan_sync.cert_der";
inline constexpr const char* kPrivateKeyKey = "lan_sync.key_der";
inline constexpr const char* kPortKey = "lan_sync.port";

struct LanCert {
    std::vector<std::uint8_t> cert_der;  // X.509 v3, self-signed, ECDSA P-256
    std::vector<std::uint8_t> key_der;   // PKCS#8 PrivateKeyInfo
};

// The stored certificate pair, or a new one stored in one transaction when
// either text is missing or cannot be decoded or opened. The stored bytes are
// handed back as they are, unchecked. Serialised against itself, so two first
// callers get the same pair.
Result<LanCert> load_or_create_lan_cert(database::DbHandle& db);

// A fresh pair in the certificate profile (P-256, ECDSA-SHA256, SAN
// "vl-lan.local", valid from 1975-01-01 to 4096-01-01 UTC); nothing stored.
// Failure: "生成局域网证书失败: {}".
Result<LanCert> generate_lan_cert();

// PEM forms for TLS libraries that load text ("CERTIFICATE" and
// "PRIVATE KEY" blocks).
std::string cert_pem(std::span<const std::uint8_t> cert_der);
std::string private_key_pem(std::span<const std::uint8_t> key_der);

// SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ":"
// (95 characters).
std::string cert_fingerprint(std::span<const std::uint8_t> cert_der);
// The fingerprint text without its ":" separators (64 hex digits), as the
// mDNS TXT record `fp` carries it.
std::string fingerprint_digits(std::string_view fingerprint);
// ASCII case-insensitive equality of two fingerprint texts.
bool fingerprints_equal(std::string_view a, std::string_view b);

// "lan_sync.port" as a 16-bit decimal ("+" allowed, nothing else); 47321
// when missing or unparsable. 0 is kept (the system then picks the port).
std::uint16_t configured_port(database::DbHandle& db);
// The same rule on a text.
std::uint16_t parse_port_setting(std::string_view text);

// The stored token (opened, untrimmed) when it holds a non-blank character;
// otherwise a new one from crypto::generate_token, stored sealed. Serialised
// against itself.
Result<std::string> load_or_create_token(database::DbHandle& db);
// Stores a new sealed token in place of the old one and returns it (the
// pairing reset). Serialised with load_or_create_token.
Result<std::string> replace_token(database::DbHandle& db);

// The host name when it is valid UTF-8, not blank and not exactly
// "localhost"; otherwise "我的电脑".
std::string device_name();
// The rule on a given host name (tests; no system call).
std::string device_name_from(std::string_view host_name);

// The private IPv4 addresses of the machine in dotted-decimal form, sorted,
// without mobile-data links, the one the default route leaves through first.
std::vector<std::string> local_ipv4_addrs();

// The address selection on given inputs (tests): interface entries in the
// order the system lists them, and the local address of the route probe
// (0 when the probe failed or gave no IPv4 address). Addresses are host
// byte order.
struct InterfaceAddress {
    std::string interface_name;
    std::uint32_t ipv4 = 0;
};
std::vector<std::string> select_ipv4_addrs(const std::vector<InterfaceAddress>& entries,
                                           std::uint32_t probe_local);

}  // namespace velmora::services::lan_sync
