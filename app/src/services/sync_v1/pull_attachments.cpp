#include "services/sync_v1/pull_attachments.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "database/sync_v1.h"
#include "services/lan_server/rel_path.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/progress.h"
#include "util/file_beneath.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::pull {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::pull";

std::string hash8(std::string_view hash) {
    return shown_text(short_hash(hash));
}

std::string display(const std::filesystem::path& data_dir, std::string_view rel) {
    return note_text_from_bytes((data_dir / std::string(rel)).string());
}

std::string_view parent_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::optional<std::string> extension_of(std::string_view rel) {
    const std::string_view name = rel.substr(rel.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// A local file at a target that holds other bytes than the remote
// attachment is another file of this device: it goes to the staging folder
// under the hash of its own bytes before the remote file takes its place.
Result<std::string> keep_local_file(const util::BeneathRoot& root, std::string_view rel,
                                    std::string_view old_bytes) {
    const std::string kept = fmt::format("{}/{}.{}", kSyncInDir, vl_core::sha256_hex(old_bytes),
                                         staging_ext(extension_of(rel)));
    // On disk before the target is replaced: these bytes exist nowhere else.
    TRY(root.replace(kept, old_bytes, util::BeneathRoot::Flush::Now));
    return kept;
}

// One path of a fetched attachment; a failure is one line. True when the
// path holds the bytes now.
bool place(const util::BeneathRoot& root, const manifest::AttachmentEntry& entry,
           std::string_view rel, std::string_view bytes, std::vector<std::string>& errors) {
    const std::filesystem::path& data_dir = root.path();
    if (!is_safe_attachment_path(rel)) {
        errors.push_back(
            fmt::format("拒绝可疑附件路径 {} (hash {})", shown_text(rel), hash8(entry.hash)));
        return false;
    }
    const std::string target = display(data_dir, rel);
    auto existing = root.read(rel);
    if (!existing) {
        // A link on the way, or something that is no plain file: its bytes
        // cannot be kept, so nothing is written over it.
        errors.push_back(fmt::format("还原附件到 {} 失败: {}", target, existing.error().display()));
        return false;
    }
    if (*existing) {
        if (**existing == bytes) return true;
        auto kept = keep_local_file(root, rel, **existing);
        if (!kept) {
            errors.push_back(fmt::format("还原附件到 {} 失败: 无法保留本机原文件: {}", target,
                                         kept.error().display()));
            return false;
        }
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] 附件 {} 与本机文件 {} 内容不同，本机原文件已保留为 {}",
                           hash8(entry.hash), target, display(data_dir, *kept));
    }
    if (std::string_view parent = parent_of(rel); !parent.empty()) {
        if (auto made = root.create_dirs(parent); !made) {
            errors.push_back(fmt::format("创建附件目录失败 {}: {}", display(data_dir, parent),
                                         made.error().display()));
            return false;
        }
    }
    if (auto written = root.replace(rel, bytes, util::BeneathRoot::Flush::Later); !written) {
        errors.push_back(fmt::format("还原附件到 {} 失败: {}", target, written.error().display()));
        return false;
    }
    return true;
}

// Places the bytes at every path of the entry; true when each of them holds
// them now, so that a staging copy is no longer the only one (an entry
// without paths has nothing but its staging copy).
bool place_all(const util::BeneathRoot& root, const manifest::AttachmentEntry& entry,
               std::string_view bytes, std::vector<std::string>& errors) {
    bool everywhere = !entry.paths.empty();
    for (const std::string& rel : entry.paths)
        everywhere = place(root, entry, rel, bytes, errors) && everywhere;
    return everywhere;
}

// The bytes of the attachment when this device holds them already, at one of
// its paths or as its staging file (a file of the entry's size that hashes
// to its hash), so that a pull run before the attachment index has learned
// what the last pull wrote fetches nothing again. `everywhere` tells whether
// every path holds them already, so that nothing is left to write.
std::optional<std::string> local_copy(const util::BeneathRoot& root,
                                      const manifest::AttachmentEntry& entry,
                                      std::string_view staging, bool& everywhere) {
    everywhere = true;
    std::optional<std::string> found;
    auto holds = [&](std::string_view rel) {
        if (entry.size < 0) return false;
        auto existing = root.read_if_size(rel, static_cast<std::uint64_t>(entry.size));
        if (!existing || !*existing) return false;
        std::string& bytes = **existing;
        if (found) return bytes == *found;
        if (vl_core::sha256_hex(bytes) != entry.hash) return false;
        found = std::move(bytes);
        return true;
    };
    for (const std::string& rel : entry.paths) {
        // An unsafe path is refused, with its line, when the paths are placed.
        if (!is_safe_attachment_path(rel) || !holds(rel)) everywhere = false;
    }
    if (!found) holds(staging);
    return found;
}

// What the store may hand over for the attachment: the size its entry
// declares, since a larger file cannot hash to the entry's hash; or the line
// of an entry that declares no size an attachment of ours can have.
std::expected<std::uint64_t, std::string> read_bound(const manifest::AttachmentEntry& entry,
                                                     std::string_view shown_hash) {
    if (entry.size >= 0 && static_cast<std::uint64_t>(entry.size) <= kMaxAttachmentFileBytes)
        return static_cast<std::uint64_t>(entry.size);
    if (entry.size < 0)
        return std::unexpected(fmt::format("下载附件 {} 失败: 清单记下的大小 {} 字节无效，未读取",
                                           shown_hash, entry.size));
    return std::unexpected(
        fmt::format("下载附件 {} 失败: 清单记下的大小 {} 字节超过单个附件 {} MiB 的上限，未读取",
                    shown_hash, entry.size, kMaxAttachmentFileBytes >> 20));
}

std::string staging_name(const manifest::AttachmentEntry& entry) {
    return fmt::format("{}/{}.{}", kSyncInDir, entry.hash, staging_ext(entry.ext));
}

// The hash a staging file's name gives ("{hash}.{ext}"); none for any other
// name.
std::optional<std::string_view> staged_hash(std::string_view name) {
    constexpr std::size_t kHashChars = 64;
    if (name.size() <= kHashChars + 1 || name[kHashChars] != '.') return std::nullopt;
    const std::string_view hash = name.substr(0, kHashChars);
    const std::string ext(name.substr(kHashChars + 1));
    if (!validate_attachment_hash(hash) || staging_ext(ext) != ext) return std::nullopt;
    return hash;
}

// What earlier pulls left in the staging folder that is only a copy: a
// staging file whose bytes lie at the path the attachment index names for
// its hash. A staging file without such a copy stays: one whose paths
// failed (the next pull places it), one without paths, and a file of this
// device kept there before a remote file replaced it. Also the temporary
// files of a pull that was killed. Failures are passed over: the copies
// wait for the next pull.
void clear_staged_copies(const util::BeneathRoot& root,
                         const std::unordered_map<std::string, std::string>& indexed_paths) {
    (void)root.remove_leftovers(kSyncInDir);
    std::error_code ec;
    std::filesystem::directory_iterator it(root.path() / std::string(kSyncInDir), ec);
    std::uint64_t removed = 0, freed = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto hash = staged_hash(name);
        if (!hash) continue;
        const auto indexed = indexed_paths.find(std::string(*hash));
        if (indexed == indexed_paths.end() || !is_safe_attachment_path(indexed->second)) continue;
        const std::string rel = fmt::format("{}/{}", kSyncInDir, name);
        auto staged = root.stat(rel);
        if (!staged || staged->type != util::BeneathRoot::Entry::Type::File) continue;
        auto copy = root.read_if_size(indexed->second, staged->size);
        if (!copy || !*copy || vl_core::sha256_hex(**copy) != *hash) continue;
        if (root.remove_file(rel)) {
            ++removed;
            freed += staged->size;
        }
    }
    if (removed > 0)
        vl_core::log::info(kLogTarget,
                           "[sync_v1] 已清理 sync_in 中 {} 个已在原位的附件副本（{} 字节）",
                           removed, freed);
}

// Whether two of the attachments write one file (a path, or a staging name
// through a hash listed twice): those are written one after the other, in
// the order of the list, as the last one written wins.
bool names_shared(std::span<const manifest::AttachmentEntry* const> entries) {
    std::unordered_set<std::string> names;
    for (const manifest::AttachmentEntry* entry : entries) {
        if (!names.insert(staging_name(*entry)).second) return true;
        for (const std::string& rel : entry->paths)
            if (!names.insert(rel).second) return true;
    }
    return false;
}

// Writers of an attachment step beside its fetching.
constexpr unsigned kWriters = 3;

std::function<void()>& room_wait_hook() {
    static std::function<void()> hook;
    return hook;
}

// An attachment to write: its bytes fetched (to check, stage and place at
// its paths), or held here already (only to place).
struct AttachmentWork {
    const manifest::AttachmentEntry* entry = nullptr;
    std::string bytes;
    bool held = false;
};

// Checks, stages and places attachments on threads of their own, or on the
// calling thread when it has none. Each attachment's lines go to its place
// in the step's order, whichever writer ends first.
class AttachmentWriters {
  public:
    // `root_error` says why there is no root, when there is none.
    AttachmentWriters(const util::BeneathRoot* root, std::string root_error,
                      const std::filesystem::path& data_dir, std::vector<std::string>& errors,
                      unsigned threads)
        : root_(root), data_dir_(data_dir), errors_(errors), root_error_(std::move(root_error)) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~AttachmentWriters() { finish(); }

    // The next attachment of the step, or a line that stands in its place.
    void add(AttachmentWork work, std::optional<std::string> failure) {
        std::unique_lock lock(mutex_);
        const std::size_t slot = lines_.size();
        lines_.emplace_back();
        if (failure) {
            lines_[slot].push_back(std::move(*failure));
            return;
        }
        if (threads_.empty()) {
            lock.unlock();
            write(slot, work);
            return;
        }
        // Bounded by what the attachments hold, not by their number: one
        // larger than the bound still goes, once nothing else is held.
        const std::size_t bytes = work.bytes.size();
        auto room = [&] {
            return queue_.size() < kQueued &&
                   (held_bytes_ == 0 || held_bytes_ + bytes <= kHeldAttachmentBytes);
        };
        if (!room()) {
            if (const auto& hook = room_wait_hook()) hook();
            room_.wait(lock, room);
        }
        held_bytes_ += bytes;
        queue_.push_back({slot, std::move(work)});
        ready_.notify_one();
    }

    // Whether the bytes of the staging file lie at every path of its
    // attachment now, so that it is only a copy.
    void placed(const std::string& staging, bool everywhere) {
        std::lock_guard lock(mutex_);
        (everywhere ? copies_ : needed_).insert(staging);
    }

    // The staging files that are only copies, once everything is written: a
    // name that one attachment of the step still needs is not among them.
    std::vector<std::string> take_copies() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& name : copies_)
            if (!needed_.contains(name)) out.push_back(name);
        return out;
    }

    // Waits for every attachment; the lines in order go to the step's
    // errors. The number staged.
    std::uint64_t finish() {
        {
            std::lock_guard lock(mutex_);
            if (done_) return staged_;
            done_ = true;
        }
        ready_.notify_all();
        threads_.clear();
        for (auto& lines : lines_)
            errors_.insert(errors_.end(), std::make_move_iterator(lines.begin()),
                           std::make_move_iterator(lines.end()));
        lines_.clear();
        return staged_;
    }

  private:
    // Fetched attachments waiting for a writer: the fetching waits beyond
    // this, and beyond kHeldAttachmentBytes of those and of the ones being
    // written.
    static constexpr std::size_t kQueued = 16;

    void work() {
        while (true) {
            std::pair<std::size_t, AttachmentWork> next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                next = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            const std::size_t bytes = next.second.bytes.size();
            write(next.first, next.second);
            // The bytes are let go before the room is given back.
            next.second.bytes = std::string();
            std::lock_guard lock(mutex_);
            held_bytes_ -= bytes;
            room_.notify_one();
        }
    }

    // Never lets an exception out (of a writer's thread): the attachment
    // gets a line with its text, and the step goes on.
    void write(std::size_t slot, const AttachmentWork& work) noexcept {
        std::vector<std::string> lines;
        bool staged = false;
        try {
            staged = write_one(work, lines);
        } catch (const std::exception& e) {
            staged = false;
            lines.clear();
            lines.push_back(written_failure(work, e.what()));
        } catch (...) {
            staged = false;
            lines.clear();
            lines.push_back(written_failure(work, "未知异常"));
        }
        std::lock_guard lock(mutex_);
        if (staged) ++staged_;
        lines_[slot] = std::move(lines);
    }

    std::string written_failure(const AttachmentWork& work, std::string_view what) const noexcept {
        try {
            return fmt::format("写入附件 {} 失败: {}", hash8(work.entry->hash), what);
        } catch (...) {
            return {};
        }
    }

    // True when the fetched bytes were kept: at every path of the
    // attachment, or else in the staging folder.
    bool write_one(const AttachmentWork& work, std::vector<std::string>& lines) {
        const manifest::AttachmentEntry& entry = *work.entry;
        if (work.held) {
            placed(staging_name(entry), place_all(*root_, entry, work.bytes, lines));
            return false;
        }
        // Content addressing is only worth its name if the bytes are
        // checked: a cut or altered object must not spread.
        if (vl_core::sha256_hex(work.bytes) != entry.hash) {
            lines.push_back(fmt::format("下载附件 {} 失败: 内容与 hash 不符（{} bytes），未写入",
                                        hash8(entry.hash), work.bytes.size()));
            return false;
        }
        const std::string staging = staging_name(entry);
        if (root_ == nullptr) {
            lines.push_back(
                fmt::format("写入附件 {} 失败: {}", display(data_dir_, staging), root_error_));
            return false;
        }
        // The checked bytes go to their paths first, each through a
        // temporary name; the staging copy is written only for an attachment
        // whose paths did not all take them (for the next pull), so that an
        // attachment never needs its space twice.
        if (place_all(*root_, entry, work.bytes, lines)) {
            placed(staging, true);  // a copy an earlier pull left goes too
            return true;
        }
        if (auto staged = root_->replace(staging, work.bytes, util::BeneathRoot::Flush::Later);
            !staged) {
            lines.push_back(fmt::format("写入附件 {} 失败: {}", display(data_dir_, staging),
                                        staged.error().display()));
            return false;
        }
        placed(staging, false);
        return true;
    }

    const util::BeneathRoot* root_;
    const std::filesystem::path& data_dir_;
    std::vector<std::string>& errors_;
    const std::string root_error_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::pair<std::size_t, AttachmentWork>> queue_;
    std::size_t held_bytes_ = 0;
    // The lines of each attachment, in the step's order.
    std::deque<std::vector<std::string>> lines_;
    std::uint64_t staged_ = 0;
    std::unordered_set<std::string> copies_;
    std::unordered_set<std::string> needed_;
    bool done_ = false;
    // Last, so they are joined before the rest goes.
    std::vector<std::jthread> threads_;
};

}  // namespace

void set_attachment_room_wait_hook(std::function<void()> hook) {
    room_wait_hook() = std::move(hook);
}

bool is_safe_attachment_path(std::string_view rel_path) {
    if (rel_path.empty() || rel_path.front() == '/' || rel_path.front() == '\\') return false;
    for (std::string_view bad : {"..", ":\\", ":/"})
        if (rel_path.find(bad) != std::string_view::npos) return false;
    if (!lan_server::validate_rel_path(rel_path)) return false;
    return attachment_scan::is_asset_rel_path(rel_path);
}

std::string staging_ext(const std::optional<std::string>& ext) {
    if (!ext || ext->empty() || ext->size() > 16) return "bin";
    for (char c : *ext) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return "bin";
    }
    return *ext;
}

// What an attachment step leaves to do once its fetching is over.
struct PendingAttachmentWrites::State {
    State(std::vector<std::string>& step_errors, std::uint64_t& step_downloaded)
        : errors(step_errors), downloaded(step_downloaded), place(step_errors.size()) {}

    std::vector<std::string>& errors;
    std::uint64_t& downloaded;
    // Where the step's lines go in `errors`.
    std::size_t place;
    std::optional<util::BeneathRoot> root;
    std::vector<std::string> lines;
    std::optional<AttachmentWriters> writers;
};

PendingAttachmentWrites::PendingAttachmentWrites(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
PendingAttachmentWrites::PendingAttachmentWrites(PendingAttachmentWrites&&) noexcept = default;
PendingAttachmentWrites::~PendingAttachmentWrites() {
    finish();
}

void PendingAttachmentWrites::finish() {
    if (!state_) return;
    const std::unique_ptr<State> state = std::move(state_);
    const std::uint64_t staged_count = state->writers->finish();
    state->downloaded += staged_count;
    state->errors.insert(state->errors.begin() + static_cast<std::ptrdiff_t>(state->place),
                         std::make_move_iterator(state->lines.begin()),
                         std::make_move_iterator(state->lines.end()));
    const std::vector<std::string> copies = state->writers->take_copies();
    state->writers.reset();
    // One flush for the whole step instead of one per file: a file that a
    // crash cut short no longer hashes to an index entry, so the next pull
    // fetches it again (keeping the short one), and nothing is lost.
    if (!state->root || (staged_count == 0 && copies.empty())) return;
    if (auto flushed = state->root->flush_all(); !flushed) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 附件写盘失败: {}", flushed.error().display());
        return;
    }
    // The staging copies go only once the files at their paths are on disk.
    for (const std::string& staging : copies) (void)state->root->remove_file(staging);
}

PendingAttachmentWrites begin_attachments(database::DbHandle& db,
                                          const std::filesystem::path& data_dir, Backend& backend,
                                          std::span<const manifest::AttachmentEntry> attachments,
                                          const AttachmentProgress& progress,
                                          std::uint64_t& downloaded,
                                          std::vector<std::string>& errors) {
    // An unreadable index counts as empty: every remote attachment is then
    // fetched, which costs time but loses nothing.
    std::unordered_map<std::string, std::string> known;  // hash -> a path the index names
    if (auto rows = database::sync_v1::list_attachment_rows(db)) {
        for (auto& row : *rows)
            known.emplace(std::move(row.sha256_hex), std::move(row.local_rel_path));
    }
    std::vector<const manifest::AttachmentEntry*> missing;
    for (const manifest::AttachmentEntry& entry : attachments) {
        if (known.contains(entry.hash)) continue;
        if (!validate_attachment_hash(entry.hash)) {
            errors.push_back(fmt::format("拒绝可疑附件 hash {}", shown_text(entry.hash, 80)));
            continue;
        }
        missing.push_back(&entry);
    }
    std::error_code ec;
    const bool staging_exists =
        std::filesystem::is_directory(data_dir / std::string(kSyncInDir), ec);
    if (missing.empty()) {
        if (!staging_exists) return PendingAttachmentWrites(nullptr);
        if (auto root = util::BeneathRoot::open(data_dir)) clear_staged_copies(*root, known);
        return PendingAttachmentWrites(nullptr);
    }

    const std::string staging_dir = display(data_dir, kSyncInDir);
    auto root = util::BeneathRoot::open(data_dir);
    if (root && staging_exists) clear_staged_copies(*root, known);
    if (!root) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 创建 sync_in 目录失败 ({}): {}", staging_dir,
                           root.error().display());
    } else if (auto made = root->create_dirs(kSyncInDir); !made) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 创建 sync_in 目录失败 ({}): {}", staging_dir,
                           made.error().display());
    }

    auto state = std::make_unique<PendingAttachmentWrites::State>(errors, downloaded);
    if (root) state->root.emplace(std::move(*root));
    // The backend is read on this thread alone, one attachment after the
    // other; the checks and the writing of what it hands over go on beside
    // it on a few writers, unless two attachments name one file.
    AttachmentWriters& writers = state->writers.emplace(
        state->root ? &*state->root : nullptr, root ? "" : root.error().display(), data_dir,
        state->lines, names_shared(missing) ? 0 : kWriters);
    const util::BeneathRoot* held_root = state->root ? &*state->root : nullptr;
    const std::uint64_t total = missing.size();
    std::uint64_t position = 0;
    for (const manifest::AttachmentEntry* entry : missing) {
        ++position;
        const std::string shown_hash = hash8(entry->hash);
        const std::string staging = staging_name(*entry);
        const auto bound = read_bound(*entry, shown_hash);
        bool everywhere = false;
        if (auto held = bound && held_root ? local_copy(*held_root, *entry, staging, everywhere)
                                           : std::nullopt) {
            // Nothing fetched, so nothing counted or staged.
            if (progress)
                progress(fmt::format("本机已有附件 {} ({} bytes)", shown_hash, entry->size),
                         position, total);
            if (!everywhere)
                writers.add({entry, std::move(*held), true}, {});
            else if (!entry->paths.empty())
                writers.placed(staging, true);
            continue;
        }
        if (progress)
            progress(fmt::format("下载附件 {} ({} bytes)", shown_hash, entry->size), position,
                     total);
        if (!bound) {
            writers.add({}, bound.error());
            continue;
        }
        auto fetched = backend.get_attachment(entry->hash, *bound);
        if (!fetched) {
            writers.add({},
                        fmt::format("下载附件 {} 失败: {}", shown_hash, fetched.error().display()));
            continue;
        }
        if (!*fetched) {
            writers.add(
                {}, fmt::format("远端 manifest 有附件 {} 但 get_attachment 返回空", shown_hash));
            continue;
        }
        writers.add({entry, std::move(**fetched), false}, {});
    }
    return PendingAttachmentWrites(std::move(state));
}

void download_attachments(database::DbHandle& db, const std::filesystem::path& data_dir,
                          Backend& backend, std::span<const manifest::AttachmentEntry> attachments,
                          const AttachmentProgress& progress, std::uint64_t& downloaded,
                          std::vector<std::string>& errors) {
    begin_attachments(db, data_dir, backend, attachments, progress, downloaded, errors).finish();
}

PendingAttachmentWrites begin_attachments(const PullContext& ctx,
                                          std::span<const manifest::AttachmentEntry> attachments,
                                          SyncPullResult& result) {
    return begin_attachments(
        ctx.db, ctx.data_dir, ctx.backend, attachments,
        [&](const std::string& message, std::uint64_t current, std::uint64_t total) {
            ctx.progress("attachments", current, total, message);
        },
        result.attachments_downloaded, result.errors);
}

void download_attachments(const PullContext& ctx,
                          std::span<const manifest::AttachmentEntry> attachments,
                          SyncPullResult& result) {
    begin_attachments(ctx, attachments, result).finish();
}

}  // namespace velmora::services::sync_v1::pull
