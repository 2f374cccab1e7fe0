// The pull routine: the order of its steps, the checks made before anything
// is written, the vault step, the alignment of times of unchanged notes and
// the pruning of dangling manifest entries. The larger steps live in their
// own files (folders in folder_sync, notes, deletions and conflict copies in
// pull_notes / pull_deletions / pull_conflicts, attachments and content
// records in pull_attachments / pull_content).
#include "services/sync_v1/pull.h"

#include <fmt/format.h>

#include <unordered_map>

#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "database/app_config.h"
#include "database/note_sync.h"
#include "database/sync_v1_pull.h"
#include "services/daily_import.h"
#include "services/sync_v1/folder_sync.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/manifest_diff.h"
#include "services/sync_v1/no_manifest.h"
#include "services/sync_v1/pull_attachments.h"
#include "services/sync_v1/pull_content.h"
#include "services/sync_v1/pull_run.h"
#include "services/sync_v1/stable_ids.h"
#include "util/local_time.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::pull {

using manifest::ManifestEntry;
using manifest::SyncManifestV1;

std::size_t remove_dangling_entries(SyncManifestV1& manifest,
                                    std::span<const DanglingEntry> dangling) {
    auto is_dangling = [&](const ManifestEntry& e) {
        if (e.tombstone) return false;
        for (const auto& d : dangling) {
            if (d.stable_id == e.stable_id && d.content_hash == e.content_hash) return true;
        }
        return false;
    };
    const std::size_t before = manifest.entries.size();
    std::erase_if(manifest.entries, is_dangling);
    return before - manifest.entries.size();
}

void prune_dangling_entries(Backend& backend, std::span<const DanglingEntry> dangling,
                            std::vector<std::string>& errors) {
    auto read = backend.read_manifest();
    if (!read) {
        errors.push_back(fmt::format("清理云端清单失败（读取）: {}", read.error().display()));
        return;
    }
    if (!*read) return;
    SyncManifestV1& manifest = **read;
    const std::size_t removed = remove_dangling_entries(manifest, dangling);
    if (removed == 0) return;
    manifest.generated_at = util::local_time_text("%Y-%m-%d %H:%M:%S");
    if (auto written = backend.write_manifest(manifest); !written) {
        errors.push_back(fmt::format("清理云端清单失败（写入）: {}", written.error().display()));
        return;
    }
    vl_core::log::warn(kLogTarget, "[sync_v1] 已从远端 manifest 摘掉 {} 条缺 .md 的悬空条目",
                       removed);
}

std::vector<std::pair<std::string, std::string>> same_content_later_local(
    const SyncManifestV1& local, const SyncManifestV1& remote) {
    std::unordered_map<std::string_view, const ManifestEntry*> by_id;
    by_id.reserve(remote.entries.size());
    for (const auto& r : remote.entries) by_id.insert_or_assign(std::string_view(r.stable_id), &r);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : local.entries) {
        auto it = by_id.find(l.stable_id);
        if (it == by_id.end()) continue;
        const ManifestEntry& r = *it->second;
        if (l.tombstone || r.tombstone || l.content_hash != r.content_hash || l.tags != r.tags)
            continue;
        if (l.updated_at > r.updated_at) out.emplace_back(l.stable_id, r.updated_at);
    }
    return out;
}

void align_same_content_times(database::DbHandle& db, const SyncManifestV1& local,
                              const SyncManifestV1& remote) {
    for (const auto& [stable_id, remote_time] : same_content_later_local(local, remote)) {
        auto aligned = [&]() -> Result<void> {
            const auto id = TRY(database::notes::find_note_id_by_uuid(db, stable_id));
            if (!id) return {};
            auto guard = TRY(database::lock_conn(db));
            TRY(
                guard->execute("UPDATE notes SET updated_at = ?1 WHERE id = ?2 AND is_deleted = 0 "
                               "AND updated_at > ?1",
                               remote_time, *id));
            return {};
        }();
        if (!aligned) {
            vl_core::log::warn(kLogTarget, "[sync_v1] 对齐笔记 {} 修改时间失败: {}", stable_id,
                               aligned.error().display());
        }
    }
}

namespace {

constexpr const char* kVaultImportFailed = "[sync_v1] 导入远端 vault meta 失败: {}（加密笔记跳过）";

// Whether encrypted notes may be applied in this run: the remote vault is
// adopted by a device that has none, and must match the local one otherwise.
bool vault_step(database::DbHandle& db, const SyncManifestV1& remote) {
    if (!remote.vault) return false;
    const manifest::VaultMeta& vault = *remote.vault;
    auto salt = database::app_config::get_value(db, "vault.salt");
    if (!salt) {
        vl_core::log::warn(kLogTarget, kVaultImportFailed, salt.error().display());
        return false;
    }
    if (!*salt) {
        auto verifier = database::app_config::get_value(db, "vault.verifier");
        if (!verifier) {
            vl_core::log::warn(kLogTarget, kVaultImportFailed, verifier.error().display());
            return false;
        }
        if (!*verifier) {
            auto imported = [&]() -> Result<void> {
                if (auto d = crypto::base64_decode(vault.salt); !d)
                    return fail(
                        AppError::custom(fmt::format("远端 vault salt 解析失败: {}", d.error())));
                if (auto d = crypto::base64_decode(vault.verifier); !d)
                    return fail(AppError::custom(
                        fmt::format("远端 vault verifier 解析失败: {}", d.error())));
                TRY(database::app_config::set_value(db, "vault.salt", vault.salt));
                TRY(database::app_config::set_value(db, "vault.verifier", vault.verifier));
                return {};
            }();
            if (!imported) {
                vl_core::log::warn(kLogTarget, kVaultImportFailed, imported.error().display());
                return false;
            }
            vl_core::log::info(
                kLogTarget,
                "[sync_v1] 本机 vault 从远端 manifest 导入 salt+verifier（首次同步加密笔记）");
            return true;
        }
    }
    auto record = crypto::read_vault_record(db);
    if (!record) {
        vl_core::log::warn(kLogTarget, "[sync_v1] vault meta 比对失败 {}: 加密笔记跳过",
                           record.error().display());
        return false;
    }
    if (!*record || (*record)->first != vault.salt) {
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] 远端 vault salt 与本机不同，加密笔记不参与本次同步");
        return false;
    }
    return true;
}

}  // namespace

Result<SyncPullResult> pull(const PullContext& ctx) {
    SyncPullResult result;
    ctx.progress("compute", 0, 0, "拉取远端 manifest…");
    remove_conflict_leftovers(ctx.conflict_dir);

    auto read = TRY(ctx.backend.read_manifest());
    if (!read) {
        std::optional<std::vector<std::string>> listing;
        if (auto files = ctx.backend.list_root_files(); !files) {
            vl_core::log::warn(kLogTarget, "[sync_v1] backend {} 列远端根目录失败: {}",
                               ctx.backend_id, files.error().display());
        } else {
            listing = std::move(*files);
        }
        result.errors.push_back(no_manifest_message(listing));
        return result;
    }
    SyncManifestV1& remote = *read;

    if (remote.manifest_version > kSupportedManifestVersion) {
        vl_core::log::warn(
            kLogTarget,
            "[sync_v1] backend {} 远端 manifest 版本 {} 高于本端支持的 {}，跳过本次 pull",
            ctx.backend_id, remote.manifest_version, kSupportedManifestVersion);
        result.errors.push_back(
            fmt::format("远端同步数据的格式版本（v{}）高于当前应用支持的版本（v{}"
                        "）。本次拉取已跳过以免损坏本地数据 "
                        "—— 请先把本机应用升级到最新版本再同步。",
                        remote.manifest_version, kSupportedManifestVersion));
        return result;
    }

    if (!remote.entries.empty() && remote.hash_algo != "v2") {
        vl_core::log::warn(
            kLogTarget,
            "[sync_v1] backend {} 远端 manifest 用旧 hash 算法 ({})，跳过本次 pull 并清空本地 "
            "sync_remote_state；下次 push 将全量重传升级到 v2",
            ctx.backend_id, manifest::hash_algo_debug_text(remote.hash_algo));
        const auto cleared = TRY(database::sync_v1::clear_remote_state(ctx.db, ctx.backend_id));
        vl_core::log::info(kLogTarget, "[sync_v1] 已清空 {} 条 sync_remote_state（backend {}）",
                           cleared, ctx.backend_id);
        result.errors.push_back(
            "远端 manifest 仍是旧版本格式（hash 算法 v1）。本次拉取已跳过 —— "
            "请点「推送」或「后台同步」"
            "一次，会自动把远端升级到新格式，之后拉取即恢复正常。");
        return result;
    }

    // Identities no program of ours writes are refused before anything is
    // written; a store with one note listed twice is shown as damaged.
    stable_ids::refuse_malformed_ids(remote, result.errors);
    stable_ids::report_duplicate_notes(remote, result.errors);

    const database::sync_v1::DeferredCheckpoints deferred(ctx.db);
    PullRun run{ctx, result};
    run.encrypted_allowed = vault_step(ctx.db, remote);

    TRY(folder_sync::adopt_remote_folder_uuids(ctx.db, remote.folders));
    SyncManifestV1 local =
        TRY(manifest::compute_local_manifest(ctx.db, ctx.app_version, ctx.device_name));
    manifest::date_edits_after_last_sync(ctx.db, ctx.backend_id, local, remote);

    ctx.progress("diff", 0, 0, "对比本地…");
    const manifest::ManifestDiff diff = manifest::diff_manifests(local, remote);
    align_same_content_times(ctx.db, local, remote);

    folder_sync::apply_remote_folders(ctx.db, diff.folders_to_pull, result.errors);
    // The attachments are written while the notes are.
    PendingAttachmentWrites attachment_writes = begin_attachments(ctx, remote.attachments, result);

    for (const auto& e : local.entries)
        run.local.insert_or_assign(std::string_view(e.stable_id), &e);
    run.remote_state = TRY(database::sync_v1::load_remote_state(ctx.db, ctx.backend_id));
    // Unknown counts as the pass that owes the most.
    auto owed = database::sync_v1::links_owed(ctx.db, ctx.backend_id);
    run.links.owed_before = owed ? *owed : database::sync_v1::LinksOwed::Interrupted;
    // The links of the notes that came are made whole also when the notes
    // did not all come.
    Result<void> notes_applied = apply_remote_notes(run, diff.notes_to_pull);
    if (!notes_applied) run.links.notes_left = true;
    link_pulled_notes(run);
    TRY(std::move(notes_applied));
    TRY(apply_remote_deletions(run, diff.notes_deleted_remotely, ctx.allow_mass_delete));
    attachment_writes.finish();

    if (auto merged = services::daily_import::merge_same_day_dailies(ctx.db); !merged) {
        result.errors.push_back(fmt::format("合并同日日记失败: {}", merged.error().display()));
    } else if (*merged > 0) {
        vl_core::log::info(kLogTarget, "[sync_v1] 合并同日日记，{} 篇移入回收站", *merged);
    }

    write_conflict_pairs(run, diff.note_conflicts);
    apply_content_records(ctx.db, diff, result.errors);

    if (!run.dangling.empty()) prune_dangling_entries(ctx.backend, run.dangling, result.errors);

    TRY(database::sync_v1::set_last_pull_ts(ctx.db, ctx.backend_id));
    ctx.emit(kExternalChangedEvent);
    ctx.progress("done", 0, 0,
                 fmt::format("拉取完成: 下载 {} / 删本地 {} / 冲突 {} / 错误 {}", result.downloaded,
                             result.deleted_local, result.conflicts, result.errors.size()));
    return result;
}

}  // namespace velmora::services::sync_v1::pull
