// AES-256-GCM over data that passes in pieces, for files that are sealed or
// opened without being held in memory whole (snapshot packages). No
// associated data, a 12-byte nonce and a 16-byte tag: the same cipher as the
// blobs of crypto.h, so a piecewise seal of some bytes equals the one-shot
// seal of the same bytes under the same key and nonce. An opened piece is
// not to be trusted before finish_open has checked the tag; once it has, a
// GcmRandomAccess opens any piece of the same message again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/crypto.h"

namespace velmora::crypto {

inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;
// AES-GCM's limit for one message under one nonce.
inline constexpr std::uint64_t kGcmMaxMessage = (std::uint64_t{1} << 36) - 32;

// The library's cipher state that both classes below hold (gcm_stream.cpp).
struct CipherContext;

class GcmStream {
  public:
    enum class Direction { Seal, Open };

    // "AES 初始化失败: {}" when the cipher cannot be set up.
    static Result<GcmStream> begin(const Key& key,
                                   std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                   Direction direction);

    GcmStream(GcmStream&&) noexcept;
    GcmStream& operator=(GcmStream&&) noexcept;
    ~GcmStream();

    // Turns `in` into as many bytes at `out` (which may be `in` itself).
    // "加密失败: {}" when the cipher refuses, or when the message would pass
    // kGcmMaxMessage bytes.
    Result<void> update(std::span<const std::uint8_t> in, std::uint8_t* out);

    // Sealing: the tag of everything passed through update.
    Result<std::array<std::uint8_t, kGcmTagLen>> finish_seal();
    // Opening: whether `tag` authenticates everything passed through update.
    bool finish_open(std::span<const std::uint8_t, kGcmTagLen> tag);

  private:
    GcmStream(std::unique_ptr<CipherContext> ctx, Direction direction);
    std::unique_ptr<CipherContext> ctx_;
    Direction direction_;
    std::uint64_t passed_ = 0;
};

// Opens the ciphertext of one GCM message at any offset, without its tag:
// GCM enciphers with AES in counter mode, the counter of the message's
// first block being the nonce followed by the 32-bit 2, so the block at
// offset o takes nonce || 2 + o / 16 (below kGcmMaxMessage the 32-bit
// counter never wraps). For a message whose tag GcmStream::finish_open has
// accepted: nothing here checks it.
class GcmRandomAccess {
  public:
    // "AES 初始化失败: {}" when the cipher cannot be set up.
    static Result<GcmRandomAccess> begin(const Key& key,
                                         std::span<const std::uint8_t, kGcmNonceLen> nonce);

    GcmRandomAccess(GcmRandomAccess&&) noexcept;
    GcmRandomAccess& operator=(GcmRandomAccess&&) noexcept;
    ~GcmRandomAccess();

    // Turns the ciphertext `in`, found at `offset` of the message, into as
    // many plain bytes at `out` (which may be `in` itself). "加密失败: {}"
    // past kGcmMaxMessage or when the cipher refuses.
    Result<void> open_at(std::uint64_t offset, std::span<const std::uint8_t> in, std::uint8_t* out);

  private:
    GcmRandomAccess(std::unique_ptr<CipherContext> ctx,
                    std::span<const std::uint8_t, kGcmNonceLen> nonce);
    std::unique_ptr<CipherContext> ctx_;
    std::array<std::uint8_t, kGcmNonceLen> nonce_{};
    // Whether the cipher's counter stands at next_, the offset where reads
    // in a row go on.
    bool positioned_ = false;
    std::uint64_t next_ = 0;
};

}  // namespace velmora::crypto
