// SHA-256 in lower-case hexadecimal and random version-4 UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace vl_core {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The content hash stored beside every note: SHA-256 of the content's UTF-8
// bytes exactly as stored.
inline std::string content_hash(std::string_view content) {
    return sha256_hex(content);
}

// A random version-4 UUID (RFC 4122) in 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace vl_core
