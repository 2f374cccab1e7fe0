// Downloading an image the page names by URL: the URL safety check before
// the first request and after every redirect, the size cap, and the kind
// read from the bytes themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::image_download {

struct FetchedImage {
    std::vector<std::uint8_t> bytes;
    std::string extension;  // lower case: png, jpg, gif, bmp, webp, svg
};

// Which peer addresses a fetch may connect to. The program's refuses
// loopback, private, link-local and unique-local addresses; tests admit
// 127.0.0.1 alone.
enum class AddressPolicy { PublicOnly, PublicAndLoopbackV4 };

// The image's bytes and kind, or the failure text the UI shows.
std::expected<FetchedImage, std::string> fetch_image_bytes(
    std::string_view url, const std::optional<std::string>& referer,
    AddressPolicy policy = AddressPolicy::PublicOnly);

}  // namespace velmora::services::image_download
