/*
 * Runs the snapshot service on a test database and reads the `note_snapshots` table back with
 * separate SQL, so stored rows are judged independently of the service's own queries. A typical
 * test writes a note, asks for a snapshot, rewrites `created_at` to make the rows look older and
 * asks again; no test waits for time to pass. Rows belong to a pair of note and target path, where
 * no path means the note's own text, and both the waiting time and the limit of thirty apply per
 * pair. Skipped and failed snapshots are recognised by absent rows, return values and captured log
 * lines.
 */
#include "services/snapshot.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db_fixture.h"
#include "util/hash.h"

namespace {

using velmora::database::DbHandle;
using velmora::database::lock_conn;
namespace snapshot = velmora::services::snapshot;

// Adds SQL helpers for notes and their snapshots to the shared database fixture. The helpers
// change the tables directly, so a test alone decides when the service is called.
class SnapshotDb : public test_support::DbTest {
  protected:
    // Returns what `exec` gives for the insert, which the tests use as the new note's id.
    std::int64_t add_note(const std::string& content) {
        return exec("INSERT INTO notes (title, content) VALUES ('T', ?1)", content);
    }

    void set_content(std::int64_t id, const std::string& content) {
        exec("UPDATE notes SET content = ?1 WHERE id = ?2", content, id);
    }

    // Makes every snapshot of the note look `seconds` old.
    void age_snapshots(std::int64_t note, int seconds) {
        // For 700 the modifier reads "-700 seconds". The stamp is written in local time, so ages
        // come out right only if the service also treats `created_at` as local; read as UTC they
        // would be off by the zone's offset. Rows for embedded files of the note are aged too.
        exec(
            "UPDATE note_snapshots SET created_at = datetime('now', 'localtime', ?1) "
            "WHERE note_id = ?2",
            "-" + std::to_string(seconds) + " seconds", note);
    }

    // A row as stored. An empty `target` marks a snapshot of the note's own text, a path one of an
    // embedded file.
    struct Row {
        std::int64_t id;
        std::string content;
        std::string hash;
        std::int64_t bytes;
        std::string reason;
        std::optional<std::string> target;
    };

    // Returns the note's rows by ascending id, so the earliest insert comes first and `back()` is
    // the newest. Takes the connection lock until it returns, so a caller must have released its
    // own guard.
    std::vector<Row> snapshots(std::int64_t note) {
        auto g = lock_conn(*db_);
        auto rows = (*g)->query_rows<std::int64_t, std::string, std::string, std::int64_t,
                                     std::string, std::optional<std::string>>(
            "SELECT id, content, content_hash, byte_size, reason, target_path "
            "FROM note_snapshots WHERE note_id = ?1 ORDER BY id",
            note);
        EXPECT_TRUE(rows.has_value());
        std::vector<Row> out;
        // Columns are bound by position: the SELECT list, the template arguments and the members
        // of `Row` must keep the same order. Several columns are strings, so a swapped pair would
        // still compile.
        for (auto& [id, c, h, b, r, t] : *rows) out.push_back({id, c, h, b, r, t});
        return out;
    }

    // Counts one pair of note and target. An empty `target` equals only an empty one, so it
    // selects the note's own text and does not act as a wildcard.
    std::size_t count(std::int64_t note, std::optional<std::string> target) {
        std::size_t n = 0;
        for (const auto& r : snapshots(note)) n += r.target == target;
        return n;
    }
};

TEST_F(SnapshotDb, FirstSaveSnapshotsTheStoredTextAndASecondOneSoonAfterDoesNot) {
    auto note = add_note("abc");
    snapshot::auto_snapshot(*db_, note);
    auto rows = snapshots(note);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "abc");
    EXPECT_EQ(rows[0].hash, velmora::util::sha256_hex("abc"));
    EXPECT_EQ(rows[0].bytes, 3);
    EXPECT_EQ(rows[0].reason, "auto");
    EXPECT_EQ(rows[0].target, std::nullopt);

    // The text is changed first, so that only the age of the first snapshot can explain why no
    // second one appears.
    set_content(note, "changed");
    snapshot::auto_snapshot(*db_, note);
    EXPECT_EQ(snapshots(note).size(), 1u);
}

TEST_F(SnapshotDb, AnyRecentSnapshotBlocksTheAutomaticOne) {
    auto note = add_note("text");
    // The stored text differs from the note's and the reason is "manual", which shows that neither
    // an equal text nor the reason "auto" is needed to block.
    ASSERT_TRUE(snapshot::insert_snapshot(*db_, note, "older text", "manual", std::nullopt));
    snapshot::auto_snapshot(*db_, note);
    EXPECT_EQ(snapshots(note).size(), 1u);

    // 599 seconds is still inside the ten minutes (600 seconds), so the snapshot goes on blocking.
    age_snapshots(note, 599);
    snapshot::auto_snapshot(*db_, note);
    EXPECT_EQ(snapshots(note).size(), 1u);
}

TEST_F(SnapshotDb, AfterTenMinutesOnlyAChangedTextIsSnapshotted) {
    auto note = add_note("same");
    snapshot::auto_snapshot(*db_, note);
    // 700 seconds is past the waiting time, so from here on only the comparison of the texts can
    // prevent a new row.
    age_snapshots(note, 700);
    snapshot::auto_snapshot(*db_, note);
    EXPECT_EQ(snapshots(note).size(), 1u);

    set_content(note, "different");
    snapshot::auto_snapshot(*db_, note);
    auto rows = snapshots(note);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].content, "different");
}

TEST_F(SnapshotDb, NothingToSnapshotForBlankEncryptedOrMissingNotes) {
    auto empty = add_note("");
    // U+3000 is the ideographic space. Including it means that a test for ASCII blanks alone would
    // not be enough.
    auto blank = add_note(" \n\t\u3000 ");
    auto encrypted = add_note("placeholder");
    // The note has visible text, so the flag alone must make the service skip it.
    exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", encrypted);
    for (auto id : {empty, blank, encrypted}) {
        EXPECT_EQ(snapshot::current_snapshot_content(*db_, id), std::nullopt) << id;
        snapshot::auto_snapshot(*db_, id);
        EXPECT_TRUE(snapshots(id).empty()) << id;
    }
    // No note has this id. The call must return normally and write nothing.
    snapshot::auto_snapshot(*db_, 4242);
    EXPECT_TRUE(snapshots(4242).empty());

    // The text is kept untrimmed.
    auto padded = add_note("  padded \n");
    // Trimming serves only to decide whether a text is blank; what is handed on keeps its blanks
    // and line feed.
    EXPECT_EQ(snapshot::current_snapshot_content(*db_, padded), "  padded \n");
}

// A pull about to replace a note whose stored bytes are no valid UTF-8
// (written by another program) keeps no snapshot of them and says why once.
TEST_F(SnapshotDb, BytesThatAreNoTextTakeNoSnapshotBeforeAReplace) {
    // SQLite's CAST from a blob to TEXT keeps the bytes without checking them. The byte ff cannot
    // occur in UTF-8, so the stored value cannot be read as text.
    const auto id =
        exec("INSERT INTO notes (title, content) VALUES ('T', CAST(x'e4b8ff6162' AS TEXT))");
    test_support::LogCapture logs;
    {
        // This function works on a raw connection, so the caller holds the lock. The inner block
        // releases it before `snapshots` takes it again below.
        auto g = lock_conn(*db_);
        snapshot::snapshot_before_replace(g->conn(), id);
    }
    EXPECT_TRUE(snapshots(id).empty());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vl_core::log::Level::Warn);
    EXPECT_TRUE(lines[0].message.starts_with("[snapshot] 读取笔记 " + std::to_string(id) +
                                             " 失败，跳过快照: invalid UTF-8"))
        << lines[0].message;
}

TEST_F(SnapshotDb, TextsUpToFourMebibytesAreSnapshotted) {
    test_support::LogCapture logs;
    // Debug lets every level through, so the message about the skipped text cannot be filtered
    // out. The level is set back before the first ASSERT, which could otherwise leave the test
    // early and keep the changed level.
    vl_core::log::set_level(vl_core::log::Level::Debug);
    auto at_limit = add_note(std::string(snapshot::kMaxAutoBytes, 'a'));
    auto over_limit = add_note(std::string(snapshot::kMaxAutoBytes + 1, 'a'));
    snapshot::auto_snapshot(*db_, at_limit);
    snapshot::auto_snapshot(*db_, over_limit);
    vl_core::log::set_level(vl_core::log::Level::Info);

    auto rows = snapshots(at_limit);
    ASSERT_EQ(rows.size(), 1u);
    // The limit is written out as 4 * 1024 * 1024, so a changed constant fails here. It is
    // inclusive: 4194304 bytes are stored, 4194305 are not.
    EXPECT_EQ(rows[0].bytes, 4194304);
    EXPECT_TRUE(snapshots(over_limit).empty());
    EXPECT_TRUE(logs.contains("[snapshot] 笔记 " + std::to_string(over_limit) +
                              " 内容 4194305 字节超过上限，跳过快照"));
}

TEST_F(SnapshotDb, OnlyTheThirtyNewestArePrunedByTimeThenId) {
    auto note = add_note("x");
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(
            snapshot::insert_snapshot(*db_, note, "v" + std::to_string(i), "manual", std::nullopt));
    }
    // All thirty share one time stamp, so the id decides which is oldest.
    exec("UPDATE note_snapshots SET created_at = '2024-01-01 00:00:00' WHERE note_id = ?1", note);
    auto before = snapshots(note);
    ASSERT_EQ(before.size(), 30u);

    auto latest = snapshot::latest_snapshot_info(*db_, note, std::nullopt).value();
    ASSERT_TRUE(latest.has_value());
    // With equal stamps the highest id counts as the latest, which is the last insert, "v29".
    EXPECT_EQ(latest->content_hash, velmora::util::sha256_hex("v29"));

    ASSERT_TRUE(snapshot::insert_snapshot(*db_, note, "v30", "manual", std::nullopt));
    auto after = snapshots(note);
    ASSERT_EQ(after.size(), 30u);
    // The insert of "v30" made 31 rows and removed exactly one, the lowest id among the equal
    // stamps ("v0"). The former second row is therefore the first now.
    EXPECT_EQ(after.front().id, before[1].id);
    EXPECT_EQ(after.back().content, "v30");
}

TEST_F(SnapshotDb, EmbeddedFilesAndTheNotesOwnTextAreCountedApart) {
    auto note = add_note("own text");
    const std::string board = "boards/plan.excalidraw";

    snapshot::auto_snapshot_embedded(*db_, note, board, "{\"elements\": []}");
    snapshot::auto_snapshot(*db_, note);  // not blocked by the embedded snapshot
    EXPECT_EQ(count(note, board), 1u);
    EXPECT_EQ(count(note, std::nullopt), 1u);

    snapshot::auto_snapshot_embedded(*db_, note, "boards/other.excalidraw", "{\"b\": 1}");
    EXPECT_EQ(count(note, "boards/other.excalidraw"), 1u);
    snapshot::auto_snapshot_embedded(*db_, note, board, "{\"changed\": true}");
    EXPECT_EQ(count(note, board), 1u);  // blocked by its own recent snapshot

    // Pruning one pair leaves the others alone.
    for (int i = 0; i < 31; ++i) {
        // Explicit inserts are not held back by a recent snapshot, so 31 rows join the one already
        // there. Of these 32, thirty remain.
        ASSERT_TRUE(snapshot::insert_snapshot(*db_, note, "b" + std::to_string(i), "auto", board));
    }
    EXPECT_EQ(count(note, board), 30u);
    EXPECT_EQ(count(note, std::nullopt), 1u);
    EXPECT_EQ(count(note, "boards/other.excalidraw"), 1u);
}

TEST_F(SnapshotDb, EmbeddedSnapshotsSkipBlankLargeAndUnchangedFiles) {
    auto note = add_note("own");
    const std::string board = "b.excalidraw";
    // Neither of the two skipped texts may leave a row, since a row would also block the "scene"
    // snapshot that follows.
    snapshot::auto_snapshot_embedded(*db_, note, board, "   \n");
    snapshot::auto_snapshot_embedded(*db_, note, board,
                                     std::string(snapshot::kMaxAutoBytes + 1, 'x'));
    EXPECT_EQ(count(note, board), 0u);

    snapshot::auto_snapshot_embedded(*db_, note, board, "scene");
    age_snapshots(note, 700);
    snapshot::auto_snapshot_embedded(*db_, note, board, "scene");
    EXPECT_EQ(count(note, board), 1u);
    // Stored at once, because the skipped call before it neither added a row nor refreshed the old
    // one's stamp.
    snapshot::auto_snapshot_embedded(*db_, note, board, "scene 2");
    EXPECT_EQ(count(note, board), 2u);
}

TEST_F(SnapshotDb, LatestInfoGivesTheAgeInSeconds) {
    auto note = add_note("x");
    // Two layers: `value()` unwraps the result of the query, and the optional inside it is empty
    // when the pair has no snapshot. Having none is not an error.
    EXPECT_EQ(snapshot::latest_snapshot_info(*db_, note, std::nullopt).value(), std::nullopt);
    ASSERT_TRUE(snapshot::insert_snapshot(*db_, note, "x", "manual", std::nullopt));
    age_snapshots(note, 700);
    auto info = snapshot::latest_snapshot_info(*db_, note, std::nullopt).value();
    ASSERT_TRUE(info.has_value());
    // The tolerance of two seconds covers the time that passes between the update and this query.
    EXPECT_NEAR(info->age_seconds, 700.0, 2.0);
    EXPECT_EQ(snapshot::latest_snapshot_info(*db_, note, "some/path").value(), std::nullopt);
}

TEST_F(SnapshotDb, AFailedInsertIsReportedAndLogged) {
    test_support::LogCapture logs;
    EXPECT_FALSE(snapshot::insert_snapshot(*db_, 4242, "orphan", "manual", std::nullopt));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vl_core::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "velmora_lib::services::snapshot");
    // Only the start is compared, because the rest is the database's own error text.
    EXPECT_TRUE(lines[0].message.starts_with("[snapshot] 笔记 4242 写快照失败: "))
        << lines[0].message;
    EXPECT_TRUE(snapshots(4242).empty());
}

TEST_F(SnapshotDb, PoisonedLockNeverFailsTheCaller) {
    auto note = add_note("text");
    // From here on the lock yields an error, so `snapshots` cannot be used and the test relies on
    // return values and log lines.
    poison();
    test_support::LogCapture logs;

    auto info = snapshot::latest_snapshot_info(*db_, note, std::nullopt);
    // This query hands the error to its caller. The calls below log it and give back nothing, an
    // empty optional or false, so saving a note can go on without a snapshot.
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().display(), "poisoned lock: another task failed inside");

    snapshot::auto_snapshot(*db_, note);
    snapshot::auto_snapshot_embedded(*db_, note, "b.excalidraw", "scene");
    EXPECT_EQ(snapshot::current_snapshot_content(*db_, note), std::nullopt);
    EXPECT_FALSE(snapshot::insert_snapshot(*db_, note, "x", "manual", std::nullopt));
    EXPECT_TRUE(logs.contains("[snapshot] 查最近快照失败，跳过: poisoned lock"));
    EXPECT_TRUE(logs.contains("[snapshot] 查内嵌白板最近快照失败，跳过: poisoned lock"));
    EXPECT_TRUE(logs.contains("[snapshot] 读取笔记 " + std::to_string(note) +
                              " 失败，跳过快照: poisoned lock"));
    EXPECT_TRUE(
        logs.contains("[snapshot] 笔记 " + std::to_string(note) + " 写快照失败: poisoned lock"));
}

}  // namespace
