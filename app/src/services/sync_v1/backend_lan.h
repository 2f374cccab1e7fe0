// The sync backend on another desktop's LAN sync server (kind "lan"): the
// store is that desktop's "lan-vault", reached over HTTPS under
// /vl-lan/v1 with the paired bearer token. Trust rests on the paired
// certificate fingerprint alone (PinnedCertVerifier); no proxy is used.
//
// Writes and the manifest read take the peer's one sync lease first (a busy
// peer is asked again every second for lease_wait); once held, every request
// carries it in "x-vl-lease", and the backend gives it back when it is
// destroyed. The first request chooses the base URL by probing /ping on each
// configured address; when none answers, the peer is looked for by mDNS and
// the addresses found are handed to the engine once
// (take_rediscovered_hosts), which keeps them for the next run.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/http/client.h"
#include "services/sync_v1/backend.h"

namespace velmora::services::sync_v1 {

inline constexpr const char* kLanApiPrefix = "/vl-lan/v1";
inline constexpr const char* kLanLeaseHeader = "x-vl-lease";
inline constexpr const char* kLanFingerprintMismatch = "电脑端证书指纹与配对时不一致";
inline constexpr const char* kLanPeerBusy = "电脑端正在同步，请稍后再试";
inline constexpr const char* kLanNoHosts = "配对信息里没有电脑地址，请在电脑端重新生成二维码后再扫";

// The server check of the backend's HTTPS client: the server is accepted
// exactly when the SHA-256 fingerprint of its own certificate equals the
// paired one, ASCII case ignored (chain, host name, dates and revocation
// are not looked at). OpenSSL's default provider verifies the handshake
// signatures against that certificate's key, as for any TLS peer.
class PinnedCertVerifier final : public http::ServerCertCheck {
  public:
    explicit PinnedCertVerifier(std::string fingerprint) : fingerprint_(std::move(fingerprint)) {}
    std::optional<std::string> check(std::string_view leaf_der) const override;
    const std::string& fingerprint() const { return fingerprint_; }
    // "PinnedCertVerifier { fingerprint: ..., provider: default }".
    std::string debug_text() const;

  private:
    std::string fingerprint_;
};

// The mDNS look-up of the paired desktop: its IPv4 endpoints for a
// fingerprint within about the time-out, empty when none announced itself.
using FindDesktop = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    std::string_view fingerprint, std::chrono::milliseconds timeout)>;

struct LanBackendSettings {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;  // unsealed
    // How long a re-discovery browses; zero switches it off.
    std::chrono::milliseconds discovery_timeout{4000};
    // How long ensure_lease asks a busy peer again.
    std::chrono::milliseconds lease_wait{60'000};
    // None: no re-discovery (as a zero time-out).
    FindDesktop find_desktop;
};

// "https://{host}" for a host text with ":" (it names its port),
// "https://{host}:{port}" otherwise; blank texts are skipped, the order and
// duplicates kept.
std::vector<std::string> host_base_urls(std::span<const std::string> hosts, std::uint16_t port);

class LanBackend final : public Backend {
  public:
    // Fails with kLanNoHosts when the hosts give no base URL.
    static Result<std::unique_ptr<LanBackend>> open(LanBackendSettings settings);
    // Gives the lease back (DELETE /lease/{id}); a failure is only logged.
    ~LanBackend() override;

    std::string_view kind() const override { return "lan"; }
    Result<void> test_connection() override;
    Result<std::optional<SyncManifestV1>> read_manifest() override;
    Result<void> write_manifest(const SyncManifestV1& manifest) override;
    Result<void> put_note(std::string_view remote_path, std::string_view text) override;
    // One PUT per note, in order; every note is tried.
    std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                              unsigned concurrency) override;
    // Bytes that are not UTF-8 fail with "笔记不是 UTF-8: {}".
    Result<std::optional<std::string>> get_note(std::string_view remote_path) override;
    Result<void> delete_note(std::string_view remote_path) override;
    Result<void> put_attachment(std::string_view hash, std::string_view bytes) override;
    using Backend::get_attachment;
    Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                      std::uint64_t max_bytes) override;
    Result<bool> has_attachment(std::string_view hash) override;
    Result<std::vector<std::string>> list_attachments() override;
    Result<std::optional<std::vector<std::string>>> list_root_files() override;
    std::optional<std::vector<std::string>> take_rediscovered_hosts() override;

    const std::vector<std::string>& base_urls() const { return base_urls_; }
    const PinnedCertVerifier& verifier() const { return *verifier_; }

  private:
    enum class Method { Get, Post, Put, Delete, Head };
    struct LanRequest {
        Method method = Method::Get;
        std::string path;                      // below the API prefix
        std::optional<std::string> note_path;  // sent as ?path=
        std::optional<std::string> body;
        bool absent_on_404 = false;
        // The most answer bytes taken, and the failure of a larger answer
        // (none: the client's limit, and a read failure above it).
        std::optional<std::size_t> max_body_bytes;
        std::optional<AppError> too_large;
    };

    LanBackend(LanBackendSettings settings, std::vector<std::string> base_urls);

    Result<std::optional<http::HttpResponse>> send(const LanRequest& request);
    Result<std::optional<std::string>> get_optional(std::string path,
                                                    std::optional<std::string> note_path,
                                                    std::optional<std::size_t> max_bytes = {},
                                                    std::optional<AppError> too_large = {});
    Result<void> ensure_lease();
    Result<std::string> base_url();
    std::optional<std::string> probe_base_urls(std::span<const std::string> urls);
    Result<std::string> rediscover();
    AppError unreachable_error() const;
    void release();

    const std::vector<std::string> base_urls_;
    const std::string fingerprint_;
    const std::string token_;
    const std::chrono::milliseconds discovery_timeout_;
    const std::chrono::milliseconds lease_wait_;
    const FindDesktop find_desktop_;
    const std::shared_ptr<const PinnedCertVerifier> verifier_;
    const http::HttpClient client_;

    std::mutex base_mutex_;
    std::optional<std::string> current_base_;  // GUARDED_BY(base_mutex_)
    std::mutex hosts_mutex_;
    std::optional<std::vector<std::string>> rediscovered_hosts_;  // GUARDED_BY(hosts_mutex_)
    std::mutex lease_mutex_;
    std::optional<std::string> lease_id_;  // GUARDED_BY(lease_mutex_)
};

}  // namespace velmora::services::sync_v1
