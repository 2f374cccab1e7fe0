// Overwriting key material before its memory is given up, in a way the
// compiler may not drop as a dead store.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <span>

namespace velmora::crypto {

inline void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes a key when the scope that holds it ends, on every return path.
template <std::size_t N>
class WipeOnExit {
  public:
    explicit WipeOnExit(std::array<std::uint8_t, N>& key) : key_(key) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(key_); }

  private:
    std::array<std::uint8_t, N>& key_;
};

}  // namespace velmora::crypto
