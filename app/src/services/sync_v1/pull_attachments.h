// The pull's attachment step: every attachment of the remote manifest that
// the local attachment index does not know is fetched once, checked
// against its hash and written to each of its paths, while a pull writes
// its notes and before it goes on to the rest. Only an attachment that not
// all its paths took (or that has none) is kept in the staging folder
// "vl_assets/sync_in", for the next pull, so an attachment takes its space
// once; a staging file goes once its bytes lie at every path of its
// attachment and are on disk there. Each step also clears what earlier
// pulls left there that is only a copy of a file the attachment index
// names. Remote names are outside input: a path must lie in one of the
// data directory's asset trees and is resolved there without following
// any symbolic link, a file is never half-written, and a local file that
// holds other bytes is kept in the staging folder before it is replaced.
// Every failure is one line in the run's errors; none stops the pull.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"

namespace velmora::services::sync_v1::pull {

// The staging folder, relative to the data directory.
inline constexpr std::string_view kSyncInDir = "vl_assets/sync_in";

// Whether a remote attachment path may be written under the data
// directory: not empty, no leading "/" or "\", no "..", ":\" or ":/"
// anywhere, plain segments of at most 512 bytes without backslash, colon
// or NUL, and inside an asset tree (vl_assets/, pdfs/, sources/,
// attachments/ or their dev- twins). So app.db, the data directory's
// pointer files and every other file of the program stay out of reach.
bool is_safe_attachment_path(std::string_view rel_path);

// The most bytes the fetched attachments waiting to be written, and those
// being written, hold together; one larger attachment is written alone.
inline constexpr std::size_t kHeldAttachmentBytes = std::size_t{64} << 20;

// Tests: while set, called on the fetching thread whenever it must wait for
// the writers to make room.
void set_attachment_room_wait_hook(std::function<void()> hook);

// The file extension a staging file gets: the remote `ext` when it is 1 to
// 16 ASCII letters or digits, else "bin".
std::string staging_ext(const std::optional<std::string>& ext);

// One call per attachment about to be fetched: the message, its position
// from 1 and the number of attachments to fetch.
using AttachmentProgress =
    std::function<void(const std::string& message, std::uint64_t current, std::uint64_t total)>;

// The step. `downloaded` counts each attachment once its checked bytes are
// kept: at all of its paths, or else in the staging folder.
void download_attachments(database::DbHandle& db, const std::filesystem::path& data_dir,
                          Backend& backend, std::span<const manifest::AttachmentEntry> attachments,
                          const AttachmentProgress& progress, std::uint64_t& downloaded,
                          std::vector<std::string>& errors);

// The step of a pull run: progress phase "attachments", the count in
// `attachmentsDownloaded`, the lines in `errors`.
void download_attachments(const PullContext& ctx,
                          std::span<const manifest::AttachmentEntry> attachments,
                          SyncPullResult& result);

// The writing an attachment step leaves going on once everything it fetches
// has been fetched. finish(), or the end of the object, waits for it, adds
// the step's count and puts its lines where the step began in the errors
// (before the lines of what ran meanwhile), and flushes the files to disk.
class PendingAttachmentWrites {
  public:
    struct State;
    explicit PendingAttachmentWrites(std::unique_ptr<State> state);
    PendingAttachmentWrites(PendingAttachmentWrites&&) noexcept;
    PendingAttachmentWrites& operator=(PendingAttachmentWrites&&) = delete;
    ~PendingAttachmentWrites();
    void finish();

  private:
    std::unique_ptr<State> state_;
};

// The step begun: it returns once every attachment is fetched, and its
// writing goes on beside what the caller does next (the notes of the pull),
// until finish(). The arguments must outlive the returned object.
PendingAttachmentWrites begin_attachments(database::DbHandle& db,
                                          const std::filesystem::path& data_dir, Backend& backend,
                                          std::span<const manifest::AttachmentEntry> attachments,
                                          const AttachmentProgress& progress,
                                          std::uint64_t& downloaded,
                                          std::vector<std::string>& errors);
PendingAttachmentWrites begin_attachments(const PullContext& ctx,
                                          std::span<const manifest::AttachmentEntry> attachments,
                                          SyncPullResult& result);

}  // namespace velmora::services::sync_v1::pull
