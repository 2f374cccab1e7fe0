// The manifest merge of the push, its fingerprint, and the small rules of
// the note batch (adaptive concurrency, items newer on the remote).
#include <gtest/gtest.h>

#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/push.h"
#include "store_writer.h"
#include "util/hash.h"

namespace {

namespace push = velmora::services::sync_v1::push;
namespace cs = velmora::services::sync_v1::content_sync;
using namespace velmora::services::sync_v1::manifest;
using test_support::fixture_time;

// 2024-06-15 12:00 local time, well after every fixture time.
std::time_t now_fixed() {
    // A fixed clock keeps the day windows below independent of the day the test runs. tm_year
    // counts from 1900 (124 is 2024), tm_mon from 0 (5 is June), and tm_isdst = -1 lets mktime
    // work out daylight saving.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// `id` is moved from first, so title and path are built from e.stable_id. Equal ids therefore give
// equal paths, and two versions of a note differ in hash and time only.
ManifestEntry note(std::string id, std::string hash, int at) {
    ManifestEntry e;
    e.stable_id = std::move(id);
    e.title = e.stable_id;
    e.content_hash = std::move(hash);
    e.updated_at = fixture_time(at);
    e.remote_path = "notes/" + e.stable_id + ".md";
    return e;
}

TEST(PushMerge, NotesTakeTheNewerContentAndTheLaterFolderMove) {
    SyncManifestV1 p, r;
    // p is this device, r the store. Both lists are out of order on purpose: the result is sorted
    // by id, so m.entries[0] to [3] are a, b, c, d whatever the input positions.
    p.entries = {note("b", "p-b", 10), note("a", "p-a", 10), note("c", "p-c", 10)};
    r.entries = {note("a", "r-a", 10), note("b", "r-b", 20), note("d", "r-d", 5),
                 note("c", "r-c", 5)};
    // c: newer content here, moved later on the other device.
    p.entries[2].folder_path = "Old";
    // Content and folder are decided by separate times. For c, the content time is 10 here against
    // 5 there, so p-c stays, while only the store's entry has a move time and brings its path and
    // folder_uuid along.
    r.entries[3].folder_path = "New";
    r.entries[3].folder_moved_at = fixture_time(30);
    r.entries[3].folder_uuid = "f-new";
    // b: newer content there, moved later here.
    p.entries[0].folder_path = "Mine";
    p.entries[0].folder_moved_at = fixture_time(40);
    p.vault.reset();
    r.vault = VaultMeta{"s", "v"};

    // This run uploaded all three.
    const auto m = push::merge_manifests(p, r, now_fixed(), {"a", "b", "c"});
    ASSERT_EQ(m.entries.size(), 4u);
    EXPECT_EQ(m.entries[0].content_hash, "p-a") << "equal times keep this device's upload";
    EXPECT_EQ(m.entries[1].content_hash, "r-b");
    EXPECT_EQ(m.entries[1].folder_path, "Mine");
    EXPECT_EQ(m.entries[1].folder_moved_at, fixture_time(40));
    EXPECT_EQ(m.entries[2].content_hash, "p-c");
    EXPECT_EQ(m.entries[2].folder_path, "New");
    EXPECT_EQ(m.entries[2].folder_uuid, "f-new");
    EXPECT_EQ(m.entries[3].stable_id, "d");
    EXPECT_FALSE(m.vault.has_value()) << "the vault is this device's alone";
    EXPECT_EQ(m.hash_algo, "v2");
    EXPECT_FALSE(m.generated_at.empty());
}

// These merges pass no uploaded ids. A live entry from here may then replace the store's only if
// both have the same content hash, because the stored file already holds that content. A tombstone
// needs no file and may be announced by itself.
TEST(PushMerge, AnEntryNotUploadedAnnouncesOnlyWhatTheStoreHolds) {
    struct Case {
        const char* name;
        std::optional<ManifestEntry> store;
        ManifestEntry here;
        // The content hash of the merged entry; none: no entry.
        std::optional<std::string> merged;
    };
    // Time 20 against the store's 10 with an equal hash: the new tag is taken without any upload.
    ManifestEntry retagged = note("n", "same", 20);
    retagged.tags = std::vector<std::string>{"new tag"};
    ManifestEntry deleted = note("n", "gone", 10);
    deleted.tombstone = true;
    ManifestEntry deleted_here = note("n", "gone here", 10);
    deleted_here.tombstone = true;
    const std::vector<Case> cases = {
        {"other content, same time", note("n", "stored", 10), note("n", "edited", 10), "stored"},
        {"other content, later here", note("n", "stored", 10), note("n", "edited", 30), "stored"},
        {"the same content, newer metadata here", note("n", "same", 10), retagged, "same"},
        {"a tombstone on the store", deleted, note("n", "edited", 10), "gone"},
        {"not on the store", std::nullopt, note("n", "edited", 10), std::nullopt},
        {"a tombstone here, not on the store", std::nullopt, deleted_here, "gone here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncManifestV1 p, r;
        p.entries = {c.here};
        if (c.store) r.entries = {*c.store};
        const auto m = push::merge_manifests(p, r, now_fixed());
        if (!c.merged) {
            EXPECT_TRUE(m.entries.empty());
            continue;
        }
        ASSERT_EQ(m.entries.size(), 1u);
        EXPECT_EQ(m.entries[0].content_hash, *c.merged);
        // Only the retagged case has tags here, so it alone checks that the metadata came from
        // this device.
        if (c.here.tags && c.merged == c.here.content_hash) {
            EXPECT_EQ(m.entries[0].tags, c.here.tags);
        }
    }
}

TEST(PushMerge, ListsKeepTheirWindowsAndRules) {
    SyncManifestV1 p, r;
    // 31 and 29 days lie on either side of the 30 day window for folder tombstones.
    const std::string old = cs::cutoff_days_ago(31, now_fixed());
    const std::string recent = cs::cutoff_days_ago(29, now_fixed());

    FolderManifestEntry f_old, f_new;
    f_old.stable_id = "f1";
    f_old.updated_at = old;
    f_old.tombstone = true;
    f_new.stable_id = "f2";
    f_new.updated_at = recent;
    f_new.tombstone = true;
    p.folders = {f_old};
    r.folders = {f_new};
    ManifestEntry ancient = note("n", "h", 0);
    ancient.tombstone = true;
    r.entries = {ancient};

    CardReviewLogManifestEntry keep, drop;
    keep.stable_id = "l2";
    keep.review = recent;
    drop.stable_id = "l1";
    drop.review = cs::cutoff_days_ago(366, now_fixed());
    // Same id as `keep`, whose rating is still 0. This device's list is read first, so the result
    // shows 0 and not 9.
    CardReviewLogManifestEntry dup = keep;
    dup.rating = 9;
    p.card_review_logs = {keep};
    r.card_review_logs = {drop, dup};

    // Edited here later, reviewed there later.
    CardManifestEntry mine, theirs;
    // A card also merges in two halves: the text by updated_at (50 here beats 10), the schedule by
    // last_review (60 there beats 1). The result mixes both cards, so its content hash has to be
    // computed anew from the merged fields.
    mine.stable_id = theirs.stable_id = "c";
    mine.updated_at = fixture_time(50);
    theirs.updated_at = fixture_time(10);
    mine.front = mine.back = "mine";
    theirs.front = theirs.back = "theirs";
    mine.due = "d-mine";
    theirs.due = "d-theirs";
    mine.reps = 1;
    theirs.reps = 5;
    mine.last_review = fixture_time(1);
    theirs.last_review = fixture_time(60);
    p.cards = {mine};
    r.cards = {theirs};

    TaskCategoryManifestEntry cat_p, cat_r, cat_only;
    // The two versions of k differ in name only, and this device's is kept. j exists just on the
    // store and stays.
    cat_p.stable_id = cat_r.stable_id = "k";
    cat_p.name = "here";
    cat_r.name = "there";
    cat_only.stable_id = "j";
    p.task_categories = {cat_p};
    r.task_categories = {cat_r, cat_only};

    AttachmentEntry a1, a1r, a2;
    // Attachments are matched by hash. The size comes from this device (1, not 99), and the paths
    // are united, sorted and freed of duplicates: z with a and z gives a, z.
    a1.hash = a1r.hash = "bb";
    a1.size = 1;
    a1r.size = 99;
    a1.paths = {"vl_assets/images/z.png"};
    a1r.paths = {"vl_assets/images/a.png", "vl_assets/images/z.png"};
    a2.hash = "aa";
    a2.paths = {"vl_assets/images/b.png"};
    p.attachments = {a1};
    r.attachments = {a1r, a2};

    const auto m = push::merge_manifests(p, r, now_fixed());
    ASSERT_EQ(m.folders.size(), 1u);
    EXPECT_EQ(m.folders[0].stable_id, "f2") << "a folder tombstone older than 30 days goes";
    ASSERT_EQ(m.entries.size(), 1u) << "a note tombstone of any age stays";
    ASSERT_EQ(m.card_review_logs.size(), 1u);
    EXPECT_EQ(m.card_review_logs[0].rating, 0) << "the first log met wins";
    ASSERT_EQ(m.cards.size(), 1u);
    EXPECT_EQ(m.cards[0].front, "mine");
    EXPECT_EQ(m.cards[0].due, "d-theirs");
    EXPECT_EQ(m.cards[0].reps, 5);
    EXPECT_EQ(m.cards[0].content_hash, cs::card_content_hash(m.cards[0]));
    ASSERT_EQ(m.task_categories.size(), 2u);
    EXPECT_EQ(m.task_categories[0].stable_id, "j");
    EXPECT_EQ(m.task_categories[1].name, "here");
    ASSERT_EQ(m.attachments.size(), 2u);
    EXPECT_EQ(m.attachments[0].hash, "aa");
    EXPECT_EQ(m.attachments[1].size, 1);
    EXPECT_EQ(m.attachments[1].paths,
              (std::vector<std::string>{"vl_assets/images/a.png", "vl_assets/images/z.png"}));
}

TEST(PushMerge, FingerprintCoversNoteHashesAndAttachmentHashesOnly) {
    SyncManifestV1 a;
    a.entries = {note("y", "h2", 1), note("x", "h1", 1)};
    a.attachments.resize(2);
    a.attachments[0].hash = "q";
    a.attachments[1].hash = "p";
    SyncManifestV1 b = a;
    std::swap(b.entries[0], b.entries[1]);
    b.entries[0].title = "other";
    b.device = "other";
    b.tasks.resize(1);
    b.tasks[0].stable_id = "t";
    EXPECT_EQ(push::manifest_fingerprint(a), push::manifest_fingerprint(b));
    // The digest of "x=h1;y=h2;|att|p,q,".
    EXPECT_EQ(push::manifest_fingerprint(a), velmora::util::sha256_hex("x=h1;y=h2;|att|p,q,"));
    // After the swap entries[1] is y, so the digested text now has y=h3 and the fingerprints must
    // part.
    b.entries[1].content_hash = "h3";
    EXPECT_NE(push::manifest_fingerprint(a), push::manifest_fingerprint(b));
}

TEST(PushBatchRules, ConcurrencyAndItemsNewerOnTheRemote) {
    struct Case {
        std::vector<bool> busy;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {{false, false, false, false}, {4, 6, 8, 8}},
        {{true, true, true, true}, {4, 2, 1, 1}},
        {{true, false}, {4, 2}},
    };
    for (const auto& c : cases) {
        unsigned n = push::kStartConcurrency;
        std::vector<unsigned> seen;
        for (bool b : c.busy) {
            // The value is noted before it is stepped, so each list begins with the start value 4.
            // A quiet batch adds 2 up to 8, a busy one halves down to 1.
            seen.push_back(n);
            n = push::next_concurrency(n, b);
        }
        EXPECT_EQ(seen, c.expected);
    }

    std::vector<push::PushUploadItem> items(3);
    items[0].stable_id = "same";
    items[1].stable_id = "newer";
    items[2].stable_id = "absent";
    for (auto& i : items) i.entry_updated_at = fixture_time(10);
    SyncManifestV1 remote;
    remote.entries = {note("same", "x", 10), note("newer", "x", 11)};
    // The call shortens `items` in place and returns the ids it took out. Only a strictly later
    // remote time drops an item: 11 beats 10, while equal times and notes absent on the remote
    // stay, in their old order.
    EXPECT_EQ(push::drop_items_newer_on_remote(items, remote), std::vector<std::string>{"newer"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].stable_id, "absent");
}

}  // namespace
