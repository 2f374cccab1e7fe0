// Sealing and opening of stored secrets, the machine-bound key and the
// Argon2id password keys. Nothing here logs: the inputs and outputs are
// secrets, and a failure is answered to the caller only.
#include "crypto/crypto.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/wipe.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::crypto {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kMinBlobLen = kNonceLen + kTagLen;
// AES-GCM's limit for one message under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// The key-derivation context of the machine-bound key. Every value sealed
// with that key depends on it: it is fixed here and never changes, and
// nothing outside the program (no file, no setting) can replace it.
constexpr std::string_view kKeyContext = "com.orvane.vl/machine-key/v1";
static_assert(kKeyContext.size() == 28);

// Argon2id cost of every password key.
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;

// Stands in the placeholder of a failed authentication under the machine key.
constexpr std::string_view kAuthFailureText = "authentication tag mismatch";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string host_name() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown-host";
    buf[sizeof buf - 1] = '\0';
    return vl_core::utf8_lossy(std::string_view(buf, std::strlen(buf)));
}

// Fills `out` from the operating system's random source. A process that
// cannot draw random numbers must not seal anything with a guessable nonce
// or salt, so there is no fallback.
void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("velmora: the random source failed\n", stderr);
        std::abort();
    }
}

enum class OpenFailure { TooShort, Authentication };

// Opens a blob (nonce, ciphertext, tag) under `key`.
std::expected<Bytes, OpenFailure> open_blob(const Key& key, std::span<const std::uint8_t> blob) {
    if (blob.size() < kMinBlobLen) return std::unexpected(OpenFailure::TooShort);
    auto nonce = blob.first(kNonceLen);
    auto body = blob.subspan(kNonceLen, blob.size() - kMinBlobLen);
    auto tag = blob.last(kTagLen);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes plain(body.size());
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1;
    ok = ok && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    std::size_t done = 0;
    while (ok && done < body.size()) {
        int chunk = static_cast<int>(std::min<std::size_t>(body.size() - done, 1 << 30));
        int written = 0;
        ok = EVP_DecryptUpdate(ctx.get(), plain.data() + done, &written, body.data() + done,
                               chunk) == 1;
        done += static_cast<std::size_t>(written);
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                                   const_cast<std::uint8_t*>(tag.data())) == 1;
    int final_len = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &final_len) == 1;
    if (!ok) {
        ERR_clear_error();
        wipe(plain);
        return std::unexpected(OpenFailure::Authentication);
    }
    return plain;
}

// The offset of the first byte that does not start a well-formed sequence.
std::size_t first_invalid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(bytes, pos, cp, bad);
        if (len == 0) return pos;
        pos += len;
    }
    return pos;
}

}  // namespace

bool is_encrypted_value(std::string_view text) {
    return text.starts_with(kSealedPrefix);
}

Key machine_key_for_host(std::string_view host) {
    std::string material(host);
    material += kKeyContext;
    Key key{};
    unsigned int len = 0;
    EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr);
    wipe(std::span(reinterpret_cast<std::uint8_t*>(material.data()), material.size()));
    return key;
}

Key machine_key_material() {
    return machine_key_for_host(host_name());
}

std::array<std::uint8_t, 16> random_salt() {
    std::array<std::uint8_t, 16> salt{};
    random_bytes(salt);
    return salt;
}

std::string generate_token() {
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

namespace {

// Argon2's working memory (19 MiB) is mapped for each derivation and unmapped
// at its end: from the heap, the allocator would keep it for the life of
// the process once the first derivation has raised its mapping threshold.
int map_argon_memory(std::uint8_t** memory, std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    return ARGON2_OK;
}

void unmap_argon_memory(std::uint8_t* memory, std::size_t bytes) {
    OPENSSL_cleanse(memory, bytes);
    ::munmap(memory, bytes);
}

}  // namespace

Result<Key> derive_password_key(std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt) {
    Key key{};
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = static_cast<std::uint32_t>(key.size());
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = kArgonPasses;
    ctx.m_cost = kArgonMemoryKib;
    ctx.lanes = kArgonLanes;
    ctx.threads = kArgonLanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = map_argon_memory;
    ctx.free_cbk = unmap_argon_memory;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = password.size() > UINT32_MAX || salt.size() > UINT32_MAX ? ARGON2_PWD_TOO_LONG
                                                                      : argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        return fail(AppError::custom(fmt::format("密钥派生失败: {}", argon2_error_message(rc))));
    }
    return key;
}

Result<Bytes> encrypt_bytes(const Key& key, std::span<const std::uint8_t> plaintext) {
    std::array<std::uint8_t, 12> nonce{};
    random_bytes(nonce);
    return encrypt_bytes_with_nonce(key, nonce, plaintext);
}

Result<Bytes> encrypt_bytes_with_nonce(const Key& key, const std::array<std::uint8_t, 12>& nonce,
                                       std::span<const std::uint8_t> plaintext,
                                       std::size_t leading) {
    if (plaintext.size() > kMaxPlaintext) {
        return fail(AppError::custom(fmt::format(
            "加密失败: plaintext of {} bytes exceeds the cipher's limit", plaintext.size())));
    }
    Bytes blob(leading + kNonceLen + plaintext.size() + kTagLen);
    std::uint8_t* sealed = blob.data() + leading;
    std::copy(nonce.begin(), nonce.end(), sealed);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1;
    ok = ok && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed) == 1;
    std::uint8_t* out = sealed + kNonceLen;
    std::size_t done = 0;
    while (ok && done < plaintext.size()) {
        int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
        int written = 0;
        ok =
            EVP_EncryptUpdate(ctx.get(), out + done, &written, plaintext.data() + done, chunk) == 1;
        done += static_cast<std::size_t>(written);
    }
    int final_len = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + done, &final_len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                   sealed + kNonceLen + plaintext.size()) == 1;
    if (!ok) {
        wipe(blob);
        return fail(AppError::custom(
            fmt::format("加密失败: {}", openssl_error("cipher refused the input"))));
    }
    return blob;
}

Result<Bytes> decrypt_with_key(const Key& key, std::span<const std::uint8_t> blob) {
    auto plain = open_blob(key, blob);
    if (!plain) {
        if (plain.error() == OpenFailure::TooShort)
            return fail(AppError::custom("密文过短，可能已损坏"));
        return fail(AppError::custom("解密失败：密码错误或数据已损坏"));
    }
    return std::move(*plain);
}

Result<std::string> encrypt_secret(std::string_view plaintext) {
    Key key = machine_key_material();
    WipeOnExit guard(key);
    auto blob = TRY(encrypt_bytes(
        key, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size())));
    return base64_encode(blob);
}

Result<std::string> decrypt_secret(std::string_view sealed) {
    auto blob = base64_decode(vl_core::trim_white_space(sealed));
    if (!blob) return fail(AppError::custom(fmt::format("密文 base64 解析失败: {}", blob.error())));
    if (blob->size() < kMinBlobLen) return fail(AppError::custom("密文长度不足"));

    Key key = machine_key_material();
    WipeOnExit guard(key);
    auto plain = open_blob(key, *blob);
    if (!plain) {
        return fail(
            AppError::custom(fmt::format("解密失败（可能密钥或数据损坏）: {}", kAuthFailureText)));
    }
    std::string text(plain->begin(), plain->end());
    wipe(*plain);
    if (!vl_core::utf8::is_valid(text)) {
        std::size_t at = first_invalid_utf8(text);
        wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        return fail(AppError::custom(
            fmt::format("解密后非法 UTF-8: invalid byte sequence at offset {}", at)));
    }
    return text;
}

Result<std::string> encrypt_if_plain(std::string_view value) {
    if (value.empty()) return std::string();
    if (is_encrypted_value(value)) return std::string(value);
    auto sealed = TRY(encrypt_secret(value));
    return std::string(kSealedPrefix) + sealed;
}

Result<std::string> decrypt_secret_if_encrypted(std::string_view value) {
    if (!is_encrypted_value(value)) return std::string(value);
    return decrypt_secret(value.substr(kSealedPrefix.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string openssl_error(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace velmora::crypto
