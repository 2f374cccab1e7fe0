// The hidden-notes PIN through the dispatcher: how it is stored, the fail
// counter with its lock-out (on a clock the test moves), the set, change and
// removal rules with their texts, and damaged settings rows.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "protect_fixture.h"

namespace {

using protect_test::Json;
using protect_test::ProtectTest;
namespace crypto = velmora::crypto;

// Wrong PINs move a counter and a lock end that live in the settings rows, and the tests read
// those rows next to the texts the user sees. Time passes only through advance, so lock-outs are
// exact to the second.
class HiddenPin : public ProtectTest {
  protected:
    void set_pin(const std::string& pin) { ok("set_hidden_pin", {{"newPin", pin}}); }
    // Folds an answer into one string, "ok" or the error text, so success and failure compare the
    // same way. It calls the invoker directly because either outcome may be expected.
    std::string verify(const std::string& pin) {
        auto out = invoker_.call("verify_hidden_pin", {{"pin", pin}});
        if (!out.answered_once()) return "<not answered once>";
        return out.answer().ok ? "ok" : out.answer().error();
    }
    // Expects a counter at 0 and no running lock; with one failure already counted, the lock would
    // come at the second call and the third would give the waiting text instead.
    void lock_out(const std::string& wrong) {
        verify(wrong);
        verify(wrong);
        ASSERT_EQ(verify(wrong), "连续输错 3 次，锁定 30 秒");
    }
};

TEST_F(HiddenPin, StoresOnlyASaltedArgon2idHash) {
    EXPECT_EQ(ok("is_hidden_pin_set"), Json(false));
    // With no PIN stored there is nothing to check oldPin against, so a wrong value does no harm.
    EXPECT_EQ(ok("set_hidden_pin", {{"newPin", "2468"}, {"oldPin", "ignored"}}), Json(nullptr));
    EXPECT_EQ(ok("is_hidden_pin_set"), Json(true));

    auto hash = setting("hidden_pin_hash");
    auto salt = setting("hidden_pin_salt");
    ASSERT_TRUE(hash && salt);
    // Padded base64 turns 32 bytes into 44 characters and 16 bytes into 24.
    EXPECT_EQ(hash->size(), 44u);
    EXPECT_EQ(salt->size(), 24u);
    auto salt_bytes = crypto::base64_decode(*salt).value();
    crypto::Bytes pin = {'2', '4', '6', '8'};
    // Deriving the hash again from the PIN bytes and the stored salt must give the stored text, so
    // these two inputs are all that a later check needs.
    EXPECT_EQ(*hash, crypto::base64_encode(crypto::derive_password_key(pin, salt_bytes).value()));
    EXPECT_EQ(setting("hidden_pin_fail_count"), "0");
    EXPECT_EQ(setting("hidden_pin_locked_until"), "0");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE value LIKE '%2468%'"), 0);

    // A new salt on every set.
    ok("set_hidden_pin", {{"oldPin", "2468"}, {"newPin", "2468"}});
    // The PIN stays the same here, so a changed salt can only come from drawing a new one.
    EXPECT_NE(setting("hidden_pin_salt"), salt);
}

TEST_F(HiddenPin, ChecksAHashWrittenWithTheReferenceParameters) {
    // Argon2id v0x13, 19456 KiB, 2 passes, 1 lane over "1234" with salt 00..0f.
    crypto::Bytes salt(16);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    // The space and newline around the hash are deliberate: the stored text is trimmed before it
    // is decoded, whereas the PIN sent below is not.
    set_setting("hidden_pin_hash", " /S94YX81K8ywKGRGWImHlrBLvtqgfQbuAou/D+818Gg= \n");
    set_setting("hidden_pin_salt", crypto::base64_encode(salt));
    EXPECT_EQ(verify("1234"), "ok");
    EXPECT_EQ(verify("1234 "), "PIN 错误，还可尝试 2 次");  // taken exactly as sent
}

TEST_F(HiddenPin, ThreeWrongPinsLockTheCheckForThirtySeconds) {
    set_pin("1357");
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(setting("hidden_pin_fail_count"), "1");
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 1 次");
    EXPECT_EQ(verify("0000"), "连续输错 3 次，锁定 30 秒");
    // The third failure starts the lock and sets the counter back to 0 in one go, so three fresh
    // tries are available once the lock ends.
    EXPECT_EQ(setting("hidden_pin_fail_count"), "0");
    // The row holds the end of the lock as an absolute Unix second, here 1800000000 + 30 =
    // 1800000030.
    EXPECT_EQ(setting("hidden_pin_locked_until"), std::to_string(protect_test::g_now + 30));

    // Even the right PIN is refused while the lock lasts, and nothing counts.
    EXPECT_EQ(verify("1357"), "连续输错被临时锁定，30 秒后再试");
    advance(29);
    EXPECT_EQ(verify("1357"), "连续输错被临时锁定，1 秒后再试");
    EXPECT_EQ(setting("hidden_pin_fail_count"), "0");

    // The lock ends by time alone and does not grow.
    advance(1);
    // The clock now equals the stored end, and the check already runs again: the lock covers 30
    // seconds and excludes the end itself.
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(verify("1357"), "ok");
    EXPECT_EQ(setting("hidden_pin_fail_count"), "0");
    EXPECT_EQ(setting("hidden_pin_locked_until"), "0");
    // A second lock-out in the same test, started at 1800000030, ends at 1800000060, again 30
    // seconds later.
    lock_out("0000");
    EXPECT_EQ(setting("hidden_pin_locked_until"), std::to_string(protect_test::g_now + 30));
}

TEST_F(HiddenPin, ARightPinResetsTheCounter) {
    set_pin("1357");
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(verify("1357"), "ok");
    // Without the reset this second failure would leave 1 try instead of 2.
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 2 次");
}

TEST_F(HiddenPin, ChecksWithoutAPinAndBrokenArguments) {
    // A missing PIN is an error and does not count as a passed check.
    EXPECT_EQ(error("verify_hidden_pin", {{"pin", "1234"}}), "参数无效: 尚未设置 PIN");
    EXPECT_EQ(error("verify_hidden_pin"),
              "invalid args `pin` for command `verify_hidden_pin`: "
              "command verify_hidden_pin missing required key pin");
    // A number is refused, not turned into text.
    EXPECT_EQ(error("set_hidden_pin", {{"newPin", 1234}}).rfind("invalid args `newPin`", 0), 0u);
    EXPECT_EQ(ok("get_hidden_pin_hint"), Json(nullptr));
}

TEST_F(HiddenPin, NewPinLengthCountsCharactersNotBytes) {
    struct Case {
        std::string pin;
        bool accepted;
    };
    // The limits are tested on both sides, 3 and 4, then 64 and 65. The three-character Chinese
    // PIN takes nine bytes, so counting bytes would wrongly accept it.
    const Case cases[] = {
        {"123", false},
        {"1234", true},
        {"隐藏笔记", true},  // four characters, twelve bytes
        {"隐藏笔", false},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
    };
    for (const auto& c : cases) {
        // Each case needs a state without a PIN. Otherwise, once "1234" is accepted, the next case
        // would be refused for lacking the current PIN and its length would not be reached.
        exec("DELETE FROM app_config");
        auto out = invoker_.call("set_hidden_pin", {{"newPin", c.pin}});
        ASSERT_TRUE(out.answered_once());
        EXPECT_EQ(out.answer().ok, c.accepted) << c.pin;
        if (!c.accepted) {
            EXPECT_EQ(out.answer().error(), "参数无效: PIN 长度需在 4~64 之间");
            EXPECT_EQ(setting("hidden_pin_hash"), std::nullopt);
        }
    }
}

TEST_F(HiddenPin, HintRules) {
    // The PIN is searched for anywhere in the hint and without regard to case, so "xABCDx" gives
    // away "abcd".
    EXPECT_EQ(error("set_hidden_pin", {{"newPin", "abcd"}, {"hint", "my PIN is xABCDx"}}),
              "参数无效: 提示不能包含 PIN 本身（这会使保护失效）");
    // Case is ignored beyond ASCII too.
    EXPECT_EQ(error("set_hidden_pin", {{"newPin", "ÄÖÜß"}, {"hint", "x äöüß"}}),
              "参数无效: 提示不能包含 PIN 本身（这会使保护失效）");
    EXPECT_EQ(error("set_hidden_pin", {{"newPin", "abcd"}, {"hint", std::string(101, 'h')}}),
              "参数无效: 提示长度不能超过 100 字符");
    // The hint is checked before anything is written, so a refused hint leaves no PIN behind.
    EXPECT_EQ(setting("hidden_pin_hash"), std::nullopt);

    // Trimmed before counting and storing; 100 characters are fine.
    std::string hundred;
    // Each of these characters takes three bytes in UTF-8, so the hint is 300 bytes long and
    // passes only if characters are counted.
    for (int i = 0; i < 100; ++i) hundred += "猫";
    ok("set_hidden_pin", {{"newPin", "abcd"}, {"hint", "  " + hundred + "\n"}});
    EXPECT_EQ(ok("get_hidden_pin_hint"), Json(hundred));

    // Left out keeps the hint, blank removes it.
    ok("set_hidden_pin", {{"oldPin", "abcd"}, {"newPin", "efgh"}});
    EXPECT_EQ(ok("get_hidden_pin_hint"), Json(hundred));
    ok("set_hidden_pin", {{"oldPin", "efgh"}, {"newPin", "ijkl"}, {"hint", " \t "}});
    EXPECT_EQ(ok("get_hidden_pin_hint"), Json(nullptr));
    // A blank hint deletes the row; it does not store an empty text.
    EXPECT_EQ(setting("hidden_pin_hint"), std::nullopt);
}

TEST_F(HiddenPin, ChangingNeedsTheCurrentPinThroughTheCountedCheck) {
    set_pin("1357");
    EXPECT_EQ(error("set_hidden_pin", {{"newPin", "2468"}}),
              "参数无效: 已设置 PIN，需提供当前 PIN 才能修改");
    // A wrong current PIN counts like a failed check and ends in the same lock-out,
    // so changing the PIN cannot be used to guess it without limit.
    EXPECT_EQ(error("set_hidden_pin", {{"oldPin", "0000"}, {"newPin", "2468"}}),
              "参数无效: 当前 PIN 不正确");
    // Exactly one failure is counted: the request above without oldPin was refused but did not use
    // up a try.
    EXPECT_EQ(setting("hidden_pin_fail_count"), "1");
    EXPECT_EQ(verify("0000"), "PIN 错误，还可尝试 1 次");
    // Third failure in a row across both commands, set, verify, set, since they share one counter.
    // The lock-out text replaces the usual one about the current PIN.
    EXPECT_EQ(error("set_hidden_pin", {{"oldPin", "0000"}, {"newPin", "2468"}}),
              "连续输错 3 次，锁定 30 秒");
    EXPECT_EQ(error("set_hidden_pin", {{"oldPin", "1357"}, {"newPin", "2468"}}),
              "连续输错被临时锁定，30 秒后再试");
    EXPECT_EQ(verify("1357"), "连续输错被临时锁定，30 秒后再试");

    advance(30);
    ok("set_hidden_pin", {{"oldPin", "1357"}, {"newPin", "2468"}});
    // The old PIN now fails, and 2 tries left shows that the change began with a clean counter.
    EXPECT_EQ(verify("1357"), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(verify("2468"), "ok");
}

TEST_F(HiddenPin, RemovalChecksThePinAndKeepsNotesHidden) {
    // Nothing set: succeeds whatever is passed and changes nothing.
    EXPECT_EQ(ok("clear_hidden_pin", {{"currentPin", "x"}}), Json(nullptr));
    // Removing nothing must not create counter rows as a side effect.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'hidden_pin%'"),
              0);

    auto id = note("秘密");
    ok("set_note_hidden", {{"id", id}, {"hidden", true}});
    ok("set_hidden_pin", {{"newPin", "1357"}, {"hint", "odd"}});
    EXPECT_EQ(error("clear_hidden_pin", {{"currentPin", "0000"}}), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(error("clear_hidden_pin", {{"currentPin", "0000"}}), "PIN 错误，还可尝试 1 次");
    EXPECT_EQ(error("clear_hidden_pin", {{"currentPin", "0000"}}), "连续输错 3 次，锁定 30 秒");
    EXPECT_EQ(error("clear_hidden_pin", {{"currentPin", "1357"}}),
              "连续输错被临时锁定，30 秒后再试");
    advance(31);
    EXPECT_EQ(ok("clear_hidden_pin", {{"currentPin", "1357"}}), Json(nullptr));
    // The pattern also covers the hint, the counter and the lock end, so no trace of the old PIN
    // carries over to a new one.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'hidden_pin%'"),
              0);
    EXPECT_EQ(ok("is_hidden_pin_set"), Json(false));
    EXPECT_EQ(value<std::int64_t>("SELECT is_hidden FROM notes WHERE id = ?1", id), 1);
}

TEST_F(HiddenPin, DamagedSettingsRows) {
    struct Case {
        std::string hash;
        std::optional<std::string> salt;
        std::string check_text;
    };
    const std::string good_salt = crypto::base64_encode(crypto::random_salt());
    const std::string good_hash = crypto::base64_encode(crypto::Key{});
    // The cases follow the order of the checks: hash first, then salt, then derivation. The later
    // ones need a well-formed hash to get that far.
    const Case cases[] = {
        {"", good_salt, "PIN 哈希长度异常"},
        {"AAAA", good_salt, "PIN 哈希长度异常"},
        {"not base64!", good_salt, "PIN 哈希 base64 解码失败: "},
        {good_hash, std::nullopt, "PIN 数据损坏：盐缺失"},
        {good_hash, "%%%", "PIN 盐 base64 解码失败: "},
        {good_hash, "AAAA", "密钥派生失败: "},  // a 3-byte salt Argon2 refuses
    };
    for (const auto& c : cases) {
        exec("DELETE FROM app_config");
        set_setting("hidden_pin_hash", c.hash);
        if (c.salt) set_setting("hidden_pin_salt", *c.salt);
        // The presence of the hash row decides, not its content, so damaged data is never taken
        // for having no PIN.
        EXPECT_EQ(ok("is_hidden_pin_set"), Json(true));
        // Compared by prefix, because the texts ending in a colon go on with a detail from the
        // failing step.
        EXPECT_EQ(verify("1234").rfind(c.check_text, 0), 0u) << c.hash << " → " << verify("1234");
        // The same row breaks a change the same way.
        auto change = error("set_hidden_pin", {{"oldPin", "1234"}, {"newPin", "5678"}});
        EXPECT_EQ(change.rfind(c.check_text, 0), 0u) << change;
        // A failed change leaves the damaged row as it was and does not replace it with the new
        // PIN.
        EXPECT_EQ(setting("hidden_pin_hash"), c.hash);
    }
}

}  // namespace
