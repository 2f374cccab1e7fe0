/*
 * Computes SHA-256 digests, in one call or piecewise, and makes random UUIDs, all written out
 * through one lower-case digit table. Both digest paths share an algorithm looked up once. The
 * piecewise hasher starts a digest lazily at its first update, and finishing it clears the flag so
 * that the same context serves the next.
 */
#include "vl_core/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace vl_core {

static constexpr char kHex[] = "0123456789abcdef";

namespace {

// The algorithm fetched once: naming it by EVP_sha256() makes every digest
// look the implementation up again.
const EVP_MD* sha256_md() {
    // Initialised once even when threads race here, and kept for the life of the process.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

std::string hex_of(const std::array<unsigned char, 32>& digest) {
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, sha256_md(), nullptr);
    return hex_of(digest);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

Sha256& Sha256::update(std::string_view bytes) {
    if (!started_) {
        EVP_DigestInit_ex(ctx_, sha256_md(), nullptr);
        started_ = true;
    }
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    return *this;
}

std::string Sha256::hex() {
    // With no update since the last digest, this starts one, giving the digest of empty input.
    if (!started_) update({});
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &len);
    started_ = false;
    return hex_of(digest);
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system's random source is the fallback; a machine without either cannot run us.
        if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) std::abort();
    }
    // The high half of byte 6 becomes the version, 4: 0xff turns into 0x4f.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant: 0xff turns into 0xbf.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give digit groups of 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace vl_core
