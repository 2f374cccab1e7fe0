// Content hashes as every writer of notes and snapshots stores them.
#pragma once

#include <string>
#include <string_view>

#include "vl_core/hash.h"

namespace velmora::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view bytes) {
    return vl_core::sha256_hex(bytes);
}

}  // namespace velmora::util
