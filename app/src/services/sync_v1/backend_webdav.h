// The sync backend over one folder of a WebDAV server (kind "webdav"): the
// manifest, the note files and the attachments are files below the
// account's URL. Each operation runs its requests on the sync runtime and
// blocks its caller until they are done.
//
// Beyond single requests it replaces the manifest and stores attachments
// through a temporary file and a MOVE (with a plain PUT for servers that
// cannot MOVE over a file), so that a cut upload never leaves a part of a
// file under its real name, and removes the temporary files that killed
// pushes left; it tells a push which attachments the store holds
// whole from one deep listing with their lengths;
// uploads a batch of notes in parallel after creating their folders once,
// retrying while the server says it is overloaded, and lists the
// attachments with one deep PROPFIND that never fails the caller.
//
// Paths and hashes come from the remote manifest, that is from other
// devices: a note path must pass validate_rel_path and a hash
// validate_attachment_hash before any request is made, so nothing a
// manifest says can address a file outside the account's folder.
#pragma once

#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/sync_v1/backend.h"
#include "services/webdav/client.h"

namespace velmora::services::sync_v1 {

// Whether an error's display text says the server (or the gateway in front
// of it) is overloaded or cannot reach its upstream: it holds "503", "502",
// "504", "Service Unavailable", "Service Temporarily Unavailable",
// "Bad Gateway", "Gateway Time-out" or "Gateway Timeout" (case-sensitive).
bool is_busy_error(std::string_view text);

// Why a MOVE of the manifest failed, for the log line before the fallback
// PUT, chosen on the failure's text: the target exists and cannot be
// overwritten, the server has no MOVE, or neither.
std::string_view move_failure_reason(std::string_view failure_text);

// The failure texts of a batch whose folder phase failed.
inline constexpr const char* kBatchServerBusy =
    "WebDAV 服务器繁忙 / 被限流（返回 5xx），本次推送已中止。多半是并发请求太多触发了服务器 nginx "
    "限速，稍后再试即可；若一直这样，多半是该 WebDAV 服务负载偏低。";

class WebDavBackend final : public Backend, public TemporaryUploads {
  public:
    explicit WebDavBackend(webdav::WebDavClient client) : client_(std::move(client)) {}

    std::string_view kind() const override { return "webdav"; }
    Result<void> test_connection() override;
    Result<std::optional<SyncManifestV1>> read_manifest() override;
    Result<void> write_manifest(const SyncManifestV1& manifest) override;
    Result<void> put_note(std::string_view remote_path, std::string_view text) override;
    // Folders first (one MKCOL per level and folder, two passes when the
    // server is busy), then up to max(concurrency, 1) PUTs at once, each
    // note tried up to three times while the server is busy. One result
    // per item in order; a single error when the folder phase failed.
    std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                              unsigned concurrency) override;
    Result<std::optional<std::string>> get_note(std::string_view remote_path) override;
    Result<void> delete_note(std::string_view remote_path) override;
    Result<void> put_attachment(std::string_view hash, std::string_view bytes) override;
    using Backend::get_attachment;
    Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                      std::uint64_t max_bytes) override;
    Result<bool> has_attachment(std::string_view hash) override;
    // One PROPFIND of "attachments" (Depth infinity) for many attachments,
    // a HEAD each for a few or when the server refuses the deep listing; a
    // stored file whose length is not the wanted size does not count.
    std::vector<Result<bool>> holds_attachments(std::span<const AttachmentWanted> wanted) override;
    // From kListingFrom attachments on, starts the deep listing on the sync
    // runtime; holds_attachments takes its answer.
    void will_check_attachments(std::size_t count) override;
    // Empty when the server refuses the deep listing (logged), never a failure.
    Result<std::vector<std::string>> list_attachments() override;
    Result<std::optional<std::vector<std::string>>> list_root_files() override;

    // An attachment's temporary name is "{path}.tmp.{tag}" once a tag is
    // given, and 32 random hex digits in its place before.
    TemporaryUploads* temporary_uploads() override { return this; }
    void name_uploads(std::string tag) override {
        upload_tag_ = std::move(tag);
        left_.clear();
    }
    std::vector<LeftUpload> uploads_left() const override { return left_; }
    // From the deep listing of holds_attachments when it was made (a push
    // of many attachments lists the store for them), else from one such
    // listing made here; one DELETE per upload of `own` when the server
    // refuses it. Without a listing, or without the server's own time in
    // its answer, only `own` is removed: the age of another device's upload
    // is read on the server's clock alone. The temporary manifests that
    // writes cut short left ("manifest.json.tmp." and 32 hex digits) go by
    // the same age, from one listing of the account's folder (Depth 1).
    std::vector<LeftUpload> remove_left_uploads(std::span<const LeftUpload> own,
                                                std::int64_t older_than) override;

    const webdav::WebDavClient& client() const { return client_; }

  private:
    // A temporary attachment file seen in a listing of this run.
    struct ListedTemporary {
        std::string path;
        LeftUpload upload;
        std::optional<std::int64_t> modified;
    };
    void keep_temporaries(const webdav::WebDavClient::FileListing& listing);

    webdav::WebDavClient client_;
    // The deep listing started by will_check_attachments, not yet taken.
    std::optional<std::future<Result<webdav::WebDavClient::FileListing>>> listing_;
    std::string upload_tag_;
    std::vector<LeftUpload> left_;
    // The temporary files of the last deep listing, with the server's time
    // of it; none before one was made.
    std::optional<std::vector<ListedTemporary>> temporaries_;
    std::optional<std::int64_t> listed_at_;
    // Whether the server refused this run's deep listing.
    bool deep_listing_refused_ = false;
};

}  // namespace velmora::services::sync_v1
