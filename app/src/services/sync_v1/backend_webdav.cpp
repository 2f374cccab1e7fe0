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
#include <unordered_map>
#include <unordered_set>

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
// From this many attachments on, a push learns what the store holds from
// one deep listing rather than a request per attachment.
constexpr std::size_t kListingFrom = 16;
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

// The MOVE of a temporary file over its target.
Task<void> move_over(const WebDavClient& client, std::string temporary, std::string target) {
    http::HttpRequest request;
    request.method = "MOVE";
    request.url = client.join_url(temporary);
    request.headers.push_back({"Destination", client.join_url(target)});
    request.headers.push_back({"Overwrite", "T"});
    request.max_body_bytes = std::size_t{1} << 20;
    auto outcome = co_await client.exchange(std::move(request));
    if (!outcome) co_return fail(outcome.error().worded("MOVE 失败: "));
    if (outcome->status == 401 || outcome->status == 403)
        co_return fail(AppError::custom(webdav::kAuthFailed));
    if (outcome->ok()) co_return Result<void>{};
    std::string body = outcome->body_error ? std::string() : vl_core::utf8_lossy(outcome->body);
    co_return fail(AppError::custom(fmt::format("MOVE {} -> {} 失败 ({}): {}", temporary, target,
                                                http::status_display(outcome->status),
                                                webdav::first_line(body))));
}

// `target` replaced in one step: the bytes go to `temporary` first and are
// moved over the target, so that a cut upload or a killed process leaves
// the old file (or none), never a part of the new one. A server that cannot
// MOVE over a file gets a plain PUT of the target instead. `left`, when
// given, says at the end whether the temporary file may still be there.
Task<void> replace_through(const WebDavClient& client, std::string target, std::string bytes,
                           std::string temporary, bool* left = nullptr) {
    auto settle = [&](bool gone) {
        if (left != nullptr) *left = !gone;
    };
    settle(false);
    if (auto put = co_await client.put(temporary, bytes); !put) co_return put;
    auto moved = co_await move_over(client, temporary, target);
    if (moved) {
        settle(true);
        co_return moved;
    }

    const std::string failure = moved.error().display();
    // The temporary name holds 32 random hex digits (and a target its
    // hash): they must not decide the class ("401" or "409" inside them
    // says nothing about the server).
    std::string judged = failure;
    for (const std::string& name : {temporary, target})
        for (std::size_t at; (at = judged.find(name)) != std::string::npos;)
            judged.erase(at, name.size());

    if (contains_any(judged, {"认证失败", "401", "403"})) {
        settle((co_await client.remove(temporary)).has_value());
        co_return moved;
    }
    vl_core::log::warn(kLogTarget, "[sync_v1] WebDAV MOVE 换名失败（{}：{}），降级为直接 PUT {}",
                       move_failure_reason(judged), webdav::first_line(failure), target);
    auto put = co_await client.put_raw(target, bytes);
    settle((co_await client.remove(temporary)).has_value());
    co_return put;
}

// The deep listing of the attachments, on a copy of the client that lives
// in the coroutine, so that it may outlast the backend that started it.
Task<WebDavClient::FileListing> list_attachment_files(WebDavClient client) {
    co_return co_await client.list_files("attachments", "infinity");
}

constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr std::size_t kTemporaryDigits = 32;

// "{path}.tmp." and 32 hex digits of a new random UUID.
std::string temporary_name(std::string_view path) {
    std::string uuid = vl_core::new_uuid_v4();
    std::erase(uuid, '-');
    return fmt::format("{}{}{}", path, kTemporaryMark, uuid);
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The attachment and the tag of a temporary upload's path
// ("attachments/ab/cd/{hash}.tmp.{32 hex digits}", the hash in its own
// folders); none for a path of any other form.
std::optional<LeftUpload> temporary_upload_of(std::string_view path) {
    const std::size_t mark = path.rfind(kTemporaryMark);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view tag = path.substr(mark + kTemporaryMark.size());
    const std::string_view target = path.substr(0, mark);
    const std::string_view hash = target.substr(target.rfind('/') + 1);
    if (tag.size() != kTemporaryDigits || !is_lower_hex(tag) || !validate_attachment_hash(hash) ||
        attachment_remote_path(hash) != target)
        return std::nullopt;
    return LeftUpload{std::string(tag), std::string(hash)};
}

// Whether a listed file of the account's folder is a temporary manifest
// ("manifest.json.tmp." and 32 hex digits) that a write cut short left.
bool is_temporary_manifest(std::string_view href) {
    const std::string_view name = href.substr(href.rfind('/') + 1);
    if (!name.starts_with(kManifestName)) return false;
    const std::string_view rest = name.substr(kManifestName.size());
    if (!rest.starts_with(kTemporaryMark)) return false;
    const std::string_view tag = rest.substr(kTemporaryMark.size());
    return tag.size() == kTemporaryDigits && is_lower_hex(tag);
}

// The part of a listed href that names an attachment: its last four
// segments ("attachments/ab/cd/{hash}"), whatever the server puts before
// them (the account's folder, a scheme and host).
std::string_view last_four_segments(std::string_view href) {
    std::size_t at = href.size();
    for (int i = 0; i < 4; ++i) {
        if (at == 0) return href;
        at = href.rfind('/', at - 1);
        if (at == std::string_view::npos) return href;
    }
    return href.substr(at + 1);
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
    auto bytes = TRY(run(
        client_.get_at_most(kManifestName, kMaxRemoteManifestBytes, remote_manifest_too_large())));
    if (!bytes) return std::nullopt;
    return std::optional<SyncManifestV1>(TRY(decode_remote_manifest(*bytes)));
}

Result<void> WebDavBackend::write_manifest(const SyncManifestV1& manifest) {
    std::string bytes = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    return run(replace_through(client_, std::string(kManifestName), std::move(bytes),
                               temporary_name(kManifestName)));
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
    auto bytes =
        TRY(run(client_.get_at_most(remote_path, kMaxNoteFileBytes, note_file_too_large())));
    if (!bytes) return std::nullopt;
    return std::optional<std::string>(note_text_from_bytes(std::move(*bytes)));
}

Result<void> WebDavBackend::delete_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    return run(client_.remove(remote_path));
}

Result<void> WebDavBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    auto path = TRY(checked_attachment_remote_path(hash));
    std::string temporary = upload_tag_.empty()
                                ? temporary_name(path)
                                : fmt::format("{}{}{}", path, kTemporaryMark, upload_tag_);
    bool left = false;
    auto stored = run(
        replace_through(client_, std::move(path), std::string(bytes), std::move(temporary), &left));
    if (left && !upload_tag_.empty()) left_.push_back({upload_tag_, std::string(hash)});
    return stored;
}

Result<std::optional<std::string>> WebDavBackend::get_attachment(std::string_view hash,
                                                                 std::uint64_t max_bytes) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return run(client_.get_at_most(path, max_bytes, attachment_file_too_large(max_bytes)));
}

Result<bool> WebDavBackend::has_attachment(std::string_view hash) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return run(client_.exists(path));
}

void WebDavBackend::will_check_attachments(std::size_t count) {
    if (count < kListingFrom || listing_ || runtime().on_worker_thread()) return;
    listing_ = boost::asio::co_spawn(runtime().executor(), list_attachment_files(client_),
                                     boost::asio::use_future);
}

std::vector<Result<bool>> WebDavBackend::holds_attachments(
    std::span<const AttachmentWanted> wanted) {
    std::vector<Result<bool>> held;
    held.reserve(wanted.size());
    std::vector<std::string> paths(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto path = checked_attachment_remote_path(wanted[i].hash);
        if (path) paths[i] = std::move(*path);
    }
    auto whole = [](std::optional<std::uint64_t> stored, std::uint64_t size) {
        // A server that gives no length cannot tell a cut file: it counts.
        return !stored || *stored == size;
    };

    std::optional<std::future<Result<WebDavClient::FileListing>>> started;
    started.swap(listing_);
    if (wanted.size() >= kListingFrom) {
        Result<WebDavClient::FileListing> listed = [&] {
            if (!started) return run(list_attachment_files(client_));
            try {
                return started->get();
            } catch (const std::exception& e) {
                return Result<WebDavClient::FileListing>(fail(
                    AppError::custom(fmt::format("PROPFIND attachments 任务异常: {}", e.what()))));
            }
        }();
        if (listed) {
            keep_temporaries(*listed);
            std::unordered_map<std::string_view, std::optional<std::uint64_t>> sizes;
            sizes.reserve(listed->files.size());
            for (const auto& file : listed->files)
                sizes.emplace(last_four_segments(file.href), file.size);
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (paths[i].empty()) {
                    held.push_back(fail(AppError::custom(kBadAttachmentHash)));
                    continue;
                }
                auto it = sizes.find(paths[i]);
                held.emplace_back(it != sizes.end() && whole(it->second, wanted[i].size));
            }
            return held;
        }
        deep_listing_refused_ = true;
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] WebDAV PROPFIND attachments/ (infinity) 失败 ({}), "
                           "逐个检查附件",
                           listed.error().display());
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (paths[i].empty()) {
            held.push_back(fail(AppError::custom(kBadAttachmentHash)));
            continue;
        }
        auto stored = run(client_.stat(paths[i]));
        if (!stored) {
            held.push_back(fail(std::move(stored.error())));
            continue;
        }
        held.emplace_back(stored->has_value() && whole((*stored)->size, wanted[i].size));
    }
    return held;
}

void WebDavBackend::keep_temporaries(const WebDavClient::FileListing& listing) {
    std::vector<ListedTemporary> found;
    for (const auto& file : listing.files) {
        const std::string_view path = last_four_segments(file.href);
        if (auto upload = temporary_upload_of(path))
            found.push_back({std::string(path), std::move(*upload), file.modified});
    }
    temporaries_ = std::move(found);
    listed_at_ = listing.server_time;
}

std::vector<LeftUpload> WebDavBackend::remove_left_uploads(std::span<const LeftUpload> own,
                                                           std::int64_t older_than) {
    std::vector<LeftUpload> still;
    if (runtime().on_worker_thread()) return {own.begin(), own.end()};
    // A store that a push did not list yet (a library of few attachments
    // asks about each one) holds few of them itself: one listing is cheap.
    // One the server refused in this run is not asked again.
    if (!temporaries_ && !deep_listing_refused_) {
        if (auto listed = run(list_attachment_files(client_))) keep_temporaries(*listed);
    }
    deep_listing_refused_ = false;
    std::size_t removed = 0;
    auto remove = [&](const std::string& path) {
        auto done = run(client_.remove(path));
        if (!done) {
            vl_core::log::warn(kLogTarget, "[sync_v1] 删除中断上传留下的临时文件 {} 失败: {}", path,
                               done.error().display());
            return false;
        }
        ++removed;
        return true;
    };
    // The manifests that writes cut short left in the account's folder, from
    // one listing of that folder alone: a day old on the server's clock, as
    // another device's may still be on its way to its MOVE before.
    if (auto listed = run(client_.list_files("", "1")); listed && listed->server_time) {
        for (const auto& file : listed->files) {
            if (is_temporary_manifest(file.href) && file.modified &&
                *listed->server_time - *file.modified > older_than)
                remove(std::string(file.href.substr(file.href.rfind('/') + 1)));
        }
    }
    if (temporaries_) {
        // What the listing does not show of `own` is gone.
        std::unordered_set<std::string_view> own_tags;
        for (const LeftUpload& upload : own) own_tags.insert(upload.tag);
        for (const ListedTemporary& listed : *temporaries_) {
            if (own_tags.contains(listed.upload.tag)) {
                if (!remove(listed.path)) still.push_back(listed.upload);
                continue;
            }
            if (listed_at_ && listed.modified && *listed_at_ - *listed.modified > older_than)
                remove(listed.path);
        }
        temporaries_.reset();
    } else {
        for (const LeftUpload& upload : own) {
            if (!remove(fmt::format("{}{}{}", attachment_remote_path(upload.hash), kTemporaryMark,
                                    upload.tag)))
                still.push_back(upload);
        }
    }
    if (removed > 0)
        vl_core::log::info(kLogTarget, "[sync_v1] 已删除 {} 个中断上传留下的临时文件", removed);
    return still;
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
