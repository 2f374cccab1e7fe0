// The SigV4 query-string signer: canonical request, string to sign, the
// derived signing key and the final URL.
#include "services/s3/presign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include "util/hash.h"
#include "vl_core/text.h"

namespace velmora::services::s3 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

Digest hmac_sha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return out;
}

std::string_view as_view(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Lower-case digits, as SigV4 writes its hashes and signature; uri_encode has a table of its own
// because percent-encoding there uses upper case.
std::string hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

struct ParsedUrl {
    std::string host;  // as signed: lower case, without the scheme's default port
    std::string path;  // "/" when the URL has none
};

// Under https, the authority Store:443 followed by /b/k gives the host store and the path /b/k.
// The host has to equal the Host header the client sends, or the store computes another signature.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("URL 缺少协议");
    const std::string scheme = vl_core::ascii_lower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return std::unexpected("URL 协议不是 http 或 https");
    std::string_view rest = url.substr(scheme_end + 3);
    // presign_url appends the question mark and the query itself, so a URL that already had either
    // part would come out malformed.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return std::unexpected("待签名的 URL 不能带查询或片段");
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::unexpected("URL 主机无效");
    }
    ParsedUrl parsed;
    parsed.host = vl_core::ascii_lower(authority);
    const std::string_view default_port = scheme == "http" ? ":80" : ":443";
    // The colon belongs to the suffix, so store:8443 keeps its port under https. The size test
    // keeps an authority that is nothing but the port from becoming empty.
    if (parsed.host.ends_with(default_port) && parsed.host.size() > default_port.size()) {
        parsed.host.erase(parsed.host.size() - default_port.size());
    }
    // A client requests / for a URL without a path, so that is what gets signed; a path that is
    // present is kept byte for byte.
    parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    return parsed;
}

std::string format_utc(std::chrono::system_clock::time_point now, const char* format) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace

std::string uri_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Bytes from 0x80 up are negative where char is signed and would index kDigits out of
        // range. An é in UTF-8 becomes %C3%A9. The percent sign is encoded as well, so encoding a
        // text twice turns %20 into %2520.
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0f];
        }
    }
    return out;
}

std::expected<std::string, std::string> presign_url(const PresignInput& input) {
    if (input.credentials == nullptr) return std::unexpected("缺少访问密钥");
    auto parsed = parse_url(input.url);
    if (!parsed) return std::unexpected(parsed.error());

    const std::string amz_date = format_utc(input.now, "%Y%m%dT%H%M%SZ");
    // Cut from amz_date rather than formatted anew, so the day in the scope and in the signing key
    // agrees with X-Amz-Date.
    const std::string date = amz_date.substr(0, 8);
    const std::string scope =
        date + "/" + std::string(input.region) + "/" + std::string(input.service) + "/aws4_request";

    // The query in the order it is sent: the caller's parameters, then ours.
    std::vector<std::pair<std::string, std::string>> params;
    params.reserve(input.query.size() + 5);
    // Encoding happens once, here; the query that is sent and the canonical query are both built
    // from these strings and so carry the same bytes.
    for (const auto& p : input.query) {
        params.emplace_back(uri_encode(p.name, false), uri_encode(p.value, false));
    }
    params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
    params.emplace_back("X-Amz-Credential",
                        uri_encode(input.credentials->access_key_id + "/" + scope, false));
    params.emplace_back("X-Amz-Date", amz_date);
    params.emplace_back("X-Amz-Expires", std::to_string(input.lifetime.count()));
    params.emplace_back("X-Amz-SignedHeaders", "host");

    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        query += name;
        query += '=';
        query += value;
    }

    // The canonical query sorts the encoded pairs by name, then by value.
    auto sorted = params;
    // The order is by bytes, capitals first: X-Amz-Date sorts before a caller's partNumber,
    // although it is sent after it. Sorting a copy leaves params in sending order.
    std::sort(sorted.begin(), sorted.end());
    std::string canonical_query;
    for (const auto& [name, value] : sorted) {
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += name;
        canonical_query += '=';
        canonical_query += value;
    }

    std::string canonical_request;
    canonical_request.reserve(256 + parsed->path.size() + canonical_query.size());
    canonical_request += input.method;
    canonical_request += '\n';
    canonical_request += parsed->path;
    canonical_request += '\n';
    canonical_request += canonical_query;
    canonical_request += "\nhost:";
    canonical_request += parsed->host;
    // The first newline ends the host line and the second is the empty line that closes the
    // headers; then come the list of signed headers and the marker that stands in place of a
    // payload hash.
    canonical_request += "\n\nhost\nUNSIGNED-PAYLOAD";

    std::string string_to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" +
                                 util::sha256_hex(canonical_request);

    // Each result keys the next step as 32 raw bytes, not as hex. Date, region, service and
    // aws4_request follow the order of the scope; another order would give a key the store does
    // not derive.
    Digest key = hmac_sha256("AWS4" + input.credentials->secret_access_key, date);
    key = hmac_sha256(as_view(key), input.region);
    key = hmac_sha256(as_view(key), input.service);
    key = hmac_sha256(as_view(key), "aws4_request");
    const std::string signature = hex(hmac_sha256(as_view(key), string_to_sign));

    // Built from the URL as passed, not from the normalized host. The signature comes last because
    // it cannot be part of the query it signs.
    std::string url(input.url);
    url += '?';
    url += query;
    url += "&X-Amz-Signature=";
    url += signature;
    return url;
}

}  // namespace velmora::services::s3
