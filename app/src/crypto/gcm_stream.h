// AES-256-GCM over data that passes in pieces, for files that are sealed or
// opened without being held in memory whole (snapshot packages). No
// associated data, a 12-byte nonce and a 16-byte tag: the same cipher as the
// blobs of crypto.h, so a piecewise seal of some bytes equals the one-shot
// seal of the same bytes under the same key and nonce. An opened piece is
// not to be trusted before finish_open has checked the tag.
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
    struct Ctx;
    explicit GcmStream(std::unique_ptr<Ctx> ctx);
    std::unique_ptr<Ctx> ctx_;
    std::uint64_t passed_ = 0;
};

}  // namespace velmora::crypto
