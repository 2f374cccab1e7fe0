/*
 * Pairs local folders with remote ones by name and place, then rewrites their stable_uuid, and
 * separately applies the folder entries of a pull. Both walk the live folders parent first, since
 * a child is matched or written under its parent's local id, which must be known by then. The
 * pairing works on one reading of the folder table and plans every change before it writes the
 * first. The pull instead looks each parent up in the database as it goes, and so finds the
 * folders written just before.
 */
#include "services/sync_v1/folder_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "database/folders.h"
#include "database/sync_content_folders.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/stable_ids.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::folder_sync {

namespace {

using manifest::FolderManifestEntry;

// One local folder as the pairing reads it.
struct FolderPairingRow {
    std::int64_t id = 0;
    // May be empty: such a folder can still be paired and gets its first identity that way.
    std::optional<std::string> stable_uuid;
    std::optional<std::int64_t> parent_id;
    std::string name;
};

// The query sets no order, so callers must not count on one. The pairing's choice among equal
// names goes by smallest id instead.
Result<std::vector<FolderPairingRow>> read_rows(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    std::vector<FolderPairingRow> rows;
    TRY(guard->for_each_row("SELECT id, stable_uuid, parent_id, name FROM folders",
                            [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                                FolderPairingRow r;
                                r.id = TRY(row.get<std::int64_t>(0));
                                r.stable_uuid = TRY(row.get<std::optional<std::string>>(1));
                                r.parent_id = TRY(row.get<std::optional<std::int64_t>>(2));
                                r.name = TRY(row.get<std::string>(3));
                                rows.push_back(std::move(r));
                                return {};
                            }));
    return rows;
}

}  // namespace

std::vector<std::reference_wrapper<const FolderManifestEntry>> order_folders_parent_first(
    std::span<const FolderManifestEntry> entries) {
    const std::size_t n = entries.size();
    std::unordered_map<std::string_view, const FolderManifestEntry*> by_id;
    by_id.reserve(n);
    // When a stableId occurs twice, the later entry serves as the parent in look-ups, but both are
    // still placed in the result.
    for (const auto& e : entries) by_id.insert_or_assign(std::string_view(e.stable_id), &e);

    struct Placed {
        std::size_t depth;
        const FolderManifestEntry* entry;
    };
    std::vector<Placed> placed;
    placed.reserve(n);
    for (const auto& e : entries) {
        std::size_t depth = 0;
        const FolderManifestEntry* current = &e;
        // Climbs from the entry to its topmost listed ancestor. A chain a, b under a, c under b
        // gives depths 0, 1 and 2. No real chain of n entries is deeper than n - 1, so the bound
        // stops cycles only: two folders naming each other as parent both end at depth 2.
        while (current->parent_stable_id && depth < n) {
            auto it = by_id.find(*current->parent_stable_id);
            if (it == by_id.end()) break;
            current = it->second;
            ++depth;
        }
        placed.push_back({depth, &e});
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.entry->stable_id < b.entry->stable_id;
    });
    // The references point into the caller's entries, which must outlive the result and must not
    // be moved meanwhile.
    std::vector<std::reference_wrapper<const FolderManifestEntry>> out;
    out.reserve(n);
    for (const auto& p : placed) out.emplace_back(*p.entry);
    return out;
}

Result<std::int64_t> adopt_remote_folder_uuids(database::DbHandle& db,
                                               std::span<const FolderManifestEntry> remote) {
    if (remote.empty()) return 0;
    const std::vector<FolderPairingRow> rows = TRY(read_rows(db));

    std::unordered_set<std::string_view> remote_ids;
    for (const auto& f : remote) remote_ids.insert(f.stable_id);
    std::unordered_map<std::string_view, std::int64_t> local_ids;
    for (const auto& r : rows) {
        if (r.stable_uuid) local_ids.emplace(*r.stable_uuid, r.id);
    }
    // `paired` leads from a remote identity to a local row and `claimed` holds the rows already
    // used up, so that no row is given two identities. Both start with the folders whose
    // identities agree already, tombstones included.
    std::unordered_map<std::string_view, std::int64_t> paired;
    std::unordered_set<std::int64_t> claimed;
    for (const auto& f : remote) {
        auto it = local_ids.find(f.stable_id);
        if (it == local_ids.end()) continue;
        paired.emplace(f.stable_id, it->second);
        claimed.insert(it->second);
    }

    // Only an identity the pull would take is given to a local folder (the
    // push adopts before anything checks the manifest).
    std::vector<FolderManifestEntry> live;
    for (const auto& f : remote) {
        if (!f.tombstone && stable_ids::is_safe_id(f.stable_id)) live.push_back(f);
    }
    std::vector<std::pair<std::int64_t, std::string>> planned;
    for (const FolderManifestEntry& f : order_folders_parent_first(live)) {
        if (paired.contains(f.stable_id)) continue;
        std::optional<std::int64_t> parent;
        if (f.parent_stable_id) {
            // An unpaired parent has no local counterpart, so nothing below it can match either.
            // Parent-first order makes this final: the parent has had its turn.
            auto it = paired.find(*f.parent_stable_id);
            if (it == paired.end()) continue;
            parent = it->second;
        }
        const FolderPairingRow* best = nullptr;
        for (const auto& r : rows) {
            // A top-level remote folder has an empty `parent`, which equals only an empty
            // parent_id, so it matches top-level rows alone.
            if (r.parent_id != parent || r.name != f.name || claimed.contains(r.id)) continue;
            if (r.stable_uuid && remote_ids.contains(*r.stable_uuid)) continue;
            // With rows 7 and 4 both fitting, 4 is taken whatever order they were read in. A
            // second remote folder of that name and parent then gets 7, because 4 is claimed.
            if (!best || r.id < best->id) best = &r;
        }
        if (!best) continue;
        planned.emplace_back(best->id, f.stable_id);
        // The key views the remote entry, which outlives the map.
        const auto& key = remote_ids.find(f.stable_id);
        paired.emplace(*key, best->id);
        claimed.insert(best->id);
    }

    for (const auto& [id, uuid] : planned) {
        auto guard = TRY(database::lock_conn(db));
        TRY(guard->execute("UPDATE folders SET stable_uuid = ?1 WHERE id = ?2", uuid, id));
    }
    if (!planned.empty()) {
        vl_core::log::info(kLogTarget, "[sync_v1] 首次同步配对：{} 个文件夹改用远端的 stable_uuid",
                           planned.size());
    }
    return static_cast<std::int64_t>(planned.size());
}

void apply_remote_folders(database::DbHandle& db, std::span<const FolderManifestEntry> folders,
                          std::vector<std::string>& errors) {
    std::vector<FolderManifestEntry> live;
    std::vector<const FolderManifestEntry*> tombstones;
    for (const auto& f : folders) {
        if (f.tombstone)
            tombstones.push_back(&f);
        else
            live.push_back(f);
    }
    // All live folders go first, so a folder moved out of a deleted parent
    // is in its new place when the parent goes.
    for (const FolderManifestEntry& f : order_folders_parent_first(live)) {
        std::optional<std::int64_t> parent;
        if (f.parent_stable_id) {
            auto found = database::folders::find_folder_id_by_uuid(db, *f.parent_stable_id);
            if (!found) {
                // A failed look-up skips the folder instead of writing it without its parent.
                errors.push_back(fmt::format("查文件夹 {} 的父级失败: {}", shown_text(f.name),
                                             found.error().display()));
                continue;
            }
            // Empty without an error means no local folder has this identity. The folder is then
            // written with no parent, as is a child whose new parent failed to be written earlier
            // in this loop.
            parent = *found;
            if (!parent) {
                vl_core::log::warn(kLogTarget, "[sync_v1] 文件夹「{}」的父级本地不存在，先放根层",
                                   shown_text(f.name));
            }
        }
        auto written = database::sync_content::upsert_folder(db, f, parent);
        if (!written) {
            errors.push_back(fmt::format("同步文件夹 {} 失败: {}", shown_text(f.name),
                                         written.error().display()));
        }
    }
    // Tombstones are applied in the order of the list, with no sorting by depth.
    for (const FolderManifestEntry* f : tombstones) {
        auto written = database::sync_content::apply_folder_tombstone(db, *f);
        if (!written)
            errors.push_back(fmt::format("同步删除文件夹失败: {}", written.error().display()));
    }
}

}  // namespace velmora::services::sync_v1::folder_sync
