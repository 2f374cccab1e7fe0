// AWS Signature Version 4 in its query-string ("presigned") form: a URL that
// carries its own authorization for a short while, as S3 and the stores that
// speak its protocol accept it. Only the host is signed and the payload is
// not ("UNSIGNED-PAYLOAD"), so a request needs no header besides the ones
// the caller wants (an upload's content type) and no Authorization header.
//
// The URL that comes out has the caller's query parameters first, in the
// caller's order, then X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
// X-Amz-Expires, X-Amz-SignedHeaders and X-Amz-Signature. It holds a valid
// authorization until it expires: keep it out of error texts and logs
// (redact_presigned).
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::services::s3 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

struct QueryParam {
    std::string name;
    std::string value;  // raw; the signer encodes it
};

struct PresignInput {
    std::string_view method;  // "GET", "PUT", "HEAD", "DELETE"
    // "http://host[:port]/path" or https, no query and no fragment; the path
    // percent-encoded already (encode_key_path), since S3 signs it as sent.
    std::string_view url;
    std::span<const QueryParam> query;
    std::string_view region;
    std::string_view service = "s3";
    const Credentials* credentials = nullptr;
    std::chrono::system_clock::time_point now;
    std::chrono::seconds lifetime{300};
};

// The presigned URL, or a short reason when the URL is not of the form above.
std::expected<std::string, std::string> presign_url(const PresignInput& input);

// Every byte percent-encoded (upper-case hex) except ASCII letters, digits,
// "-", ".", "_", "~" and, with `keep_slash`, "/".
std::string uri_encode(std::string_view bytes, bool keep_slash);

// An object key as a URL path below the bucket: uri_encode keeping "/".
inline std::string encode_key_path(std::string_view key) {
    return uri_encode(key, true);
}

}  // namespace velmora::services::s3
