/*
 * Runs AES-256-GCM over data that arrives in pieces, and reopens parts of a message in any order,
 * through OpenSSL's EVP interface. A GcmStream is made by begin, fed in message order through
 * update and ended by finish_seal or finish_open, which yields or checks the tag. GcmRandomAccess
 * reads the same ciphertext with plain counter mode and remembers where its counter stands, so
 * that reads in a row need no new setup. Both own a CipherContext whose state moves on with the
 * data, so calls on one object must not overlap.
 */
#include "crypto/gcm_stream.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

namespace velmora::crypto {

// Owns one EVP context and frees it; copying is deleted because two owners would free it twice.
// ctx is null when the allocation fails, which both begin functions check before they use it.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

GcmStream::GcmStream(std::unique_ptr<CipherContext> ctx, Direction direction)
    : ctx_(std::move(ctx)), direction_(direction) {}
// Defaulted here, where CipherContext is complete, because the unique_ptr must be able to delete
// it. A moved-from stream holds no context and must not be used.
GcmStream::GcmStream(GcmStream&&) noexcept = default;
GcmStream& GcmStream::operator=(GcmStream&&) noexcept = default;
GcmStream::~GcmStream() = default;

Result<GcmStream> GcmStream::begin(const Key& key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   Direction direction) {
    auto ctx = std::make_unique<CipherContext>();
    EVP_CIPHER_CTX* c = ctx->ctx;
    const bool seal = direction == Direction::Seal;
    // The cipher goes in first and the key and nonce last, since the nonce length is a setting of
    // the chosen cipher and has to stand before the nonce is read. Each step runs only if the one
    // before it succeeded.
    bool ok = c != nullptr &&
              (seal ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                    : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLen, nullptr) == 1;
    ok = ok && (seal ? EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data())
                     : EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data())) == 1;
    if (!ok) {
        return fail(AppError::custom(
            fmt::format("AES 初始化失败: {}", openssl_error("cipher could not be set up"))));
    }
    return GcmStream(std::move(ctx), direction);
}

Result<void> GcmStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    // passed_ never exceeds the limit, so this subtraction cannot wrap.
    if (in.size() > kGcmMaxMessage - passed_) {
        return fail(AppError::custom(fmt::format(
            "加密失败: message of more than {} bytes exceeds the cipher's limit", kGcmMaxMessage)));
    }
    const bool seal = direction_ == Direction::Seal;
    std::size_t done = 0;
    while (done < in.size()) {
        // EVP lengths are int, so large input goes in steps of at most 2^30 bytes: 2.5 GiB takes
        // two full steps and one of half a GiB.
        int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, 1 << 30));
        int written = 0;
        int rc = seal ? EVP_EncryptUpdate(ctx_->ctx, out + done, &written, in.data() + done, chunk)
                      : EVP_DecryptUpdate(ctx_->ctx, out + done, &written, in.data() + done, chunk);
        // GCM gives out one byte for each byte taken in, so a different count is a failure too.
        // Steps already written to out stay there.
        if (rc != 1 || written != chunk) {
            return fail(AppError::custom(
                fmt::format("加密失败: {}", openssl_error("cipher refused the input"))));
        }
        done += static_cast<std::size_t>(written);
    }
    passed_ += in.size();
    return {};
}

Result<std::array<std::uint8_t, kGcmTagLen>> GcmStream::finish_seal() {
    std::array<std::uint8_t, kGcmTagLen> tag{};
    std::uint8_t rest[16];
    int final_len = 0;
    // The tag can be fetched only after the final call, which writes no bytes in GCM; rest merely
    // gives it somewhere to point. A stream begun with Open is turned away before the cipher is
    // touched.
    bool ok = direction_ == Direction::Seal &&
              EVP_EncryptFinal_ex(ctx_->ctx, rest, &final_len) == 1 && final_len == 0 &&
              EVP_CIPHER_CTX_ctrl(ctx_->ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag.data()) == 1;
    if (!ok) {
        return fail(AppError::custom(
            fmt::format("加密失败: {}", openssl_error("cipher refused to finish"))));
    }
    return tag;
}

bool GcmStream::finish_open(std::span<const std::uint8_t, kGcmTagLen> tag) {
    // The control call takes a non-const pointer, hence a copy of the caller's tag.
    std::array<std::uint8_t, kGcmTagLen> copy{};
    std::copy(tag.begin(), tag.end(), copy.begin());
    std::uint8_t rest[16];
    int final_len = 0;
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    bool ok = direction_ == Direction::Open &&
              EVP_CIPHER_CTX_ctrl(ctx_->ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, copy.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx_->ctx, rest, &final_len) == 1 && final_len == 0;
    // Only a bool goes back, so the queued OpenSSL errors are dropped here; otherwise a later
    // openssl_error could report them for an unrelated failure.
    if (!ok) ERR_clear_error();
    return ok;
}

GcmRandomAccess::GcmRandomAccess(std::unique_ptr<CipherContext> ctx,
                                 std::span<const std::uint8_t, kGcmNonceLen> nonce)
    : ctx_(std::move(ctx)) {
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}
GcmRandomAccess::GcmRandomAccess(GcmRandomAccess&&) noexcept = default;
GcmRandomAccess& GcmRandomAccess::operator=(GcmRandomAccess&&) noexcept = default;
GcmRandomAccess::~GcmRandomAccess() = default;

Result<GcmRandomAccess> GcmRandomAccess::begin(const Key& key,
                                               std::span<const std::uint8_t, kGcmNonceLen> nonce) {
    auto ctx = std::make_unique<CipherContext>();
    // Only the key is set; open_at supplies the counter block, since positioned_ starts out false.
    // Encryption serves for opening because counter mode XORs the same keystream in both
    // directions.
    if (ctx->ctx == nullptr ||
        EVP_EncryptInit_ex(ctx->ctx, EVP_aes_256_ctr(), nullptr, key.data(), nullptr) != 1) {
        return fail(AppError::custom(
            fmt::format("AES 初始化失败: {}", openssl_error("cipher could not be set up"))));
    }
    return GcmRandomAccess(std::move(ctx), nonce);
}

Result<void> GcmRandomAccess::open_at(std::uint64_t offset, std::span<const std::uint8_t> in,
                                      std::uint8_t* out) {
    auto refused = [] {
        return fail(AppError::custom(
            fmt::format("加密失败: {}", openssl_error("cipher refused the input"))));
    };
    // offset is tested first so that the subtraction cannot wrap.
    if (offset > kGcmMaxMessage || in.size() > kGcmMaxMessage - offset) {
        return fail(AppError::custom(fmt::format(
            "加密失败: message of more than {} bytes exceeds the cipher's limit", kGcmMaxMessage)));
    }
    EVP_CIPHER_CTX* c = ctx_->ctx;
    // A read that starts at next_ carries on with the keystream where the last one ended; any
    // other offset sets the counter anew.
    if (!positioned_ || offset != next_) {
        // The counter block of the block that holds `offset`, then the
        // keystream up to the offset within it.
        std::array<std::uint8_t, 16> counter{};
        std::copy(nonce_.begin(), nonce_.end(), counter.begin());
        // Offset 100 lies in block 6, so counter 8 is written big-endian after the nonce, and
        // within is 4. The last byte the limit allows falls under counter 2^32 - 1.
        const auto block = static_cast<std::uint32_t>(2 + offset / 16);
        for (int i = 0; i < 4; ++i)
            counter[kGcmNonceLen + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(block >> (24 - 8 * i));
        // Null for cipher and key keeps what begin set and replaces just the counter block.
        if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, counter.data()) != 1) return refused();
        std::uint8_t skip[16] = {};
        int skipped = 0;
        const int within = static_cast<int>(offset % 16);
        // Enciphering zero bytes uses up the keystream that lies before the offset in its block;
        // the output is thrown away.
        if (within > 0 &&
            (EVP_EncryptUpdate(c, skip, &skipped, skip, within) != 1 || skipped != within))
            return refused();
        positioned_ = true;
    }
    std::size_t done = 0;
    while (done < in.size()) {
        int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, 1 << 30));
        int written = 0;
        if (EVP_EncryptUpdate(c, out + done, &written, in.data() + done, chunk) != 1 ||
            written != chunk) {
            // The counter may have moved part of the way, so the next call must set it anew even
            // at offset next_.
            positioned_ = false;
            return refused();
        }
        done += static_cast<std::size_t>(written);
    }
    next_ = offset + in.size();
    return {};
}

}  // namespace velmora::crypto
