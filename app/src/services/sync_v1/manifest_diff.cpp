/*
 * Pairs the records of two manifests by stableId and settles each pair by hash, tombstone and
 * change time. Notes go both ways through diff_notes, into push, pull, remote deletion or
 * conflict. The other kinds compared here yield pull lists only, mostly through take with two
 * predicates per kind. The lookups borrow pointers and views from the argument lists, which must
 * therefore stay unchanged during a comparison; the results are copies.
 */
#include "services/sync_v1/manifest_diff.h"

#include <string_view>
#include <unordered_map>

namespace velmora::services::sync_v1::manifest {

namespace {

// stableId → the last entry of a list with it.
template <class T>
std::unordered_map<std::string_view, const T*> lookup(const std::vector<T>& items) {
    // Keys and values point into `items`. For a repeated id the pointer is replaced while the
    // first key view stays, which is harmless as both texts are equal.
    std::unordered_map<std::string_view, const T*> map;
    map.reserve(items.size());
    for (const auto& item : items) map.insert_or_assign(std::string_view(item.stable_id), &item);
    return map;
}

// Absent is earlier than any present value and never later than anything.
bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

// Asked only for two live notes with equal hashes. The flags travel one way: daily or hidden set
// at the remote is taken, a cleared one is not.
bool take_note_metadata(const ManifestEntry& l, const ManifestEntry& r) {
    if (r.is_daily && !l.is_daily) return true;
    if (r.is_hidden && !l.is_hidden) return true;
    // An entry without tags says nothing about them, so both sides must carry some. On equal times
    // the remote's tags win.
    if (l.tags && r.tags && *l.tags != *r.tags && r.updated_at >= l.updated_at) return true;
    return l.folder_path != r.folder_path && later(r.folder_moved_at, l.folder_moved_at);
}

void diff_notes(const SyncManifestV1& local, const SyncManifestV1& remote, ManifestDiff& d) {
    const auto L = lookup(local.entries);
    const auto R = lookup(remote.entries);
    // Local tombstones unknown to the remote are pushed too. The maps are unordered, so the note
    // lists come out in no fixed order.
    for (const auto& [id, l] : L) {
        if (!R.contains(id)) d.notes_to_push.push_back(*l);
    }
    // A remote tombstone for a note that is not here has nothing to delete and is dropped.
    for (const auto& [id, r] : R) {
        if (!L.contains(id) && !r->tombstone) d.notes_to_pull.push_back(*r);
    }
    for (const auto& [id, l] : L) {
        auto it = R.find(id);
        if (it == R.end()) continue;
        const ManifestEntry& r = *it->second;
        if (l->tombstone && r.tombstone) continue;
        // A local deletion is pushed whatever the two times say.
        if (l->tombstone) {
            d.notes_to_push.push_back(*l);
        } else if (r.tombstone) {
            // Only a strictly later local edit outlives a remote deletion; on equal times the
            // deletion wins.
            if (l->updated_at > r.updated_at)
                d.notes_to_push.push_back(*l);
            else
                d.notes_deleted_remotely.push_back(r);
        } else if (l->content_hash == r.content_hash) {
            if (take_note_metadata(*l, r)) d.notes_to_pull.push_back(r);
        } else if (l->updated_at > r.updated_at) {
            d.notes_to_push.push_back(*l);
        } else if (r.updated_at > l->updated_at) {
            d.notes_to_pull.push_back(r);
        } else {
            // Hashes differ and times are equal, so neither version can be called the newer one.
            d.note_conflicts.emplace_back(*l, r);
        }
    }
}

// The remote entries of a content kind to take. `take_only` says whether a
// remote entry without a local twin is taken; `take_changed` whether one
// whose hash differs from its twin's is. With `twins_first` the changed
// twins come first in local order, then the remote-only entries in remote
// order; otherwise everything is in remote order.
template <class T, class Only, class Changed>
std::vector<T> take(const std::vector<T>& local, const std::vector<T>& remote, bool twins_first,
                    Only take_only, Changed take_changed) {
    std::vector<T> out;
    const auto L = lookup(local);
    const auto R = lookup(remote);
    // The hash is tested first: equal hashes end the matter, whatever `take_changed` would say
    // about times.
    auto changed = [&](const T& l, const T& r) {
        return l.content_hash != r.content_hash && take_changed(l, r);
    };
    if (twins_first) {
        for (const auto& l : local) {
            auto it = R.find(l.stable_id);
            // Only the entry the lookup holds speaks for a repeated id.
            if (it == R.end() || L.at(l.stable_id) != &l) continue;
            if (changed(l, *it->second)) out.push_back(*it->second);
        }
        for (const auto& r : remote) {
            // Comparing addresses lets a repeated id through once, at its last position in the
            // list.
            if (!L.contains(r.stable_id) && R.at(r.stable_id) == &r && take_only(r))
                out.push_back(r);
        }
        return out;
    }
    for (const auto& r : remote) {
        // Earlier duplicates are skipped, so an id yields at most one result.
        if (R.at(r.stable_id) != &r) continue;
        auto it = L.find(r.stable_id);
        if (it == L.end() ? take_only(r) : changed(*it->second, r)) out.push_back(r);
    }
    return out;
}

// For kinds with a tombstone this also takes remote deletions of records that are not here.
template <class T>
bool always(const T&) {
    return true;
}

// Leaves out remote deletions of records that this device does not hold.
template <class T>
bool live(const T& e) {
    return !e.tombstone;
}

// Strict, so on equal times the local version stays even when the hashes differ.
template <class T>
bool remote_later(const T& l, const T& r) {
    return r.updated_at > l.updated_at;
}

}  // namespace

ManifestDiff diff_manifests(const SyncManifestV1& local, const SyncManifestV1& remote) {
    ManifestDiff d;
    diff_notes(local, remote, d);
    // With `unreadable` 5, the attachments (1) and tasks (4) bits are set: tasks are skipped,
    // projects (2) are compared.
    auto readable = [&](ManifestList list) { return (local.unreadable & list) == 0; };

    if (readable(kProjectsList)) {
        d.projects_to_pull = take(local.projects, remote.projects, true,
                                  always<ProjectManifestEntry>, remote_later<ProjectManifestEntry>);
    }
    if (readable(kTasksList)) {
        d.tasks_to_pull = take(local.tasks, remote.tasks, true, always<TaskManifestEntry>,
                               [](const TaskManifestEntry& l, const TaskManifestEntry& r) {
                                   // On equal times a reminder that only the remote has is still
                                   // taken, provided the hashes differ.
                                   return r.updated_at > l.updated_at ||
                                          (r.updated_at == l.updated_at &&
                                           !l.remind_before_minutes && r.remind_before_minutes);
                               });
    }
    if (readable(kTaskCategoriesList)) {
        // Categories carry no time to decide by, so one that exists here is never replaced.
        d.task_categories_to_pull = take(local.task_categories, remote.task_categories, false,
                                         always<TaskCategoryManifestEntry>,
                                         [](const TaskCategoryManifestEntry&,
                                            const TaskCategoryManifestEntry&) { return false; });
    }
    if (readable(kCardsList)) {
        d.cards_to_pull =
            take(local.cards, remote.cards, false, always<CardManifestEntry>,
                 [](const CardManifestEntry& l, const CardManifestEntry& r) {
                     // A later review counts even when updatedAt is not later.
                     return r.updated_at > l.updated_at || later(r.last_review, l.last_review);
                 });
    }
    if (readable(kCardReviewLogsList)) {
        // Review logs have no hash: a twin is never taken.
        const auto L = lookup(local.card_review_logs);
        const auto R = lookup(remote.card_review_logs);
        for (const auto& r : remote.card_review_logs) {
            if (R.at(r.stable_id) == &r && !L.contains(r.stable_id))
                d.card_review_logs_to_pull.push_back(r);
        }
    }
    if (readable(kFoldersList)) {
        d.folders_to_pull = take(local.folders, remote.folders, false, live<FolderManifestEntry>,
                                 remote_later<FolderManifestEntry>);
    }
    if (readable(kPromptsList)) {
        d.prompts_to_pull = take(local.prompts, remote.prompts, false, live<PromptManifestEntry>,
                                 remote_later<PromptManifestEntry>);
    }
    if (readable(kNoteTemplatesList)) {
        d.note_templates_to_pull =
            take(local.note_templates, remote.note_templates, false,
                 live<NoteTemplateManifestEntry>, remote_later<NoteTemplateManifestEntry>);
    }
    return d;
}

}  // namespace velmora::services::sync_v1::manifest
