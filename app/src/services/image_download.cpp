/*
 * Fetches an image over HTTP and decides from the bytes received whether it is one and of which
 * kind. fetch_image_bytes picks a Referer, fills in the request with its limits and peer rules,
 * and turns each kind of failure into a text for the user. A successful answer then goes through
 * image_kind, whose result becomes the extension. name_from_url is independent of the fetch and
 * only works on the URL's text.
 */
#include "services/image_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "services/asset_path.h"
#include "services/attachment.h"
#include "vl_core/text.h"

namespace velmora::services::image_download {

namespace {

// Image hosts that refuse a request without a page of their own as Referer.
// No host needs one yet; an entry is a host and the Referer it expects.
constexpr std::array<std::pair<std::string_view, std::string_view>, 0> kRefererByHost{};

// The host of a URL in lower case, or "" when it has none.
std::string host_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    auto rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // An IPv6 literal contains colons, so it is cut after its bracket: "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (!rest.empty() && rest.front() == '[')
        return vl_core::ascii_lower(std::string(rest.substr(0, rest.find(']') + 1)));
    return vl_core::ascii_lower(std::string(rest.substr(0, rest.find(':'))));
}

// The comparison is exact and host_of yields lower case without a port, so table entries must be
// written the same way.
std::optional<std::string> referer_for_host(std::string_view host) {
    for (const auto& [listed, referer] : kRefererByHost)
        if (listed == host) return std::string(referer);
    return std::nullopt;
}

bool starts_with_bytes(const std::vector<std::uint8_t>& bytes, std::string_view prefix,
                       std::size_t offset = 0) {
    // Keeps the comparison inside the buffer: a body shorter than offset plus prefix is simply no
    // match.
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<long>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The image kind the bytes show, or none.
std::optional<std::string> image_kind(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= 3) return std::nullopt;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "jpg";
    if (starts_with_bytes(bytes, "GIF8")) return "gif";
    if (starts_with_bytes(bytes, "BM")) return "bmp";
    // RIFF is a container shared with formats such as WAV and AVI, so the form type at byte 8 has
    // to match too.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "webp";

    // SVG has no fixed signature, so the start of the body is examined as text. The cut at 512
    // bytes may split a character, which the lossy conversion tolerates; an <svg tag that follows
    // an XML prolog must begin within this range to be found.
    std::size_t head = std::min<std::size_t>(bytes.size(), 512);
    std::string text =
        vl_core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), head));
    std::string_view view = text;
    if (view.starts_with("\xef\xbb\xbf")) view.remove_prefix(3);
    std::string lowered = vl_core::ascii_lower(std::string(vl_core::trim_white_space(view)));
    // A login or error page served with status 200 ends here and is not taken for an image.
    if (lowered.starts_with("<!doctype html") || lowered.starts_with("<html")) return std::nullopt;
    if (lowered.starts_with("<svg")) return "svg";
    if (lowered.starts_with("<?xml") && lowered.find("<svg") != std::string::npos) return "svg";
    return std::nullopt;
}

}  // namespace

std::string name_from_url(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // A URL without a slash after its host has an empty path, so the host is never used as the
    // name. rfind then gives npos, npos + 1 wraps to 0, and the empty result becomes "image"
    // below.
    std::string last = asset_path::percent_decode_or_keep(path.substr(path.rfind('/') + 1));
    std::string stem(attachment::split_extension(last).stem);
    return stem.empty() ? std::string("image") : stem;
}

std::expected<FetchedImage, std::string> fetch_image_bytes(
    std::string_view url, const std::optional<std::string>& referer, AddressPolicy policy) {
    return fetch_image_bytes(url, referer, http::PeerRules{policy, {}});
}

std::expected<FetchedImage, std::string> fetch_image_bytes(
    std::string_view url, const std::optional<std::string>& referer, const http::PeerRules& peers) {
    // The caller's referer wins over the table; an empty string counts as none.
    std::optional<std::string> sent_referer =
        referer && !referer->empty() ? referer : referer_for_host(host_of(url));

    http::Request request;
    request.url = std::string(url);
    request.user_agent = std::string(kBrowserUserAgent);
    request.headers.push_back({"Accept", "image/*,*/*;q=0.8"});
    if (sent_referer) request.headers.push_back({"Referer", *sent_referer});
    request.max_body_bytes = kMaxImageBytes;
    request.max_redirects = kMaxImageRedirects;
    request.peers = peers;

    const std::string shown_referer = sent_referer.value_or("");
    auto status_failure = [&](long status) {
        return fmt::format("下载失败 HTTP {} (referer={})", status, shown_referer);
    };
    auto answer = http::get(request);
    if (!answer) {
        const http::Failure& f = answer.error();
        // The status line came before the body: a refused status is the reason.
        bool refused_status = f.status != 0 && (f.status < 200 || f.status > 299);
        switch (f.kind) {
            case http::FailureKind::UrlRefused:
            case http::FailureKind::AddressRefused:
                return std::unexpected("图片链接不安全: " + f.detail);
            case http::FailureKind::BadHeader:
                return std::unexpected("请求失败: " + f.detail);
            case http::FailureKind::TooManyRedirects:
                return std::unexpected(
                    fmt::format("图片链接重定向次数过多（超过 {} 次）", kMaxImageRedirects));
            case http::FailureKind::Request:
                return std::unexpected("请求失败: " + f.detail);
            case http::FailureKind::BodyTooLarge:
                if (refused_status) return std::unexpected(status_failure(f.status));
                return std::unexpected(fmt::format("图片过大: {} 字节，上限 {} MB", f.body_bytes,
                                                   kMaxImageBytes / (1024 * 1024)));
            case http::FailureKind::BodyRead:
                if (refused_status) return std::unexpected(status_failure(f.status));
                return std::unexpected("读取响应失败: " + f.detail);
        }
        return std::unexpected("请求失败: " + f.detail);
    }
    http::Response& response = *answer;
    // http::get can also succeed with a status outside 2xx, so the status is tested again here
    // before the body is examined.
    if (response.status < 200 || response.status > 299)
        return std::unexpected(status_failure(response.status));

    // The server's content type does not take part in the decision; it appears only in the failure
    // text.
    auto kind = image_kind(response.body);
    if (!kind)
        return std::unexpected(
            fmt::format("响应不是有效图片（content-type={}, {} 字节，可能是防盗链/登录页），url={}",
                        response.content_type, response.body.size(), url));
    return FetchedImage{std::move(response.body), std::move(*kind)};
}

}  // namespace velmora::services::image_download
