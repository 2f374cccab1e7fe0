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

#include "services/http/client.h"

namespace velmora::services::image_download {

struct FetchedImage {
    std::vector<std::uint8_t> bytes;
    std::string extension;  // lower case: png, jpg, gif, bmp, webp, svg
};

// Which peer addresses a fetch may connect to. The program's refuses
// loopback, private, link-local and unique-local addresses; tests admit
// 127.0.0.1 alone.
using AddressPolicy = http::AddressPolicy;

// The largest image accepted: 20 MiB.
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
// Redirects followed before the download gives up.
inline constexpr int kMaxImageRedirects = 5;

// The user agent of the program's fetches of a page and its images: some
// servers answer other clients with a different page, or with none.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The stem a downloaded image is stored under: "photo" of
// "https://host/a/photo.jpg?x=1", "image" when the address ends without a
// name.
std::string name_from_url(std::string_view url);

// The image's bytes and kind, or the failure text the UI shows. Without a
// referer (none or empty) the built-in table by host chooses one.
std::expected<FetchedImage, std::string> fetch_image_bytes(
    std::string_view url, const std::optional<std::string>& referer,
    AddressPolicy policy = AddressPolicy::PublicOnly);

// The same with full peer rules (tests pin host names to addresses).
std::expected<FetchedImage, std::string> fetch_image_bytes(
    std::string_view url, const std::optional<std::string>& referer, const http::PeerRules& peers);

}  // namespace velmora::services::image_download
