// The manifest diff: one table of the note rules and the content kinds'
// rules, a local list that could not be read, and two device databases
// that compute, exchange (as pretty text) and compare their manifests.
#include "services/sync_v1/manifest_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "database/notes.h"
#include "db_fixture.h"
#include "services/sync_v1/local_manifest.h"

namespace {

using namespace velmora;
using namespace velmora::services::sync_v1::manifest;

// Fills the fields the note rules turn on and leaves tags, folder and the daily and hidden flags
// at their defaults, so a table row that needs one of these sets it through the with helper.
ManifestEntry note(std::string id, std::string hash, std::string updated, bool tombstone = false) {
    ManifestEntry e;
    e.stable_id = std::move(id);
    e.content_hash = std::move(hash);
    e.updated_at = std::move(updated);
    e.tombstone = tombstone;
    // Built from e.stable_id because id has already been moved from and its content can no longer
    // be relied on.
    e.remote_path = "notes/" + e.stable_id + ".md";
    return e;
}

// The content kinds' entries with the fields the comparison reads; the rest
// stay empty.
ProjectManifestEntry project(std::string id, std::string hash, std::string updated) {
    ProjectManifestEntry e;
    e.stable_id = std::move(id);
    // One name for each project, so entries with the same id differ by hash, time or tombstone
    // alone.
    e.name = "n";
    e.content_hash = std::move(hash);
    e.updated_at = std::move(updated);
    return e;
}

// Takes no time: the category rule under test does not turn on one. A pair may differ in name,
// hash and colour and the local one still stays.
TaskCategoryManifestEntry category(std::string id, std::string name, std::string hash,
                                   std::string color) {
    TaskCategoryManifestEntry e;
    e.stable_id = std::move(id);
    e.name = std::move(name);
    e.content_hash = std::move(hash);
    e.color = std::move(color);
    return e;
}

// The card id is the one field that can differ between two logs with the same id, which is what
// the r-1 pair in ContentKinds uses.
CardReviewLogManifestEntry review_log(std::string id, std::string card) {
    CardReviewLogManifestEntry e;
    e.stable_id = std::move(id);
    e.card_uuid = std::move(card);
    return e;
}

// The name is a parameter so that a tombstone can be built with an empty one, as f-3 is.
FolderManifestEntry folder(std::string id, std::string hash, std::string updated,
                           std::string name) {
    FolderManifestEntry e;
    e.stable_id = std::move(id);
    e.content_hash = std::move(hash);
    e.updated_at = std::move(updated);
    e.name = std::move(name);
    return e;
}

PromptManifestEntry prompt(std::string id, std::string hash, std::string updated) {
    PromptManifestEntry e;
    e.stable_id = std::move(id);
    e.content_hash = std::move(hash);
    e.updated_at = std::move(updated);
    return e;
}

// Which list each note id landed in, as "push:a pull:b ...", sorted.
std::string where(const ManifestDiff& d) {
    // Collects from four lists into one, so a note that landed in two lists shows up twice and
    // fails the comparison.
    std::vector<std::string> out;
    for (const auto& e : d.notes_to_push) out.push_back("push:" + e.stable_id);
    for (const auto& e : d.notes_to_pull) out.push_back("pull:" + e.stable_id);
    for (const auto& e : d.notes_deleted_remotely) out.push_back("deleted:" + e.stable_id);
    for (const auto& [l, r] : d.note_conflicts) {
        // A conflict is expected only between equal times. A pair with different times gets a
        // trailing "?", which no expected text contains, so it fails the row.
        out.push_back("conflict:" + l.stable_id + (l.updated_at == r.updated_at ? "" : "?"));
    }
    // Sorting removes the order in which the diff filled its lists. Expected texts therefore run
    // conflict, deleted, pull, push, and by id within each.
    std::sort(out.begin(), out.end());
    std::string text;
    for (const auto& s : out) text += (text.empty() ? "" : " ") + s;
    return text;
}

// Each row is diffed in one direction, with the left list as this device and the right list as the
// remote. The expected text is what where() makes of the result, and an empty text means that the
// note appears in none of the four lists.
TEST(ManifestDiff, NoteRules) {
    struct Case {
        const char* name;
        std::vector<ManifestEntry> local;
        std::vector<ManifestEntry> remote;
        std::string expected;
    };
    // One second apart, the smallest step this time format can show, so the rows pin down the edge
    // between later and equal.
    const std::string t0 = "2026-02-01 10:00:00", t1 = "2026-02-01 10:00:01";
    // Takes the entry by value, lets f change it and hands it back, so a row can state its one
    // unusual field in place. The callback runs before with returns, so the lambdas that capture
    // ab by reference do not outlive it.
    auto with = [](ManifestEntry e, const std::function<void(ManifestEntry&)>& f) {
        f(e);
        return e;
    };
    const std::vector<std::string> ab{"a", "b"};
    // Hash "h" stands against "x" where content differs. The rows on daily, hidden, tags and
    // folder keep the hash equal on both sides, so only that field can cause a pull. The flags
    // work one way: a remote flag that is missing locally pulls even though the remote is a second
    // older, while a local flag that is missing remotely does nothing. Tags count only when both
    // sides carry a list: an empty list is a value, an absent one is not.
    const Case cases[] = {
        {"only local, tombstones too",
         {note("a", "h", t0), note("b", "h", t0, true)},
         {},
         "push:a push:b"},
        {"only remote: live pulled, tombstone ignored",
         {},
         {note("a", "h", t0), note("b", "h", t0, true)},
         "pull:a"},
        {"identical", {note("a", "h", t0)}, {note("a", "h", t0)}, ""},
        {"both tombstones", {note("a", "h", t0, true)}, {note("a", "x", t1, true)}, ""},
        {"local tombstone beats a later live remote",
         {note("a", "h", t0, true)},
         {note("a", "x", t1)},
         "push:a"},
        {"remote tombstone, same time",
         {note("a", "h", t0)},
         {note("a", "h", t0, true)},
         "deleted:a"},
        {"remote tombstone, local one second later",
         {note("a", "h", t1)},
         {note("a", "h", t0, true)},
         "push:a"},
        {"remote tombstone, local earlier",
         {note("a", "h", t0)},
         {note("a", "h", t1, true)},
         "deleted:a"},
        {"content differs, local later", {note("a", "h", t1)}, {note("a", "x", t0)}, "push:a"},
        {"content differs, remote later", {note("a", "h", t0)}, {note("a", "x", t1)}, "pull:a"},
        {"content differs, same time", {note("a", "h", t0)}, {note("a", "x", t0)}, "conflict:a"},
        {"empty time is earliest", {note("a", "h", "")}, {note("a", "x", t0)}, "pull:a"},
        {"remote became daily",
         {note("a", "h", t1)},
         {with(note("a", "h", t0), [](auto& e) { e.is_daily = true; })},
         "pull:a"},
        {"remote became hidden",
         {note("a", "h", t1)},
         {with(note("a", "h", t0), [](auto& e) { e.is_hidden = true; })},
         "pull:a"},
        {"local daily, remote not: nothing",
         {with(note("a", "h", t0), [](auto& e) { e.is_daily = true; })},
         {note("a", "h", t0)},
         ""},
        {"tags differ, remote as new",
         {with(note("a", "h", t0), [&](auto& e) { e.tags = ab; })},
         {with(note("a", "h", t0), [](auto& e) { e.tags = std::vector<std::string>{"a"}; })},
         "pull:a"},
        {"tags differ, remote older",
         {with(note("a", "h", t1), [&](auto& e) { e.tags = ab; })},
         {with(note("a", "h", t0), [](auto& e) { e.tags = std::vector<std::string>{}; })},
         ""},
        {"tags on one side only",
         {note("a", "h", t0)},
         {with(note("a", "h", t1), [&](auto& e) { e.tags = ab; })},
         ""},
        {"folder moved, remote time absent",
         {with(note("a", "h", t0),
               [](auto& e) {
                   // Content and update time match on both sides here, so the move time alone
                   // decides. The local move has a time and the remote one has none, so folder A
                   // stays.
                   e.folder_path = "A";
                   e.folder_moved_at = "2026-01-01 00:00:00";
               })},
         {with(note("a", "h", t0), [](auto& e) { e.folder_path = "B"; })},
         ""},
        {"folder moved, local time absent",
         {with(note("a", "h", t0), [](auto& e) { e.folder_path = "A"; })},
         {with(note("a", "h", t0),
               [](auto& e) {
                   // The mirror of the row above: now only the remote move has a time, so its
                   // folder B wins and the note is pulled. With no time on either side, as in the
                   // next row, different folders are left alone.
                   e.folder_path = "B";
                   e.folder_moved_at = "2026-01-01 00:00:00";
               })},
         "pull:a"},
        {"folder moved, both absent",
         {with(note("a", "h", t0), [](auto& e) { e.folder_path = "A"; })},
         {with(note("a", "h", t0), [](auto& e) { e.folder_path = "B"; })},
         ""},
        {"a repeated id: the later entry speaks",
         {note("a", "h", t0), note("a", "x", t0)},
         {note("a", "x", t0)},
         ""},
    };
    // The last row shows why a repeated id must resolve to its later entry: the local list holds
    // "a" with hash h and then with hash x, and the remote has x. Going by the first entry would
    // give a conflict, as the times are equal; going by the second, the two sides match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh manifests for each row, with only the note entries filled, so nothing carries over
        // from the row before.
        SyncManifestV1 local, remote;
        local.entries = c.local;
        remote.entries = c.remote;
        const ManifestDiff d = diff_manifests(local, remote);
        EXPECT_EQ(where(d), c.expected);
        // Does nothing in rows without a conflict; the text comparison above has already checked
        // whether there should be one. What is left to check is the order within the pair, which a
        // swap would reverse without changing that text.
        for (const auto& [l, r] : d.note_conflicts) {
            EXPECT_EQ(l.content_hash, "h");  // local first
            EXPECT_EQ(r.content_hash, "x");
        }
    }
}

// One pair of manifests carries every content kind and is diffed once, so the test also shows that
// the kinds do not disturb each other. These kinds have pull lists only; the checks follow the
// order in which the lists are filled here.
TEST(ManifestDiff, ContentKinds) {
    const std::string t0 = "2026-02-01 10:00:00", t1 = "2026-02-01 10:00:01";
    SyncManifestV1 local, remote;
    // Projects: twins first in local order, then remote-only in remote order.
    local.projects = {project("p-b", "h", t0), project("p-a", "h", t0), project("p-same", "h", t0),
                      project("p-eq", "h", t1)};
    // Two entries are there to be left out: p-same has a later remote time but the same hash, and
    // p-eq has another hash but the same time. A project known to both sides needs both a
    // different hash and a later remote time to be pulled here.
    remote.projects = {project("p-new2", "x", t0), project("p-a", "x", t1),
                       project("p-b", "x", t1),    project("p-same", "h", t1),
                       project("p-eq", "x", t1),   project("p-new1", "x", t0)};
    // This marks p-new1. A remote-only project is pulled even as a tombstone, unlike folders,
    // prompts and templates below.
    remote.projects.back().tombstone = true;
    // Tasks: the reminder rule at equal times.
    TaskManifestEntry task;
    task.stable_id = "t-1";
    task.title = "T";
    task.content_hash = "h";
    task.updated_at = t0;
    TaskManifestEntry remind = task;
    remind.content_hash = "x";
    // The local t-1 has no reminder. With equal times and different hashes, the remote reminder is
    // what tips the choice towards a pull.
    remind.remind_before_minutes = 5;
    TaskManifestEntry other = task;
    // The control for the rule above: t-2 also has equal times and different hashes, but no
    // reminder on either side, so it is not pulled.
    other.stable_id = "t-2";
    TaskManifestEntry other_remote = other;
    other_remote.content_hash = "x";
    local.tasks = {task, other};
    remote.tasks = {remind, other_remote};
    // Categories: never taken when both sides have them.
    local.task_categories = {category("c-1", "n", "h", "#fff")};
    // c-1 differs in name, hash and colour and still stays local; c-2 is unknown here and is
    // taken.
    remote.task_categories = {category("c-1", "m", "x", "#000"), category("c-2", "n", "h", "#fff")};
    // Cards: a later lastReview wins over an earlier updatedAt.
    CardManifestEntry card;
    card.stable_id = "k-1";
    card.content_hash = "h";
    card.updated_at = t1;
    card.last_review = t0;
    CardManifestEntry reviewed = card;
    reviewed.content_hash = "x";
    // The two times are crossed: the remote card was updated a second earlier but reviewed a
    // second later. Judged by the update time alone, k-1 would not be pulled.
    reviewed.updated_at = t0;
    reviewed.last_review = t1;
    CardManifestEntry gone = card;
    gone.stable_id = "k-gone";
    // A remote-only card is pulled as a tombstone too, as with projects.
    gone.tombstone = true;
    local.cards = {card};
    remote.cards = {reviewed, gone};
    // Review logs: remote-only taken, twins never.
    local.card_review_logs = {review_log("r-1", "k-1")};
    // r-1 points at another card on the remote side, and the local log is kept all the same.
    remote.card_review_logs = {review_log("r-1", "k-2"), review_log("r-2", "k-1")};
    // Folders, prompts and templates: a remote-only tombstone is not taken.
    local.folders = {folder("f-1", "h", t0, "A")};
    remote.folders = {folder("f-1", "x", t1, "B"), folder("f-2", "h", t0, "C"),
                      folder("f-3", "h", t0, "")};
    // This marks f-3. Without the flag it would count as a new folder, like f-2.
    remote.folders.back().tombstone = true;
    local.prompts = {prompt("pr-1", "h", t1)};
    // Nothing is pulled from this list: pr-1 is a second older than the local prompt, and pr-2
    // becomes a tombstone on the next line.
    remote.prompts = {prompt("pr-1", "x", t0), prompt("pr-2", "h", t0)};
    remote.prompts.back().tombstone = true;
    // The values are given by position, and the last one is the tombstone flag. There are no local
    // templates, so both are remote-only and only the live nt-2 is taken.
    remote.note_templates = {{"nt-1", "h", t0, "N", "", "", true},
                             {"nt-2", "h", t0, "M", "", "", false}};

    const ManifestDiff d = diff_manifests(local, remote);
    // Unlike where(), this keeps the list's own order, so the expectations below check the order
    // of the pulls as well as their ids.
    auto ids = [](const auto& list) {
        std::string out;
        for (const auto& e : list) out += (out.empty() ? "" : " ") + e.stable_id;
        return out;
    };
    // The order p-b, p-a is the local one; the remote lists them the other way round. The two new
    // projects follow in remote order, p-new2 before p-new1.
    EXPECT_EQ(ids(d.projects_to_pull), "p-b p-a p-new2 p-new1");
    EXPECT_EQ(ids(d.tasks_to_pull), "t-1");
    EXPECT_EQ(ids(d.task_categories_to_pull), "c-2");
    EXPECT_EQ(ids(d.cards_to_pull), "k-1 k-gone");
    EXPECT_EQ(ids(d.card_review_logs_to_pull), "r-2");
    EXPECT_EQ(ids(d.folders_to_pull), "f-1 f-2");
    EXPECT_EQ(ids(d.prompts_to_pull), "");
    EXPECT_EQ(ids(d.note_templates_to_pull), "nt-2");
    EXPECT_TRUE(d.notes_to_push.empty());

    // A local list that could not be read is not an empty one: nothing of
    // its kind is taken from the remote, the other kinds still are.
    local.unreadable = kFoldersList | kTasksList;
    const ManifestDiff blind = diff_manifests(local, remote);
    EXPECT_TRUE(blind.folders_to_pull.empty());
    EXPECT_TRUE(blind.tasks_to_pull.empty());
    EXPECT_EQ(ids(blind.projects_to_pull), "p-b p-a p-new2 p-new1");
    SyncManifestV1 unread;
    // Sets every bit on a manifest whose lists are all empty. Were the lists taken at face value,
    // each live remote item would look new and be pulled.
    unread.unreadable = ~0u;
    const ManifestDiff none = diff_manifests(unread, remote);
    EXPECT_TRUE(none.projects_to_pull.empty() && none.cards_to_pull.empty() &&
                none.card_review_logs_to_pull.empty() && none.prompts_to_pull.empty() &&
                none.note_templates_to_pull.empty() && none.task_categories_to_pull.empty());
}

// Two devices compute their manifests, exchange them as the pretty text a
// backend stores, and compare.
TEST(ManifestDiff, TwoDevicesExchangeTheirManifests) {
    // Declared before the handles, so it is destroyed after both databases are closed.
    test_support::TempDir dir;
    auto a = database::DbHandle::open(dir.file("a.db")).value();
    auto b = database::DbHandle::open(dir.file("b.db")).value();
    // Creates the note through the normal call, then overwrites its id and time in the table,
    // because both devices must hold the same id and the test must choose the times. Returns the
    // row id, which the deletion below needs.
    auto add = [](database::DbHandle& db, const std::string& uuid, const std::string& title,
                  const std::string& updated) {
        // The body is derived from the title, so equal titles give equal content on both devices
        // and different titles give different content.
        auto n = database::notes::create_note(db, {title, "body " + title, std::nullopt}).value();
        test_support::exec_sql(db,
                               "UPDATE notes SET stable_uuid = ?1, updated_at = ?2 WHERE id = ?3",
                               uuid, updated, n.id);
        return n.id;
    };
    add(*a, "shared", "Same", "2026-02-01 10:00:00");
    add(*b, "shared", "Same", "2026-02-01 10:00:00");
    // The same id with different content, and A's copy is a day later: A must push it and B must
    // pull it.
    add(*a, "edited", "Newer on A", "2026-02-02 10:00:00");
    add(*b, "edited", "Older on B", "2026-02-01 10:00:00");
    add(*a, "only-a", "A only", "2026-02-01 10:00:00");
    add(*b, "only-b", "B only", "2026-02-01 10:00:00");
    auto gone = add(*a, "deleted-on-a", "Bye", "2026-02-01 10:00:00");
    add(*b, "deleted-on-b-too", "Twice", "2026-02-01 10:00:00");
    // A soft delete: the row stays in the table, so A's manifest can still name the note as a
    // tombstone. Without that entry A would see B's live copy as a new note and pull it back.
    test_support::exec_sql(*a,
                           "UPDATE notes SET is_deleted = 1, deleted_at = '2026-02-03 00:00:00' "
                           "WHERE id = ?1",
                           gone);
    // B's copy is live and has the same update time as A's note had, so it is not a later edit
    // that could outlive the deletion.
    add(*b, "deleted-on-a", "Bye", "2026-02-01 10:00:00");

    // A fixed clock, later than each time used above, keeps the manifests the same from run to
    // run.
    auto now = [] { return std::time_t{1772366400}; };  // 2026-03-01
    auto ma = compute_local_manifest(*a, "1", "a", now).value();
    auto mb = compute_local_manifest(*b, "1", "b", now).value();
    // Each side compares its own manifest in memory with the other's after a trip through text, so
    // a field lost in writing or reading would show up as a false difference, for instance on
    // "shared".
    auto from_b = deserialize_manifest(serialize_manifest(mb, ManifestForm::Pretty)).value();
    auto from_a = deserialize_manifest(serialize_manifest(ma, ManifestForm::Pretty)).value();

    // "shared" is missing from the result because both sides match. A pushes its deletion as an
    // ordinary entry, and pulls the two notes that are live on B and unknown here.
    const ManifestDiff on_a = diff_manifests(ma, from_b);
    EXPECT_EQ(where(on_a),
              "pull:deleted-on-b-too pull:only-b push:deleted-on-a push:edited push:only-a");
    // The mirror of A's view: what A pushes, B pulls, and what A pulls, B pushes. The one
    // exception is A's tombstone, which arrives here as a remote deletion.
    const ManifestDiff on_b = diff_manifests(mb, from_a);
    EXPECT_EQ(where(on_b),
              "deleted:deleted-on-a pull:edited pull:only-a push:deleted-on-b-too push:only-b");
    // The same title and content hash alike on both devices.
    auto hash_of = [](const SyncManifestV1& m, std::string_view id) {
        // The id must be in the manifest, since the iterator found is dereferenced at once.
        return std::ranges::find(m.entries, id, &ManifestEntry::stable_id)->content_hash;
    };
    // The two databases created this note separately, so equal hashes show that the hash depends
    // on nothing private to one device.
    EXPECT_EQ(hash_of(ma, "shared"), hash_of(mb, "shared"));
    EXPECT_NE(hash_of(ma, "edited"), hash_of(mb, "edited"));
}

}  // namespace
