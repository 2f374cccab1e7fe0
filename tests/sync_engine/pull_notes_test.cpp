// Applying remote notes: overwrite with a snapshot, create, conflict copies
// when both sides changed, the remote's flags and type taken over, notes in
// the trash, and encrypted blobs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "database/sync_v1_pull.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/pull.h"
#include "util/file_write.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
namespace pull = services::sync_v1::pull;

// Fixture for tests that apply remote notes. Each test sets up rows on the device, describes the
// remote in a StoreWriter and hands it to pull_ok, which publishes it and pulls. Whether the
// device counts as edited depends on mark_synced, which stores the hash the pull later compares
// with.
class PullNotesTest : public StorePullTest {
  protected:
    // The note's current manifest hash on this device.
    std::string local_hash(const std::string& tag) {
        // Built by the sync's own manifest code rather than by hand, so the value is the one a
        // pull computes for the same row. A tag without an entry gives an empty string.
        auto m = services::sync_v1::manifest::compute_local_manifest(device.db(), "1", "b").value();
        for (const auto& e : m.entries)
            if (e.stable_id == test_support::uid(tag)) return e.content_hash;
        return {};
    }
    // Records the note as synced with backend 1 in its present state.
    void mark_synced(std::int64_t id, const std::string& tag) {
        // Stores the present hash as last_synced_hash, which makes local and synced equal. Call it
        // before any edit that is meant to look like a local change: called afterwards, it would
        // record the edited text as synced and no conflict would arise.
        database::sync_v1::upsert_remote_state(device.db(), 1, id,
                                               "notes/" + test_support::uid(tag) + ".md",
                                               local_hash(tag), "t", false)
            .value();
    }
    // Publishes the writer's content to the store before pulling, so passing the same writer twice
    // republishes the same remote.
    SyncPullResult pull_ok(StoreWriter& w) {
        EXPECT_TRUE(w.write(store()).has_value());
        auto r = device.pull(store());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        // The checks above don't end the test, as this method returns a value. A failed pull gives
        // an empty result and the caller's own checks still run.
        return r.value_or(SyncPullResult{});
    }
    // Matches the exact text, so a count of 1 shows both that the replaced text was kept and that
    // it was kept once.
    std::int64_t snapshots(std::int64_t id, const std::string& content) {
        return device.value<std::int64_t>(
            "SELECT COUNT(*) FROM note_snapshots WHERE note_id = ?1 AND content = ?2", id, content);
    }
};

// The bare rule, without a device or store: the remote text wins unless the local hash is known,
// differs from the synced one and differs from the remote one.
TEST(ConflictRule, NeedsBothHashesKnownAndTheLocalOneChanged) {
    struct Case {
        std::optional<std::string> local, synced;
        std::string remote;
        bool conflict;
    };
    // L, S and R stand for three different hashes. In the third case the local note did change,
    // from S to R, but it already equals the remote, so there is nothing to keep apart. The last
    // two lack one of the hashes and so can't prove a local edit.
    const std::vector<Case> cases = {
        {"L", "S", "R", true},           {"S", "S", "R", false},          {"R", "S", "R", false},
        {std::nullopt, "S", "R", false}, {"L", std::nullopt, "R", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pull::is_conflict(c.local, c.synced, c.remote), c.conflict);
}

TEST_P(PullNotesTest, AnUnchangedSyncedNoteIsOverwrittenAndItsTextKept) {
    const auto id = device.note("n", "Old title", "old text");
    const auto target = device.note("t", "Other note", "x");
    // Local and synced hash are equal from here on, which is the second case of ConflictRule: the
    // remote may overwrite.
    mark_synced(id, "n");
    // A snapshot of just now would hold back an automatic one; the text
    // being replaced must be kept all the same.
    device.exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, reason) "
        "VALUES (?1, 'older text', 'x', 10, 'auto')",
        id);
    StoreWriter w;
    auto e = entry("n", "New title", 100);
    // Deliberately not the hash of the text added below. The last check of this test relies on the
    // two being different.
    e.content_hash = "remote-hash";
    w.add_note(e, "new text [[Other note]]");
    const auto r = pull_ok(w);
    EXPECT_EQ(r.downloaded, 1u);
    EXPECT_EQ(r.conflicts, 0u);
    // Title, text and time are read in one value, so a partial overwrite shows up. The time must
    // be the remote's, not the moment of the pull.
    EXPECT_EQ(
        device.value<std::string>(
            "SELECT title || '|' || content || '|' || updated_at FROM notes WHERE id = ?1", id),
        "New title|new text [[Other note]]|" + e.updated_at);
    // The link in the new text is resolved by title to a note that was already here, so links are
    // rebuilt as part of the overwrite.
    EXPECT_EQ(
        device.value<std::int64_t>("SELECT target_id FROM note_links WHERE source_id = ?1", id),
        target);
    EXPECT_EQ(snapshots(id, "old text"), 1);
    // Synced at the version its file holds, which the entry's hash does not name.
    EXPECT_EQ(device.value<std::string>(
                  "SELECT last_synced_hash FROM sync_remote_state WHERE note_id = ?1", id),
              velmora::services::sync_v1::content_sync::note_hash_v2(
                  "New title", false, velmora::util::sha256_hex("new text [[Other note]]"),
                  std::nullopt));
}

// Covers the fallback from a batch to single notes: one failing overwrite, one failing new note
// and a good one between them share a batch, and the good one must survive.
TEST_P(PullNotesTest, ANoteWhoseWritesFailIsRolledBackWholeAndTakenByTheNextPull) {
    // A first, undisturbed pull creates the note and its remote state, so the second pull meets a
    // synced note without local edits and takes the overwrite path.
    StoreWriter first;
    first.add_note(entry("over", "Over", 100), "first text");
    ASSERT_EQ(pull_ok(first).downloaded, 1u);
    const auto over = device.value<std::int64_t>("SELECT id FROM notes WHERE stable_uuid = ?1",
                                                 test_support::uid("over"));
    // Kept for comparison: after the failed overwrite the old hash must still stand, or the next
    // pull would take the note for up to date or for edited here.
    const auto synced_hash = device.value<std::string>(
        "SELECT last_synced_hash FROM sync_remote_state WHERE note_id = ?1", over);

    // The last write of a note, its remote state, fails for an overwritten
    // and for a new tagged note; the note between them is applied.
    StoreWriter second;
    auto changed = entry("over", "Over", 200);
    // The tag is new to the device, so writing it leaves a trace in the tags table if the rollback
    // misses it.
    changed.tags = std::vector<std::string>{"blue"};
    second.add_note(changed, "second text");
    // Both new notes go to a folder the batch makes: undone with the batch,
    // it is made again when the batch is applied again note by note.
    auto bad = entry("bad", "Bad", 150);
    bad.tags = std::vector<std::string>{"red"};
    bad.folder_path = "New/Place";
    second.add_note(bad, "bad text");
    auto good = entry("good", "Good", 150);
    good.folder_path = "New/Place";
    second.add_note(good, "good text");
    // Two triggers are needed because "over" already has a remote state row while "bad" has none,
    // so both ways of writing the row must be refused. ABORT undoes just the failing statement and
    // leaves the transaction open; the note's earlier writes vanish only if the pull rolls them
    // back itself.
    for (const char* when : {"INSERT", "UPDATE"}) {
        device.exec(
            fmt::format("CREATE TEMP TRIGGER refuse_{0} BEFORE {0} ON sync_remote_state "
                        "WHEN NEW.remote_path IN ('notes/{1}.md', 'notes/{2}.md') "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                        when, test_support::uid("over"), test_support::uid("bad")));
    }
    auto r = pull_ok(second);
    // Two lines for three notes: a note's failure is reported in the result and does not turn the
    // pull into an error.
    ASSERT_EQ(r.errors.size(), 2u);
    for (const std::string& line : r.errors) {
        EXPECT_TRUE(line.starts_with("upsert sync_remote_state 失败: ")) << line;
        EXPECT_NE(line.find("disk says no"), std::string::npos) << line;
    }
    EXPECT_EQ(r.downloaded, 1u);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", over),
              "first text");
    EXPECT_EQ(snapshots(over, "first text"), 1) << "kept before the overwrite was tried";
    // The stored hash is unchanged, so the note still counts as differing from the remote and is
    // tried again later.
    EXPECT_EQ(device.value<std::string>(
                  "SELECT last_synced_hash FROM sync_remote_state WHERE note_id = ?1", over),
              synced_hash);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = ?1",
                                         test_support::uid("bad")),
              0);
    // Neither "blue" of the overwritten note nor "red" of the new one is left, though both were
    // written before the remote state failed.
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM tags"), 0);
    // Joining through the folder shows that the note points at a folder row that exists, not at
    // one that went away with the rolled back batch.
    EXPECT_EQ(device.value<std::string>("SELECT f.name FROM notes n JOIN folders f ON f.id = "
                                        "n.folder_id WHERE n.stable_uuid = ?1",
                                        test_support::uid("good")),
              "Place");

    // With the triggers gone nothing else has changed, so whatever the next pull takes is what the
    // failed one left open.
    device.exec("DROP TRIGGER temp.refuse_INSERT");
    device.exec("DROP TRIGGER temp.refuse_UPDATE");
    r = pull_ok(second);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    // "over" and "bad" are fetched now; "good" was applied and recorded by the earlier pull and is
    // not counted again.
    EXPECT_EQ(r.downloaded, 2u);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", over),
              "second text");
    // The inner query sorts the names first, since group_concat on its own promises no order.
    EXPECT_EQ(
        device.value<std::string>("SELECT group_concat(name) FROM (SELECT t.name FROM note_tags nt "
                                  "JOIN tags t ON t.id = nt.tag_id ORDER BY t.name)"),
        "blue,red");
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM sync_remote_state"), 3);
}

TEST_P(PullNotesTest, NotesGoInBatchesWhereAFailingNoteAndACutStoreLoseOnlyWhatTheyMust) {
    // More notes than one batch holds (500); the remote state of one note in
    // the second batch is refused, and the store fails while the third batch
    // is being fetched.
    StoreWriter w;
    // Zero-padded tags give every note its own id, and the index also serves as its time.
    for (int i = 0; i < 1200; ++i)
        w.add_note(entry(fmt::format("n{:04}", i), fmt::format("Note {}", i), i), "body");
    ASSERT_TRUE(w.write(store()).has_value());
    // The trigger names a single path, so the other notes of that batch show whether one refusal
    // costs its neighbours anything.
    device.exec(fmt::format(
        "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON sync_remote_state "
        "WHEN NEW.remote_path = 'notes/{}.md' BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
        test_support::uid("n0600")));
    test_support::FaultyBackend faulty(store());
    // The 1001st read is the first one of the third batch, after two full batches of 500.
    faulty.add_fault(
        {test_support::BackendOp::GetNote, 1001, test_support::FaultKind::Fail, "连接被重置"});
    auto r = device.pull(faulty);
    // A store failure ends the pull as an error, unlike the refused database write, which concerns
    // one note.
    ASSERT_FALSE(r.has_value());
    // The store's own message comes through unchanged.
    EXPECT_EQ(r.error().display(), "连接被重置");
    // Every note fetched before the failure is applied, but the refused one.
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 999);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE stable_uuid = ?1",
                                         test_support::uid("n0600")),
              0);
    // As many remote states as notes: neither is committed without the other.
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM sync_remote_state"), 999);
    std::vector<std::string> expected;
    // It runs to 1001, not 1000, because the event for a note is sent before its file is read, so
    // the failing read has one too.
    for (int i = 1; i <= 1001; ++i) expected.push_back(fmt::format("download {}/1200", i));
    std::vector<std::string> downloads;
    for (const std::string& step : trail(device.events()))
        if (step.starts_with("download ")) downloads.push_back(step);
    EXPECT_EQ(downloads, expected) << "one progress event per note, in order";

    device.exec("DROP TRIGGER temp.refuse_one");
    faulty.clear_faults();
    const auto again = device.pull(faulty);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    // The 200 notes that were not fetched before, plus the refused one: 1200 - 999 = 201.
    EXPECT_EQ(again->downloaded, 201u);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1200);
}

// Without mark_synced there is no synced hash, which is the last case of ConflictRule. The local
// text is not lost, as it goes into a snapshot instead of a conflict file.
TEST_P(PullNotesTest, ANoteNeverSyncedWithThisBackendIsOverwrittenWithoutACopy) {
    const auto id = device.note("n", "Mine", "mine");
    StoreWriter w;
    w.add_note(entry("n", "Theirs", 100), "theirs");
    const auto r = pull_ok(w);
    EXPECT_EQ(r.conflicts, 0u);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "theirs");
    EXPECT_EQ(snapshots(id, "mine"), 1);
    EXPECT_FALSE(std::filesystem::exists(device.conflict_dir()));
}

TEST_P(PullNotesTest, ANoteEditedHereBecomesAConflictCopyAndStaysAsItIs) {
    const auto id = device.note("n", "Mine", "synced text");
    mark_synced(id, "n");
    device.exec("INSERT INTO tags (name) VALUES ('keep')");
    device.exec("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags", id);
    // The edit comes after mark_synced, so the local hash has moved away from the synced one. The
    // text and its stored hash are changed together because this statement bypasses the
    // application's own saving.
    device.exec("UPDATE notes SET content = 'edited here', content_hash = 'h2' WHERE id = ?1", id);
    // Taken after the edit and compared after the pull, so the remote title, text and the tag
    // "other" would all be noticed if they reached the database.
    const std::string before = device.dump();
    std::filesystem::create_directories(device.conflict_dir());
    const std::string stem = test_support::uid("n");
    // Two leftovers from before: a numbered copy of the same note, which the new copy replaces,
    // and a file with another extension, which must be left alone.
    for (const std::string& old : {stem + "_1.md", stem + ".txt"})
        std::ofstream(device.conflict_dir() / old) << "older";

    StoreWriter w;
    auto e = entry("n", "Theirs", 100);
    e.tags = std::vector<std::string>{"other"};
    w.add_note(e, "their text");
    const auto r = pull_ok(w);
    EXPECT_EQ(r.conflicts, 1u);
    EXPECT_EQ(r.downloaded, 0u);
    EXPECT_EQ(device.dump(), before);
    // The new copy takes the plain name without a number. It is searched for the text rather than
    // compared whole, as the file may hold more than the body.
    std::ifstream copy(device.conflict_dir() / (stem + ".md"));
    std::string text((std::istreambuf_iterator<char>(copy)), {});
    EXPECT_NE(text.find("their text"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(device.conflict_dir() / (stem + "_1.md")));
    EXPECT_TRUE(std::filesystem::exists(device.conflict_dir() / (stem + ".txt")));
}

// The copy of a note changed on both sides is written once the batch it was
// found in has committed, with the connection free for other commands; a
// batch that does not commit leaves none (the next pull finds it again).
TEST_P(PullNotesTest, ConflictCopiesWaitForTheirBatchToCommitAndHoldNoLock) {
    // This note will conflict, and the new note added below shares its batch. The failure of the
    // new note's commit is what puts the conflict copy to the test.
    const auto id = device.note("n", "Mine", "synced text");
    mark_synced(id, "n");
    device.exec("UPDATE notes SET content = 'edited here', content_hash = 'h2' WHERE id = ?1", id);
    StoreWriter w;
    w.add_note(entry("n", "Theirs", 100), "their text");
    w.add_note(entry("new", "New", 100), "new text");
    // A write of the batch breaks a deferred foreign key: its commit fails.
    device.exec(
        "CREATE TABLE held (note INTEGER REFERENCES notes(id) DEFERRABLE INITIALLY DEFERRED)");
    // The row -1 refers to no note, but a deferred key is checked at commit, so every statement
    // succeeds and the commit itself fails. That is a different path from the refused writes in
    // the tests above.
    device.exec(
        "CREATE TEMP TRIGGER break_commit AFTER INSERT ON sync_remote_state "
        "BEGIN INSERT INTO held VALUES (-1); END");
    // The first pull cannot commit: nothing is counted, one line names the new note, and no copy
    // may be on disk.
    auto r = pull_ok(w);
    EXPECT_EQ(r.conflicts, 0u);
    EXPECT_EQ(r.downloaded, 0u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("新建本地笔记失败 New: ")) << r.errors[0];
    EXPECT_FALSE(std::filesystem::exists(device.conflict_dir() / (test_support::uid("n") + ".md")));

    // Whether another command could take the connection while a copy was
    // being written.
    device.exec("DROP TRIGGER temp.break_commit");
    // Also serves as the mark that the hook has met a conflict copy, which is why it is optional.
    std::optional<std::thread> taker;
    std::promise<void> taken;
    bool free_while_writing = false;
    velmora::util::set_write_fault_hook([&](const std::filesystem::path& file) {
        // Other files are let through, and so is any later copy: the promise can be fulfilled only
        // once. Returning 0 lets the write go ahead.
        if (file.parent_path() != device.conflict_dir() || taker) return 0;
        // The lock is tried from a second thread while this one stays inside the write. The guard
        // is released as soon as the thread function ends.
        taker.emplace([&] {
            auto guard = database::lock_conn(device.db());
            taken.set_value();
        });
        // If the pull held the connection here, the other thread would block and this wait would
        // run out and give false. The time limit turns what would be a deadlock into a failed
        // check.
        free_while_writing =
            taken.get_future().wait_for(test_support::kEventDeadline) == std::future_status::ready;
        return 0;
    });
    auto again = device.pull(store());
    // The hook refers to locals of this test, so it is removed before the first ASSERT, which
    // could leave the function.
    velmora::util::set_write_fault_hook(nullptr);
    // Joined ahead of the ASSERTs as well, because destroying a thread that can still be joined
    // ends the process.
    if (taker) taker->join();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->conflicts, 1u);
    EXPECT_EQ(again->downloaded, 1u);
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    ASSERT_TRUE(taker) << "a conflict copy was written";
    EXPECT_TRUE(free_while_writing);
    EXPECT_EQ(test_support::read_file(device.conflict_dir() / (test_support::uid("n") + ".md"))
                      .find("their text") != std::string::npos,
              true);
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", id),
              "edited here");
}

// A third way to a conflict, besides the hash rule: neither note was synced, but both sides carry
// the same time with different content, so no side is the newer one.
TEST_P(PullNotesTest, NotesChangedOnBothSidesAtTheSameTimeGetACopyOfTheRemote) {
    // The local time is set to the one the remote entry gets, fixture time 50 on both sides.
    const auto id = device.note("n", "Mine", "mine");
    device.exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", test_support::fixture_time(50),
                id);
    StoreWriter w;
    w.add_note(entry("n", "Theirs", 50), "theirs");
    auto gone = entry("gone", "Gone", 50);
    const auto gid = device.note("gone", "Gone here", "x");
    device.exec("UPDATE notes SET updated_at = ?1 WHERE id = ?2", test_support::fixture_time(50),
                gid);
    // The manifest names this note but the store has no file for it, so there is no text to copy.
    w.add_entry_only(gone);
    const auto r = pull_ok(w);
    EXPECT_EQ(r.conflicts, 2u) << "a pair counts even when its file is missing";
    EXPECT_EQ(device.value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "mine");
    EXPECT_TRUE(std::filesystem::exists(device.conflict_dir() / (test_support::uid("n") + ".md")));
    EXPECT_FALSE(
        std::filesystem::exists(device.conflict_dir() / (test_support::uid("gone") + ".md")));
}

// Five notes in one pull, each for one rule on flags or type; the rows are prepared first and the
// remote versions follow in nearly the same order.
TEST_P(PullNotesTest, RemoteFlagsAreTakenOverButNeverToUnhideOrToTakeAnotherDaysPlace) {
    const auto hidden = device.note("hidden", "Hidden", "h");
    device.exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    // This note occupies 2024-05-01, the day that the remote versions of "plain" and "fresh" both
    // claim.
    const auto holder = device.note("holder", "2024-05-01", "held");
    device.exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-01' WHERE id = ?1", holder);
    const auto plain = device.note("plain", "Plain", "p");
    const auto daily = device.note("daily", "Was daily", "d");
    device.exec("UPDATE notes SET is_daily = 1, daily_date = '2024-04-01' WHERE id = ?1", daily);
    const auto board = device.note("board", "Board", "b");

    StoreWriter w;
    w.add_note(entry("hidden", "Hidden", 100), "h2");
    auto p = entry("plain", "Plain", 100);
    p.is_daily = true;
    p.daily_date = "2024-05-01";
    w.add_note(p, "p2");
    // The remote entry carries no daily flag, so this note must lose the one it has here.
    w.add_note(entry("daily", "Was daily", 100), "d2");
    auto b = entry("board", "Board", 100);
    b.note_type = "whiteboard";
    // The type changes to whiteboard while the text is no drawing. Its link must not be recorded,
    // and no search text can be drawn from it.
    w.add_note(b, "not a scene [[Plain]]");
    auto fresh = entry("fresh", "2024-05-01 too", 100);
    fresh.is_daily = true;
    fresh.daily_date = "2024-05-01";
    w.add_note(fresh, "f");
    // Created before the pull, since the refused day is reported in the log and not in the result.
    test_support::LogCapture logs;
    const auto r = pull_ok(w);
    EXPECT_TRUE(r.errors.empty());

    EXPECT_EQ(device.value<std::int64_t>("SELECT is_hidden FROM notes WHERE id = ?1", hidden), 1);
    // The text of the remote version may be taken, but the day stays with the note that already
    // holds it.
    EXPECT_EQ(device.value<std::int64_t>("SELECT is_daily FROM notes WHERE id = ?1", plain), 0);
    EXPECT_TRUE(logs.contains(fmt::format("本地 note#{} 已占着这天", holder)));
    EXPECT_EQ(device.value<std::int64_t>("SELECT is_daily FROM notes WHERE id = ?1", daily), 0);
    // Nothing follows the bar, so the search text is empty rather than NULL, which would have made
    // the whole value NULL.
    EXPECT_EQ(device.value<std::string>(
                  "SELECT note_type || '|' || search_text FROM notes WHERE id = ?1", board),
              "whiteboard|");
    EXPECT_EQ(
        device.value<std::int64_t>("SELECT COUNT(*) FROM note_links WHERE source_id = ?1", board),
        0);
    // A new note keeps the remote's day; the same-day merge of the pull then
    // folds the two notes of that day into one.
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM notes WHERE daily_date = '2024-05-01' AND is_daily = 1 "
                  "AND is_deleted = 0"),
              1);
}

TEST_P(PullNotesTest, ANoteInTheTrashStaysThereUnlessAnEncryptedVersionRestoresIt) {
    const auto plain = device.note("plain", "Plain", "old");
    const auto sealed = device.note("sealed", "Sealed", "old");
    // No WHERE clause: both notes created so far go to the trash.
    device.exec("UPDATE notes SET is_deleted = 1, deleted_at = '2024-05-01 00:00:00'");
    device.exec(
        "INSERT INTO app_config (key, value) VALUES ('vault.salt', 'c2FsdA=='), "
        "('vault.verifier', 'dg==')");
    StoreWriter w;
    // The same salt and verifier as on the device, so the vault step does not hold the encrypted
    // notes back and their handling here can be seen.
    w.manifest().vault = services::sync_v1::manifest::VaultMeta{"c2FsdA==", "dg=="};
    w.add_note(entry("plain", "Plain", 100), "new");
    auto e = entry("sealed", "Sealed", 100);
    e.encrypted = true;
    w.add_encrypted_note(e, "\x09\x08");
    auto bad = entry("bad", "Bad blob", 100);
    bad.encrypted = true;
    // Flagged as encrypted but stored as ordinary text, so decoding fails. The note costs one line
    // and the other two are still applied.
    w.add_note(bad, "not base64 !");
    const auto r = pull_ok(w);
    EXPECT_EQ(r.downloaded, 2u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("加密笔记 Bad blob base64 解码失败: ")) << r.errors[0];
    // The text is updated inside the trash: the remote version replaces the content but does not
    // bring the note back.
    EXPECT_EQ(device.value<std::string>(
                  "SELECT content || '|' || is_deleted FROM notes WHERE id = ?1", plain),
              "new|1");
    // The encrypted version clears the deleted flag too. The hex form shows that the two bytes
    // arrived decoded, not as base64 text.
    EXPECT_EQ(device.value<std::string>("SELECT hex(encrypted_blob) || '|' || is_deleted || '|' || "
                                        "is_encrypted FROM notes WHERE id = ?1",
                                        sealed),
              "0908|0|1");
}

// Runs each TEST_P above once on a local folder and once through rclone. ConflictRule is a plain
// TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Stores, PullNotesTest,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone}),
                         test_support::store_param_name);

}  // namespace
