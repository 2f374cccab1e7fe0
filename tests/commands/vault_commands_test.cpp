// The vault commands through the program's own command table: the state
// machine with its exact texts, where the key lives, and the failures.
#include <gtest/gtest.h>

#include <thread>

#include "commands/vault.h"
#include "crypto/crypto.h"
#include "database/app_config.h"
#include "state_fixture.h"

namespace crypto = velmora::crypto;
namespace cfg = velmora::database::app_config;
using Json = nlohmann::ordered_json;

namespace {

crypto::Bytes bytes_of(std::string_view s) {
    return crypto::Bytes(s.begin(), s.end());
}

class VaultCommands : public test_support::StateCommandTest {
  protected:
    std::string status() { return ok("vault_status").get<std::string>(); }
    // Reads a config row straight from the database, past the commands; nullopt means the key has
    // no row.
    std::optional<std::string> setting(std::string_view key) {
        return cfg::get_value(*state_->db, key).value();
    }
    // Copies the key out under the shared lock, so the caller compares a value of its own after
    // the lock is gone.
    std::optional<crypto::Key> held_key() {
        std::shared_lock lock(state_->vault_key.mutex);
        return state_->vault_key.key;
    }
    // Derives the key anew from the password and the stored salt, so tests can compare it with the
    // slot or seal a verifier of their own. It dereferences the salt row, so a setup must have run
    // first.
    crypto::Key key_for(std::string_view password) {
        auto salt = crypto::base64_decode(*setting("vault.salt")).value();
        return crypto::derive_password_key(bytes_of(password), salt).value();
    }
};

TEST_F(VaultCommands, SetupLockUnlockCycle) {
    EXPECT_EQ(status(), "notset");
    EXPECT_EQ(ok("vault_setup", {{"password", "s3cret pw"}}), Json(nullptr));
    EXPECT_EQ(status(), "unlocked");

    // The record: a 16-byte salt and a 51-byte verifier; the key only in the slot.
    auto salt = setting("vault.salt");
    auto verifier = setting("vault.verifier");
    ASSERT_TRUE(salt && verifier);
    // 16 bytes need six groups of three, the last one padded: 6 * 4 = 24 characters. 51 bytes are
    // 17 full groups: 17 * 4 = 68. The 51 are a 12-byte nonce, 23 bytes of text and a 16-byte tag.
    EXPECT_EQ(salt->size(), 24u);
    EXPECT_EQ(verifier->size(), 68u);
    EXPECT_EQ(crypto::base64_decode(*verifier)->size(), 51u);
    auto key = key_for("s3cret pw");
    EXPECT_EQ(held_key(), key);
    // The whole config as the command hands it out must show neither the password nor the key in
    // base64, the form its salt and verifier are stored in.
    auto all = ok("get_all_config").dump();
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.find(crypto::base64_encode(key)), std::string::npos);

    EXPECT_EQ(ok("vault_lock"), Json(nullptr));
    EXPECT_EQ(status(), "locked");
    EXPECT_EQ(held_key(), std::nullopt);
    // Locking an empty slot is no error and changes nothing.
    EXPECT_EQ(ok("vault_lock"), Json(nullptr));
    EXPECT_EQ(status(), "locked");

    EXPECT_EQ(ok("vault_unlock", {{"password", "s3cret pw"}}), Json(nullptr));
    EXPECT_EQ(status(), "unlocked");
    EXPECT_EQ(held_key(), key);
    // Unlocking again checks the password again.
    EXPECT_EQ(ok("vault_unlock", {{"password", "s3cret pw"}}), Json(nullptr));
    // The blank at the end makes it another password: the command does not trim.
    EXPECT_EQ(error("vault_unlock", {{"password", "s3cret pw "}}), "主密码错误");
    EXPECT_EQ(held_key(), key) << "a wrong password keeps the key";

    // A restart starts with an empty slot.
    auto restarted = std::make_shared<velmora::state::AppState>();
    // state_ gives up its database here, so the helpers that read through it must not be used
    // below this line.
    restarted->db = std::move(state_->db);
    test_support::CommandInvoker fresh;
    fresh.states().manage(restarted);
    // json_text is the raw JSON answer, so the quotes belong to the expected text.
    EXPECT_EQ(fresh.call("vault_status").answer().json_text, "\"locked\"");
}

TEST_F(VaultCommands, SetupRefusals) {
    EXPECT_EQ(error("vault_setup", {{"password", ""}}), "主密码不能为空");
    // The refusal comes before anything is stored, so the vault can still be set up afterwards.
    EXPECT_EQ(setting("vault.salt"), std::nullopt);
    EXPECT_EQ(status(), "notset");

    ok("vault_setup", {{"password", "   "}});  // blanks are a password
    auto salt = setting("vault.salt");
    // The same refusal is expected with the key held and after a lock: it depends on the record,
    // not on the slot.
    const std::string exists = "主密码已存在，请走 unlock 路径或先销毁 vault";
    EXPECT_EQ(error("vault_setup", {{"password", "other"}}), exists);
    ok("vault_lock");
    EXPECT_EQ(error("vault_setup", {{"password", "other"}}), exists);
    // A new salt would make the old password derive another key and shut the vault for good.
    EXPECT_EQ(setting("vault.salt"), salt);
    EXPECT_EQ(error("vault_setup"),
              "invalid args `password` for command `vault_setup`: command vault_setup missing "
              "required key password");
}

TEST_F(VaultCommands, HalfARecordIsNotSet) {
    EXPECT_EQ(error("vault_unlock", {{"password", "pw"}}), "vault 尚未初始化，请先 setup");
    ASSERT_TRUE(
        cfg::set_value(*state_->db, "vault.salt", crypto::base64_encode(crypto::random_salt())));
    EXPECT_EQ(status(), "notset");
    // Without a salt the vault counts as not set up; with a salt alone, unlock calls it damaged,
    // though the status is "notset" both times.
    EXPECT_EQ(error("vault_unlock", {{"password", "pw"}}), "vault 损坏：缺少 verifier");
    // A setup over a half-written record overwrites the salt.
    ok("vault_setup", {{"password", "pw"}});
    EXPECT_EQ(status(), "unlocked");

    // A verifier without its salt is not a vault either.
    ASSERT_TRUE(cfg::delete_config_key(*state_->db, "vault.salt").value());
    // The key from the setup was never locked away, so the status must look at the record and not
    // at the slot alone.
    EXPECT_EQ(status(), "notset");
}

TEST_F(VaultCommands, WrongPasswordAndDamagedRecords) {
    ok("vault_setup", {{"password", "right"}});
    ok("vault_lock");
    EXPECT_EQ(error("vault_unlock", {{"password", "wrong"}}), "主密码错误");
    EXPECT_EQ(status(), "locked");

    // A verifier that opens under the key but holds another text.
    auto key = key_for("right");
    // The text is 23 bytes long, as the real one is (51 - 12 - 16), and it is sealed under the
    // right key. Opening it therefore succeeds, and only the comparison of the text can refuse it.
    auto other = crypto::encrypt_bytes(key, bytes_of("some-other-verifier-txt")).value();
    ASSERT_TRUE(cfg::set_value(*state_->db, "vault.verifier", crypto::base64_encode(other)));
    EXPECT_EQ(error("vault_unlock", {{"password", "right"}}), "主密码错误（verifier 不匹配）");
    // 20 bytes are fewer than the 28 that nonce and tag take, so this cannot open; unlock reports
    // it like a wrong password.
    ASSERT_TRUE(
        cfg::set_value(*state_->db, "vault.verifier", crypto::base64_encode(crypto::Bytes(20, 1))));
    EXPECT_EQ(error("vault_unlock", {{"password", "right"}}), "主密码错误");

    ASSERT_TRUE(cfg::set_value(*state_->db, "vault.verifier", "not base64"));
    EXPECT_TRUE(
        error("vault_unlock", {{"password", "right"}}).starts_with("vault verifier 解析失败: "));
    // The verifier is still the broken one from the step before, so this also shows that the salt
    // is decoded first.
    ASSERT_TRUE(cfg::set_value(*state_->db, "vault.salt", "c2FsdA=x"));
    EXPECT_TRUE(
        error("vault_unlock", {{"password", "right"}}).starts_with("vault salt 解析失败: "));
    ASSERT_TRUE(cfg::set_value(*state_->db, "vault.salt", "c2FsdA=="));  // 4 bytes
    // Valid base64 again, so that parsing the verifier cannot fail before the derivation does. Its
    // three bytes could not open either, so the error expected below shows that the key is derived
    // before the verifier is opened.
    ASSERT_TRUE(cfg::set_value(*state_->db, "vault.verifier", "AAAA"));
    EXPECT_EQ(error("vault_unlock", {{"password", "right"}}), "密钥派生失败: Salt is too short");
    EXPECT_EQ(status(), "locked");
}

TEST_F(VaultCommands, PoisonedSlotAndDatabase) {
    ok("vault_setup", {{"password", "pw"}});
    state_->vault_key.poisoned = true;
    EXPECT_EQ(error("vault_status"),
              "vault 状态读取失败: poisoned lock: another task failed inside");
    EXPECT_EQ(error("vault_lock"), "vault 状态写入失败: poisoned lock: another task failed inside");
    // Reset, so that the failures below can come from the database alone. They carry the bare lock
    // text, without the prefix that the slot's failures have.
    state_->vault_key.poisoned = false;

    poison_db();
    EXPECT_EQ(error("vault_status"), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("vault_unlock", {{"password", "pw"}}),
              "poisoned lock: another task failed inside");
}

TEST_F(VaultCommands, SetupAndUnlockRunOnTheRuntime) {
    // The order matters: unlock needs the record that setup has just made, with the same password.
    for (const char* command : {"vault_setup", "vault_unlock"}) {
        auto out = invoker_.call(command, {{"password", "pw"}});
        ASSERT_TRUE(out.answered_once()) << command;
        EXPECT_NE(out.answer().thread, std::this_thread::get_id())
            << command << " answered on the calling thread";
    }
    for (const char* command : {"vault_status", "vault_lock"}) {
        // One reply at the moment the call returns means the command answered synchronously,
        // unlike the two above.
        EXPECT_EQ(invoker_.call(command).replies_at_return, 1u) << command;
    }
}

}  // namespace
