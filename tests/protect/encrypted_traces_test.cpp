// What an encrypted note leaves behind in the database file: no word of it
// in app.db or app.db-wal once encrypt_note has answered (full-text
// segments, earlier versions, freed pages, the write-ahead log), its
// versions sealed in place and readable only with the vault open, and
// failures part way that lose nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/vault.h"
#include "database/full_text.h"
#include "protect_fixture.h"
#include "services/note.h"
#include "util/hash.h"
#include "vl_core/cjk_index.h"
#include "vl_core/sqlite.h"

namespace {

namespace fs = std::filesystem;
using protect_test::Json;
using protect_test::ProtectTest;

// Words that occur nowhere else: one Latin, and Chinese ones inside a longer
// clause (the index keeps a whole clause as one token).
const std::string kLatin = "quixotryzyx";
const std::string kChinese = "饕餮纹";
const std::string kBoardLatin = "gargoylevqz";
const std::string kBoardChinese = "鸱吻脊兽";

class EncryptedTraces : public ProtectTest {
  protected:
    std::string file_bytes(const std::string& suffix) {
        std::ifstream in(dir_.file("app.db") + suffix, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // True when app.db or app.db-wal holds the word's UTF-8 bytes.
    bool file_holds(const std::string& word) {
        return file_bytes("").find(word) != std::string::npos ||
               file_bytes("-wal").find(word) != std::string::npos;
    }
    void checkpoint() { value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"); }

    void filler(int count, int from) {
        for (int i = from; i < from + count; ++i) {
            note("日常 " + std::to_string(i),
                 "今天讨论项目进展，plan review draft " + std::to_string(i) + " 整理思路");
        }
    }
    std::int64_t manual_version(std::int64_t id) {
        EXPECT_TRUE(ok("create_note_snapshot", {{"noteId", id}}).get<bool>());
        return value<std::int64_t>("SELECT MAX(id) FROM note_snapshots WHERE note_id = ?1", id);
    }
    std::string scene(const std::string& text) {
        return R"({"type":"excalidraw","elements":[{"type":"text","text":")" + text +
               R"("}],"files":{}})";
    }
    // Saves the note's embedded whiteboard twice, so that its first text
    // becomes a version of the file's series; answers the file's path.
    std::string embedded_with_version(std::int64_t id, const std::string& text) {
        auto saved = ok("save_embedded_whiteboard",
                        {{"noteId", id}, {"scene", scene(text)}, {"preview", ""}});
        std::string rel = saved["scene_path"];
        ok("save_embedded_whiteboard",
           {{"noteId", id}, {"relPath", rel}, {"scene", scene("later")}, {"preview", ""}});
        return rel;
    }

    struct VersionRow {
        std::int64_t id;
        std::string content, hash;
        std::int64_t size;
    };
    std::vector<VersionRow> versions(std::int64_t note_id) {
        auto g = velmora::database::lock_conn(*state_->db);
        auto rows = (*g)->query_rows<std::int64_t, std::string, std::string, std::int64_t>(
                            "SELECT id, content, content_hash, byte_size FROM note_snapshots "
                            "WHERE note_id = ?1 ORDER BY id",
                            note_id)
                        .value();
        std::vector<VersionRow> out;
        for (auto& [id, content, hash, size] : rows) out.push_back({id, content, hash, size});
        return out;
    }
    // Every version of the note holds its plain text, as written.
    void expect_plain_versions(std::int64_t note_id, std::size_t count) {
        auto rows = versions(note_id);
        EXPECT_EQ(rows.size(), count);
        for (const auto& v : rows) {
            EXPECT_EQ(velmora::util::sha256_hex(v.content), v.hash) << v.id;
            EXPECT_EQ(static_cast<std::int64_t>(v.content.size()), v.size) << v.id;
        }
    }
    // The side index as the running program keeps it: filled, and every
    // logged change worked off.
    void work_off_side_log() {
        auto g = velmora::database::lock_conn(*state_->db).value();
        while (true) {
            auto step = vl_core::cjk_index::fill_step(g.conn(), 200);
            ASSERT_TRUE(step);
            if (step->finished) break;
        }
        ASSERT_TRUE(vl_core::cjk_index::apply_changes(g.conn()));
    }
    std::int64_t side_hits(const std::string& word) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes_cjk WHERE notes_cjk MATCH ?1",
                                   "\"" + word + "\"");
    }
    std::int64_t fts_hits(const std::string& word) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH ?1",
                                   "\"" + word + "\"");
    }
};

TEST_F(EncryptedTraces, NoWordOfAnEncryptedNoteStaysInTheFile) {
    unlock_vault();
    filler(120, 0);
    // A note with two earlier versions, an embedded whiteboard with one, and
    // the HTML copy an old migration kept.
    const std::string first = "青铜器上的" + kChinese + "很少见 " + kLatin + " first";
    auto id = note("保密笔记", first);
    manual_version(id);
    ok("update_note",
       {{"id", id}, {"input", {{"title", "保密笔记"}, {"content", first + " and second"}}}});
    manual_version(id);
    embedded_with_version(id, kLatin + " 画着" + kChinese + "的图");
    exec("UPDATE notes SET content_html = ?1 WHERE id = ?2",
         "<p>" + kLatin + " " + kChinese + "</p>", id);
    // A whiteboard note: its scene words sit in search_text and the index.
    auto board = ok("create_whiteboard", {{"title", "白板"}})["id"].get<std::int64_t>();
    ok("save_whiteboard_scene",
       {{"id", board}, {"scene", scene("屋顶" + kBoardChinese + "与 " + kBoardLatin)}});
    filler(120, 120);
    note("对照", "controlwordkept 留在文件里");
    work_off_side_log();
    // Each character alone: the side index keeps pairs of characters, and
    // its pages store a term's bytes after those it shares with the one
    // before.
    const std::vector<std::string> chinese_characters = {"饕", "餮", "鸱", "吻"};

    checkpoint();
    for (const auto& w : {kLatin, kChinese, kBoardLatin, kBoardChinese}) {
        ASSERT_TRUE(file_holds(w)) << w;  // the scan sees what is there
    }
    ASSERT_EQ(side_hits("饕餮"), 1);
    ASSERT_EQ(side_hits("鸱吻"), 1);

    ok("encrypt_note", {{"id", id}});
    ok("encrypt_note", {{"id", board}});

    // No checkpoint here: the command itself leaves the log empty.
    EXPECT_EQ(fs::file_size(dir_.file("app.db-wal")), 0u);
    for (const auto& w : {kLatin, kChinese, kBoardLatin, kBoardChinese}) {
        EXPECT_FALSE(file_holds(w)) << w;
    }
    for (const auto& c : chinese_characters) EXPECT_FALSE(file_holds(c)) << c;
    EXPECT_EQ(side_hits("饕餮"), 0);
    EXPECT_EQ(side_hits("鸱吻"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes_cjk_log"), 0);
    EXPECT_TRUE(file_holds("controlwordkept"));
    EXPECT_TRUE(file_holds("保密笔记"));  // titles stay in clear
    EXPECT_EQ(value<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_snapshots WHERE note_id = ?1", id), 3);

    // Ending the encryption brings everything back where it was.
    ok("disable_note_encrypt", {{"id", id}});
    ok("disable_note_encrypt", {{"id", board}});
    EXPECT_EQ(fts_hits(kLatin), 1);
    EXPECT_EQ(fts_hits(kBoardLatin), 1);
    EXPECT_EQ(value<std::string>("SELECT search_text FROM notes WHERE id = ?1", board),
              "屋顶" + kBoardChinese + "与 " + kBoardLatin);
    EXPECT_EQ(value<std::string>("SELECT content_html FROM notes WHERE id = ?1", id),
              "<p>" + kLatin + " " + kChinese + "</p>");
    expect_plain_versions(id, 3);
}

// While notes_fts gets its prefix indexes: the new table filled past the
// note but not in place yet, and the old table put aside by the swap but
// not cleared yet. Either holds the note's words as well.
TEST_F(EncryptedTraces, NoWordStaysInTheFullTextTablesOfABuild) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "after the swap" : "while filling");
        unlock_vault();
        filler(60, 0);
        const std::string word = kLatin + (swapped ? "b" : "a");
        auto id = note("保密笔记", "青铜器上的" + kChinese + "很少见 " + word + " first");
        filler(60, 60);
        work_off_side_log();
        // notes_fts as the schema steps left it.
        exec("DROP TABLE notes_fts");
        exec(
            "CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, content='notes', "
            "content_rowid='id', tokenize='unicode61')");
        exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
        for (int i = 0;; ++i) {
            ASSERT_LT(i, 100);
            auto g = velmora::database::lock_conn(*state_->db).value();
            auto step = velmora::database::full_text::prefix_build_step(g.conn(), 1000);
            ASSERT_TRUE(step);
            ASSERT_FALSE(step->finished);
            if (step->indexed > 0 && !swapped) break;
            if (step->swapped) break;
        }
        checkpoint();
        ASSERT_TRUE(file_holds(word));

        ok("encrypt_note", {{"id", id}});
        EXPECT_FALSE(file_holds(word));
        EXPECT_TRUE(file_holds("保密笔记"));
        exec("DELETE FROM notes");
    }
}

TEST_F(EncryptedTraces, VersionsReadBackOnlyWithTheVaultOpen) {
    unlock_vault();
    const std::string text = "第一版 " + kLatin;
    auto id = note("n", text);
    auto own = manual_version(id);
    auto rel = embedded_with_version(id, kLatin);
    auto embedded = value<std::int64_t>(
        "SELECT id FROM note_snapshots WHERE note_id = ?1 AND target_path = ?2", id, rel);
    auto before = versions(id);
    auto usage = ok("get_snapshot_usage");
    auto listed = ok("list_note_snapshots", {{"noteId", id}});

    ok("encrypt_note", {{"id", id}});
    // Sealed in place: same rows, same sizes and hashes, content sealed.
    auto sealed = versions(id);
    ASSERT_EQ(sealed.size(), before.size());
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        EXPECT_EQ(sealed[i].id, before[i].id);
        EXPECT_EQ(sealed[i].hash, before[i].hash);
        EXPECT_EQ(sealed[i].size, before[i].size);
        EXPECT_TRUE(sealed[i].content.starts_with(velmora::crypto::kVaultSealedTextMarker));
        EXPECT_EQ(sealed[i].content.find(kLatin), std::string::npos);
    }
    EXPECT_EQ(ok("get_snapshot_usage"), usage);
    EXPECT_EQ(ok("list_note_snapshots", {{"noteId", id}}), listed);

    lock_vault();
    EXPECT_EQ(error("get_note_snapshot", {{"snapshotId", own}}), "vault 未解锁");
    EXPECT_EQ(error("get_embedded_whiteboard_snapshot_scene", {{"snapshotId", embedded}}),
              "vault 未解锁");
    EXPECT_EQ(error("disable_note_encrypt", {{"id", id}}), "vault 未解锁");

    unlock_vault();
    EXPECT_EQ(ok("get_note_snapshot", {{"snapshotId", own}})["content"], text);
    auto scene =
        Json::parse(ok("get_embedded_whiteboard_snapshot_scene", {{"snapshotId", embedded}})
                        .get<std::string>());
    EXPECT_EQ(scene["elements"][0]["text"], kLatin);
    // Restores would write the version in clear into the encrypted note.
    EXPECT_EQ(error("restore_note_snapshot", {{"noteId", id}, {"snapshotId", own}}),
              "参数无效: 加密笔记暂不支持恢复历史版本");
    EXPECT_EQ(error("restore_embedded_whiteboard_snapshot",
                    {{"noteId", id}, {"relPath", rel}, {"snapshotId", embedded}}),
              "参数无效: 加密笔记的内嵌白板暂不支持恢复历史版本");

    // Sealed with the vault key: another key opens nothing.
    unlock_vault(0x07);
    EXPECT_EQ(error("get_note_snapshot", {{"snapshotId", own}}), "解密失败：密码错误或数据已损坏");

    unlock_vault();
    ok("disable_note_encrypt", {{"id", id}});
    lock_vault();
    EXPECT_EQ(versions(id)[0].content, before[0].content);
    expect_plain_versions(id, before.size());
    EXPECT_EQ(ok("get_note_snapshot", {{"snapshotId", own}})["content"], text);
}

TEST_F(EncryptedTraces, AnEncryptedWhiteboardRestoresNoVersion) {
    unlock_vault();
    auto board = ok("create_whiteboard", {{"title", "b"}})["id"].get<std::int64_t>();
    ok("save_whiteboard_scene", {{"id", board}, {"scene", scene(kLatin)}});
    auto version = manual_version(board);
    ok("encrypt_note", {{"id", board}});
    EXPECT_EQ(error("restore_whiteboard_snapshot", {{"noteId", board}, {"snapshotId", version}}),
              "参数无效: 加密笔记暂不支持恢复历史版本");
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", board),
              std::string(velmora::services::note::kEncryptedPlaceholder));
    EXPECT_EQ(fts_hits(kLatin), 0);
    // Its scene still reads back as a version while the vault is open.
    auto scene = Json::parse(
        ok("get_whiteboard_snapshot_scene", {{"snapshotId", version}}).get<std::string>());
    EXPECT_EQ(scene["elements"][0]["text"], kLatin);
}

TEST_F(EncryptedTraces, APlainVersionThatLooksSealedStaysPlain) {
    const std::string text = std::string(velmora::crypto::kVaultSealedTextMarker) + "AAAA";
    auto id = note("n", text);
    auto version = manual_version(id);
    EXPECT_EQ(ok("get_note_snapshot", {{"snapshotId", version}})["content"], text);
    unlock_vault();
    ok("encrypt_note", {{"id", id}});
    ok("disable_note_encrypt", {{"id", id}});
    EXPECT_EQ(versions(id)[0].content, text);
}

TEST_F(EncryptedTraces, AFailurePartWayLosesNothing) {
    unlock_vault();
    const std::string text = "原文 " + kLatin;
    auto id = note("n", text);
    manual_version(id);
    ok("update_note", {{"id", id}, {"input", {{"title", "n"}, {"content", text + " 2"}}}});
    auto second = manual_version(id);

    // The second version cannot be rewritten: the whole sealing is undone.
    exec("CREATE TEMP TRIGGER refuse_seal BEFORE UPDATE ON note_snapshots WHEN old.id = " +
         std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    auto failed = error("encrypt_note", {{"id", id}});
    EXPECT_NE(failed.find("disk says no"), std::string::npos) << failed;
    EXPECT_EQ(value<std::int64_t>("SELECT is_encrypted FROM notes WHERE id = ?1", id), 0);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), text + " 2");
    expect_plain_versions(id, 2);
    EXPECT_EQ(fts_hits(kLatin), 1);
    exec("DROP TRIGGER temp.refuse_seal");

    // A failed image step puts the versions back in clear with the row...
    fs::create_directories(dir_.path() / "vl_assets" / "images" / std::to_string(id) / "a.png.enc");
    std::ofstream(dir_.path() / "vl_assets" / "images" / std::to_string(id) / "a.png") << "A";
    EXPECT_EQ(error("encrypt_note", {{"id", id}}).rfind("图片加密迁移失败：", 0), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT is_encrypted FROM notes WHERE id = ?1", id), 0);
    expect_plain_versions(id, 2);

    // ...and a failed one on the way back seals them again, with no trace.
    fs::remove(dir_.path() / "vl_assets" / "images" / std::to_string(id) / "a.png.enc");
    ok("encrypt_note", {{"id", id}});
    fs::create_directories(dir_.path() / "vl_assets" / "images" / std::to_string(id) / "a.png");
    EXPECT_EQ(error("disable_note_encrypt", {{"id", id}}).rfind("图片解密迁移失败：", 0), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT is_encrypted FROM notes WHERE id = ?1", id), 1);
    for (const auto& v : versions(id)) {
        EXPECT_TRUE(v.content.starts_with(velmora::crypto::kVaultSealedTextMarker)) << v.id;
    }
    EXPECT_EQ(fts_hits(kLatin), 0);
    EXPECT_FALSE(file_holds(kLatin));
    EXPECT_EQ(ok("decrypt_note", {{"id", id}}), Json(text + " 2"));
}

TEST_F(EncryptedTraces, AReaderHoldingTheLogIsOnlyWarnedAbout) {
    unlock_vault();
    auto id = note("n", "secret " + kLatin);
    // Another connection keeps a read open, so the log cannot be cut.
    auto reader = vl_core::sql::Connection::open(dir_.file("app.db"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->exec_batch("BEGIN; SELECT COUNT(*) FROM notes;"));
    value<std::int64_t>("PRAGMA busy_timeout = 50");

    test_support::LogCapture log;
    EXPECT_EQ(ok("encrypt_note", {{"id", id}}), Json(nullptr));
    EXPECT_TRUE(log.contains("笔记 " + std::to_string(id) + " 加密后未能清空 -wal"));
    EXPECT_EQ(value<std::int64_t>("SELECT is_encrypted FROM notes WHERE id = ?1", id), 1);
}

}  // namespace
