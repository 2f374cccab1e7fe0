// Sealed values: AES-256-GCM blobs (12-byte nonce, ciphertext, 16-byte tag)
// under the machine-bound key (stored passwords, tokens and API keys) or under
// a key the caller holds (the vault key, snapshot packages), and the Argon2id
// password keys. Plain functions without state; every failure is a Custom
// AppError with the text the UI is shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velmora::crypto {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// True when the stored text is in the prefixed sealed form.
bool is_encrypted_value(std::string_view text);

// SHA-256 of the host name followed by the key-derivation context.
Key machine_key_material();
// The same for a given host name (tests; a renamed host).
Key machine_key_for_host(std::string_view host_name);

std::array<std::uint8_t, 16> random_salt();

// A bearer token (MCP over HTTP, LAN pairing): 32 bytes of the system's
// secure random source as 64 lower-case hexadecimal digits, two per byte.
std::string generate_token();

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane) of the password bytes as given.
Result<Key> derive_password_key(std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt);

Result<Bytes> encrypt_bytes(const Key& key, std::span<const std::uint8_t> plaintext);
// The same with the nonce given (the snapshot container draws it through its
// seams), after `leading` zero bytes the caller fills with its own header, so
// that a large sealed file is never copied to put one in front.
Result<Bytes> encrypt_bytes_with_nonce(const Key& key, const std::array<std::uint8_t, 12>& nonce,
                                       std::span<const std::uint8_t> plaintext,
                                       std::size_t leading = 0);
Result<Bytes> decrypt_with_key(const Key& key, std::span<const std::uint8_t> blob);

// Bare sealed text (standard base64 of the blob) under the machine-bound key.
Result<std::string> encrypt_secret(std::string_view plaintext);
Result<std::string> decrypt_secret(std::string_view sealed);

// The one entry for storing a secret in the prefixed form: empty stays empty,
// an already sealed value stays as it is.
Result<std::string> encrypt_if_plain(std::string_view value);
// The one entry for reading a secret stored in the prefixed form (or stored
// before sealing existed, which comes back unchanged).
Result<std::string> decrypt_secret_if_encrypted(std::string_view value);
// A stored secret for use: its plain text, or none when it is empty or cannot
// be unsealed here; the latter is logged as a warning naming `label` (the
// stored value is left as it is and never logged).
std::optional<std::string> decrypt_secret_or_warn(std::string_view stored, std::string_view label);

// Standard base64 (RFC 4648 alphabet, "=" padding); decoding is strict:
// canonical padding, no trailing bits, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same appended to `out`, for documents that carry large files inline.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Whether two secrets (tokens) are equal, in a time that depends only on
// their lengths.
bool same_secret(std::string_view a, std::string_view b);

// The oldest queued OpenSSL error as text (`fallback` when none), leaving the
// thread's error queue empty.
std::string openssl_error(std::string_view fallback);

}  // namespace velmora::crypto
