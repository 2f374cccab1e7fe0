// Text handed to the byte-oriented crypto and file calls without a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::util {

// The bytes of `text`, valid as long as the text is.
inline std::span<const std::uint8_t> byte_view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmora::util
