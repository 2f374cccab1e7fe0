// The default window icon, drawn in code so the program carries no image
// file: 32 x 32 pixels of 8-bit RGBA (not premultiplied), rows top to bottom.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::shell {

inline constexpr int kIconSize = 32;

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_default_icon();

}  // namespace velmora::shell
