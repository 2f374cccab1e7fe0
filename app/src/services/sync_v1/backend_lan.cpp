// The LAN peer backend: one blocking HTTPS exchange per operation with the
// peer's LAN sync server, the lease taken before writes, the base URL
// chosen by probing and, failing that, by an mDNS look-up.
#include "services/sync_v1/backend_lan.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "services/lan_sync_identity.h"
#include "services/sync_v1/manifest.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::services::sync_v1::backend_lan";

// The connect and request limits go into the client's settings. Only a probe sets its own, shorter
// ones, so a long transfer is not cut at three seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(300);
// Addresses are probed one after another, so this bounds the wait on each dead one: three
// configured addresses that never answer take about 9 s before the mDNS look-up begins.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kLeasePause = std::chrono::seconds(1);
// The peer refuses bodies above 512 MiB; an answer never needs more.
constexpr std::size_t kMaxAnswerBytes = std::size_t{512} << 20;
// get_note passes kMaxNoteFileBytes as its bound while the client itself stops at kMaxAnswerBytes.
// Both are 536,870,912 bytes; changing one alone would let the refusal of a large note depend on
// which limit is met first.
static_assert(kMaxNoteFileBytes == kMaxAnswerBytes);

// The placeholder takes transport_text of the error. Only send uses this text, for an exchange
// that brought no usable answer; a peer that answered with an error status gets a text of its own.
constexpr const char* kTransportFailure =
    "连不上电脑端（确认电脑开着Velmora、两台设备在同一局域网）: {}";

// These are the defaults for every exchange of the backend; a request may narrow them, as the
// probes do with time and body size and the bounded reads with body size.
http::ClientSettings client_settings(std::shared_ptr<const http::ServerCertCheck> check) {
    http::ClientSettings settings;
    settings.proxy = http::ProxyRule::Direct;
    settings.connect_timeout = kConnectTimeout;
    settings.total_timeout = kRequestTimeout;
    // No redirect is followed, so a request that carries the bearer token goes to the chosen base
    // URL and nowhere else.
    settings.max_redirects = 0;
    settings.max_body_bytes = kMaxAnswerBytes;
    settings.server_cert_check = std::move(check);
    return settings;
}

// The library's own account of a failed exchange, causes joined.
std::string transport_text(const http::HttpError& error) {
    // An error whose chain is "connect failed", "timed out" becomes "connect failed → timed out",
    // the outermost cause first if the chain lists it first.
    return fmt::format("{}", fmt::join(error.chain(), " → "));
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text) {
    // Works on bytes, not characters: "a b/ü.md" becomes "a+b%2F%C3%BC.md". The loop variable must
    // stay unsigned, since a signed 0xC3 would be formatted as "-3D" and give a broken escape.
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A JSON array of texts, as GET /attachments and /root-files answer.
std::expected<std::vector<std::string>, std::string> read_text_array(std::string_view body) {
    // The list is taken whole or not at all: ["a", 1] fails on its second element instead of
    // yielding "a". The error is the bare reason; the two listing operations put their own prefix
    // before it.
    auto parsed = vl_core::read_json_input(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_array()) return std::unexpected(std::string("不是 JSON 数组"));
    std::vector<std::string> items;
    items.reserve(parsed->size());
    for (const auto& item : *parsed) {
        if (!item.is_string()) return std::unexpected(std::string("数组元素不是字符串"));
        items.push_back(item.get<std::string>());
    }
    return items;
}

// The result names its port after a ":", the form host_base_urls recognises, so a host found by
// mDNS can be stored and later opened without the configured port being added to it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

// ---- PinnedCertVerifier ----------------------------------------------------------------

std::optional<std::string> PinnedCertVerifier::check(std::string_view leaf_der) const {
    // None means the certificate is accepted; a returned text is the reason for refusing it. The
    // fingerprint is computed over the DER bytes of the leaf alone.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(leaf_der.data()), leaf_der.size());
    if (lan_sync::fingerprints_equal(lan_sync::cert_fingerprint(bytes), fingerprint_))
        return std::nullopt;
    return std::string(kLanFingerprintMismatch);
}

std::string PinnedCertVerifier::debug_text() const {
    return fmt::format("PinnedCertVerifier {{ fingerprint: \"{}\", provider: default }}",
                       fingerprint_);
}

// ---- construction -------------------------------------------------------------------

std::vector<std::string> host_base_urls(std::span<const std::string> hosts, std::uint16_t port) {
    // With port 8443, the hosts " desk ", "" and "desk:9000" give two URLs, for desk:8443 and
    // desk:9000. The order matters, because probing takes the first URL that answers.
    std::vector<std::string> urls;
    for (const auto& host : hosts) {
        std::string_view trimmed = vl_core::trim_white_space(host);
        if (trimmed.empty()) continue;
        if (trimmed.find(':') != std::string_view::npos)
            urls.push_back(fmt::format("https://{}", trimmed));
        else
            urls.push_back(fmt::format("https://{}:{}", trimmed, port));
    }
    return urls;
}

// The URLs are built before the settings are moved from. An empty list is refused here, so a
// LanBackend has at least one base URL. The constructor is private, which is why std::make_unique
// cannot be used.
Result<std::unique_ptr<LanBackend>> LanBackend::open(LanBackendSettings settings) {
    auto urls = host_base_urls(settings.hosts, settings.port);
    if (urls.empty()) return fail(AppError::custom(kLanNoHosts));
    return std::unique_ptr<LanBackend>(new LanBackend(std::move(settings), std::move(urls)));
}

// Members are initialised in the order the class declares them, and this list relies on it:
// discovery_timeout_ tests settings.find_desktop before find_desktop_ moves it away, verifier_
// copies the finished fingerprint_, and client_ needs verifier_. Without a look-up function the
// time-out becomes zero, the one value rediscover checks.
LanBackend::LanBackend(LanBackendSettings settings, std::vector<std::string> base_urls)
    : base_urls_(std::move(base_urls)),
      fingerprint_(std::move(settings.fingerprint)),
      token_(std::move(settings.token)),
      discovery_timeout_(settings.find_desktop ? settings.discovery_timeout
                                               : std::chrono::milliseconds(0)),
      lease_wait_(settings.lease_wait),
      find_desktop_(std::move(settings.find_desktop)),
      verifier_(std::make_shared<PinnedCertVerifier>(fingerprint_)),
      client_(client_settings(verifier_)) {}

// When a lease is held this sends a request and blocks until it ends. It runs in the destructor's
// body, while the client, the mutexes and the chosen base URL still exist.
LanBackend::~LanBackend() {
    release();
}

// ---- base URL -----------------------------------------------------------------------

std::optional<std::string> LanBackend::probe_base_urls(std::span<const std::string> urls) {
    // Calls client_ directly instead of send, because send needs a base URL and would come back
    // here through base_url. An empty list gives none without any request.
    for (const auto& base : urls) {
        http::HttpRequest probe;
        probe.url = base + kLanApiPrefix + "/ping";
        probe.headers.push_back({"Authorization", "Bearer " + token_});
        probe.connect_timeout = kProbeTimeout;
        probe.total_timeout = kProbeTimeout;
        // An answer body over 65,536 bytes makes the exchange fail, so such an address counts as
        // not answering.
        probe.max_body_bytes = 64 * 1024;
        // Any answer, 401 and 500 included, shows the server is there.
        if (client_.block(std::move(probe))) return base;
    }
    return std::nullopt;
}

AppError LanBackend::unreachable_error() const {
    return AppError::custom(fmt::format(
        "连不上电脑端（试了 {}）：确认电脑开着Velmora并已开启局域网同步、两台设备在同一个 Wi-Fi",
        fmt::join(base_urls_, "、")));
}

Result<std::string> LanBackend::rediscover() {
    // Zero stands both for a look-up switched off and for a missing find_desktop_; returning here
    // keeps an empty std::function from being called, which would throw.
    if (discovery_timeout_.count() == 0) return fail(unreachable_error());
    Result<std::vector<boost::asio::ip::tcp::endpoint>> found;
    // The look-up is supplied from outside and may throw; an exception is turned into an error
    // result here, as the callers handle failures through Result only.
    try {
        found = find_desktop_(fingerprint_, discovery_timeout_);
    } catch (const std::exception& e) {
        return fail(AppError::custom(fmt::format("mDNS 查找线程异常: {}", e.what())));
    }
    if (!found) {
        vl_core::log::warn(kLogTarget, "[lan-sync] mDNS 查找电脑失败: {}", found.error().display());
        return fail(unreachable_error());
    }
    std::vector<std::string> hosts;
    for (const auto& endpoint : *found) hosts.push_back(endpoint_text(endpoint));
    // Addresses that base_url has just probed in vain are left out, so they do not cost another
    // time-out. If the desk's old address and a new one are found, only the new one is probed; if
    // nothing new is found, the list is empty and the probe gives none.
    std::vector<std::string> candidates;
    for (const auto& host : hosts) {
        std::string url = "https://" + host;
        if (std::find(base_urls_.begin(), base_urls_.end(), url) == base_urls_.end())
            candidates.push_back(std::move(url));
    }
    if (auto chosen = probe_base_urls(candidates)) {
        vl_core::log::info(kLogTarget, "[lan-sync] 记下的地址连不上，mDNS 找到电脑新地址 {}",
                           *chosen);
        std::lock_guard lock(hosts_mutex_);
        // All hosts found are kept, not just the one that answered, including those already
        // configured. They are recorded only after a candidate has answered, so a failed look-up
        // hands nothing to the engine.
        rediscovered_hosts_ = std::move(hosts);
        return std::move(*chosen);
    }
    vl_core::log::info(kLogTarget, "[lan-sync] mDNS 没找到可连的电脑（找到 {} 个地址）",
                       hosts.size());
    return fail(unreachable_error());
}

// The first successful choice is kept for the life of the object, and later requests skip the
// probing. A failure is not remembered, so the next request probes and looks up again. The lock is
// dropped during the network work and taken again to store the result.
Result<std::string> LanBackend::base_url() {
    {
        std::lock_guard lock(base_mutex_);
        if (current_base_) return *current_base_;
    }
    auto chosen = probe_base_urls(base_urls_);
    if (!chosen) chosen = TRY(rediscover());
    std::lock_guard lock(base_mutex_);
    current_base_ = *chosen;
    return std::move(*chosen);
}

// ---- one exchange -------------------------------------------------------------------

Result<std::optional<http::HttpResponse>> LanBackend::send(const LanRequest& request) {
    // Three outcomes: a 2xx answer, an empty optional for a 404 the request allows, or an error.
    // The first call also settles the base URL, so its failure may be that of the probing.
    std::string base = TRY(base_url());
    http::HttpRequest out;
    switch (request.method) {
        case Method::Get:
            out.method = "GET";
            break;
        case Method::Post:
            out.method = "POST";
            break;
        case Method::Put:
            out.method = "PUT";
            break;
        case Method::Delete:
            out.method = "DELETE";
            break;
        case Method::Head:
            out.method = "HEAD";
            break;
    }
    out.url = base + kLanApiPrefix + request.path;
    // Only the note path is encoded; request.path is appended as it stands, so callers must pass a
    // path already fit for a URL.
    if (request.note_path) out.url += "?path=" + form_urlencode(*request.note_path);
    out.headers.push_back({"Authorization", "Bearer " + token_});
    {
        // The lease is attached whenever one is held, to reads as well. Since this takes
        // lease_mutex_, no caller may hold that mutex while calling send: std::mutex is not
        // recursive and the thread would deadlock.
        std::lock_guard lock(lease_mutex_);
        if (lease_id_) out.headers.push_back({kLanLeaseHeader, *lease_id_});
    }
    // Copied, not moved: the request is const, and ensure_lease sends the same one repeatedly.
    if (request.body) out.body = *request.body;
    out.max_body_bytes = request.max_body_bytes;

    auto answer = client_.block(std::move(out));
    if (!answer) {
        const auto& error = answer.error();
        // The caller's own error must be tested first; below, the same kind of failure on a GET
        // would become a general read failure and is_note_file_too_large could not recognise it.
        if (error.kind == http::HttpErrorKind::BodyTooLarge && request.too_large)
            return fail(*request.too_large);
        // The message is passed on alone, without the advice about an unreachable desktop.
        if (error.kind == http::HttpErrorKind::Refused)
            return fail(AppError::custom(error.message));
        // The head arrived and the body did not: a read failure, for the
        // callers that use the body.
        if (request.method == Method::Get &&
            (error.kind == http::HttpErrorKind::BodyTooLarge || error.status >= 200))
            return fail(AppError::custom(fmt::format("读取响应失败: {}", transport_text(error))));
        return fail(AppError::custom(fmt::format(kTransportFailure, transport_text(error))));
    }
    long status = answer->status;
    if (status >= 200 && status <= 299)
        return std::optional<http::HttpResponse>(std::move(*answer));
    // Tested before the general error so that absence is not a failure where the caller expects
    // it. A 404 on a request without absent_on_404, such as a PUT, falls through to the last line
    // with its status and body.
    if (status == 404 && request.absent_on_404) return std::optional<http::HttpResponse>();
    if (status == 401) return fail(AppError::custom("配对已失效，请在电脑端重新配对"));
    // ensure_lease recognises a busy peer by this exact text, so a different wording here would
    // end its waiting after the first try.
    if (status == 409) return fail(AppError::custom(kLanPeerBusy));
    if (status == 423) return fail(AppError::custom("同步会话已过期，请重新同步"));
    return fail(AppError::custom(fmt::format("电脑端返回错误 {}: {}", http::status_display(status),
                                             vl_core::utf8_lossy(answer->body))));
}

// A GET whose 404 means "none". When no bound is given, the client's limit of 512 MiB applies and
// an answer above it is a read failure.
Result<std::optional<std::string>> LanBackend::get_optional(std::string path,
                                                            std::optional<std::string> note_path,
                                                            std::optional<std::size_t> max_bytes,
                                                            std::optional<AppError> too_large) {
    LanRequest request;
    request.path = std::move(path);
    request.note_path = std::move(note_path);
    request.absent_on_404 = true;
    request.max_body_bytes = max_bytes;
    request.too_large = std::move(too_large);
    auto answer = TRY(send(request));
    if (!answer) return std::nullopt;
    return std::optional<std::string>(std::move(answer->body));
}

// ---- the lease ----------------------------------------------------------------------

Result<void> LanBackend::ensure_lease() {
    {
        // The lock covers only this look and the later store, never the exchange, because send
        // takes the same mutex.
        std::lock_guard lock(lease_mutex_);
        if (lease_id_) return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + lease_wait_;
    LanRequest request;
    request.method = Method::Post;
    request.path = "/lease";
    for (;;) {
        auto answer = send(request);
        if (!answer) {
            // Only a busy peer is asked again; every other error ends the wait at once. With a
            // lease_wait of zero the first busy answer is final. The deadline is checked before
            // the pause, so the last try can begin up to about a second after it.
            if (answer.error().display() == kLanPeerBusy &&
                std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kLeasePause);
                continue;
            }
            return fail(std::move(answer.error()));
        }
        auto bad = [](std::string_view why) {
            return fail(AppError::custom(fmt::format("同步会话响应解析失败: {}", why)));
        };
        // The optional surely holds an answer here: the request does not set absent_on_404, so a
        // 404 has already come back as an error.
        auto parsed = vl_core::read_json_input((*answer)->body);
        if (!parsed) return bad(parsed.error().message);
        if (!parsed->is_object()) return bad("不是 JSON 对象");
        auto id = parsed->find("lease_id");
        auto ttl = parsed->find("ttl_secs");
        if (id == parsed->end() || !id->is_string()) return bad("缺少字段 lease_id");
        // Accepts whole numbers from zero up; -1, 1.5 and "60" are refused. The lease is stored
        // only after both fields pass.
        if (ttl == parsed->end() || !ttl->is_number_unsigned()) return bad("缺少字段 ttl_secs");
        std::lock_guard lock(lease_mutex_);
        lease_id_ = id->get<std::string>();
        return {};
    }
}

void LanBackend::release() {
    std::optional<std::string> id;
    {
        std::lock_guard lock(lease_mutex_);
        // Taking the id out under the lock makes a second call do nothing and lets send lock the
        // mutex again. The DELETE therefore carries the id in its path and no lease header.
        id.swap(lease_id_);
    }
    if (!id) return;
    LanRequest request;
    request.method = Method::Delete;
    request.path = "/lease/" + *id;
    // A peer that no longer knows the lease answers 404, which counts as released and logs no
    // warning.
    request.absent_on_404 = true;
    if (auto answer = send(request); !answer)
        vl_core::log::warn(kLogTarget, "[lan-sync] 释放同步会话失败（到期会自动释放）: {}",
                           answer.error().display());
}

// ---- the operations -----------------------------------------------------------------

Result<void> LanBackend::test_connection() {
    // Takes no lease, so a busy peer does not hold up the test. Stricter than the probe: a 401
    // proves to the probe that the server is there, but fails here with the text about pairing
    // again.
    LanRequest request;
    request.path = "/ping";
    TRY(send(request));
    return {};
}

Result<std::optional<SyncManifestV1>> LanBackend::read_manifest() {
    // Taken before the read, so that the manifest a run starts from and the writes that follow
    // fall under the same lease.
    TRY(ensure_lease());
    auto bytes = TRY(get_optional("/manifest", std::nullopt, kMaxRemoteManifestBytes,
                                  remote_manifest_too_large()));
    if (!bytes) return std::nullopt;
    return std::optional<SyncManifestV1>(TRY(decode_remote_manifest(*bytes)));
}

Result<void> LanBackend::write_manifest(const SyncManifestV1& manifest) {
    TRY(ensure_lease());
    LanRequest request;
    request.method = Method::Put;
    request.path = "/manifest";
    request.body = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    TRY(send(request));
    return {};
}

Result<void> LanBackend::put_note(std::string_view remote_path, std::string_view text) {
    // Checked before the lease is asked for, so a bad path costs no request and no waiting on a
    // busy peer.
    TRY(check_remote_note_path(remote_path));
    TRY(ensure_lease());
    LanRequest request;
    request.method = Method::Put;
    request.path = "/note";
    request.note_path = std::string(remote_path);
    request.body = std::string(text);
    TRY(send(request));
    return {};
}

// The unnamed concurrency is ignored. A failed note leaves its error in its own place and the loop
// goes on, so result i belongs to item i; the first put_note takes the lease and the others find
// it held.
std::vector<Result<void>> LanBackend::put_notes_batch(std::span<const BatchItem> items, unsigned) {
    std::vector<Result<void>> results;
    results.reserve(items.size());
    for (const auto& item : items) results.push_back(put_note(item.remote_path, item.text));
    return results;
}

// Reads without asking for a lease, though one already held is sent along.
Result<std::optional<std::string>> LanBackend::get_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    auto bytes = TRY(
        get_optional("/note", std::string(remote_path), kMaxNoteFileBytes, note_file_too_large()));
    if (!bytes) return std::nullopt;
    // Unlike the general Backend rule of replacing bad sequences with U+FFFD, this read fails, so
    // altered text is never handed on as the note.
    if (!vl_core::utf8::is_valid(*bytes))
        return fail(AppError::custom(fmt::format("笔记不是 UTF-8: 第 {} 字节起不是有效的 UTF-8",
                                                 vl_core::utf8::first_invalid(*bytes))));
    return bytes;
}

Result<void> LanBackend::delete_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    TRY(ensure_lease());
    LanRequest request;
    request.method = Method::Delete;
    request.path = "/note";
    request.note_path = std::string(remote_path);
    // Makes deletion repeatable: a note already gone counts as deleted.
    request.absent_on_404 = true;
    TRY(send(request));
    return {};
}

Result<void> LanBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    // Checks the hash before the lease is taken, and the hash rule leaves only characters that
    // need no encoding in a URL path.
    auto path = TRY(attachment_api_path(hash));
    TRY(ensure_lease());
    LanRequest request;
    request.method = Method::Put;
    request.path = std::move(path);
    request.body = std::string(bytes);
    TRY(send(request));
    return {};
}

Result<std::optional<std::string>> LanBackend::get_attachment(std::string_view hash,
                                                              std::uint64_t max_bytes) {
    auto path = TRY(attachment_api_path(hash));
    // The peer takes no larger body, so it holds no larger attachment.
    const std::uint64_t bound = std::min<std::uint64_t>(max_bytes, kMaxAnswerBytes);
    // The error names the bound applied, not the one asked for: a max_bytes of 4 GiB is cut to 512
    // MiB, while 3 MiB stays 3 MiB.
    return get_optional(std::move(path), std::nullopt, bound, attachment_file_too_large(bound));
}

// HEAD asks for the status without the attachment's bytes: 2xx gives true, 404 false, and any
// other status is an error, so a failed check is not mistaken for a missing attachment.
Result<bool> LanBackend::has_attachment(std::string_view hash) {
    auto path = TRY(attachment_api_path(hash));
    LanRequest request;
    request.method = Method::Head;
    request.path = std::move(path);
    request.absent_on_404 = true;
    auto answer = TRY(send(request));
    return answer.has_value();
}

Result<std::vector<std::string>> LanBackend::list_attachments() {
    auto bytes = TRY(get_optional("/attachments", std::nullopt));
    auto items = read_text_array(bytes.value_or(""));
    if (!items) return fail(AppError::custom(fmt::format("附件列表解析失败: {}", items.error())));
    return std::move(*items);
}

Result<std::optional<std::vector<std::string>>> LanBackend::list_root_files() {
    auto bytes = TRY(get_optional("/root-files", std::nullopt));
    auto items = read_text_array(bytes.value_or(""));
    if (!items) return fail(AppError::custom(fmt::format("文件列表解析失败: {}", items.error())));
    return std::optional<std::vector<std::string>>(std::move(*items));
}

// Swapping with an empty optional hands the list over once; a second call gets none. base_url
// stops looking once it has a URL, so no new list follows a successful look-up.
std::optional<std::vector<std::string>> LanBackend::take_rediscovered_hosts() {
    std::lock_guard lock(hosts_mutex_);
    std::optional<std::vector<std::string>> hosts;
    hosts.swap(rediscovered_hosts_);
    return hosts;
}

}  // namespace velmora::services::sync_v1
