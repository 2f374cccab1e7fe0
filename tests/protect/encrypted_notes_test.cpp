// Encrypted notes through the dispatcher: the sealed row and its format,
// the locked vault, the round trip, the image files that follow the note,
// and the roll-back of the row when the image step fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/crypto.h"
#include "protect_fixture.h"
#include "services/note.h"

namespace {

namespace fs = std::filesystem;
namespace crypto = velmora::crypto;
using protect_test::Json;
using protect_test::ProtectTest;
using velmora::services::note::kEncryptedPlaceholder;

// The file helpers look at the disk and the row helpers query the notes table directly, so a test
// can compare what a command answered with what it really stored.
class EncryptedNotes : public ProtectTest {
  protected:
    // Builds the path without creating the folder. NoImageFolderMigratesNothing relies on that: it
    // checks afterwards that the folder does not exist.
    fs::path image_dir(std::int64_t id) {
        return dir_.path() / "vl_assets" / "images" / std::to_string(id);
    }
    // Parent folders come first because an ofstream does not create them. The temporary stream
    // closes at the end of its statement, so the bytes are written out before the next command
    // runs.
    void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string instead of failing, so a comparison
    // with empty content would not prove that the file exists.
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sorted because directory_iterator gives no fixed order. Subfolders and links are listed
    // under their own names and not entered; a missing folder throws.
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads the column with no filter on is_deleted, so it also works for a trashed note, which
    // the commands report as missing.
    std::string content(std::int64_t id) {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    }
    std::int64_t encrypted(std::int64_t id) {
        return value<std::int64_t>("SELECT is_encrypted FROM notes WHERE id = ?1", id);
    }
    // Counts matching notes, not occurrences. The word is bound as an FTS5 query expression
    // without quotes, so pass a plain word: spaces or operators would be parsed as query syntax.
    std::int64_t fts_hits(const std::string& word) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH ?1", word);
    }
    crypto::Bytes blob(std::int64_t id) {
        auto g = velmora::database::lock_conn(*state_->db);
        return (*g)
            ->query_value<crypto::Bytes>("SELECT encrypted_blob FROM notes WHERE id = ?1", id)
            .value();
    }
};

TEST_F(EncryptedNotes, RoundTripRestoresTheTextExactly) {
    auto key = unlock_vault();
    // The empty text is the smallest input, the second would expose trimming, newline conversion
    // or a mix-up of bytes and characters, and 70000 bytes is more than a 16-bit length can hold.
    const std::string texts[] = {"", "zebrafish 斑马鱼\r\n\ttrailing  ", std::string(70000, 'q')};
    for (const auto& text : texts) {
        auto id = note("日记", text);
        EXPECT_EQ(ok("encrypt_note", {{"id", id}}), Json(nullptr));

        // The row holds the placeholder and nonce + ciphertext + tag under the vault key.
        EXPECT_EQ(encrypted(id), 1);
        EXPECT_EQ(content(id), kEncryptedPlaceholder);
        auto sealed = blob(id);
        // Sizes are in bytes: the empty text seals to 28 and the long one to 70028, so the blob
        // gives away the length of the text but is never empty.
        EXPECT_EQ(sealed.size(), 12 + text.size() + 16);
        auto opened = crypto::decrypt_with_key(key, sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
        EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id), 0);
        EXPECT_EQ(ok("get_note", {{"id", id}})["content"], kEncryptedPlaceholder);

        EXPECT_EQ(ok("decrypt_note", {{"id", id}}), Json(text));
        EXPECT_EQ(encrypted(id), 1);  // reading changes nothing
        EXPECT_EQ(ok("disable_note_encrypt", {{"id", id}}), Json(nullptr));
        EXPECT_EQ(encrypted(id), 0);
        EXPECT_EQ(content(id), text);
        // Getting the text back is not enough: the sealed copy must leave the row too.
        EXPECT_EQ(value<std::int64_t>("SELECT encrypted_blob IS NULL FROM notes WHERE id = ?1", id),
                  1);
    }
}

TEST_F(EncryptedNotes, SearchLosesTheTextWhileEncrypted) {
    unlock_vault();
    auto id = note("公开标题", "zebrafish migrate upstream");
    // Without a hit before encryption, the zero expected afterwards would prove nothing.
    ASSERT_EQ(fts_hits("zebrafish"), 1);
    ok("encrypt_note", {{"id", id}});
    EXPECT_EQ(fts_hits("zebrafish"), 0);
    EXPECT_EQ(fts_hits("公开标题"), 1);  // the title stays in clear
    ok("disable_note_encrypt", {{"id", id}});
    EXPECT_EQ(fts_hits("zebrafish"), 1);
}

TEST_F(EncryptedNotes, ALockedVaultChangesNothing) {
    auto id = note("n", "secret text");
    // The image shows whether a refused command got as far as the files: a.png would then have
    // become a.png.enc.
    write(image_dir(id) / "a.png", "PNG");
    EXPECT_EQ(error("encrypt_note", {{"id", id}}), "vault 未解锁");
    EXPECT_EQ(encrypted(id), 0);
    EXPECT_EQ(content(id), "secret text");
    EXPECT_EQ(names(image_dir(id)), (std::vector<std::string>{"a.png"}));

    unlock_vault();
    ok("encrypt_note", {{"id", id}});
    lock_vault();
    EXPECT_EQ(error("decrypt_note", {{"id", id}}), "vault 未解锁");
    EXPECT_EQ(error("disable_note_encrypt", {{"id", id}}), "vault 未解锁");
    EXPECT_EQ(encrypted(id), 1);
    EXPECT_EQ(names(image_dir(id)), (std::vector<std::string>{"a.png.enc"}));

    // A slot whose holder failed inside refuses like a locked one.
    state_->vault_key.poisoned = true;
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise. The rest of the message is left open.
    EXPECT_EQ(error("decrypt_note", {{"id", id}}).rfind("vault 状态读取失败: ", 0), 0u);
    state_->vault_key.poisoned = false;

    // A different key opens nothing.
    unlock_vault(0x07);
    EXPECT_EQ(error("decrypt_note", {{"id", id}}), "解密失败：密码错误或数据已损坏");
}

// The vault is unlocked first, so a key is in place and the refusal can come only from the
// poisoned flag.
TEST_F(EncryptedNotes, APoisonedVaultSlotChangesNothing) {
    auto id = note("n", "secret text");
    unlock_vault();
    state_->vault_key.poisoned = true;
    EXPECT_EQ(error("encrypt_note", {{"id", id}}).rfind("vault 状态读取失败: ", 0), 0u);
    EXPECT_EQ(encrypted(id), 0);
    EXPECT_EQ(content(id), "secret text");
}

TEST_F(EncryptedNotes, RefusalsByState) {
    unlock_vault();
    auto plain = note("plain", "text");
    auto trashed = note("trashed", "text");
    // Trashed directly in the table. encrypt_note must then answer as it does for id 999, which
    // has no row.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);
    auto p = std::to_string(plain);
    auto t = std::to_string(trashed);

    EXPECT_EQ(error("encrypt_note", {{"id", 999}}), "未找到: 笔记 999 不存在");
    EXPECT_EQ(error("encrypt_note", {{"id", trashed}}), "未找到: 笔记 " + t + " 不存在");
    EXPECT_EQ(encrypted(trashed), 0);
    EXPECT_EQ(content(trashed), "text");
    EXPECT_EQ(error("decrypt_note", {{"id", plain}}), "未找到: 笔记 " + p + " 未加密或不存在");
    EXPECT_EQ(error("disable_note_encrypt", {{"id", plain}}),
              "未找到: 笔记 " + p + " 未加密或不存在");

    ok("encrypt_note", {{"id", plain}});
    // Kept to show that the refused second call left the blob alone. Sealing again would take the
    // placeholder for the note's text and overwrite the one copy of the real text.
    auto sealed = blob(plain);
    EXPECT_EQ(error("encrypt_note", {{"id", plain}}), "笔记已经处于加密态");
    EXPECT_EQ(blob(plain), sealed);

    // Damaged blobs: too short, and bytes that open but are not UTF-8.
    exec("UPDATE notes SET encrypted_blob = x'0102' WHERE id = ?1", plain);
    // Two bytes cannot even hold the 12-byte nonce, so this is reported apart from a wrong key.
    EXPECT_EQ(error("decrypt_note", {{"id", plain}}), "密文过短，可能已损坏");
    crypto::Key key{};
    // Must equal the key that unlock_vault() sets by default. With another key the blob would fail
    // to decrypt, and the UTF-8 step under test would never be reached.
    key.fill(0x42);
    // The byte 0xff occurs nowhere in UTF-8. Sealed under the right key, it passes the tag check
    // and fails only when decoded.
    crypto::Bytes not_utf8 = {'o', 'k', 0xff, 'x'};
    exec("UPDATE notes SET encrypted_blob = ?1 WHERE id = ?2",
         vl_core::sql::Blob{crypto::encrypt_bytes(key, not_utf8).value()}, plain);
    EXPECT_EQ(error("decrypt_note", {{"id", plain}}).rfind("密文解码为 UTF-8 失败: ", 0), 0u);
    EXPECT_EQ(error("disable_note_encrypt", {{"id", plain}}).rfind("密文解码为 UTF-8 失败: ", 0),
              0u);
    // The failed disable_note_encrypt must stop before it touches the row; otherwise the blob
    // would be gone with no text to replace it.
    EXPECT_EQ(encrypted(plain), 1);
}

// One note serves for the whole table: its blob is replaced for each case with bytes sealed under
// the vault key, so the outcome depends on the decoding alone.
TEST_F(EncryptedNotes, OpenedBytesMustBeWellFormedUtf8) {
    auto key = unlock_vault();
    auto id = note("n", "x");
    ok("encrypt_note", {{"id", id}});
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Puts the bytes in question at offset 40, so a check that skips over ASCII in blocks must
    // still notice them.
    const std::string ascii_run(40, 'a');
    const Case cases[] = {
        {ascii_run + "中文 ok é 😀", true},
        {ascii_run + "\xE4\xB8", false},                  // cut short at the end
        {ascii_run + "\xE4\x41\xAD" + ascii_run, false},  // bad continuation
        {"\xC0\x80", false},                              // overlong
        {"\xE0\x80\xAF", false},                          // overlong three-byte form
        {"\xED\xA0\x80", false},                          // surrogate
        {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
        {"\xF0\x9F\x98", false},
        {ascii_run + "\x80", false},  // a lone continuation byte
    };
    for (const auto& c : cases) {
        crypto::Bytes plain(c.bytes.begin(), c.bytes.end());
        exec("UPDATE notes SET encrypted_blob = ?1 WHERE id = ?2",
             vl_core::sql::Blob{crypto::encrypt_bytes(key, plain).value()}, id);
        auto out = invoker_.call("decrypt_note", {{"id", id}});
        // Stops here unless exactly one answer came, since the lines below read that answer.
        ASSERT_TRUE(out.answered_once());
        EXPECT_EQ(out.answer().ok, c.valid) << out.answer().json_text;
        if (c.valid) {
            EXPECT_EQ(out.answer().value(), Json(c.bytes));
        } else {
            EXPECT_EQ(out.answer().error().rfind("密文解码为 UTF-8 失败: ", 0), 0u);
        }
    }
}

TEST_F(EncryptedNotes, ImagesFollowTheNote) {
    unlock_vault();
    auto id = note("with images", "![a](a.png)");
    // The explicit length keeps the zero byte: built from the bare literal, the string would end
    // after four bytes instead of six.
    write(image_dir(id) / "a.png", std::string("\x89PNG\0a", 6));
    // Already sealed under the vault key. Encryption must leave it as it is and count one file,
    // a.png; decryption opens both and counts two.
    write(image_dir(id) / "b.jpg.enc", [&] {
        crypto::Key key{};
        key.fill(0x42);
        std::string jpg = "JPEG b";
        auto sealed = crypto::encrypt_bytes(key, crypto::Bytes(jpg.begin(), jpg.end())).value();
        return std::string(sealed.begin(), sealed.end());
    }());
    write(image_dir(id) / "sub" / "c.png", "inside a subfolder");
    // The link dangles while a.png is sealed as a.png.enc. It is still listed, because names()
    // reads folder entries and does not follow them, and the migration must leave it alone both
    // ways.
    fs::create_symlink(image_dir(id) / "a.png", image_dir(id) / "link.png");

    test_support::LogCapture log;
    ok("encrypt_note", {{"id", id}});
    EXPECT_TRUE(log.contains("笔记 " + std::to_string(id) + " 图片迁移完成（Encrypt）：1 个"));
    EXPECT_EQ(names(image_dir(id)),
              (std::vector<std::string>{"a.png.enc", "b.jpg.enc", "link.png", "sub"}));
    EXPECT_EQ(read(image_dir(id) / "a.png.enc").size(), 12 + 6 + 16u);
    EXPECT_EQ(names(image_dir(id) / "sub"), (std::vector<std::string>{"c.png"}));

    log.clear();
    ok("disable_note_encrypt", {{"id", id}});
    EXPECT_TRUE(log.contains("笔记 " + std::to_string(id) + " 图片迁移完成（Decrypt）：2 个"));
    EXPECT_EQ(names(image_dir(id)),
              (std::vector<std::string>{"a.png", "b.jpg", "link.png", "sub"}));
    EXPECT_EQ(read(image_dir(id) / "a.png"), std::string("\x89PNG\0a", 6));
    EXPECT_EQ(read(image_dir(id) / "b.jpg"), "JPEG b");
    EXPECT_EQ(read(image_dir(id) / "sub" / "c.png"), "inside a subfolder");
}

TEST_F(EncryptedNotes, AnImageFolderLinkedOutsideIsRefusedAndLeftAlone) {
    unlock_vault();
    auto id = note("linked out", "![a](a.png)");
    test_support::TempDir elsewhere;
    fs::path outside = elsewhere.path() / "outside";
    write(outside / "a.png", "someone else's file");
    // Creates the parent only: the link itself takes the place of the note's folder and could not
    // be made if that existed.
    fs::create_directories(image_dir(id).parent_path());
    fs::create_directory_symlink(outside, image_dir(id));

    std::string failure = error("encrypt_note", {{"id", id}});
    EXPECT_EQ(
        failure.rfind(
            "图片加密迁移失败：笔记 " + std::to_string(id) + " 的图片目录不在数据目录内: ", 0),
        0u)
        << failure;
    EXPECT_EQ(names(outside), (std::vector<std::string>{"a.png"}));
    EXPECT_EQ(read(outside / "a.png"), "someone else's file");
    // The refusal comes from the image step, so the row must be back in clear as well.
    EXPECT_EQ(ok("get_note", {{"id", id}})["is_encrypted"], false);
}

TEST_F(EncryptedNotes, NoImageFolderMigratesNothing) {
    unlock_vault();
    auto id = note("bare", "text");
    test_support::LogCapture log;
    ok("encrypt_note", {{"id", id}});
    ok("disable_note_encrypt", {{"id", id}});
    EXPECT_FALSE(fs::exists(image_dir(id)));
    EXPECT_FALSE(log.contains("图片迁移完成"));
}

TEST_F(EncryptedNotes, AFailedImageStepRollsTheRowBack) {
    unlock_vault();
    auto id = note("n", "原文 kept");
    write(image_dir(id) / "a.png", "A");
    write(image_dir(id) / "b.png", "B");
    // A folder where b's sealed file must go makes that write fail.
    fs::create_directories(image_dir(id) / "b.png.enc");

    test_support::LogCapture log;
    auto text = error("encrypt_note", {{"id", id}});
    EXPECT_EQ(text.rfind("图片加密迁移失败：IO 错误: ", 0), 0u) << text;
    EXPECT_TRUE(log.contains("笔记 " + std::to_string(id) + " 图片加密迁移失败，回滚 DB 加密："));
    EXPECT_EQ(encrypted(id), 0);
    EXPECT_EQ(content(id), "原文 kept");
    EXPECT_EQ(value<std::int64_t>("SELECT encrypted_blob IS NULL FROM notes WHERE id = ?1", id), 1);
    // b stays plain; a is sealed or plain depending on the walk order, never lost.
    EXPECT_EQ(read(image_dir(id) / "b.png"), "B");
    // On two bools, != means exactly one: a.png exists in one form, neither lost nor left in both.
    EXPECT_TRUE(fs::exists(image_dir(id) / "a.png") != fs::exists(image_dir(id) / "a.png.enc"));

    // The other way: a folder where the plain file must go keeps the note encrypted.
    fs::remove(image_dir(id) / "b.png.enc");
    // The failed run may have left a.png already sealed, so this call must also succeed on a
    // half-migrated folder.
    ok("encrypt_note", {{"id", id}});
    auto sealed = blob(id);
    // By now b.png has become b.png.enc, so the plain name is free for a folder that blocks the
    // way back.
    fs::create_directories(image_dir(id) / "b.png");
    text = error("disable_note_encrypt", {{"id", id}});
    EXPECT_EQ(text.rfind("图片解密迁移失败：IO 错误: ", 0), 0u) << text;
    EXPECT_TRUE(log.contains("笔记 " + std::to_string(id) + " 图片解密迁移失败，回滚 DB 解密："));
    EXPECT_EQ(encrypted(id), 1);
    EXPECT_EQ(content(id), kEncryptedPlaceholder);
    // The roll-back must restore the very same bytes; sealing the text again under a new nonce
    // would give a different blob.
    EXPECT_EQ(blob(id), sealed);
    EXPECT_TRUE(fs::exists(image_dir(id) / "b.png.enc"));
    EXPECT_EQ(ok("decrypt_note", {{"id", id}}), Json("原文 kept"));
}

TEST_F(EncryptedNotes, EncryptedNotesRefusePlainRewrites) {
    unlock_vault();
    auto id = note("n", "secret");
    ok("encrypt_note", {{"id", id}});
    // The vault is open here, so it is the note's encrypted state that refuses the edit. Accepting
    // it would put clear text in a row still marked encrypted.
    EXPECT_EQ(error("update_note", {{"id", id}, {"input", {{"title", "n"}, {"content", "leak"}}}}),
              "参数无效: 笔记已加密，请先解锁后再编辑");
    EXPECT_EQ(ok("decrypt_note", {{"id", id}}), Json("secret"));
}

}  // namespace
