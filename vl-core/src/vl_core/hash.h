// SHA-256 in lower-case hexadecimal and random version-4 UUIDs.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vl_core {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed in pieces, for many small digests in a row: the one context is
// kept from one digest to the next. Not for use by two threads at once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::string_view bytes);
    // The digest of everything given since the last digest, as 64
    // lower-case hexadecimal digits; the next update starts a new one.
    std::string hex();

  private:
    evp_md_ctx_st* ctx_;
    bool started_ = false;
};

// The content hash stored beside every note: SHA-256 of the content's UTF-8
// bytes exactly as stored.
inline std::string content_hash(std::string_view content) {
    return sha256_hex(content);
}

// A random version-4 UUID (RFC 4122) in 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace vl_core
