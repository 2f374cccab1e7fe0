// The "s3" backend: a sync store kept as objects in one bucket of an
// S3-compatible object store, below an optional key prefix. The bucket is
// addressed in path style (http://host/bucket/key), every request is a
// presigned URL made just before it is sent, and requests go one at a time
// through the shared HTTP client on the sync runtime. Nothing is retried,
// cached or kept between operations.
//
// Note paths and attachment hashes come from a remote manifest, that is
// from other devices: a path that validate_rel_path refuses and a hash that
// validate_attachment_hash refuses fail before any request, so no manifest
// can steer a request out of the prefix or the bucket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/http/client.h"
#include "services/s3/presign.h"
#include "services/sync_v1/backend.h"

namespace velmora::services::sync_v1 {

// The decoded settings of an "s3" backend row.
struct S3Config {
    std::string endpoint;
    std::string bucket;
    std::string access_key;
    std::string secret_key;  // unsealed
    std::string region = "auto";
    std::string prefix;
};

// A silent store must not hold a sync run for ever: no connection within
// 15 s, or less than one byte a second for 60 s, fails the request. There
// is no overall limit, so large attachments still go through.
inline constexpr std::chrono::seconds kS3ConnectTimeout{15};
inline constexpr std::chrono::seconds kS3ReadTimeout{60};
struct S3Timeouts {
    std::chrono::milliseconds connect = kS3ConnectTimeout;
    std::chrono::seconds read = kS3ReadTimeout;
};
// A presigned URL is valid this long after it is made.
inline constexpr std::chrono::seconds kS3PresignLifetime{300};
// The listing's guard against a store that never ends it.
inline constexpr std::size_t kS3MaxListPages = 10'000;

class S3Backend final : public Backend {
  public:
    // The backend for `config`: the endpoint without its trailing "/" must
    // parse as a URL ("S3 endpoint 无效: {}"); the bucket base URL, the
    // endpoint resolved against the bucket name and "/", must be http or
    // https with a host ("S3 bucket 初始化失败: {}"). An empty region is
    // "us-east-1"; the prefix loses its leading and trailing "/". Tests
    // shorten the time-outs.
    static Result<std::unique_ptr<S3Backend>> open(
        const S3Config& config, const http::HttpClient& client = http::shared_http_client(),
        S3Timeouts timeouts = {});

    std::string_view kind() const override { return "s3"; }
    Result<void> test_connection() override;
    Result<std::optional<SyncManifestV1>> read_manifest() override;
    Result<void> write_manifest(const SyncManifestV1& manifest) override;
    Result<void> put_note(std::string_view remote_path, std::string_view text) override;
    // One PUT after the other, whatever `concurrency` says.
    std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                              unsigned concurrency) override;
    Result<std::optional<std::string>> get_note(std::string_view remote_path) override;
    Result<void> delete_note(std::string_view remote_path) override;
    Result<void> put_attachment(std::string_view hash, std::string_view bytes) override;
    using Backend::get_attachment;
    Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                      std::uint64_t max_bytes) override;
    Result<bool> has_attachment(std::string_view hash) override;
    Result<std::vector<std::string>> list_attachments() override;
    // S3 cannot tell: always none, without a request.
    Result<std::optional<std::vector<std::string>>> list_root_files() override {
        return std::nullopt;
    }

    // "http://host[:port]/[path/]bucket/"; an object's URL is this followed
    // by its encoded key.
    const std::string& bucket_base_url() const { return base_url_; }
    const std::string& region() const { return region_; }
    const std::string& prefix() const { return prefix_; }
    // The key of a name below the backend's root: "{prefix}/{name}", or the
    // name alone without a prefix.
    std::string object_key(std::string_view name) const;

  private:
    S3Backend(std::string base_url, std::string region, s3::Credentials credentials,
              std::string prefix, const http::HttpClient& client, S3Timeouts timeouts)
        : base_url_(std::move(base_url)),
          region_(std::move(region)),
          credentials_(std::move(credentials)),
          prefix_(std::move(prefix)),
          client_(&client),
          timeouts_(timeouts) {}

    // One request each; the key is the full object key.
    Result<void> put_object(const std::string& key, std::string_view bytes,
                            std::string_view content_type);
    // A body of more than `max_bytes` fails with `too_large` when one is
    // given (else with "S3 读取响应失败: {}").
    Result<std::optional<std::string>> get_object(const std::string& key,
                                                  std::optional<std::size_t> max_bytes = {},
                                                  std::optional<AppError> too_large = {});
    Result<long> head_object(const std::string& key);
    Result<void> delete_object(const std::string& key);
    Result<std::string> list_objects_page(const std::string& prefix,
                                          const std::optional<std::string>& token);

    // A request to `url` (signed here, just before it goes out) with the
    // S3 time-outs.
    http::HttpResult send(std::string_view method, const std::string& url,
                          std::span<const s3::QueryParam> query, std::string body,
                          std::string_view content_type, std::size_t max_body_bytes);

    std::string base_url_;
    std::string region_;
    s3::Credentials credentials_;
    std::string prefix_;
    const http::HttpClient* client_;
    S3Timeouts timeouts_;
};

}  // namespace velmora::services::sync_v1
