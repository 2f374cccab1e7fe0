// The last backend step of the push: the local manifest merged record by
// record into the store's current one, written, and read back to see that
// no other device replaced it in between (a fingerprint of the notes and
// attachments). A mismatch merges again on top of the newer manifest.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/push.h"
#include "util/hash.h"
#include "util/local_time.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1::push {

using namespace manifest;

// Stands in for the store's manifest when there is none yet. Its lists are empty, so the merge has
// only local records to work with, and its header fields do not reach the merged manifest, which
// takes them from the local side.
SyncManifestV1 empty_remote_manifest(std::string_view app_version, std::string_view device) {
    SyncManifestV1 m;
    m.manifest_version = 1;
    m.app_version = std::string(app_version);
    m.device = std::string(device);
    m.hash_algo = "v2";
    return m;
}

// Entries and attachment hashes are sorted first, so two manifests that differ only in order give
// the same digest. Entries b=2 and a=1 with attachment x become "a=1;b=2;|att|x,". Only ids and
// hashes enter the text; another generated_at changes nothing.
std::string manifest_fingerprint(const SyncManifestV1& manifest) {
    // Pointers are sorted instead of the entries, which leaves the const manifest in its own order
    // and copies no records.
    std::vector<const ManifestEntry*> entries;
    entries.reserve(manifest.entries.size());
    for (const auto& e : manifest.entries) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->stable_id < b->stable_id; });
    std::vector<std::string_view> hashes;
    hashes.reserve(manifest.attachments.size());
    for (const auto& a : manifest.attachments) hashes.push_back(a.hash);
    std::sort(hashes.begin(), hashes.end());
    std::string text;
    for (const auto* e : entries) {
        text += e->stable_id;
        text += '=';
        text += e->content_hash;
        text += ';';
    }
    text += "|att|";
    for (auto h : hashes) {
        text += h;
        text += ',';
    }
    return util::sha256_hex(text);
}

namespace {

template <class T>
void sort_by_id(std::vector<T>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const T& a, const T& b) { return a.stable_id < b.stable_id; });
}

// P's records, R's in place of P's where R's updatedAt is greater, and R's
// that P lacks; by stableId.
template <class T>
std::vector<T> merge_newer(const std::vector<T>& p, const std::vector<T>& r) {
    // On equal times P's record stays. With P holding a at 10:00 and R holding a at 11:00 and b at
    // 09:00, the result is R's a and R's b. Times are compared as text, so both sides must write
    // them in the same format.
    std::vector<T> out = p;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < out.size(); ++i) at.try_emplace(out[i].stable_id, i);
    for (const T& rec : r) {
        // out.size() is the index the new record is about to get, so the push_back has to follow
        // directly. Indexes stay valid because nothing is sorted or removed until the loop is
        // done.
        auto [it, added] = at.try_emplace(rec.stable_id, out.size());
        if (added)
            out.push_back(rec);
        else if (rec.updated_at > out[it->second].updated_at)
            out[it->second] = rec;
    }
    sort_by_id(out);
    return out;
}

// Runs on merged lists only. Removed before the merge, a tombstone could no longer win over an
// older live copy on the other side, and the deleted record would come back. A record dated
// exactly at the cutoff stays, and live records stay at any age.
template <class T>
void drop_old_tombstones(std::vector<T>& list, const std::string& cutoff) {
    std::erase_if(list, [&](const T& rec) { return rec.tombstone && rec.updated_at < cutoff; });
}

// A present time is greater than an absent one.
bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // False for equal times and for two absent ones, so asking in both directions can find no
    // winner.
    return a && (!b || *a > *b);
}

// Chooses content and folder separately for a note known to both sides: the entry by updated_at
// and by what the store holds, the folder by folder_moved_at.
std::vector<ManifestEntry> merge_entries(const std::vector<ManifestEntry>& p,
                                         const std::vector<ManifestEntry>& r,
                                         const std::unordered_set<std::string>& written_notes) {
    std::unordered_map<std::string_view, const ManifestEntry*> remote;
    for (const auto& e : r) remote.try_emplace(e.stable_id, &e);
    std::unordered_map<std::string_view, bool> in_p;
    std::vector<ManifestEntry> out;
    out.reserve(p.size() + r.size());
    for (const auto& pe : p) {
        in_p.try_emplace(pe.stable_id, true);
        // A live note whose file this run did not write is announced only in
        // a version the store holds: the store's own entry, unless both name
        // the same content.
        const bool uploaded = pe.tombstone || written_notes.contains(pe.stable_id);
        auto it = remote.find(pe.stable_id);
        // The store has no entry for this note. If this run did not write its file either, it is
        // left out, since other devices would look for a file that may not be there.
        if (it == remote.end()) {
            if (uploaded) out.push_back(pe);
            continue;
        }
        const ManifestEntry& re = *it->second;
        const bool same_version = !re.tombstone && re.content_hash == pe.content_hash;
        // Example: P has hash A at 10:00 and was not written, R has hash B at 09:00. R's entry is
        // taken although it is older, because the store holds B. Had the run written the note, P's
        // would win. On equal times P's entry wins if it was written or names the same content.
        ManifestEntry merged =
            re.updated_at > pe.updated_at || (!uploaded && !same_version) ? re : pe;
        // The store holds the note under the path it came with unless this
        // run wrote it under the local one: the manifest never names a file
        // that is not there.
        if (!written_notes.contains(pe.stable_id)) merged.remote_path = re.remote_path;
        // A move on one device and an edit on another both survive: P's text from 12:00 can end up
        // in the folder R chose at 13:00. Without a later move on either side, the folder of the
        // entry chosen above stays.
        const ManifestEntry* place = nullptr;
        if (later(pe.folder_moved_at, re.folder_moved_at))
            place = &pe;
        else if (later(re.folder_moved_at, pe.folder_moved_at))
            place = &re;
        // The three fields travel together, so path, uuid and time describe one and the same move.
        if (place != nullptr) {
            merged.folder_path = place->folder_path;
            merged.folder_moved_at = place->folder_moved_at;
            merged.folder_uuid = place->folder_uuid;
        }
        out.push_back(std::move(merged));
    }
    // Notes only the store knows, such as another device's, are kept. This also brings back the
    // store's entry for a note whose upload failed, since publish_manifest took it out of P.
    for (const auto& re : r)
        if (!in_p.contains(re.stable_id)) out.push_back(re);
    sort_by_id(out);
    return out;
}

// A union: a hash listed on either side stays, and its paths are joined without duplicates. P with
// h1 [a.png] and R with h1 [b.png, a.png] give h1 [a.png, b.png].
std::vector<AttachmentEntry> merge_attachments(const std::vector<AttachmentEntry>& p,
                                               const std::vector<AttachmentEntry>& r) {
    std::vector<AttachmentEntry> out = p;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < out.size(); ++i) at.try_emplace(out[i].hash, i);
    for (const auto& ra : r) {
        auto [it, added] = at.try_emplace(ra.hash, out.size());
        if (added) {
            out.push_back(ra);
            continue;
        }
        // This reference into out holds because the vector grows only in the branch that has
        // already continued.
        auto& paths = out[it->second].paths;
        for (const auto& path : ra.paths)
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        std::sort(paths.begin(), paths.end());
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.hash < b.hash; });
    return out;
}

// A card has two independent halves: its text goes by updated_at, its review schedule by
// last_review. Edited in R at 12:00 and last reviewed in P at 13:00, it gets R's text and P's
// schedule.
std::vector<CardManifestEntry> merge_cards(const std::vector<CardManifestEntry>& p,
                                           const std::vector<CardManifestEntry>& r,
                                           const std::string& cutoff) {
    std::vector<CardManifestEntry> out = p;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < out.size(); ++i) at.try_emplace(out[i].stable_id, i);
    for (const auto& rc : r) {
        auto [it, added] = at.try_emplace(rc.stable_id, out.size());
        if (added) {
            out.push_back(rc);
            continue;
        }
        CardManifestEntry& card = out[it->second];
        if (rc.updated_at > card.updated_at) {
            card.front = rc.front;
            card.back = rc.back;
            card.deck = rc.deck;
            card.note_uuid = rc.note_uuid;
            card.updated_at = rc.updated_at;
            card.tombstone = rc.tombstone;
        }
        if (later(rc.last_review, card.last_review)) {
            card.due = rc.due;
            card.stability = rc.stability;
            card.difficulty = rc.difficulty;
            card.elapsed_days = rc.elapsed_days;
            card.scheduled_days = rc.scheduled_days;
            card.reps = rc.reps;
            card.lapses = rc.lapses;
            card.state = rc.state;
            card.last_review = rc.last_review;
        }
        // The card may now mix both sides and match neither stored hash, so the hash is computed
        // afresh after both halves are settled.
        card.content_hash = content_sync::card_content_hash(card);
    }
    drop_old_tombstones(out, cutoff);
    sort_by_id(out);
    return out;
}

std::vector<CardReviewLogManifestEntry> merge_review_logs(
    const std::vector<CardReviewLogManifestEntry>& p,
    const std::vector<CardReviewLogManifestEntry>& r, const std::string& cutoff) {
    std::vector<CardReviewLogManifestEntry> out;
    // The keys are views into p and r, which do not change here. Views into out would dangle once
    // push_back moves its records.
    std::unordered_map<std::string_view, bool> seen;
    for (const auto* list : {&p, &r}) {
        for (const auto& log : *list) {
            // Applied to both sides, so an old log that only the store still lists does not
            // return. For an id on both sides P's copy is kept, as p is walked first.
            if (log.review < cutoff) continue;
            if (seen.try_emplace(log.stable_id, true).second) out.push_back(log);
        }
    }
    sort_by_id(out);
    return out;
}

}  // namespace

// The header fields come from P. One `now` serves the cutoffs and generated_at, so all ages in a
// merge are measured from the same moment.
SyncManifestV1 merge_manifests(const SyncManifestV1& p, const SyncManifestV1& r, std::time_t now,
                               const std::unordered_set<std::string>& written_notes) {
    const std::string tombstone_cutoff = content_sync::tombstone_cutoff(now);
    SyncManifestV1 m;
    m.manifest_version = p.manifest_version;
    m.app_version = p.app_version;
    m.device = p.device;
    m.vault = p.vault;
    m.generated_at = util::local_time_text(now, "%Y-%m-%d %H:%M:%S");
    m.hash_algo = "v2";
    m.entries = merge_entries(p.entries, r.entries, written_notes);
    m.attachments = merge_attachments(p.attachments, r.attachments);
    // Projects and tasks are merged without an age limit, unlike the cards, prompts, templates and
    // folders below.
    m.projects = merge_newer(p.projects, r.projects);
    m.tasks = merge_newer(p.tasks, r.tasks);
    // Categories are merged without comparing times: P's version of a shared id stays, and R only
    // adds the ids P lacks.
    m.task_categories = p.task_categories;
    {
        std::unordered_map<std::string_view, bool> have;
        for (const auto& c : p.task_categories) have.try_emplace(c.stable_id, true);
        for (const auto& c : r.task_categories)
            if (!have.contains(c.stable_id)) m.task_categories.push_back(c);
        sort_by_id(m.task_categories);
    }
    m.cards = merge_cards(p.cards, r.cards, tombstone_cutoff);
    m.card_review_logs =
        merge_review_logs(p.card_review_logs, r.card_review_logs,
                          content_sync::cutoff_days_ago(content_sync::kReviewLogDays, now));
    m.prompts = merge_newer(p.prompts, r.prompts);
    drop_old_tombstones(m.prompts, tombstone_cutoff);
    m.note_templates = merge_newer(p.note_templates, r.note_templates);
    drop_old_tombstones(m.note_templates, tombstone_cutoff);
    m.folders = merge_newer(p.folders, r.folders);
    drop_old_tombstones(m.folders, tombstone_cutoff);
    return m;
}

// Equal and lower versions give no text. Any text returned makes publish_manifest stop before it
// writes.
std::optional<std::string> newer_format_text(const SyncManifestV1& remote) {
    if (remote.manifest_version <= pull::kSupportedManifestVersion) return std::nullopt;
    return fmt::format(
        "远端同步数据的格式版本（v{}）高于当前应用支持的版本（v{}"
        "）。已中止推送以免覆盖并损坏其他设备"
        "的数据 —— 请先把本机应用升级到最新版本。",
        remote.manifest_version, pull::kSupportedManifestVersion);
}

// Returns nothing once the manifest has been read back with the expected fingerprint, otherwise
// the error text. A failing read or write ends it at once; only an empty or different manifest on
// reading back leads to another attempt.
std::optional<std::string> publish_manifest(Backend& backend, const PublishInput& in) {
    const SyncManifestV1* publish = &in.local;
    SyncManifestV1 reduced;
    if (!in.failed_notes.empty() || !in.failed_attachments.empty()) {
        vl_core::log::warn(kLogTarget,
                           "[sync_v1] push backend {}: {} 篇笔记 / {} 个附件上传失败，已从本轮远端 "
                           "manifest 排除（下一轮 push 自动重传）",
                           in.backend_id, in.failed_notes.size(), in.failed_attachments.size());
        reduced = in.local;
        // Taking a failed note out of the local side does not delete it from the store's manifest:
        // the merge then passes on the store's own entry, if there is one.
        std::erase_if(reduced.entries, [&](const ManifestEntry& e) {
            return in.failed_notes.contains(e.stable_id);
        });
        std::erase_if(reduced.attachments, [&](const AttachmentEntry& a) {
            return in.failed_attachments.contains(a.hash);
        });
        publish = &reduced;
    }
    // Checked before the first backend call, so an aborted batch leaves the store's manifest as it
    // was.
    if (in.aborted)
        return std::string(
            "批量上传中止，已跳过远端 manifest 更新（避免宣告未上传的笔记）；远端恢复后重试即可");

    std::optional<std::string> error;
    for (int attempt = 1; attempt <= kManifestAttempts; ++attempt) {
        // Read again in each attempt, so that a retry merges into what another device has just
        // written instead of overwriting it.
        auto reread = backend.read_manifest();
        if (!reread)
            return fmt::format("合并前重读远端 manifest 失败: {}", reread.error().display());
        // Only a successful read that found no manifest counts as empty. A failed read has already
        // returned above; treated as empty, it would publish a manifest without the other devices'
        // records.
        SyncManifestV1 remote =
            *reread ? std::move(**reread) : empty_remote_manifest(in.app_version, in.device);
        if (auto newer = newer_format_text(remote)) return newer;
        const SyncManifestV1 merged =
            merge_manifests(*publish, remote, std::time(nullptr), in.written_notes);
        if (auto written = backend.write_manifest(merged); !written)
            return fmt::format("写远端 manifest 失败: {}", written.error().display());
        // Taken from the merged manifest, as that is what was written; the local one may lack
        // records of other devices.
        const std::string fingerprint = manifest_fingerprint(merged);
        auto back = backend.read_manifest();
        if (!back) return fmt::format("写后校验读远端 manifest 失败: {}", back.error().display());
        if (!*back) {
            error = "写完 manifest 后重读发现远端为空，疑似 race / 写入未生效";
            continue;
        }
        if (manifest_fingerprint(**back) == fingerprint) return std::nullopt;
        vl_core::log::warn(
            kLogTarget,
            "[sync_v1] manifest 写后校验：第 {} 次远端 hash 跟我写的不一致（被并发覆盖），"
            "重试 (剩 {} 次)",
            attempt, kManifestAttempts - attempt);
        error = fmt::format("manifest 写后校验：第 {} 次仍被并发覆盖", attempt);
        // The wait grows with the attempt, one step after the first and two after the second, and
        // is left out after the last, when nothing follows. A given in.sleep replaces the real
        // sleep.
        if (attempt < kManifestAttempts) {
            const auto wait = kManifestRetryStep * attempt;
            if (in.sleep)
                in.sleep(wait);
            else
                std::this_thread::sleep_for(wait);
        }
    }
    // Reached only when the attempts are used up, with the reason of the last one.
    return error;
}

}  // namespace velmora::services::sync_v1::push
