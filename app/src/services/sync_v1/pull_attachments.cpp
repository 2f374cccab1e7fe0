#include "services/sync_v1/pull_attachments.h"

#include <fmt/format.h>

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

// Remote text in a message: invalid UTF-8 replaced, and cut short, so a
// hostile name cannot flood the run's errors.
std::string shown(std::string_view text, std::size_t limit = 200) {
    if (text.size() <= limit) return note_text_from_bytes(text);
    return note_text_from_bytes(text.substr(0, limit)) + "…";
}

std::string hash8(std::string_view hash) {
    return shown(short_hash(hash));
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

// One path of a fetched attachment; a failure is one line.
void place(const util::BeneathRoot& root, const manifest::AttachmentEntry& entry,
           std::string_view rel, std::string_view bytes, std::vector<std::string>& errors) {
    const std::filesystem::path& data_dir = root.path();
    if (!is_safe_attachment_path(rel)) {
        errors.push_back(
            fmt::format("拒绝可疑附件路径 {} (hash {})", shown(rel), hash8(entry.hash)));
        return;
    }
    const std::string target = display(data_dir, rel);
    auto existing = root.read(rel);
    if (!existing) {
        // A link on the way, or something that is no plain file: its bytes
        // cannot be kept, so nothing is written over it.
        errors.push_back(fmt::format("还原附件到 {} 失败: {}", target, existing.error().display()));
        return;
    }
    if (*existing) {
        if (**existing == bytes) return;
        auto kept = keep_local_file(root, rel, **existing);
        if (!kept) {
            errors.push_back(fmt::format("还原附件到 {} 失败: 无法保留本机原文件: {}", target,
                                         kept.error().display()));
            return;
        }
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] 附件 {} 与本机文件 {} 内容不同，本机原文件已保留为 {}",
                           hash8(entry.hash), target, display(data_dir, *kept));
    }
    if (std::string_view parent = parent_of(rel); !parent.empty()) {
        if (auto made = root.create_dirs(parent); !made) {
            errors.push_back(fmt::format("创建附件目录失败 {}: {}", display(data_dir, parent),
                                         made.error().display()));
            return;
        }
    }
    if (auto written = root.replace(rel, bytes, util::BeneathRoot::Flush::Later); !written)
        errors.push_back(fmt::format("还原附件到 {} 失败: {}", target, written.error().display()));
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

}  // namespace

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

void download_attachments(database::DbHandle& db, const std::filesystem::path& data_dir,
                          Backend& backend, std::span<const manifest::AttachmentEntry> attachments,
                          const AttachmentProgress& progress, std::uint64_t& downloaded,
                          std::vector<std::string>& errors) {
    // An unreadable index counts as empty: every remote attachment is then
    // fetched, which costs time but loses nothing.
    std::unordered_set<std::string> known;
    if (auto rows = database::sync_v1::list_attachment_rows(db)) {
        for (auto& row : *rows) known.insert(std::move(row.sha256_hex));
    }
    std::vector<const manifest::AttachmentEntry*> missing;
    for (const manifest::AttachmentEntry& entry : attachments) {
        if (known.contains(entry.hash)) continue;
        if (!validate_attachment_hash(entry.hash)) {
            errors.push_back(fmt::format("拒绝可疑附件 hash {}", shown(entry.hash, 80)));
            continue;
        }
        missing.push_back(&entry);
    }
    if (missing.empty()) return;

    const std::string staging_dir = display(data_dir, kSyncInDir);
    auto root = util::BeneathRoot::open(data_dir);
    if (!root) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 创建 sync_in 目录失败 ({}): {}", staging_dir,
                           root.error().display());
    } else if (auto made = root->create_dirs(kSyncInDir); !made) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 创建 sync_in 目录失败 ({}): {}", staging_dir,
                           made.error().display());
    }

    const std::uint64_t total = missing.size();
    std::uint64_t position = 0;
    std::uint64_t staged_count = 0;
    for (const manifest::AttachmentEntry* entry : missing) {
        ++position;
        const std::string shown_hash = hash8(entry->hash);
        const std::string staging =
            fmt::format("{}/{}.{}", kSyncInDir, entry->hash, staging_ext(entry->ext));
        bool everywhere = false;
        if (auto held = root ? local_copy(*root, *entry, staging, everywhere) : std::nullopt) {
            // Nothing fetched, so nothing counted or staged.
            if (progress)
                progress(fmt::format("本机已有附件 {} ({} bytes)", shown_hash, entry->size),
                         position, total);
            if (!everywhere) {
                for (const std::string& rel : entry->paths)
                    place(*root, *entry, rel, *held, errors);
            }
            continue;
        }
        if (progress)
            progress(fmt::format("下载附件 {} ({} bytes)", shown_hash, entry->size), position,
                     total);
        auto fetched = backend.get_attachment(entry->hash);
        if (!fetched) {
            errors.push_back(
                fmt::format("下载附件 {} 失败: {}", shown_hash, fetched.error().display()));
            continue;
        }
        if (!*fetched) {
            errors.push_back(
                fmt::format("远端 manifest 有附件 {} 但 get_attachment 返回空", shown_hash));
            continue;
        }
        const std::string& bytes = **fetched;
        // Content addressing is only worth its name if the bytes are
        // checked: a cut or altered object must not spread.
        if (vl_core::sha256_hex(bytes) != entry->hash) {
            errors.push_back(fmt::format("下载附件 {} 失败: 内容与 hash 不符（{} bytes），未写入",
                                         shown_hash, bytes.size()));
            continue;
        }
        Result<void> staged = root ? root->replace(staging, bytes, util::BeneathRoot::Flush::Later)
                                   : fail(root.error());
        if (!staged) {
            errors.push_back(fmt::format("写入附件 {} 失败: {}", display(data_dir, staging),
                                         staged.error().display()));
            continue;
        }
        ++downloaded;
        ++staged_count;
        for (const std::string& rel : entry->paths) place(*root, *entry, rel, bytes, errors);
    }
    // One flush for the whole step instead of one per file: a file that a
    // crash cut short no longer hashes to an index entry, so the next pull
    // fetches it again (keeping the short one), and nothing is lost.
    if (root && staged_count > 0) {
        if (auto flushed = root->flush_all(); !flushed)
            vl_core::log::warn(kLogTarget, "[sync_v1] 附件写盘失败: {}", flushed.error().display());
    }
}

void download_attachments(const PullContext& ctx,
                          std::span<const manifest::AttachmentEntry> attachments,
                          SyncPullResult& result) {
    download_attachments(
        ctx.db, ctx.data_dir, ctx.backend, attachments,
        [&](const std::string& message, std::uint64_t current, std::uint64_t total) {
            ctx.progress("attachments", current, total, message);
        },
        result.attachments_downloaded, result.errors);
}

}  // namespace velmora::services::sync_v1::pull
