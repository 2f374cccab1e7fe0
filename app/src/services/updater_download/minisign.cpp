// The minisign key and signature files, and their verification on libsodium.
#include "services/updater_download/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <mutex>
#include <vector>

#include "vl_core/utf8.h"

namespace velmora::services::updater_download {

namespace {

// Turns base64-wrapped minisign key and signature texts into fixed-size binary fields and checks a
// package against them. prepare_signature_check decodes and parses both texts, and
// finish_signature_check compares the key ids and verifies two Ed25519 signatures. Between the
// two, the caller looks at the prehashed flag to decide whether the message is the package or its
// hash. verify_update_signature runs the sequence for a package in memory. Failures travel back as
// text, with each layer adding its own prefix.
constexpr std::string_view kUntrusted = "untrusted comment: ";
// The trailing space is part of the prefix, so "trusted comment: timestamp:1" leaves exactly
// "timestamp:1".
constexpr std::string_view kTrusted = "trusted comment: ";

// call_once makes this cheap to repeat, and a second thread waits until the first has finished
// initialising.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only when the system has no random source, which signature
        // checks do not use.
        if (sodium_init() < 0) return;
    });
}

// Standard base64 with padding; the failure names where decoding stopped.
std::expected<std::vector<std::uint8_t>, std::string> base64_bytes(std::string_view text) {
    ensure_sodium();
    // Four characters give three bytes, and the extra 3 cover an incomplete last group. A
    // 56-character key line gets room for 45 bytes and fills 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The null ignore list makes spaces and line breaks errors. Because an end pointer is passed,
    // libsodium can return 0 after stopping early, so end must be compared as well: "QUJD!"
    // decodes four characters and is then reported as invalid at character 5.
    int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                               &end, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != text.data() + text.size()) {
        std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
        // Stopping at the very end means that no single character is at fault: "QUI" lacks its "="
        // and gets the length message.
        if (at >= text.size())
            return std::unexpected(
                fmt::format("长度或结尾的填充不对（共 {} 个字符）", text.size()));
        return std::unexpected(fmt::format("第 {} 个字符无效", at + 1));
    }
    out.resize(length);
    return out;
}

// The file's lines without their line breaks ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line break adds no
    // empty line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// N comes from the target array and the source length isn't checked here, so callers test the
// decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
    std::copy(from, from + N, to.begin());
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
    auto bytes = base64_bytes(text);
    if (!bytes) return std::unexpected(fmt::format("base64 解码失败：{}", bytes.error()));
    std::string out(bytes->begin(), bytes->end());
    if (!vl_core::utf8::is_valid(out)) return std::unexpected(std::string("签名内容不是 UTF-8"));
    return out;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("缺少 untrusted comment 行和密钥行"));
    auto data = base64_bytes(lines[1]);
    if (!data) return std::unexpected(fmt::format("密钥行不是有效的 base64：{}", data.error()));
    // The layout is a 2-byte algorithm, an 8-byte key id and a 32-byte key, which puts the copies
    // below at offsets 2 and 10.
    if (data->size() != 2 + 8 + 32)
        return std::unexpected(fmt::format("密钥长度不对（{} 字节，应为 42）", data->size()));
    if ((*data)[0] != 'E' || (*data)[1] != 'd')
        return std::unexpected(std::string("不支持的密钥算法"));
    MinisignKey key;
    copy_into(key.key_id, data->data() + 2);
    copy_into(key.public_key, data->data() + 10);
    return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(
            std::string("签名文件应有四行：untrusted comment、签名、trusted "
                        "comment、全局签名"));
    auto data = base64_bytes(lines[1]);
    if (!data) return std::unexpected(fmt::format("签名行不是有效的 base64：{}", data.error()));
    // Same head as the key, followed by a 64-byte signature: 2 + 8 + 64 = 74 bytes.
    if (data->size() != 2 + 8 + 64)
        return std::unexpected(fmt::format("签名长度不对（{} 字节，应为 74）", data->size()));
    MinisignSignature sig;
    // Only the case of the second letter tells the forms apart. The flag later selects which bytes
    // are verified, so a wrong value would make a good package fail.
    if ((*data)[0] == 'E' && (*data)[1] == 'D')
        sig.prehashed = true;
    else if ((*data)[0] == 'E' && (*data)[1] == 'd')
        sig.prehashed = false;
    else
        return std::unexpected(std::string("不支持的签名算法"));
    copy_into(sig.key_id, data->data() + 2);
    copy_into(sig.signature, data->data() + 10);
    if (!lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("第三行应以 trusted comment: 开头"));
    // Kept byte for byte, since the global signature covers this text; trimming or normalising it
    // would break that check.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_bytes(lines[3]);
    if (!global)
        return std::unexpected(fmt::format("全局签名不是有效的 base64：{}", global.error()));
    // The global signature is the bare 64 bytes, with no algorithm or key id in front.
    if (global->size() != 64)
        return std::unexpected(fmt::format("全局签名长度不对（{} 字节，应为 64）", global->size()));
    copy_into(sig.global_signature, global->data());
    return sig;
}

std::string key_id_text(std::span<const std::uint8_t, 8> key_id) {
    // minisign prints the number without leading zeros, so the text is the one its key file names.
    std::uint64_t n = 0;
    // Starts at the last byte because the first is the least significant: bytes 01 02 followed by
    // six zeros give 0x201, printed as "201". Testing before the decrement lets the unsigned index
    // stop after 0.
    for (std::size_t i = key_id.size(); i-- > 0;) n = (n << 8) | key_id[i];
    return fmt::format("{:X}", n);
}

std::expected<SignatureCheck, std::string> prepare_signature_check(std::string_view signature_text,
                                                                   std::string_view pubkey_text) {
    // The key is handled first, so when both texts are bad the error is about the configured key.
    // The results own their bytes, so the decoded texts may go out of scope on return.
    auto key_file = decode_base64_text(pubkey_text);
    if (!key_file) return std::unexpected(key_file.error());
    auto key = parse_public_key(*key_file);
    if (!key) return std::unexpected(fmt::format("公钥无效：{}", key.error()));
    auto sig_file = decode_base64_text(signature_text);
    if (!sig_file) return std::unexpected(sig_file.error());
    auto sig = parse_signature(*sig_file);
    if (!sig) return std::unexpected(fmt::format("签名无效：{}", sig.error()));
    return SignatureCheck{*key, std::move(*sig)};
}

std::expected<void, std::string> finish_signature_check(const SignatureCheck& check,
                                                        std::span<const std::uint8_t> message) {
    ensure_sodium();
    const auto& key = check.key;
    const auto& sig = check.signature;
    // Comparing ids first gives a message that names both keys instead of blaming the package
    // contents. A matching id proves nothing by itself; the two signature checks below decide.
    if (key.key_id != sig.key_id)
        return std::unexpected(fmt::format("签名不匹配：签名所用密钥 {} 不是配置的公钥 {}",
                                           key_id_text(sig.key_id), key_id_text(key.key_id)));
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected(std::string("签名不匹配：更新包内容与签名不符"));
    // The signed message is the 64 raw signature bytes followed directly by the comment, with no
    // separator. The 11-character comment "timestamp:1" makes 75 bytes.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected(std::string("签名不匹配：trusted comment 与其全局签名不符"));
    return {};
}

std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature_text,
                                                         std::string_view pubkey_text) {
    auto check = prepare_signature_check(signature_text, pubkey_text);
    if (!check) return std::unexpected(check.error());
    // The legacy form passes the package itself as the message. Hashing it here would make valid
    // legacy signatures fail.
    if (!check->signature.prehashed) return finish_signature_check(*check, package);
    ensure_sodium();
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    // Unkeyed and 64 bytes long, which gives the same digest as the piecewise hashing of a file.
    crypto_generichash(hash.data(), hash.size(), package.data(), package.size(), nullptr, 0);
    return finish_signature_check(*check, hash);
}

}  // namespace velmora::services::updater_download
