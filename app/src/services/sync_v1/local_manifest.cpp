#include "services/sync_v1/local_manifest.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "crypto/vault.h"
#include "database/projects.h"
#include "database/sync_v1.h"
#include "database/task_categories.h"
#include "services/sync_v1/manifest_rows.h"
#include "util/local_time.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::manifest {

namespace {

namespace log = vl_core::log;
using database::DbHandle;

constexpr std::size_t kMaxFolderDepth = 32;

// Stable, byte-wise by stableId. The entries are large records, so the
// sort moves indexes and each entry is moved once into its place.
template <class T>
void sort_by_stable_id(std::vector<T>& items) {
    std::vector<std::uint32_t> order(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return items[a].stable_id < items[b].stable_id;
    });
    if (std::is_sorted(order.begin(), order.end())) return;
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

struct FolderNode {
    std::optional<std::int64_t> parent_id;
    std::string name;
};

std::string folder_path(std::optional<std::int64_t> folder_id,
                        const std::unordered_map<std::int64_t, FolderNode>& tree) {
    if (!folder_id || tree.empty()) return {};
    std::vector<const std::string*> names;
    std::optional<std::int64_t> current = folder_id;
    while (current && names.size() < kMaxFolderDepth) {
        auto it = tree.find(*current);
        if (it == tree.end()) break;
        names.push_back(&it->second.name);
        current = it->second.parent_id;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty() || name != names.rbegin()) path.push_back('/');
        path += **name;
    }
    return path;
}

ManifestEntry note_entry(
    ManifestNoteRow& row, const std::unordered_map<std::int64_t, std::string>& folder_uuids,
    const std::unordered_map<std::int64_t, FolderNode>& tree,
    std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>>& tags,
    std::unordered_map<std::int64_t, std::string>& paths) {
    ManifestEntry e;
    const bool deleted = row.is_deleted != 0;
    const bool encrypted = row.is_encrypted != 0;
    e.content_hash =
        content_sync::note_hash_v2(row.title, encrypted, row.content_hash, row.encrypted_blob);
    e.remote_path = "notes/" + row.stable_uuid + ".md";
    e.updated_at =
        deleted && row.deleted_at ? std::move(*row.deleted_at) : std::move(row.updated_at);
    e.tombstone = deleted;
    if (row.folder_id) {
        // Many notes share a folder: each path is built once.
        auto [path, fresh] = paths.try_emplace(*row.folder_id);
        if (fresh) path->second = folder_path(row.folder_id, tree);
        e.folder_path = path->second;
    }
    e.encrypted = encrypted;
    e.is_daily = row.is_daily != 0;
    if (e.is_daily) e.daily_date = std::move(row.daily_date);
    e.is_hidden = row.is_hidden != 0;
    if (!deleted && !encrypted && tags) {
        auto it = tags->find(row.id);
        // Each note's list is used once.
        e.tags = it == tags->end() ? std::vector<std::string>{} : std::move(it->second);
    }
    if (row.note_type != "markdown") e.note_type = std::move(row.note_type);
    e.folder_moved_at = std::move(row.folder_moved_at);
    if (row.folder_id) {
        auto it = folder_uuids.find(*row.folder_id);
        if (it != folder_uuids.end()) e.folder_uuid = it->second;
    }
    e.created_at = std::move(row.created_at);
    e.stable_id = std::move(row.stable_uuid);
    e.title = std::move(row.title);
    return e;
}

// Runs `sql` under its own hold of the lock and collects it with `next`.
template <class T, class... A>
Result<std::vector<T>> read_list(DbHandle& db, const char* sql, Next<T> (*next)(Statement&),
                                 const A&... args) {
    auto guard = TRY(database::lock_conn(db));
    auto stmt = TRY(guard->prepare(sql));
    TRY(stmt.bind_all(args...));
    return TRY(collect(stmt, next));
}

// The tag map, or none when it cannot be read.
Result<std::unordered_map<std::int64_t, std::vector<std::string>>> read_tags(DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    auto stmt = TRY(guard->prepare(kNoteTagsSql));
    std::unordered_map<std::int64_t, std::vector<std::string>> tags;
    while (auto tag = next_note_tag(stmt)) tags[tag->note_id].push_back(std::move(tag->name));
    return tags;
}

std::vector<std::string> attachment_paths(DbHandle& db,
                                          const database::sync_v1::AttachmentRow& row) {
    auto lone = [&] { return std::vector<std::string>{row.local_rel_path}; };
    auto guard = database::lock_conn(db);
    if (!guard) return lone();
    auto stmt = (*guard)->prepare(kAttachmentPathsSql);
    if (!stmt || !stmt->bind(1, row.sha256_hex)) return lone();
    std::vector<std::string> paths;
    while (auto path = next_attachment_path(*stmt)) paths.push_back(std::move(*path));
    return paths;
}

void fill_attachments(DbHandle& db, SyncManifestV1& m) {
    auto rows = database::sync_v1::list_attachment_rows(db);
    if (!rows) {
        log::warn(kLogTarget, "[manifest] 读取 note_attachments 失败 ({}), attachments 留空",
                  rows.error().display());
        m.unreadable |= kAttachmentsList;
        return;
    }
    m.attachments.reserve(rows->size());
    for (auto& row : *rows) {
        AttachmentEntry e;
        e.paths = attachment_paths(db, row);
        e.ext = attachment_ext(row.local_rel_path);
        e.hash = std::move(row.sha256_hex);
        e.size = row.size;
        e.mime = std::move(row.mime);
        m.attachments.push_back(std::move(e));
    }
}

void list_failed(SyncManifestV1& m, ManifestList list, std::string_view name,
                 const AppError& error) {
    log::warn(kLogTarget, "[manifest] 读取 {} 失败 ({}), 留空", name, error.display());
    m.unreadable |= list;
}

void fill_projects(DbHandle& db, SyncManifestV1& m) {
    auto projects = database::projects::list_projects_for_sync(db);
    if (!projects) return list_failed(m, kProjectsList, "projects", projects.error());
    for (auto& p : *projects) {
        if (!p.stable_uuid) continue;
        ProjectManifestEntry e;
        e.stable_id = std::move(*p.stable_uuid);
        e.name = std::move(p.name);
        e.updated_at = std::move(p.updated_at);
        e.description = std::move(p.description);
        e.color = std::move(p.color);
        e.start_date = std::move(p.start_date);
        e.end_date = std::move(p.end_date);
        e.archived = p.archived;
        e.sort_order = p.sort_order;
        e.tombstone = p.is_deleted;
        e.content_hash = content_sync::project_content_hash(e);
        m.projects.push_back(std::move(e));
    }
    sort_by_stable_id(m.projects);
}

template <class Row>
std::unordered_map<std::int64_t, std::string> uuid_map(const std::vector<Row>& rows) {
    std::unordered_map<std::int64_t, std::string> map;
    map.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.stable_uuid) map.emplace(r.id, *r.stable_uuid);
    }
    return map;
}

std::optional<std::string> look_up(const std::unordered_map<std::int64_t, std::string>& map,
                                   const std::optional<std::int64_t>& id) {
    if (!id) return std::nullopt;
    auto it = map.find(*id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void fill_task_categories(DbHandle& db, SyncManifestV1& m) {
    auto categories = database::task_categories::list_task_categories(db);
    if (!categories) {
        return list_failed(m, kTaskCategoriesList, "task_categories", categories.error());
    }
    const auto uuids = uuid_map(*categories);
    for (auto& c : *categories) {
        if (!c.stable_uuid) continue;
        TaskCategoryManifestEntry e;
        e.stable_id = *c.stable_uuid;
        e.name = std::move(c.name);
        e.color = std::move(c.color);
        e.icon = std::move(c.icon);
        e.sort_order = c.sort_order;
        e.parent_stable_id = look_up(uuids, c.parent_id);
        e.content_hash = content_sync::task_category_content_hash(e);
        m.task_categories.push_back(std::move(e));
    }
    sort_by_stable_id(m.task_categories);
}

Result<std::vector<TaskManifestEntry>> read_tasks(DbHandle& db) {
    auto tasks = TRY(read_list(db, kTasksSql, next_task_row));
    const auto missing = std::count_if(tasks.begin(), tasks.end(),
                                       [](const auto& t) { return !t.stable_uuid.has_value(); });
    if (missing > 0) {
        log::warn(kLogTarget,
                  "[sync_v1] {} 个任务缺少 stable_uuid，已被排除在同步之外（重启应用会由迁移补齐；"
                  "若持续出现说明有写入路径漏写该列）",
                  missing);
    }
    const auto task_uuids = uuid_map(tasks);
    const auto project_uuids = uuid_map(TRY(database::projects::list_projects_for_sync(db)));
    const auto category_uuids = uuid_map(TRY(database::task_categories::list_task_categories(db)));

    std::vector<TaskManifestEntry> out;
    out.reserve(tasks.size());
    for (auto& t : tasks) {
        if (!t.stable_uuid) continue;
        TaskManifestEntry e;
        e.stable_id = std::move(*t.stable_uuid);
        e.title = std::move(t.title);
        e.updated_at = std::move(t.updated_at);
        e.description = std::move(t.description);
        e.priority = t.priority;
        e.important = t.important;
        e.status = t.status;
        e.due_date = std::move(t.due_date);
        e.start_date = std::move(t.start_date);
        e.completed_at = std::move(t.completed_at);
        e.kanban_stage = std::move(t.kanban_stage);
        e.parent_task_uuid = look_up(task_uuids, t.parent_task_id);
        e.project_uuid = look_up(project_uuids, t.project_id);
        e.category_uuid = look_up(category_uuids, t.category_id);
        e.repeat_kind = std::move(t.repeat_kind);
        e.repeat_interval = t.repeat_interval;
        e.repeat_weekdays = std::move(t.repeat_weekdays);
        e.repeat_until = std::move(t.repeat_until);
        e.repeat_count = t.repeat_count;
        e.tombstone = t.is_deleted;
        e.remind_before_minutes = t.remind_before_minutes;
        e.content_hash = content_sync::task_content_hash(e);
        out.push_back(std::move(e));
    }
    sort_by_stable_id(out);
    return out;
}

// Leaves out the entries whose FSRS doubles JSON cannot hold.
template <class Entry>
void drop_non_finite(std::vector<Entry>& entries, std::string_view kind) {
    std::erase_if(entries, [&](const Entry& e) {
        if (std::isfinite(e.stability) && std::isfinite(e.difficulty)) return false;
        log::warn(kLogTarget,
                  "[manifest] {} {} 的 stability/difficulty 不是有限数，已排除在同步之外", kind,
                  e.stable_id);
        return true;
    });
}

template <class Entry, class Hash>
Result<std::vector<Entry>> with_tombstones(DbHandle& db, std::vector<Entry> entries,
                                           std::string_view kind, std::time_t now, Hash hash) {
    auto tombstones =
        TRY(database::sync_v1::list_tombstones(db, kind, content_sync::tombstone_cutoff(now)));
    content_sync::append_tombstones(entries, tombstones);
    for (auto& e : entries) e.content_hash = hash(e);
    sort_by_stable_id(entries);
    return entries;
}

template <class Entry, class F>
void fill(SyncManifestV1& m, std::vector<Entry>& list, ManifestList bit, std::string_view name,
          F&& read) {
    Result<std::vector<Entry>> entries = read();
    if (!entries) return list_failed(m, bit, name, entries.error());
    list = std::move(*entries);
}

}  // namespace

std::optional<std::string> attachment_ext(std::string_view rel_path) {
    std::string_view name = rel_path.substr(rel_path.rfind('/') + 1);
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

Result<SyncManifestV1> compute_local_manifest(DbHandle& db, std::string_view app_version,
                                              std::string_view device, content_sync::NowFn now_fn) {
    const std::time_t now = now_fn();
    std::vector<ManifestNoteRow> notes;
    std::vector<ManifestFolderRow> folder_rows;
    {
        auto guard = TRY(database::lock_conn(db));
        const std::string cutoff = content_sync::tombstone_cutoff(now);
        auto missing = guard->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE stable_uuid IS NULL AND is_deleted = 0");
        if (missing && *missing > 0) {
            log::warn(
                kLogTarget,
                "[sync_v1] {} 条笔记缺少 stable_uuid，已被排除在同步之外（重启应用会由迁移补齐；"
                "若持续出现说明有写入路径漏写该列）",
                *missing);
        }
        auto stmt = TRY(guard->prepare(kNotesSql));
        TRY(stmt.bind(1, cutoff));
        notes = TRY(collect(stmt, next_note_row));
        auto folders = TRY(guard->prepare(kFolderRowsSql));
        folder_rows = TRY(collect(folders, next_folder_row));
    }

    std::unordered_map<std::int64_t, std::string> folder_uuids = uuid_map(folder_rows);
    std::unordered_map<std::int64_t, FolderNode> tree;
    tree.reserve(folder_rows.size());
    for (auto& f : folder_rows) tree.emplace(f.id, FolderNode{f.parent_id, std::move(f.name)});

    std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>> tags;
    if (auto read = read_tags(db)) {
        tags = std::move(*read);
    } else {
        // Without a tag map no note carries tags: an empty list would wipe
        // the tags of the note on the other devices.
        log::warn(kLogTarget, "[manifest] 读取 note_tags 失败 ({}), 本次不携带 tags",
                  read.error().display());
    }

    SyncManifestV1 m;
    m.manifest_version = 1;
    m.app_version = std::string(app_version);
    m.device = std::string(device);
    m.hash_algo = "v2";
    m.entries.reserve(notes.size());
    std::unordered_map<std::int64_t, std::string> paths;
    for (auto& row : notes) m.entries.push_back(note_entry(row, folder_uuids, tree, tags, paths));
    notes.clear();
    sort_by_stable_id(m.entries);

    if (auto vault = crypto::read_vault_record(db); vault && *vault) {
        m.vault = VaultMeta{std::move((*vault)->first), std::move((*vault)->second)};
    }

    fill_attachments(db, m);
    fill_projects(db, m);
    fill_task_categories(db, m);
    fill(m, m.tasks, kTasksList, "tasks", [&] { return read_tasks(db); });
    fill(m, m.cards, kCardsList, "cards", [&]() -> Result<std::vector<CardManifestEntry>> {
        auto cards =
            TRY(read_list(db, kCardsSql, next_card_entry, content_sync::tombstone_cutoff(now)));
        drop_non_finite(cards, "卡片");
        for (auto& c : cards) c.content_hash = content_sync::card_content_hash(c);
        sort_by_stable_id(cards);
        return cards;
    });
    fill(m, m.card_review_logs, kCardReviewLogsList, "card_review_logs",
         [&]() -> Result<std::vector<CardReviewLogManifestEntry>> {
             auto logs =
                 TRY(read_list(db, kReviewLogsSql, next_review_log_entry,
                               content_sync::cutoff_days_ago(content_sync::kReviewLogDays, now)));
             drop_non_finite(logs, "复习记录");
             sort_by_stable_id(logs);
             return logs;
         });
    fill(m, m.prompts, kPromptsList, "prompt_templates",
         [&]() -> Result<std::vector<PromptManifestEntry>> {
             return with_tombstones(db, TRY(read_list(db, kPromptsSql, next_prompt_entry)),
                                    "prompt", now, content_sync::prompt_content_hash);
         });
    fill(m, m.note_templates, kNoteTemplatesList, "note_templates",
         [&]() -> Result<std::vector<NoteTemplateManifestEntry>> {
             return with_tombstones(db,
                                    TRY(read_list(db, kNoteTemplatesSql, next_note_template_entry)),
                                    "note_template", now, content_sync::note_template_content_hash);
         });
    fill(m, m.folders, kFoldersList, "folders", [&]() -> Result<std::vector<FolderManifestEntry>> {
        return with_tombstones(db, TRY(read_list(db, kFolderEntriesSql, next_folder_entry)),
                               "folder", now, content_sync::folder_content_hash);
    });

    m.generated_at = util::local_time_text(now_fn(), "%Y-%m-%d %H:%M:%S");
    return m;
}

}  // namespace velmora::services::sync_v1::manifest
