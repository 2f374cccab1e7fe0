// The version history commands through the dispatcher: automatic versions
// taken by note rewrites, manual ones, the limits, restore, usage, clearing.
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "disk_faults.h"
#include "util/hash.h"
#include "whiteboard_fixture.h"

namespace whiteboard_test {
namespace {

using notes_test::keys_of;

// Drives the version history commands against a real database and reads the effects back through
// other commands or plain SQL. Rewriting a note may keep its previous text as an automatic
// version, while the manual and restore commands keep the current text under their own reasons.
// The tests move stored versions back in time instead of waiting for the ten-minute window. Rows
// with a target_path form separate series beside the note's own, which matters for listing,
// trimming, usage and clearing.
class SnapshotCommands : public WhiteboardTest {
  protected:
    void rewrite(std::int64_t id, const std::string& content) {
        ok("update_note", {{"id", id}, {"input", {{"title", "T"}, {"content", content}}}});
    }
    // Lists the versions and then fetches each by id, because the list carries no content. The
    // order is that of the list, newest first.
    std::vector<std::string> contents(std::int64_t id) {
        std::vector<std::string> out;
        for (const auto& meta : ok("list_note_snapshots", {{"noteId", id}})) {
            out.push_back(ok("get_note_snapshot", {{"snapshotId", meta["id"]}})["content"]);
        }
        return out;
    }
};

TEST_F(SnapshotCommands, AutomaticVersionsKeepTenMinutesApartAndSkipUnchangedText) {
    auto id = note("T", {}, "v1");
    rewrite(id, "v2");  // first version: the stored v1
    rewrite(id, "v3");  // within ten minutes of it
    EXPECT_EQ(contents(id), (std::vector<std::string>{"v1"}));

    age_snapshots();
    rewrite(id, "v4");  // v3 differs from the newest version
    EXPECT_EQ(contents(id), (std::vector<std::string>{"v3", "v1"}));

    // A manual version opens the window as well.
    age_snapshots();
    // The manual version holds v4, the third after v1 and v3. Being fresh, it stops the rewrite to
    // v5 from adding an automatic one.
    EXPECT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    rewrite(id, "v5");
    EXPECT_EQ(contents(id).size(), 3u);

    // Unchanged text after the window: nothing new.
    age_snapshots();
    // set_content changes only the content column and leaves the stored hash as it was. The
    // rewrite to v6 would now keep v4, which the newest version already holds, so the skip has to
    // come from the text itself.
    set_content(id, "v4");
    rewrite(id, "v6");
    EXPECT_EQ(contents(id).size(), 3u);
}

TEST_F(SnapshotCommands, ManualVersionIsWrittenOncePerText) {
    auto id = note("T", {}, "text");
    EXPECT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    // False is not a failure: the newest version already holds this text, so no second row is
    // written.
    EXPECT_FALSE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    auto list = ok("list_note_snapshots", {{"noteId", id}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(keys_of(list[0]),
              (std::vector<std::string>{"id", "note_id", "byte_size", "reason", "created_at"}));
    EXPECT_EQ(list[0]["reason"], "manual");
    EXPECT_EQ(list[0]["byte_size"], 4);
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM note_snapshots"),
              value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id));
}

TEST_F(SnapshotCommands, ManualVersionNeedsTextToKeep) {
    // U+3000 is the ideographic space. It counts as blank like the ASCII whitespace around it.
    auto blank = note("blank", {}, " \n\u3000\t");
    auto sealed = note("sealed", {}, "secret");
    encrypt(sealed);
    // The blank note, the encrypted one and an id without a note all get the same message, so
    // callers cannot tell them apart by the answer.
    for (std::int64_t id : {blank, sealed, std::int64_t{9999}}) {
        EXPECT_EQ(error("create_note_snapshot", {{"noteId", id}}),
                  "参数无效: 这条笔记当前内容为空或已加密，无法存档")
            << id;
    }
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 0);
}

TEST_F(SnapshotCommands, AVersionThatCannotBeWrittenAnswersWhyAndKeepsNothing) {
    auto id = note("T", {}, "text to keep");
    auto board = whiteboard();
    const fs::path db_file = data() / "app.db";
    // The log at zero bytes: every write must then grow a file of the folder.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // A read-only data folder gives SQLite a connection that cannot write.
    auto read_only = [&] {
        // Opens a second, read-only connection to the same file and moves it into the shared
        // state, in place of the writable one. The commands then run unchanged until SQLite
        // refuses the write.
        auto conn = velmora::database::Connection::open(db_file.string(), SQLITE_OPEN_READONLY);
        EXPECT_TRUE(conn) << conn.error().message;
        velmora::database::lock_conn(*state_->db).value().conn() = std::move(*conn);
        // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard:
        // when the case ends, the database is reopened for writing.
        return std::shared_ptr<void>(nullptr,
                                     [&](void*) { EXPECT_TRUE(state_->db->reopen(db_file)); });
    };
    struct Case {
        const char* what;
        // shared_ptr<void> lets one signature return either a DiskFaults object or the bare guard
        // above. Both undo their fault when the pointer is released.
        std::function<std::shared_ptr<void>()> fault;
        std::string answer;
    } cases[] = {
        {"full disk",
         [&] {
             // The disk is sized to the bytes already in use, so there is no room for any file to
             // grow.
             return std::make_shared<test_support::DiskFaults>(test_support::DiskFaults::small_disk(
                 data(), test_support::DiskFaults::used_bytes(data())));
         },
         "数据库错误: database or disk is full"},
        {"failing disk",
         [&] {
             return std::make_shared<test_support::DiskFaults>(
                 test_support::DiskFaults::failing(data(), EIO));
         },
         "数据库错误: disk I/O error"},
        {"read-only data folder", read_only, "数据库错误: attempt to write a readonly database"},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the fault before the rows are counted, so the count runs on a
            // working connection.
            auto fault = c.fault();
            EXPECT_EQ(error("create_note_snapshot", {{"noteId", id}}), c.answer) << c.what;
            EXPECT_EQ(error("create_whiteboard_snapshot", {{"noteId", board}}), c.answer) << c.what;
        }
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 0) << c.what;
    }
    // The same two commands now succeed on the same notes, which shows that no fault left the
    // connection or an open transaction in the way.
    EXPECT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    EXPECT_TRUE(ok("create_whiteboard_snapshot", {{"noteId", board}}).get<bool>());
}

TEST_F(SnapshotCommands, FourMebibytesIsTheLargestVersion) {
    // 4 * 1024 * 1024 bytes. The limit itself is still accepted, and one byte more is refused.
    const std::size_t limit = 4194304;
    auto id = note("T", {}, "x");
    set_content(id, std::string(limit, 'a'));
    EXPECT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    EXPECT_EQ(value<std::int64_t>("SELECT MAX(byte_size) FROM note_snapshots"),
              static_cast<std::int64_t>(limit));

    auto big = note("big", {}, "x");
    // 4194305 bytes is shown as 4 MB, so the refusal names the same figure twice. The comparison
    // is made on bytes, not on the rounded number.
    set_content(big, std::string(limit + 1, 'b'));
    EXPECT_EQ(error("create_note_snapshot", {{"noteId", big}}),
              "参数无效: 内容 4 MB 超过单份存档上限 4 MB");
    rewrite(big, "small");  // the automatic version skips it
    EXPECT_EQ(snapshot_count(big), 0);

    // ... and so does the version kept before a restore.
    exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size) "
        "VALUES (?1, 'old', 'h', 3)",
        big);
    auto version = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    // The text to be replaced is again one byte too large. The restore goes ahead without keeping
    // it, so the only row counted below is the one inserted by hand.
    set_content(big, std::string(limit + 1, 'b'));
    ok("restore_note_snapshot", {{"noteId", big}, {"snapshotId", version}});
    EXPECT_EQ(snapshot_count(big), 1);
    EXPECT_EQ(content_of(big), "old");
}

TEST_F(SnapshotCommands, EachSeriesKeepsItsNewestThirty) {
    auto id = note("T", {}, "c0");
    // These rows carry a target_path and so belong to another series. They must neither use up the
    // thirty places of the note's own series nor be trimmed with it.
    for (int i = 0; i < 3; ++i) {
        exec(
            "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, "
            "target_path) VALUES (?1, 'scene', 'h', 5, 'vl_assets/images/1/wb.excalidraw')",
            id);
    }
    // Writes c0 to c30, one more than is kept. The text changes on each pass because an unchanged
    // text would answer false.
    for (int i = 0; i < 31; ++i) {
        set_content(id, "c" + std::to_string(i));
        ASSERT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
    }
    auto list = contents(id);
    // The list covers only the note's own series, so the three scene rows do not appear in it.
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front(), "c30");
    EXPECT_EQ(list.back(), "c1");  // c0, the oldest, was trimmed
    // 30 versions of the note plus the 3 untouched scene rows.
    EXPECT_EQ(snapshot_count(id), 33);
}

TEST_F(SnapshotCommands, RestoreKeepsTheCurrentTextAndAnnouncesTheNote) {
    auto folder_id = folder("F");
    auto id = note("Title", folder_id, "first");
    ok("create_note_snapshot", {{"noteId", id}});
    auto version = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    // Written straight to the table, so no automatic version is taken and the only copy of this
    // text is the one the restore has to keep.
    set_content(id, "second");

    auto restored = ok("restore_note_snapshot", {{"noteId", id}, {"snapshotId", version}});
    EXPECT_EQ(restored["content"], "first");
    EXPECT_EQ(restored["title"], "Title");
    EXPECT_EQ(restored["folder_id"], folder_id);
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              velmora::util::sha256_hex("first"));
    auto list = ok("list_note_snapshots", {{"noteId", id}});
    ASSERT_EQ(list.size(), 2u);  // the restored version stays
    EXPECT_EQ(list[0]["reason"], "before_restore");
    EXPECT_EQ(ok("get_note_snapshot", {{"snapshotId", list[0]["id"]}})["content"], "second");

    auto sent = events();
    // The restore sends a single event although it writes both a version and the note.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "note:updated");
    EXPECT_EQ(sent[0].payload, (Json{{"id", id}}));

    // Restoring into blank text keeps no version of it, but restores.
    set_content(id, "   ");
    ok("restore_note_snapshot", {{"noteId", id}, {"snapshotId", version}});
    EXPECT_EQ(content_of(id), "first");
    // Still the first version and the one kept before the earlier restore. The blank text added
    // none.
    EXPECT_EQ(snapshot_count(id), 2);
}

TEST_F(SnapshotCommands, RestoreRefusals) {
    auto a = note("A", {}, "a text");
    auto b = note("B", {}, "b text");
    ok("create_note_snapshot", {{"noteId", b}});
    auto of_b = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    auto board = whiteboard();
    exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size) "
        "VALUES (?1, '{\"elements\":[]}', 'h', 15)",
        board);
    auto of_board = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    // Taken before the note is encrypted, because a manual version of an encrypted note is
    // refused.
    ok("create_note_snapshot", {{"noteId", a}});
    auto of_a = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    encrypt(a);

    // The second case names a note that does not exist but is told that the version belongs
    // elsewhere, so ownership is checked before the note is looked up. The board and the encrypted
    // note are refused even for versions of their own.
    struct Case {
        std::int64_t note, version;
        const char* expected;
    } cases[] = {
        {a, 777, "未找到: 历史版本 777 不存在"},
        {b + 100, of_b, "参数无效: 该历史版本不属于这条笔记"},
        {a, of_b, "参数无效: 该历史版本不属于这条笔记"},
        {board, of_board, "参数无效: 白板请在白板页恢复历史版本"},
        {a, of_a, "参数无效: 加密笔记暂不支持恢复历史版本"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("restore_note_snapshot", {{"noteId", c.note}, {"snapshotId", c.version}}),
                  c.expected);
    }
    // One version each for the two notes and the board. A refused restore must not leave a version
    // of the current text behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 3);
    EXPECT_EQ(content_of(b), "b text");
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotCommands, GetSnapshotAnswersTheRecordOrAPlainMessage) {
    auto id = note("T", {}, "body");
    ok("create_note_snapshot", {{"noteId", id}});
    auto version = value<std::int64_t>("SELECT MAX(id) FROM note_snapshots");
    auto got = ok("get_note_snapshot", {{"snapshotId", version}});
    // Unlike the entries of the list, the single record includes the content.
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"id", "note_id", "content", "byte_size",
                                                      "reason", "created_at"}));
    EXPECT_EQ(got["note_id"], id);
    // The message comes without the category prefix that the restore command puts before the same
    // kind of failure.
    EXPECT_EQ(error("get_note_snapshot", {{"snapshotId", 4242}}), "历史版本 4242 不存在");
}

TEST_F(SnapshotCommands, UsageCountsEverySeriesOfANote) {
    EXPECT_EQ(ok("get_snapshot_usage").dump(),
              R"({"total_count":0,"total_bytes":0,"top_notes":[]})");

    auto small = note("small", {}, "ab");
    auto large = note("large", {}, "0123456789");
    ok("create_note_snapshot", {{"noteId", small}});
    ok("create_note_snapshot", {{"noteId", large}});
    // A version of an embedded whiteboard. It has the note's id, so its 4 bytes are charged to
    // that note.
    exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, target_path) "
        "VALUES (?1, 'abcd', 'h', 4, 'vl_assets/images/1/wb.excalidraw')",
        small);
    auto usage = ok("get_snapshot_usage");
    EXPECT_EQ(usage["total_count"], 3);
    // 2 bytes of small, 10 of large and 4 of the embedded scene.
    EXPECT_EQ(usage["total_bytes"], 16);
    // The order follows bytes, not the number of versions: large leads with 10 bytes in one
    // version, and small follows with 2 + 4 = 6 bytes in two.
    ASSERT_EQ(usage["top_notes"].size(), 2u);
    EXPECT_EQ(usage["top_notes"][0].dump(),
              fmt::format(R"({{"note_id":{},"title":"large","note_type":"markdown","count":1,)"
                          R"("byte_size":10}})",
                          large));
    EXPECT_EQ(usage["top_notes"][1]["count"], 2);
    EXPECT_EQ(usage["top_notes"][1]["byte_size"], 6);
}

TEST_F(SnapshotCommands, Clearing) {
    auto a = note("A", {}, "a");
    auto b = note("B", {}, "b");
    // Inserts a version of a given age, with a null path for the note's own series. The time is
    // written in local time, so a cutoff taken in UTC would misjudge the rows near it wherever the
    // offset exceeds an hour.
    auto add = [&](std::int64_t id, const char* age, const char* path) {
        exec(
            "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, created_at, "
            "target_path) VALUES (?1, 'x', 'h', 1, datetime('now', 'localtime', ?2), ?3)",
            id, age, path ? std::optional<std::string>(path) : std::nullopt);
    };
    add(a, "-3 days", nullptr);
    // 25 and 23 hours lie an hour to either side of the one-day cutoff. This older one is in an
    // embedded series, which is cleared by age as well.
    add(a, "-25 hours", "vl_assets/images/1/wb.excalidraw");
    add(a, "-23 hours", nullptr);
    add(b, "-2 hours", nullptr);
    add(b, "-10 days", nullptr);

    for (int days : {0, -3}) {
        EXPECT_EQ(error("clear_snapshots_older_than", {{"days", days}}),
                  "参数无效: 天数至少为 1；要清空全部请用「清空所有历史版本」");
    }
    // Removes the rows of 3 days, 25 hours and 10 days, across both notes. The 23-hour row of the
    // first note and the 2-hour row of the second remain, one for each of the next two commands.
    EXPECT_EQ(ok("clear_snapshots_older_than", {{"days", 1}}), 3);
    EXPECT_EQ(ok("clear_note_snapshots", {{"noteId", a}}), 1);
    EXPECT_EQ(ok("clear_all_snapshots"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots"), 0);
}

TEST_F(SnapshotCommands, ClearingANoteTakesItsEmbeddedSeriesToo) {
    auto a = note("A", {}, "a");
    ok("create_note_snapshot", {{"noteId", a}});
    exec(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, target_path) "
        "VALUES (?1, 'x', 'h', 1, 'p.excalidraw')",
        a);
    // The manual version and the embedded one. The answer is the number of rows removed, whatever
    // their series.
    EXPECT_EQ(ok("clear_note_snapshots", {{"noteId", a}}), 2);
}

TEST_F(SnapshotCommands, APoisonedLockFailsWithItsText) {
    auto id = note("A", {}, "a");
    // The note has to be created first, since commands that need the database fail from here on.
    poison_db();
    // A read and a delete are both tried, because each has to pass the failed lock on as an error
    // with the bare text.
    for (const char* command : {"list_note_snapshots", "clear_note_snapshots"}) {
        EXPECT_EQ(error(command, {{"noteId", id}}), "poisoned lock: another task failed inside")
            << command;
    }
    EXPECT_EQ(error("get_snapshot_usage"), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace whiteboard_test
