/*
 * Builds this device's sync manifest from the database: one list per record kind, with a content
 * hash on the entries of the kinds that have one. Notes and the folder tree are read first, and a
 * failure there fails the whole manifest. Each list after them is filled on its own: when its read
 * fails it stays empty and its bit is set in `unreadable`, so an unread list can be told from an
 * empty one. A separate step takes a finished manifest and moves forward the dates of notes whose
 * latest edit is not dated after their last sync, in the database and the manifest alike.
 */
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

// Bounds the climb from a folder to its root, so a cycle of parents ends too. The climb starts at
// the note's own folder, so a path 40 levels deep keeps its innermost 32 names.
constexpr std::size_t kMaxFolderDepth = 32;

// The first eight bytes of `key` as one big-endian number (zeros past its
// end): comparing two of them orders two keys byte-wise unless the eight
// bytes are equal.
std::uint64_t key_prefix(std::string_view key) {
    // "ab" becomes 0x6162000000000000. The cast to unsigned char matters: a negative char would be
    // sign-extended and overwrite the bits of the bytes before it, breaking the order of non-ASCII
    // keys.
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix = prefix << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return prefix;
}

// The indexes of `items` ordered by `key(item)`, byte-wise and stable.
// Identities are random, so the prefixes settle nearly every comparison
// without reaching the strings.
template <class T, class Key>
std::vector<std::uint32_t> stable_id_order(const std::vector<T>& items, Key key) {
    // The sort moves these small slots instead of the items. The index is 32 bits wide, so a list
    // must stay below 2^32 items.
    struct Slot {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<Slot> slots(items.size());
    for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = {key_prefix(key(items[i])), i};
    std::sort(slots.begin(), slots.end(), [&](const Slot& a, const Slot& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        int order = std::string_view(key(items[a.index])).compare(key(items[b.index]));
        // Equal keys fall back to their positions, which makes std::sort act as a stable sort:
        // equal keys at 3 and 7 stay in that order.
        return order != 0 ? order < 0 : a.index < b.index;
    });
    std::vector<std::uint32_t> order(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) order[i] = slots[i].index;
    return order;
}

// Stable, byte-wise by stableId. The entries are large records, so each
// is moved once into its place.
template <class T>
void sort_by_stable_id(std::vector<T>& items) {
    auto order =
        stable_id_order(items, [](const T& item) -> const std::string& { return item.stable_id; });
    // The order lists source positions: {2, 0, 1} means that item 2 comes first. Each position
    // occurs once, so an ascending order means that everything is in place and nothing needs
    // moving.
    if (std::is_sorted(order.begin(), order.end())) return;
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // The sources are read in random order: ask for the next ones early.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The bound keeps the look-ahead inside `order` for the last eight items. The prefetch is
        // only a hint and does not change the result.
        if (i + kAhead < order.size()) __builtin_prefetch(&items[order[i + kAhead]]);
        sorted.push_back(std::move(items[order[i]]));
    }
    items = std::move(sorted);
}

struct FolderNode {
    std::optional<std::int64_t> parent_id;
    std::string name;
};

// Collects the names from the folder upwards, then joins them in reverse: "Reports" inside "Work"
// is collected as Reports, Work and gives "Work/Reports". An id missing from the tree ends the
// climb, so an unknown folder gives an empty path and a missing ancestor shortens it.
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
        // Testing the path alone would lose a separator after an empty topmost name: "" above "A"
        // must give "/A".
        if (!path.empty() || name != names.rbegin()) path.push_back('/');
        path += **name;
    }
    return path;
}

// A folder as the notes in it see it: its path and its identity.
struct FolderInfo {
    std::string path;
    // Points into the map of folder identities, which must outlive this and stay unchanged. Null
    // when the folder has no identity or no row.
    const std::string* uuid = nullptr;
};

// The tag rows, ordered by note id as the tag query yields them, with the
// place the last look-up ended: the note rows mostly come in id order, so
// the next note's tags are found by walking on from there.
struct TagRows {
    std::vector<NoteTag> rows;
    // Position just past the run of rows the last call returned.
    std::size_t next = 0;

    // The tag names of the note `id`, each taken out (a note's list is
    // used once).
    std::vector<std::string> take(std::int64_t id) {
        auto first = rows.begin() + static_cast<std::ptrdiff_t>(next);
        // If the row before the resting place belongs to this note or a later one, the ids have
        // stepped back and the walk would miss the tags, so the place is searched anew. With rows
        // of notes 1, 1, 3, 5, take(3) leaves `next` at 3. Then take(5) starts right there,
        // take(4) returns nothing and leaves `next` at 3, and take(1) searches and lands on 0. All
        // of this needs the rows sorted by note id.
        if (first != rows.begin() && std::prev(first)->note_id >= id) {
            first = std::lower_bound(
                rows.begin(), rows.end(), id,
                [](const NoteTag& tag, std::int64_t note) { return tag.note_id < note; });
        }
        while (first != rows.end() && first->note_id < id) ++first;
        auto last = first;
        while (last != rows.end() && last->note_id == id) ++last;
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(last - first));
        for (auto it = first; it != last; ++it) names.push_back(std::move(it->name));
        next = static_cast<std::size_t>(last - rows.begin());
        return names;
    }
};

// Empties the row into the entry by moving its strings, so the order of steps matters: the hash
// reads the title and the remote path reads stable_uuid, and both must be done before those two
// are moved at the end.
void fill_note_entry(ManifestEntry& e, ManifestNoteRow& row,
                     const std::unordered_map<std::int64_t, std::string>& folder_uuids,
                     const std::unordered_map<std::int64_t, FolderNode>& tree,
                     std::optional<TagRows>& tags,
                     std::unordered_map<std::int64_t, FolderInfo>& folders) {
    const bool deleted = row.is_deleted != 0;
    const bool encrypted = row.is_encrypted != 0;
    e.content_hash =
        content_sync::note_hash_v2(row.title, encrypted, row.content_hash, row.encrypted_blob);
    // The 9 extra bytes are "notes/" (6) and ".md" (3).
    e.remote_path.reserve(row.stable_uuid.size() + 9);
    e.remote_path.append("notes/").append(row.stable_uuid).append(".md");
    // A deleted note is dated by its deletion, or by its last update when no deletion time is
    // stored.
    e.updated_at =
        deleted && row.deleted_at ? std::move(*row.deleted_at) : std::move(row.updated_at);
    e.tombstone = deleted;
    if (row.folder_id) {
        // Many notes share a folder: its path is built and its identity
        // looked up once.
        auto [info, fresh] = folders.try_emplace(*row.folder_id);
        if (fresh) {
            info->second.path = folder_path(row.folder_id, tree);
            auto uuid = folder_uuids.find(*row.folder_id);
            if (uuid != folder_uuids.end()) info->second.uuid = &uuid->second;
        }
        e.folder_path = info->second.path;
        // A folder without an identity still gives the note its path; only folder_uuid is left
        // unset.
        if (info->second.uuid) e.folder_uuid = *info->second.uuid;
    }
    e.encrypted = encrypted;
    e.is_daily = row.is_daily != 0;
    // A date left on a note that is not a daily note is not carried into the manifest.
    if (e.is_daily) e.daily_date = std::move(row.daily_date);
    e.is_hidden = row.is_hidden != 0;
    // Deleted and encrypted notes, and every note when the tag rows could not be read, leave
    // `tags` unassigned. A live plain note with no tag rows is assigned an empty list.
    if (!deleted && !encrypted && tags) e.tags = tags->take(row.id);
    if (row.note_type != "markdown") e.note_type = std::move(row.note_type);
    e.folder_moved_at = std::move(row.folder_moved_at);
    e.created_at = std::move(row.created_at);
    e.stable_id = std::move(row.stable_uuid);
    e.title = std::move(row.title);
}

// Runs `sql` under its own hold of the lock and collects it with `next`.
template <class T, class... A>
Result<std::vector<T>> read_list(DbHandle& db, const char* sql, Next<T> (*next)(Statement&),
                                 const A&... args) {
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // lock is still held. `args` are bound in the order of the query's parameters.
    auto guard = TRY(database::lock_conn(db));
    auto stmt = TRY(guard->prepare(sql));
    TRY(stmt.bind_all(args...));
    return TRY(collect(stmt, next));
}

// The tag rows, or none when they cannot be read.
Result<TagRows> read_tags(DbHandle& db) {
    TagRows tags;
    {
        auto guard = TRY(database::lock_conn(db));
        auto stmt = TRY(guard->prepare(kNoteTagsSql));
        while (auto tag = next_note_tag(stmt)) tags.rows.push_back(std::move(*tag));
    }
    auto by_note = [](const NoteTag& a, const NoteTag& b) { return a.note_id < b.note_id; };
    // TagRows::take depends on this order. The stable sort keeps the tags of one note in the order
    // in which they were read.
    if (!std::is_sorted(tags.rows.begin(), tags.rows.end(), by_note)) {
        std::stable_sort(tags.rows.begin(), tags.rows.end(), by_note);
    }
    return tags;
}

// The paths of every attachment content, read by one statement under one
// hold of the lock; none when they cannot be read.
std::optional<std::unordered_map<std::string, std::vector<std::string>>> read_attachment_paths(
    DbHandle& db) {
    auto guard = database::lock_conn(db);
    if (!guard) return std::nullopt;
    auto stmt = (*guard)->prepare(kAttachmentPathsSql);
    if (!stmt) return std::nullopt;
    std::unordered_map<std::string, std::vector<std::string>> by_hash;
    while (auto row = next_attachment_path(*stmt))
        by_hash[std::move(row->hash)].push_back(std::move(row->path));
    return by_hash;
}

// Unlike the other lists, the attachments are not sorted here: they keep the order of the rows
// read.
void fill_attachments(DbHandle& db, SyncManifestV1& m) {
    auto rows = database::sync_v1::list_attachment_rows(db);
    if (!rows) {
        log::warn(kLogTarget, "[manifest] 读取 note_attachments 失败 ({}), attachments 留空",
                  rows.error().display());
        m.unreadable |= kAttachmentsList;
        return;
    }
    m.attachments.reserve(rows->size());
    auto paths = read_attachment_paths(db);
    for (auto& row : *rows) {
        AttachmentEntry e;
        // Without the path map each entry falls back to the one path in its own row. If the map
        // was read but does not know the hash, the paths stay empty.
        if (!paths) {
            e.paths = {row.local_rel_path};
        } else if (auto it = paths->find(row.sha256_hex); it != paths->end()) {
            e.paths = std::move(it->second);
        }
        e.ext = attachment_ext(row.local_rel_path);
        e.hash = std::move(row.sha256_hex);
        e.size = row.size;
        e.mime = std::move(row.mime);
        m.attachments.push_back(std::move(e));
    }
}

// The bits are combined, so several failed lists can be recorded in one manifest. The manifest is
// still built; the caller only has to leave the list empty.
void list_failed(SyncManifestV1& m, ManifestList list, std::string_view name,
                 const AppError& error) {
    log::warn(kLogTarget, "[manifest] 读取 {} 失败 ({}), 留空", name, error.display());
    m.unreadable |= list;
}

void fill_projects(DbHandle& db, SyncManifestV1& m) {
    auto projects = database::projects::list_projects_for_sync(db);
    if (!projects) return list_failed(m, kProjectsList, "projects", projects.error());
    for (auto& p : *projects) {
        // A row without an identity cannot be matched across devices, so it gets no entry.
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
        // The hash reads the entry itself, so every field it covers must be set before this call.
        e.content_hash = content_sync::project_content_hash(e);
        m.projects.push_back(std::move(e));
    }
    sort_by_stable_id(m.projects);
}

// Rows without an identity are left out, so a reference to one of them later resolves to empty.
// The identities are copied, so callers build the map before moving strings out of the rows.
template <class Row>
std::unordered_map<std::int64_t, std::string> uuid_map(const std::vector<Row>& rows) {
    std::unordered_map<std::int64_t, std::string> map;
    map.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.stable_uuid) map.emplace(r.id, *r.stable_uuid);
    }
    return map;
}

// An empty id, an unknown id and the id of a row without an identity all give empty: the reference
// is dropped and the record is still sent.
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
    // Built from the full list before the loop, so a child finds its parent whichever of them
    // comes first.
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
    // A failed read of the projects or categories fails the whole task list. Going on without them
    // would send the tasks with empty project or category references, which also enter the entries
    // that are hashed.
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
        // One bad number drops only its own entry. The list still counts as read, and its bit in
        // `unreadable` is not set.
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
    // The order of the steps matters: appended tombstones arrive without a hash and at the end of
    // the list, so hashing and sorting must both come after them.
    content_sync::append_tombstones(entries, tombstones);
    for (auto& e : entries) e.content_hash = hash(e);
    sort_by_stable_id(entries);
    return entries;
}

template <class Entry, class F>
void fill(SyncManifestV1& m, std::vector<Entry>& list, ManifestList bit, std::string_view name,
          F&& read) {
    // The list is replaced only after a complete read, so a failure halfway leaves no partial list
    // behind.
    Result<std::vector<Entry>> entries = read();
    if (!entries) return list_failed(m, bit, name, entries.error());
    list = std::move(*entries);
}

}  // namespace

std::optional<std::string> attachment_ext(std::string_view rel_path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // "a/b/Photo.JPG" gives "jpg" and "x.tar.gz" gives "gz". "README" and ".profile" give none,
    // while "name." gives an extension that is present but empty.
    std::string_view name = rel_path.substr(rel_path.rfind('/') + 1);
    // Otherwise the second dot would count as the start of an empty extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    // Lowers ASCII letters only, by hand, so the locale has no influence on the result.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

Result<SyncManifestV1> compute_local_manifest(DbHandle& db, std::string_view app_version,
                                              std::string_view device, content_sync::NowFn now_fn) {
    // One reading of the clock serves every cutoff, so all lists use the same window however long
    // the reads take.
    const std::time_t now = now_fn();
    std::vector<ManifestNoteRow> notes;
    std::vector<ManifestFolderRow> folder_rows;
    {
        // Notes and folders are read under one hold of the lock, so the folder ids of the notes
        // fit the tree built from the folder rows.
        auto guard = TRY(database::lock_conn(db));
        const std::string cutoff = content_sync::tombstone_cutoff(now);
        auto missing = guard->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE stable_uuid IS NULL AND is_deleted = 0");
        // The count serves the warning only; if it fails, the manifest is built without it.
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

    std::optional<TagRows> tags;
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
    // Names the scheme of the note hashes and must change together with the hash function used in
    // fill_note_entry.
    m.hash_algo = "v2";
    // The rows are read in the order the query gives them, which keeps the
    // walk through the tag rows short; the entries are sorted afterwards.
    m.entries.resize(notes.size());
    std::unordered_map<std::int64_t, FolderInfo> folders;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        fill_note_entry(m.entries[i], notes[i], folder_uuids, tree, tags, folders);
    }
    // Frees the encrypted blobs, which were hashed but not moved out, before the other lists are
    // loaded.
    notes.clear();
    sort_by_stable_id(m.entries);

    // A failed read and an absent record both leave the vault data unset, and the manifest is
    // built all the same.
    if (auto vault = crypto::read_vault_record(db); vault && *vault) {
        m.vault = VaultMeta{std::move((*vault)->first), std::move((*vault)->second)};
    }

    fill_attachments(db, m);
    fill_projects(db, m);
    fill_task_categories(db, m);
    fill(m, m.tasks, kTasksList, "tasks", [&] { return read_tasks(db); });
    fill(m, m.cards, kCardsList, "cards", [&]() -> Result<std::vector<CardManifestEntry>> {
        // TRY leaves only this lambda: the error reaches fill, which records the list as
        // unreadable, and the remaining lists are still read.
        auto cards =
            TRY(read_list(db, kCardsSql, next_card_entry, content_sync::tombstone_cutoff(now)));
        drop_non_finite(cards, "卡片");
        for (auto& c : cards) c.content_hash = content_sync::card_content_hash(c);
        sort_by_stable_id(cards);
        return cards;
    });
    fill(m, m.card_review_logs, kCardReviewLogsList, "card_review_logs",
         [&]() -> Result<std::vector<CardReviewLogManifestEntry>> {
             // The logs have their own, longer window and are given no content hash here.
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

    // The clock is read again, so this is the time the manifest was finished, not the time its
    // cutoffs count from.
    m.generated_at = util::local_time_text(now_fn(), "%Y-%m-%d %H:%M:%S");
    return m;
}

// Looks for live notes whose content differs from the last synced hash although updated_at is not
// later than the last synced time, as after a second edit within the same second. Such a note
// synced at 10:00:05 is dated 10:00:06. Returns how many notes were moved. The maps hold pointers
// into both manifests, so neither entry list may grow or be reordered meanwhile.
std::size_t date_edits_after_last_sync(DbHandle& db, std::int64_t backend_id, SyncManifestV1& local,
                                       const SyncManifestV1& remote) {
    std::unordered_map<std::string_view, ManifestEntry*> entries;
    entries.reserve(local.entries.size());
    for (auto& e : local.entries)
        if (!e.tombstone) entries.insert_or_assign(std::string_view(e.stable_id), &e);
    // The store's entries by stableId, looked up only for an edited note
    // (rarely one), so indexed at the first.
    std::unordered_map<std::string_view, const ManifestEntry*> stored;
    auto stored_entry = [&](std::string_view stable_id) -> const ManifestEntry* {
        if (stored.empty() && !remote.entries.empty()) {
            stored.reserve(remote.entries.size());
            for (const auto& e : remote.entries)
                stored.insert_or_assign(std::string_view(e.stable_id), &e);
        }
        auto it = stored.find(stable_id);
        return it == stored.end() ? nullptr : it->second;
    };
    std::size_t moved = 0;
    // Run at once, so that a failing TRY ends up in `done` instead of leaving the function. The
    // failure is only logged, and the count still includes the notes moved before it.
    auto done = [&]() -> Result<void> {
        auto guard = TRY(database::lock_conn(db));
        database::Connection& conn = guard.conn();
        // The notes not changed in time since they were last synced (nearly
        // all) are read in place; those edited here are kept.
        struct Edited {
            std::int64_t id;
            ManifestEntry* entry;
            std::string synced_hash, synced_ts;
        };
        std::vector<Edited> edited;
        {
            // The inner block ends the SELECT before the first UPDATE, so the query never walks
            // rows that are being changed under it.
            auto rows = TRY(conn.prepare_for_call(
                "SELECT n.id, n.stable_uuid, s.last_synced_hash, s.last_synced_ts FROM notes n "
                "JOIN sync_remote_state s ON s.note_id = n.id WHERE s.backend_id = ?1 AND "
                "s.tombstone = 0 AND n.is_deleted = 0 AND n.stable_uuid IS NOT NULL AND "
                "n.updated_at <= s.last_synced_ts"));
            TRY(rows.bind_all(backend_id));
            while (TRY(rows.step())) {
                auto it = entries.find(rows.column_bytes(1));
                if (it == entries.end()) continue;
                const std::string_view synced_hash = rows.column_bytes(2);
                if (it->second->content_hash == synced_hash) continue;
                // The column views last only until the next step, so the hash and time are copied
                // here.
                edited.push_back({rows.column_int64(0), it->second, std::string(synced_hash),
                                  std::string(rows.column_bytes(3))});
            }
        }
        for (const Edited& e : edited) {
            if (const ManifestEntry* there = stored_entry(e.entry->stable_id)) {
                // The date moves only if the store's entry is still as last synced. A tombstone,
                // another hash or a later time means that it has changed since, and the note then
                // keeps its own date. A note with no entry in the store goes on to the update.
                if (there->tombstone || there->content_hash != e.synced_hash ||
                    there->updated_at > e.synced_ts)
                    continue;
            }
            // The update takes effect only if the row still has the date recorded in the manifest,
            // so a note edited since then is left alone. A synced time that datetime cannot parse
            // gives NULL and changes nothing. In both cases no row comes back and the note is not
            // counted.
            auto later = TRY(conn.query_optional<std::string>(
                "UPDATE notes SET updated_at = datetime(?1, '+1 second') WHERE id = ?2 AND "
                "updated_at = ?3 AND datetime(?1, '+1 second') IS NOT NULL RETURNING updated_at",
                e.synced_ts, e.id, e.entry->updated_at));
            if (!later) continue;
            // The manifest takes the value the database returned, so the two agree. The content
            // hash stays valid, since it covers the title and content but not the date.
            e.entry->updated_at = std::move(*later);
            ++moved;
        }
        return {};
    }();
    if (!done) {
        log::warn(kLogTarget, "[sync_v1] 检查上次同步之后的再次修改失败: {}",
                  done.error().display());
    }
    if (moved > 0) {
        log::info(kLogTarget, "[sync_v1] {} 篇笔记的修改时间不晚于上次同步，已顺延到上次同步后一秒",
                  moved);
    }
    return moved;
}

}  // namespace velmora::services::sync_v1::manifest
