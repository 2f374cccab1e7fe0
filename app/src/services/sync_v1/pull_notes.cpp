// Applying the remote notes of a pull: each note file the remote has newer
// is fetched and written over the local note (after a snapshot), created,
// or, when the note changed on both sides, kept as a conflict copy beside
// the untouched local note. Encrypted notes travel as opaque blobs.
#include <fmt/format.h>

#include "crypto/crypto.h"
#include "database/folders.h"
#include "database/links.h"
#include "database/note_sync.h"
#include "database/sync_v1_pull.h"
#include "services/lan_server/rel_path.h"
#include "services/snapshot.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull_run.h"
#include "services/whiteboard.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::pull {

using manifest::ManifestEntry;

namespace {

// Absent is earlier than any present time.
bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

struct Placement {
    std::optional<std::int64_t> folder_id;
    // The note keeps its local folder: it was moved here after the remote's move.
    bool keeps_local = false;
};

Result<Placement> resolve_folder(PullRun& run, const ManifestEntry& entry) {
    Placement placement;
    std::string path = entry.folder_path;
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (local && later(local->folder_moved_at, entry.folder_moved_at)) {
        placement.keeps_local = true;
        path = local->folder_path;
    } else if (entry.folder_uuid) {
        auto found = TRY(database::folders::find_folder_id_by_uuid(run.ctx.db, *entry.folder_uuid));
        if (found) {
            placement.folder_id = found;
            return placement;
        }
    }
    if (!path.empty())
        placement.folder_id = TRY(database::folders::ensure_folder_path(run.ctx.db, path));
    return placement;
}

std::string_view note_type_of(const ManifestEntry& entry) {
    return entry.note_type ? std::string_view(*entry.note_type) : std::string_view("markdown");
}

// What the links of a note are read from: a whiteboard's scene text.
std::string link_text(std::string_view note_type, const std::string& body) {
    if (note_type != "whiteboard") return body;
    auto scene = services::whiteboard::validate_scene(body);
    return scene ? services::whiteboard::scene_search_text(*scene) : std::string();
}

void push_error(PullRun& run, std::string line) {
    run.result.errors.push_back(std::move(line));
}

// Counting, folder move time, remote state and links after a plain note
// was written.
void finish_plain(PullRun& run, const ManifestEntry& entry, std::int64_t note_id,
                  const Placement& placement, const std::string& body) {
    ++run.result.downloaded;
    if (!placement.keeps_local) {
        auto r = database::notes::set_folder_moved_at(run.ctx.db, note_id, entry.folder_moved_at);
        if (!r)
            push_error(run, fmt::format("对齐文件夹移动时间失败 {}: {}", entry.title,
                                        r.error().display()));
    }
    auto state = database::sync_v1::upsert_remote_state(run.ctx.db, run.ctx.backend_id, note_id,
                                                        entry.remote_path, entry.content_hash,
                                                        entry.updated_at, false);
    if (!state)
        push_error(run, fmt::format("upsert sync_remote_state 失败: {}", state.error().display()));
    auto links = database::links::update_links_from_content(run.ctx.db, note_id,
                                                            link_text(note_type_of(entry), body));
    if (!links) {
        vl_core::log::warn(kLogTarget, "[sync_v1] 重建反链失败 {}: {}", entry.title,
                           links.error().display());
    }
}

void overwrite_plain(PullRun& run, const ManifestEntry& entry, std::int64_t note_id,
                     const Placement& placement, const note_md::ParsedNote& parsed) {
    services::snapshot::snapshot_before_replace(run.ctx.db, note_id);
    auto written = database::notes::overwrite_note_from_sync(
        run.ctx.db, note_id, {parsed.title, parsed.body, placement.folder_id}, entry.updated_at);
    if (!written) {
        push_error(run,
                   fmt::format("更新本地笔记失败 {}: {}", entry.title, written.error().display()));
        return;
    }
    if (auto r = database::notes::align_daily_flag(run.ctx.db, note_id, entry.is_daily,
                                                   entry.daily_date);
        !r) {
        push_error(run, fmt::format("对齐日记标记失败 {}: {}", entry.title, r.error().display()));
    }
    if (entry.is_hidden) {
        if (auto r = database::notes::mark_hidden(run.ctx.db, note_id); !r)
            push_error(run,
                       fmt::format("对齐隐藏标记失败 {}: {}", entry.title, r.error().display()));
    }
    if (auto r =
            database::notes::apply_note_type(run.ctx.db, note_id, note_type_of(entry), parsed.body);
        !r) {
        push_error(run, fmt::format("对齐笔记类型失败 {}: {}", entry.title, r.error().display()));
    }
    const ManifestEntry* local = run.local_entry(entry.stable_id);
    if (entry.tags && (!local || entry.updated_at >= local->updated_at)) {
        if (auto r = database::tags::set_note_tags(run.ctx.db, note_id, *entry.tags); !r)
            push_error(run, fmt::format("对齐标签失败 {}: {}", entry.title, r.error().display()));
    }
    finish_plain(run, entry, note_id, placement, parsed.body);
}

void create_plain(PullRun& run, const ManifestEntry& entry, const Placement& placement,
                  const note_md::ParsedNote& parsed) {
    auto created = database::notes::insert_note_from_sync(
        run.ctx.db, {placement.folder_id, parsed.title, parsed.body, entry.stable_id,
                     entry.is_daily, entry.daily_date, entry.is_hidden});
    if (!created) {
        push_error(run,
                   fmt::format("新建本地笔记失败 {}: {}", entry.title, created.error().display()));
        return;
    }
    const std::int64_t id = created->id;
    if (entry.tags) {
        if (auto r = database::tags::set_note_tags(run.ctx.db, id, *entry.tags); !r)
            push_error(
                run, fmt::format("新建笔记设置标签失败 {}: {}", entry.title, r.error().display()));
    }
    if (entry.note_type) {
        if (auto r =
                database::notes::apply_note_type(run.ctx.db, id, *entry.note_type, parsed.body);
            !r)
            push_error(
                run, fmt::format("新建笔记设置类型失败 {}: {}", entry.title, r.error().display()));
    }
    if (auto r = database::notes::set_note_timestamps(run.ctx.db, id, entry.updated_at,
                                                      entry.created_at);
        !r) {
        push_error(run,
                   fmt::format("新建笔记对齐时间失败 {}: {}", entry.title, r.error().display()));
    }
    finish_plain(run, entry, id, placement, parsed.body);
}

Result<void> apply_plain(PullRun& run, const ManifestEntry& entry, const Placement& placement,
                         const std::string& text) {
    const note_md::ParsedNote parsed = note_md::parse_note_md(text, entry.title);
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(run.ctx.db, entry.stable_id));
    if (note_id && run.conflicts(entry.stable_id, *note_id, entry.content_hash)) {
        auto written = write_conflict_file(run.ctx.conflict_dir, entry.stable_id, text);
        if (!written) {
            push_error(run, fmt::format("写冲突文件失败 ({}): {}", entry.title,
                                        written.error().display()));
        } else {
            ++run.result.conflicts;
            vl_core::log::warn(
                kLogTarget,
                "[sync_v1] 笔记 {} 本地/远端各改各的，已把远端版本落冲突文件，本地保留"
                "（等用户在设置页解决）",
                entry.title);
        }
        return {};
    }
    if (note_id)
        overwrite_plain(run, entry, *note_id, placement, parsed);
    else
        create_plain(run, entry, placement, parsed);
    return {};
}

Result<void> apply_encrypted(PullRun& run, const ManifestEntry& entry, const Placement& placement,
                             const std::string& text) {
    if (!run.encrypted_allowed) {
        ++run.result.encrypted_skipped;
        vl_core::log::warn(kLogTarget, "[sync_v1] 跳过加密笔记 {}（vault meta 不匹配或缺失）",
                           entry.title);
        return {};
    }
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(run.ctx.db, entry.stable_id));
    if (note_id && run.conflicts(entry.stable_id, *note_id, entry.content_hash)) {
        auto written = write_conflict_file(run.ctx.conflict_dir, entry.stable_id, text);
        if (!written) {
            push_error(run, fmt::format("写加密冲突文件失败 ({}): {}", entry.title,
                                        written.error().display()));
        } else {
            ++run.result.conflicts;
            vl_core::log::warn(kLogTarget,
                               "[sync_v1] 加密笔记 {} 本地/远端各改各的，已落冲突文件，本地保留"
                               "（密文不可合并，请在设置页处理）",
                               entry.title);
        }
        return {};
    }
    auto blob = crypto::base64_decode(text);
    if (!blob) {
        push_error(run, fmt::format("加密笔记 {} base64 解码失败: {}", entry.title, blob.error()));
        return {};
    }
    auto id = database::notes::write_encrypted_note_from_sync(
        run.ctx.db, entry.stable_id, entry.title, placement.folder_id, *blob);
    if (!id) {
        push_error(run, fmt::format("写入加密笔记失败 {}: {}", entry.title, id.error().display()));
        return {};
    }
    ++run.result.downloaded;
    if (!placement.keeps_local) {
        auto r = database::notes::set_folder_moved_at(run.ctx.db, *id, entry.folder_moved_at);
        if (!r)
            push_error(run, fmt::format("对齐文件夹移动时间失败 {}: {}", entry.title,
                                        r.error().display()));
    }
    if (auto r = database::notes::set_note_timestamps(run.ctx.db, *id, entry.updated_at,
                                                      entry.created_at);
        !r) {
        push_error(run,
                   fmt::format("对齐加密笔记时间失败 {}: {}", entry.title, r.error().display()));
    }
    auto state = database::sync_v1::upsert_remote_state(run.ctx.db, run.ctx.backend_id, *id,
                                                        entry.remote_path, entry.content_hash,
                                                        entry.updated_at, false);
    if (!state)
        push_error(run, fmt::format("upsert sync_remote_state 失败: {}", state.error().display()));
    return {};
}

}  // namespace

bool PullRun::conflicts(std::string_view stable_id, std::int64_t note_id,
                        std::string_view remote_hash) const {
    std::optional<std::string> local_hash;
    if (const ManifestEntry* l = local_entry(stable_id)) local_hash = l->content_hash;
    std::optional<std::string> synced;
    if (auto it = remote_state.find(note_id); it != remote_state.end())
        synced = it->second.last_synced_hash;
    return is_conflict(local_hash, synced, remote_hash);
}

bool remote_path_usable(const ManifestEntry& entry, std::vector<std::string>& errors) {
    auto valid = services::lan_server::validate_rel_path(entry.remote_path);
    if (valid) return true;
    errors.push_back(fmt::format("远端笔记「{}」的文件路径不合法（{}），已跳过: {}", entry.title,
                                 valid.error(), entry.remote_path));
    return false;
}

Result<void> apply_remote_notes(PullRun& run, std::span<const ManifestEntry> notes) {
    const std::uint64_t total = notes.size();
    std::uint64_t position = 0;
    for (const ManifestEntry& entry : notes) {
        ++position;
        run.ctx.progress("download", position, total, fmt::format("下载 {}", entry.title));
        if (!remote_path_usable(entry, run.result.errors)) continue;
        auto fetched = TRY(run.ctx.backend.get_note(entry.remote_path));
        if (!fetched) {
            push_error(run,
                       fmt::format("云端缺少「{}」的正文文件（{}），已从云端清单移除；有这篇笔记的"
                                   "设备下次同步会自动补传",
                                   entry.title, entry.remote_path));
            run.dangling.push_back({entry.stable_id, entry.content_hash});
            continue;
        }
        const Placement placement = TRY(resolve_folder(run, entry));
        if (entry.encrypted)
            TRY(apply_encrypted(run, entry, placement, *fetched));
        else
            TRY(apply_plain(run, entry, placement, *fetched));
    }
    return {};
}

void write_conflict_pairs(PullRun& run,
                          std::span<const std::pair<ManifestEntry, ManifestEntry>> pairs) {
    for (const auto& [local, remote] : pairs) {
        ++run.result.conflicts;
        if (!remote_path_usable(remote, run.result.errors)) continue;
        auto fetched = run.ctx.backend.get_note(remote.remote_path);
        if (!fetched) {
            push_error(run, fmt::format("拉远端冲突文件失败: {}", fetched.error().display()));
            continue;
        }
        if (!*fetched) continue;
        auto written = write_conflict_file(run.ctx.conflict_dir, remote.stable_id, **fetched);
        if (!written) push_error(run, fmt::format("写冲突文件失败: {}", written.error().display()));
    }
}

}  // namespace velmora::services::sync_v1::pull
