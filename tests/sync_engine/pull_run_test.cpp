// The pull as a whole, on the real stores: its gates, the order of its
// events, two devices sharing a store, the vault step, the alignment of
// unchanged notes, missing note files and the faults of a store that fails
// or disappears mid-pull.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "database/app_config.h"
#include "database/folders.h"
#include "database/notes.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/no_manifest.h"
#include "services/sync_v1/pull.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using services::sync_v1::manifest::VaultMeta;
using test_support::BackendOp;
using test_support::Fault;
using test_support::FaultKind;
using test_support::FaultyBackend;
using test_support::StoreWriter;

// Fixture for whole pulls. Unlike its counterpart for single notes, its pull_ok does not publish
// anything: a test writes the store itself, which lets it put broken or missing files there first.
class PullRunTest : public StorePullTest {
  protected:
    // The flag is passed on as the second argument of the pull. On failure the result is empty, so
    // later checks run on defaults.
    SyncPullResult pull_ok(bool allow = false) {
        auto r = device.pull(store(), allow);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(SyncPullResult{});
    }
    // A backend that was not pulled yet has NULL here, which reads as an empty string. The tests
    // use that to tell whether a pull counted as completed.
    std::string last_pull_ts() {
        return device.value<std::string>(
            "SELECT COALESCE(last_pull_ts, '') FROM sync_backends WHERE id = 1");
    }
};

// The tests that show a store's own part (its root listing, reading and
// replacing the manifest, note files present or missing) run on every
// store; the rest on a local folder and rclone.
class PullRunOnEveryStore : public PullRunTest {};

// Leaves the error list out on purpose: a stopped pull explains itself there while it changes
// nothing, and the tests check the lines separately.
bool all_counters_zero(const SyncPullResult& r) {
    return r.downloaded == 0 && r.deleted_local == 0 && r.conflicts == 0 &&
           r.attachments_downloaded == 0 && r.encrypted_skipped == 0 && r.deletions_held == 0 &&
           r.local_notes == 0;
}

TEST_P(PullRunOnEveryStore, StoreWithoutManifestExplainsItselfAndChangesNothing) {
    // The store is reachable and not empty, yet has no manifest. The file gives the message
    // something to mention.
    ASSERT_TRUE(store().put_note("vl-sync-20240501.zip", "x").has_value());
    const auto r = pull_ok();
    ASSERT_EQ(r.errors.size(), 1u);
    // S3 cannot list its root: the text then says less.
    const auto root_files = factory().lists_root_files()
                                ? std::optional<std::vector<std::string>>({"vl-sync-20240501.zip"})
                                : std::nullopt;
    // The expected text comes from the function itself, so this checks which listing was passed to
    // it, including the difference between no listing and a list.
    EXPECT_EQ(r.errors[0], services::sync_v1::no_manifest_message(root_files));
    EXPECT_TRUE(all_counters_zero(r));
    // A pull that found nothing to compare is not stamped as done.
    EXPECT_EQ(last_pull_ts(), "");
    // The run stops after its first step, before any diff, download or done event.
    EXPECT_EQ(trail(device.events()), std::vector<std::string>{"compute 0/0"});
}

// Two gates are tried: a format version above the supported one, and a manifest with notes whose
// hashes are not v2.
TEST_P(PullRunTest, GatesStopBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::uint32_t version;
        std::optional<std::string> algo;
        bool with_note;
        std::string message;
    };
    // A missing algorithm is treated like an explicit "v1", so the last two cases expect the same
    // message.
    const std::vector<Case> cases = {
        {"newer format", 2, "v2", true,
         "远端同步数据的格式版本（v2）高于当前应用支持的版本（v1）。本次拉取已跳过以免损坏本地数据 "
         "—— "
         "请先把本机应用升级到最新版本再同步。"},
        {"old hashes", 1, std::nullopt, true,
         "远端 manifest 仍是旧版本格式（hash 算法 v1）。本次拉取已跳过 —— "
         "请点「推送」或「后台同步」一次，"
         "会自动把远端升级到新格式，之后拉取即恢复正常。"},
        {"v1 hashes", 1, "v1", true,
         "远端 manifest 仍是旧版本格式（hash 算法 v1）。本次拉取已跳过 —— "
         "请点「推送」或「后台同步」一次，"
         "会自动把远端升级到新格式，之后拉取即恢复正常。"},
    };
    const std::int64_t mine = device.note("local-1", "Local", "text");
    // A second backend, there to show that a gate touches the remote states of the pulled backend
    // alone.
    device.exec("INSERT INTO sync_backends (id, kind, name) VALUES (2, 'local', 'other')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The gates may delete these rows, so each case starts again with one row per backend.
        device.exec("DELETE FROM sync_remote_state");
        device.exec(
            "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
            "last_synced_ts) VALUES (1, ?1, 'a', 'h', 't'), (2, ?1, 'a', 'h', 't')",
            mine);
        StoreWriter w;
        w.manifest().manifest_version = c.version;
        w.manifest().hash_algo = c.algo;
        if (c.with_note) w.add_note(entry("remote-1", "Remote", 10), "body");
        ASSERT_TRUE(w.write(store()).has_value());
        const std::string before = device.dump();
        // Events pile up on the device, and without this the trail would include those of the
        // previous case.
        device.events().clear();
        const auto r = pull_ok();
        ASSERT_EQ(r.errors, std::vector<std::string>{c.message});
        EXPECT_TRUE(all_counters_zero(r));
        EXPECT_EQ(trail(device.events()), std::vector<std::string>{"compute 0/0"});
        EXPECT_EQ(last_pull_ts(), "");
        // The two gates differ here: old hashes drop this backend's remote states, as they cannot
        // be compared, while a newer format leaves everything in place. So version 2 keeps 1 row
        // and version 1 keeps 0.
        const bool cleared = c.version == 1;
        EXPECT_EQ(device.value<std::int64_t>(
                      "SELECT COUNT(*) FROM sync_remote_state WHERE backend_id = 1"),
                  cleared ? 0 : 1);
        EXPECT_EQ(device.value<std::int64_t>(
                      "SELECT COUNT(*) FROM sync_remote_state WHERE backend_id = 2"),
                  1);
        EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = ?1",
                                             test_support::uid("remote-1")),
                  0);
    }
}

// The hash gate protects the comparison of notes. With no entries there is nothing to compare, so
// the pull runs to its end and is stamped.
TEST_P(PullRunTest, ManifestWithoutNotesPassesTheHashGateWhateverItsAlgorithm) {
    StoreWriter w;
    w.manifest().hash_algo.reset();
    ASSERT_TRUE(w.write(store()).has_value());
    const auto r = pull_ok();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_NE(last_pull_ts(), "");
}

TEST_P(PullRunOnEveryStore, CorruptManifestFailsThePullAndChangesNothing) {
    device.note("n1", "Mine", "text");
    const std::string before = device.dump();
    // Three kinds of damage: JSON cut off in the middle, valid JSON that is not an object, and
    // bytes that are not UTF-8. Each must be an error, not be mistaken for an empty remote.
    for (const std::string bytes :
         {"{\"manifestVersion\": 1, \"entries\": [", "null", "\xff\xfe"}) {
        // Written as a raw file under the manifest's name, since the writer would produce a
        // well-formed one. Each round replaces the last.
        ASSERT_TRUE(store().put_note("manifest.json", bytes).has_value());
        auto r = device.pull(store());
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display().find("远端 manifest 解析失败"), std::string::npos)
            << r.error().display();
        EXPECT_EQ(device.dump(), before);
        EXPECT_EQ(last_pull_ts(), "");
    }
}

TEST_P(PullRunOnEveryStore, SecondDeviceGetsNotesWithTheirFoldersTagsFlagsAndTypes) {
    // The publishing device, separate from the fixture's own, which stays empty until it pulls.
    Device a;
    // Gives the id of the innermost folder, so the receiving side has to create both levels of the
    // path.
    auto top = database::folders::ensure_folder_path(a.db(), "Work/Plans").value();
    const auto plan = a.note("plan", "Plan", "# Plan\n\n[[Other]]", top);
    a.note("other", "Other", "see [[Plan]]");
    const auto day = a.note("day", "2024-05-01", "a day");
    a.exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-01' WHERE id = ?1", day);
    const auto secret = a.note("secret", "Hidden one", "hush");
    a.exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", secret);
    const auto board =
        a.note("board", "Board", R"({"elements":[{"type":"text","text":"on the board"}]})");
    // These rows are set up by SQL, so the search text a whiteboard gets from its drawing is
    // filled in by hand.
    a.exec("UPDATE notes SET note_type = 'whiteboard', search_text = 'on the board' WHERE id = ?1",
           board);
    const auto locked = a.note("locked", "Locked", "🔒 已加密");
    // The stored hash of an encrypted note is taken over the hex form of its blob, here 00ff10 for
    // the three bytes.
    a.exec(
        "UPDATE notes SET is_encrypted = 1, encrypted_blob = x'00ff10', content_hash = ?1 WHERE id "
        "= ?2",
        util::sha256_hex("00ff10"), locked);
    a.exec("INSERT INTO tags (name) VALUES ('red'), ('blue')");
    a.exec("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags", plan);
    // Without a vault in the manifest the encrypted note could not be accepted on the other side;
    // the device there has none and adopts this one.
    a.exec(
        "INSERT INTO app_config (key, value) VALUES ('vault.salt', 'c2FsdA=='), "
        "('vault.verifier', 'dmVyaWZpZXI=')");
    publish(a, store());

    const auto r = pull_ok();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.downloaded, 6u);
    EXPECT_EQ(r.encrypted_skipped, 0u);
    EXPECT_EQ(device.dump(false), a.dump(false))
        << "the second device holds what the first published";
    // What a new note's row derives: its creation time, its word count and
    // a full-text index that matches the rows (a whiteboard by its text).
    const char* derived =
        "SELECT group_concat(stable_uuid || '|' || created_at || '|' || word_count, ';') "
        "FROM (SELECT * FROM notes ORDER BY stable_uuid)";
    // Sorted by the shared id inside the subquery, because row ids and row order may differ
    // between two databases.
    EXPECT_EQ(device.value<std::string>(derived), a.value<std::string>(derived));
    // An FTS5 command in the form of an insert: it adds no row. The rank of 1 makes it compare the
    // index with the table it is built on, and it fails if they differ.
    device.exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    // The search is limited to the body column, so the title "Board" cannot produce the match.
    EXPECT_EQ(device.value<std::string>(
                  "SELECT n.stable_uuid FROM notes_fts JOIN notes n "
                  "ON n.id = notes_fts.rowid WHERE notes_fts MATCH 'fts_body:board'"),
              test_support::uid("board"));
    EXPECT_EQ(device.value<std::string>("SELECT value FROM app_config WHERE key = 'vault.salt'"),
              "c2FsdA==");
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM sync_remote_state"), 6);
    EXPECT_NE(last_pull_ts(), "");

    const auto steps = trail(device.events());
    // Compute, diff, six downloads, external and done make ten. This must stop the test on
    // failure, as the lines below index into the list.
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[0], "compute 0/0");
    EXPECT_EQ(steps[1], "diff 0/0");
    // Note i sits at index 1 + i, after the two opening steps: 1/6 at index 2 and 6/6 at index 7.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(steps[1 + i], fmt::format("download {}/6", i));
    EXPECT_EQ(steps[8], "external");
    EXPECT_EQ(steps[9], "done 0/0");
    EXPECT_EQ(device.events().all().back().payload["message"],
              "拉取完成: 下载 6 / 删本地 0 / 冲突 0 / 错误 0");

    // Nothing changed since: a second pull writes nothing.
    const std::string once = device.dump();
    // The first pull must have recorded each note with the hash the manifest gives, or this one
    // would fetch them again.
    const auto again = pull_ok();
    EXPECT_EQ(again.downloaded, 0u);
    EXPECT_EQ(device.dump(), once);
}

// Encrypted notes are accepted when the device can share the remote's vault: it takes over the
// remote's salt if it has none, or already has the same one. Otherwise they are skipped and
// counted.
TEST_P(PullRunTest, EncryptedNotesWaitForAMatchingVault) {
    struct Case {
        const char* name;
        std::optional<std::string> local_salt;
        std::optional<std::string> local_verifier;
        VaultMeta remote;
        bool applied;
        std::optional<std::string> salt_after;
    };
    // The "same salt" case has a different verifier and still applies, so the salt decides. The
    // last two are not valid base64: one salt is 7 characters long where a multiple of 4 is
    // needed, and one verifier holds a "!".
    const std::vector<Case> cases = {
        {"no vault here adopts the remote",
         std::nullopt,
         std::nullopt,
         {"c2FsdA==", "dmVy"},
         true,
         "c2FsdA=="},
        {"same salt", "c2FsdA==", "b3RoZXI=", {"c2FsdA==", "dmVy"}, true, "c2FsdA=="},
        {"other salt", "b3RoZXI=", "b3RoZXI=", {"c2FsdA==", "dmVy"}, false, "b3RoZXI="},
        {"empty salt is kept", "", std::nullopt, {"c2FsdA==", "dmVy"}, false, ""},
        {"bad remote salt", std::nullopt, std::nullopt, {"c2FsdA=", "dmVy"}, false, std::nullopt},
        {"bad remote verifier",
         std::nullopt,
         std::nullopt,
         {"c2FsdA==", "dmVy!"},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        // Set only when the case has a value, so that a missing key is really missing.
        if (c.local_salt)
            database::app_config::set_value(d.db(), "vault.salt", *c.local_salt).value();
        if (c.local_verifier)
            database::app_config::set_value(d.db(), "vault.verifier", *c.local_verifier).value();
        // A store of its own for each case, as the previous manifest must not show through.
        // own_root has to outlive the reference below.
        auto own_root = factory().fresh_backend();
        auto& s = *own_root;
        StoreWriter w;
        w.manifest().vault = c.remote;
        auto e = entry("enc", "Sealed", 5);
        e.encrypted = true;
        w.add_encrypted_note(e, std::string("\x01\x02\x03", 3));
        ASSERT_TRUE(w.write(s).has_value());
        auto r = d.pull(s);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->downloaded, c.applied ? 1u : 0u);
        // A skipped note is a counter, not an error, and the pull still succeeds.
        EXPECT_EQ(r->encrypted_skipped, c.applied ? 0u : 1u);
        // The flag is compared as a number: one row when applied, none when not.
        EXPECT_EQ(d.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = ?1",
                                        test_support::uid("enc")),
                  c.applied);
        if (c.applied) {
            EXPECT_EQ(
                d.value<std::string>("SELECT hex(encrypted_blob) FROM notes WHERE stable_uuid = ?1",
                                     test_support::uid("enc")),
                "010203");
            EXPECT_EQ(d.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                           test_support::uid("enc")),
                      "🔒 已加密");
        }
        EXPECT_EQ(database::app_config::get_value(d.db(), "vault.salt").value(), c.salt_after);
        // Salt and verifier are adopted together or not at all. With a good salt and a bad
        // verifier, neither may be stored.
        if (!c.local_verifier && !c.applied) {
            EXPECT_EQ(database::app_config::get_value(d.db(), "vault.verifier").value(),
                      std::nullopt);
        }
    }
}

// When both sides hold the same content, the earlier of the two times wins, and a note in the
// trash keeps its own.
TEST_P(PullRunTest, UnchangedNotesTakeTheEarlierRemoteTime) {
    const auto id = device.note("same", "Same", "text");
    const auto trashed = device.note("gone", "Gone", "old");
    // Applies to the two notes that exist so far. The third is created afterwards and gets a
    // different time.
    device.exec("UPDATE notes SET updated_at = '2024-05-02 10:00:00'");
    device.exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);
    const auto later = device.note("later", "Later", "text");
    device.exec("UPDATE notes SET updated_at = '2024-05-01 07:00:00' WHERE id = ?1", later);
    // The remote is made from the device's own manifest, so ids and hashes agree and just the
    // times differ. No note files are written, as unchanged notes are not downloaded.
    auto local = services::sync_v1::manifest::compute_local_manifest(device.db(), "1", "b").value();
    StoreWriter w;
    for (auto e : local.entries) {
        if (e.tombstone) continue;
        // "same" is at 05-02 10:00 here and 05-01 09:00 there, so it moves back. "later" is at
        // 05-01 07:00 here and 05-03 there, so it stays.
        e.updated_at = e.stable_id == test_support::uid("later") ? "2024-05-03 00:00:00"
                                                                 : "2024-05-01 09:00:00";
        w.manifest().entries.push_back(e);
    }
    ASSERT_TRUE(w.write(store()).has_value());
    pull_ok();
    EXPECT_EQ(device.value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2024-05-01 09:00:00");
    EXPECT_EQ(device.value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", trashed),
              "2024-05-02 10:00:00");
    EXPECT_EQ(device.value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", later),
              "2024-05-01 07:00:00");
}

// An entry whose file is gone must not fail the pull. It is reported and taken out of the
// manifest, so a device that still has the note can upload it again.
TEST_P(PullRunOnEveryStore, MissingNoteFilesAreReportedAndDroppedFromTheRemoteManifest) {
    StoreWriter w;
    // An older tombstone of lost-1 comes first: the live entry after it is
    // the one the comparison takes, and the store is reported as damaged.
    auto tomb = entry("lost-1", "Lost one", 1);
    tomb.tombstone = true;
    w.manifest().entries.push_back(tomb);
    w.add_note(entry("ok", "Fine", 1), "body");
    w.add_entry_only(entry("lost-1", "Lost one", 2));
    w.add_entry_only(entry("lost-2", "Lost two", 3));
    ASSERT_TRUE(w.write(store()).has_value());

    auto r = pull_ok();
    EXPECT_EQ(r.downloaded, 1u);
    using test_support::uid;
    // The comparison lists the notes in no set order.
    std::sort(r.errors.begin() + 1, r.errors.end());
    EXPECT_EQ(r.errors,
              (std::vector<std::string>{
                  fmt::format("云端清单中笔记 {} 出现了 2 次（云端数据可能已损坏），只采用最后一条",
                              uid("lost-1")),
                  fmt::format("云端缺少「Lost one」的正文文件（notes/{}.md），已从云端清单移除；"
                              "有这篇笔记的设备下次同步会自动补传",
                              uid("lost-1")),
                  fmt::format("云端缺少「Lost two」的正文文件（notes/{}.md），已从云端清单移除；"
                              "有这篇笔记的设备下次同步会自动补传",
                              uid("lost-2"))}));
    // The first value() unwraps the store's result, the second the manifest that may be absent.
    const auto after = store().read_manifest().value().value();
    std::vector<std::string> left;
    for (const auto& e : after.entries) left.push_back(e.stable_id + (e.tombstone ? "†" : ""));
    // The live entry of lost-1 is removed but its tombstone, marked †, stays, so entries are
    // dropped one by one and not by id.
    EXPECT_EQ(left, (std::vector<std::string>{uid("lost-1") + "†", uid("ok")}));
    // The pull still finishes, and its closing message counts the duplicate as well as the two
    // missing files.
    EXPECT_EQ(device.events().all().back().payload["message"],
              "拉取完成: 下载 1 / 删本地 0 / 冲突 0 / 错误 3");
}

TEST_P(PullRunTest, HostileRemotePathsAreSkippedWithALine) {
    // Parent steps at the front and in the middle, an absolute path, a drive letter, a doubled
    // slash and a path with nothing in it.
    const std::vector<std::string> paths = {"../x.md",        "/abs.md",     "C:\\x.md",
                                            "a/../../app.db", "notes//x.md", ""};
    StoreWriter w;
    int n = 0;
    for (const auto& p : paths) {
        // The writer returns the entry it stored, so the path is replaced in the manifest that
        // will be written.
        w.add_entry_only(entry(fmt::format("bad-{}", n), fmt::format("Bad {}", n), n)).remote_path =
            p;
        ++n;
    }
    ASSERT_TRUE(w.write(store()).has_value());
    // No fault is added: the wrapper is here to count calls.
    FaultyBackend spy(store());
    auto r = device.pull(spy);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Paths are judged before the store is asked, so not one of them reaches it.
    EXPECT_EQ(spy.calls(BackendOp::GetNote), 0u);
    EXPECT_EQ(r->errors.size(), paths.size());
    EXPECT_EQ(r->downloaded, 0u);
    // The lines share their beginning up to the number in the title, so "Bad 0" comes first after
    // sorting.
    std::sort(r->errors.begin(), r->errors.end());
    EXPECT_EQ(r->errors[0], "远端笔记「Bad 0」的文件路径不合法（路径含非法段），已跳过: ../x.md");
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);
}

TEST_P(PullRunTest, AStoreErrorEndsThePullKeepingWhatWasApplied) {
    StoreWriter w;
    for (int i = 0; i < 12; ++i)
        w.add_note(entry(fmt::format("n{:02}", i), fmt::format("Note {}", i), i), "b");
    ASSERT_TRUE(w.write(store()).has_value());
    FaultyBackend faulty(store());
    // The tenth read fails, well inside the first batch, so the nine notes fetched before it must
    // be committed although the batch is not full.
    faulty.add_fault({BackendOp::GetNote, 10, FaultKind::Fail, "连接被重置"});
    auto r = device.pull(faulty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "连接被重置");
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 9);
    // The pull time stays unset, so the unfinished pull does not look completed.
    EXPECT_EQ(last_pull_ts(), "");
    // The event precedes the read, so the last one names the note that failed and not the last one
    // applied.
    EXPECT_EQ(trail(device.events()).back(), "download 10/12");

    faulty.clear_faults();
    const auto again = device.pull(faulty);
    ASSERT_TRUE(again.has_value());
    // 12 - 9 = 3: the notes already applied are recognised and not fetched again.
    EXPECT_EQ(again->downloaded, 3u);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 12);
}

// The time is written after the notes, so a failure there loses no data, yet the pull must report
// it and not announce itself as done.
TEST_P(PullRunTest, AFailingPullTimeFailsThePullAfterTheData) {
    StoreWriter w;
    w.add_note(entry("n", "Note", 1), "b");
    ASSERT_TRUE(w.write(store()).has_value());
    // Fires for updates of this one column, which leaves the pull's other writes alone.
    device.exec(
        "CREATE TRIGGER no_stamp BEFORE UPDATE OF last_pull_ts ON sync_backends "
        "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
    auto r = device.pull(store());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("stamp refused"), std::string::npos);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1);
    for (const auto& t : trail(device.events())) EXPECT_NE(t, "done 0/0");
}

// Instantiation goes by fixture, so this covers the tests written for PullRunTest itself; those of
// the derived fixture need their own below.
INSTANTIATE_TEST_SUITE_P(Stores, PullRunTest,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone}),
                         test_support::store_param_name);
INSTANTIATE_TEST_SUITE_P(Stores, PullRunOnEveryStore,
                         test_support::store_params(test_support::kAllStores),
                         test_support::store_param_name);

}  // namespace
