// The WebDAV backend: manifest replacement, batch upload, deep attachment
// listing, and the single-request operations over the WebDAV client.
#include "services/sync_v1/backend_webdav.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>

#include "services/sync_v1/fifo_semaphore.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/wire.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1 {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::services::sync_v1::backend_webdav";
constexpr std::string_view kManifestName = "manifest.json";

constexpr int kFolderPasses = 2;
constexpr auto kFolderRetryPause = std::chrono::milliseconds(1500);
constexpr std::array<std::chrono::milliseconds, 3> kUploadPauses = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using webdav::WebDavClient;

template <class T>
using Task = awaitable<Result<T>>;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

template <class T>
Result<T> run(Task<T> work) {
    return runtime().block_on<T>(std::move(work));
}

awaitable<void> pause(std::chrono::milliseconds length) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
    co_await timer.async_wait(use_awaitable);
}

// The MOVE of the temporary manifest over "manifest.json".
Task<void> move_manifest(const WebDavClient& client, std::string temporary) {
    http::HttpRequest request;
    request.method = "MOVE";
    request.url = client.join_url(temporary);
    request.headers.push_back({"Destination", client.join_url(kManifestName)});
    request.headers.push_back({"Overwrite", "T"});
    request.max_body_bytes = std::size_t{1} << 20;
    auto outcome = co_await client.exchange(std::move(request));
    if (!outcome) co_return fail(outcome.error().worded("MOVE 失败: "));
    if (outcome->status == 401 || outcome->status == 403)
        co_return fail(AppError::custom(webdav::kAuthFailed));
    if (outcome->ok()) co_return Result<void>{};
    std::string body = outcome->body_error ? std::string() : vl_core::utf8_lossy(outcome->body);
    co_return fail(AppError::custom(
        fmt::format("MOVE {} -> {} 失败 ({}): {}", temporary, kManifestName,
                    http::status_display(outcome->status), webdav::first_line(body))));
}

Task<void> replace_manifest(const WebDavClient& client, std::string bytes, std::string temporary) {
    if (auto put = co_await client.put(temporary, bytes); !put) co_return put;
    auto moved = co_await move_manifest(client, temporary);
    if (moved) co_return moved;

    const std::string failure = moved.error().display();
    // The temporary name is 32 random hex digits: it must not decide the
    // class ("401" or "409" inside it says nothing about the server).
    std::string judged = failure;
    for (std::size_t at; (at = judged.find(temporary)) != std::string::npos;)
        judged.erase(at, temporary.size());

    if (contains_any(judged, {"认证失败", "401", "403"})) {
        (void)co_await client.remove(temporary);
        co_return moved;
    }
    vl_core::log::warn(kLogTarget,
                       "[sync_v1] WebDAV MOVE 换名失败（{}：{}），降级为直接 PUT manifest.json",
                       move_failure_reason(judged), webdav::first_line(failure));
    auto put = co_await client.put(kManifestName, bytes);
    (void)co_await client.remove(temporary);
    co_return put;
}

Task<void> ensure_batch_dirs(const WebDavClient& client, const std::set<std::string>& folders) {
    for (int pass = 0; pass < kFolderPasses; ++pass) {
        Result<void> outcome;
        for (const auto& folder : folders) {
            outcome = co_await client.ensure_dir(folder);
            if (!outcome) break;
        }
        if (outcome) co_return outcome;
        if (pass + 1 < kFolderPasses && is_busy_error(outcome.error().display())) {
            co_await pause(kFolderRetryPause);
            continue;
        }
        co_return outcome;
    }
    co_return Result<void>{};
}

// One note of a batch: a permit of the batch's semaphore held through every
// attempt and pause, so that a note waiting to retry keeps its slot.
awaitable<Result<void>> upload_with_retry(BatchItem item, WebDavClient client,
                                          FifoSemaphore& semaphore) {
    if (!co_await semaphore.async_acquire(use_awaitable))
        co_return fail(AppError::custom("Semaphore 已关闭"));
    FifoSemaphore::Permit permit(semaphore);
    Result<void> outcome;
    for (std::size_t attempt = 0; attempt < kUploadPauses.size(); ++attempt) {
        if (kUploadPauses[attempt].count() > 0) co_await pause(kUploadPauses[attempt]);
        outcome = co_await client.put_raw(item.remote_path, item.text);
        if (outcome) break;
        bool retry = attempt + 1 < kUploadPauses.size() && is_busy_error(outcome.error().display());
        if (!retry) break;
    }
    co_return outcome;
}

}  // namespace

bool is_busy_error(std::string_view text) {
    return contains_any(
        text, {"503", "502", "504", "Service Unavailable", "Service Temporarily Unavailable",
               "Bad Gateway", "Gateway Time-out", "Gateway Timeout"});
}

std::string_view move_failure_reason(std::string_view failure_text) {
    if (contains_any(failure_text, {"DuplicateName", "existed", "409", "Conflict"}))
        return "目标已存在且服务器不支持 MOVE 覆盖（坚果云式 409 DuplicateName）";
    if (contains_any(failure_text, {"405", "Method Not Allowed", "501", "Not Implemented", "502",
                                    "Bad Gateway", "400", "Bad Request"}))
        return "服务器不支持 MOVE 方法";
    return "MOVE 换名失败（服务器 500 等未分类原因）";
}

Result<void> WebDavBackend::test_connection() {
    return run(client_.test_connection());
}

Result<std::optional<SyncManifestV1>> WebDavBackend::read_manifest() {
    auto bytes = TRY(run(client_.get(kManifestName)));
    if (!bytes) return std::nullopt;
    auto manifest = manifest::deserialize_manifest(*bytes);
    if (!manifest) return fail(manifest_parse_error(manifest.error().text()));
    return std::optional<SyncManifestV1>(std::move(*manifest));
}

Result<void> WebDavBackend::write_manifest(const SyncManifestV1& manifest) {
    std::string bytes = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    std::string uuid = vl_core::new_uuid_v4();
    std::erase(uuid, '-');
    std::string temporary = fmt::format("{}.tmp.{}", kManifestName, uuid);
    return run(replace_manifest(client_, std::move(bytes), std::move(temporary)));
}

Result<void> WebDavBackend::put_note(std::string_view remote_path, std::string_view text) {
    TRY(check_remote_note_path(remote_path));
    return run(client_.put(remote_path, text));
}

std::vector<Result<void>> WebDavBackend::put_notes_batch(std::span<const BatchItem> items,
                                                         unsigned concurrency) {
    std::vector<Result<void>> results;
    if (items.empty()) return results;
    if (runtime().on_worker_thread()) {
        results.push_back(fail(AppError::custom(kBlockOnRuntimeThread)));
        return results;
    }

    std::vector<Result<void>> refused(items.size());
    std::set<std::string> folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
        refused[i] = check_remote_note_path(items[i].remote_path);
        if (!refused[i]) continue;
        std::string_view path = items[i].remote_path;
        if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0)
            folders.emplace(path.substr(0, slash));
    }

    if (auto made = run(ensure_batch_dirs(client_, folders)); !made) {
        std::string text = made.error().display();
        std::string message =
            is_busy_error(text)
                ? std::string(kBatchServerBusy)
                : fmt::format("远端目录创建失败，本次推送已中止：{}", webdav::first_line(text));
        results.push_back(fail(AppError::custom(std::move(message))));
        return results;
    }

    // Every upload is its own task, all started before the first is awaited;
    // the semaphore keeps at most `concurrency` PUTs going, in the order of
    // the items. The tasks share one strand, so they start, and queue for
    // the semaphore, in that order whichever worker runs them.
    FifoSemaphore semaphore(std::max(concurrency, 1u));
    auto strand = boost::asio::make_strand(runtime().executor());
    std::vector<std::optional<std::future<Result<void>>>> uploads(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!refused[i]) continue;
        uploads[i] = boost::asio::co_spawn(strand, upload_with_retry(items[i], client_, semaphore),
                                           boost::asio::use_future);
    }
    results.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!uploads[i]) {
            results.push_back(std::move(refused[i]));
            continue;
        }
        try {
            results.push_back(uploads[i]->get());
        } catch (const std::exception& e) {
            results.push_back(
                fail(AppError::custom(fmt::format("并发上传任务 panic: {}", e.what()))));
        } catch (...) {
            results.push_back(fail(AppError::custom("并发上传任务 panic: 未知异常")));
        }
    }
    return results;
}

Result<std::optional<std::string>> WebDavBackend::get_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    auto bytes = TRY(run(client_.get(remote_path)));
    if (!bytes) return std::nullopt;
    return std::optional<std::string>(note_text_from_bytes(*bytes));
}

Result<void> WebDavBackend::delete_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    return run(client_.remove(remote_path));
}

Result<void> WebDavBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return run(client_.put(path, bytes));
}

Result<std::optional<std::string>> WebDavBackend::get_attachment(std::string_view hash) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return run(client_.get(path));
}

Result<bool> WebDavBackend::has_attachment(std::string_view hash) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return run(client_.exists(path));
}

Result<std::vector<std::string>> WebDavBackend::list_attachments() {
    auto hrefs = run(client_.list_hrefs("attachments", "infinity"));
    if (!hrefs) {
        vl_core::log::warn(
            kLogTarget,
            "[sync_v1] WebDAV PROPFIND attachments/ (infinity) 失败 ({}), GC 跳过该 backend",
            hrefs.error().display());
        return std::vector<std::string>{};
    }
    std::vector<std::string> names;
    for (std::string_view href : *hrefs) {
        if (href.ends_with('/')) continue;
        if (auto slash = href.rfind('/'); slash != std::string_view::npos)
            href = href.substr(slash + 1);
        if (href.empty() || href.starts_with('_') || href == kManifestName) continue;
        names.emplace_back(href);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<std::optional<std::vector<std::string>>> WebDavBackend::list_root_files() {
    auto names = TRY(run(client_.list_dir()));
    return std::optional<std::vector<std::string>>(std::move(names));
}

}  // namespace velmora::services::sync_v1
