// The minisign formats the updater's signatures come in: a public-key file
// and a signature file, each handed over as the standard base64 of the whole
// file. A signature is an Ed25519 signature either over the BLAKE2b-512 hash
// of the package ("ED", what minisign writes by default) or over the package
// itself (the legacy "Ed"); a second, global signature covers the signature
// and its trusted comment, so that the comment cannot be changed either.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::services::updater_download {

// The standard base64 text (with "+", "/" and padding) decoded, which must
// be UTF-8: "base64 解码失败：{}" or "签名内容不是 UTF-8".
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The files as minisign writes them; the failure is the parser's message.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text);
std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text);

// A key id as minisign prints it (the little-endian number in upper-case hex, no leading zeros).
std::string key_id_text(std::span<const std::uint8_t, 8> key_id);

// A decoded key and signature, ready for the package's bytes.
struct SignatureCheck {
    MinisignKey key;
    MinisignSignature signature;
};

// Steps 1 to 4 of the check: decoding and parsing of the key text and the
// signature text, with their failure texts.
std::expected<SignatureCheck, std::string> prepare_signature_check(std::string_view signature_text,
                                                                   std::string_view pubkey_text);

// The last step: the key ids, the signature over `message` (the package for
// the legacy form, its 64-byte BLAKE2b hash for the prehashed one) and the
// global signature. The failure is "签名不匹配：{}".
std::expected<void, std::string> finish_signature_check(const SignatureCheck& check,
                                                        std::span<const std::uint8_t> message);

// The whole check over package bytes in memory.
std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature_text,
                                                         std::string_view pubkey_text);

}  // namespace velmora::services::updater_download
