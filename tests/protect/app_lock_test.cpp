// The application lock through the dispatcher: five tries then a minute's
// lock-out, the status record, the auto-lock delay and its clamping, and its
// independence from the hidden-notes PIN.
#include <gtest/gtest.h>

#include "protect_fixture.h"

namespace {

using protect_test::g_now;
using protect_test::Json;
using protect_test::ProtectTest;

class AppLock : public ProtectTest {
  protected:
    // Turns success and failure alike into one string, so a test can follow a series of tries line
    // by line. A call without exactly one answer gives a text that equals no expected message.
    std::string verify(const std::string& password) {
        auto out = invoker_.call("app_lock_verify", {{"password", password}});
        if (!out.answered_once()) return "<not answered once>";
        return out.answer().ok ? "ok" : out.answer().error();
    }
};

TEST_F(AppLock, FiveWrongPasswordsLockTheCheckForAMinute) {
    EXPECT_EQ(verify("whatever"), "参数无效: 尚未设置进入密码");
    ok("app_lock_set_password", {{"newPassword", "open sesame"}});
    EXPECT_EQ(setting("app_lock_hash")->size(), 44u);
    // The tries differ from the password only in the capital O, so the comparison is
    // case-sensitive.
    for (int left : {4, 3, 2, 1})
        EXPECT_EQ(verify("Open sesame"), "密码错误，还可尝试 " + std::to_string(left) + " 次");
    EXPECT_EQ(verify("Open sesame"), "连续输错 5 次，锁定 60 秒");
    EXPECT_EQ(setting("app_lock_locked_until"), std::to_string(g_now + 60));
    // The right password is refused too while the lock-out lasts.
    EXPECT_EQ(verify("open sesame"), "连续输错被临时锁定，60 秒后再试");
    advance(59);
    EXPECT_EQ(verify("open sesame"), "连续输错被临时锁定，1 秒后再试");
    // The lock-out ends exactly at the stored second: one second is left after 59, and after 60
    // the check is open again.
    advance(1);
    EXPECT_EQ(verify("open sesame"), "ok");
    // A successful check clears both the failure count and the lock-out time.
    EXPECT_EQ(setting("app_lock_fail_count"), "0");
    EXPECT_EQ(setting("app_lock_locked_until"), "0");
}

TEST_F(AppLock, SetAndChangeRules) {
    EXPECT_EQ(error("app_lock_set_password", {{"newPassword", "abc"}}),
              "参数无效: 密码长度需在 4~64 之间");
    // The hint is searched for the password without regard to case: "ABCD!" contains "abcd". Four
    // characters are enough for the password itself, as the next successful set shows.
    EXPECT_EQ(error("app_lock_set_password", {{"newPassword", "abcd"}, {"hint", "ABCD!"}}),
              "参数无效: 提示不能包含密码本身（这会使保护失效）");
    // The delay can be stored before any password exists.
    ok("app_lock_set_auto_minutes", {{"minutes", 15}});
    ok("app_lock_set_password", {{"newPassword", "abcd"}, {"hint", " 四个字母 "}});
    // The hint comes back without the spaces around it.
    EXPECT_EQ(ok("app_lock_get_hint"), Json("四个字母"));
    EXPECT_EQ(error("app_lock_set_password", {{"newPassword", "efgh"}}),
              "参数无效: 已设置进入密码，需提供当前密码才能修改");
    EXPECT_EQ(error("app_lock_set_password", {{"oldPassword", "zzzz"}, {"newPassword", "efgh"}}),
              "参数无效: 当前密码不正确");
    EXPECT_EQ(setting("app_lock_fail_count"), "1");  // counted like a failed check
    // A change with the right current password resets the count that the wrong one raised.
    ok("app_lock_set_password", {{"oldPassword", "abcd"}, {"newPassword", "efgh"}});
    EXPECT_EQ(setting("app_lock_fail_count"), "0");
    EXPECT_EQ(verify("efgh"), "ok");
    // The delay is not touched by a set or a change.
    EXPECT_EQ(setting("app_lock_auto_minutes"), "15");
    EXPECT_EQ(ok("app_lock_status"), Json({{"enabled", true}, {"autoLockMinutes", 15}}));
}

TEST_F(AppLock, AutoLockDelayIsClampedOnWriteAndOnRead) {
    struct Write {
        std::int64_t minutes;
        const char* stored;
    };
    // Values outside 0 to 240 are moved to the nearer limit: -5 is stored as 0 and 1000 as 240,
    // while the limits themselves are kept.
    for (auto [minutes, stored] :
         {Write{-5, "0"}, Write{0, "0"}, Write{240, "240"}, Write{1000, "240"}}) {
        EXPECT_EQ(ok("app_lock_set_auto_minutes", {{"minutes", minutes}}), Json(nullptr));
        EXPECT_EQ(setting("app_lock_auto_minutes"), stored) << minutes;
    }
    // A number sent as a string is refused as an invalid argument, not converted. Only the start
    // of the message is compared.
    EXPECT_EQ(error("app_lock_set_auto_minutes", {{"minutes", "5"}})
                  .rfind("invalid args `minutes` for command `app_lock_set_auto_minutes`", 0),
              0u);

    struct Read {
        const char* stored;
        std::int64_t minutes;
    };
    // These values are written directly to the settings, past the clamping on write, so reading
    // has to cope with them. Text that is no number, or empty, reads as 0; spaces around a number
    // are ignored; 300 reads as 240 and -3 as 0.
    for (auto [stored, minutes] : {Read{"abc", 0}, Read{"300", 240}, Read{"500", 240},
                                   Read{" 12 ", 12}, Read{"-3", 0}, Read{"", 0}}) {
        set_setting("app_lock_auto_minutes", stored);
        // No password set: the lock is off, whatever the delay.
        EXPECT_EQ(ok("app_lock_status"), Json({{"enabled", false}, {"autoLockMinutes", minutes}}))
            << stored;
    }
}

TEST_F(AppLock, DisableChecksThePasswordAndForgetsHintAndDelay) {
    ok("app_lock_set_auto_minutes", {{"minutes", 10}});
    // Nothing set: succeeds and leaves the delay in place.
    EXPECT_EQ(ok("app_lock_disable", {{"currentPassword", "x"}}), Json(nullptr));
    EXPECT_EQ(setting("app_lock_auto_minutes"), "10");

    ok("app_lock_set_password", {{"newPassword", "pass word"}, {"hint", "two words"}});
    // A wrong password here gets the same message as a failed check and uses up one of the five
    // tries.
    EXPECT_EQ(error("app_lock_disable", {{"currentPassword", "password"}}),
              "密码错误，还可尝试 4 次");
    EXPECT_EQ(setting("app_lock_fail_count"), "1");
    EXPECT_EQ(ok("app_lock_disable", {{"currentPassword", "pass word"}}), Json(nullptr));
    // Disabling removes every app_lock row, the count and the delay included, so the status below
    // falls back to 0 minutes.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'app_lock%'"), 0);
    EXPECT_EQ(ok("app_lock_status"), Json({{"enabled", false}, {"autoLockMinutes", 0}}));
    EXPECT_EQ(ok("app_lock_get_hint"), Json(nullptr));
}

TEST_F(AppLock, PinAndPasswordCountTheirFailuresApart) {
    ok("app_lock_set_password", {{"newPassword", "same"}});
    // Both secrets are the same text, so only separate counters and lock-outs can explain the
    // different answers below.
    ok("set_hidden_pin", {{"newPin", "same"}});
    EXPECT_EQ(error("verify_hidden_pin", {{"pin", "nope"}}), "PIN 错误，还可尝试 2 次");
    EXPECT_EQ(error("verify_hidden_pin", {{"pin", "nope"}}), "PIN 错误，还可尝试 1 次");
    EXPECT_EQ(error("verify_hidden_pin", {{"pin", "nope"}}), "连续输错 3 次，锁定 30 秒");
    // The PIN has just been locked after its three tries, yet the password still starts with all
    // five.
    EXPECT_EQ(verify("nope"), "密码错误，还可尝试 4 次");
    EXPECT_EQ(verify("same"), "ok");
    // Passing the password check does not lift the lock-out of the PIN.
    EXPECT_EQ(error("verify_hidden_pin", {{"pin", "same"}}), "连续输错被临时锁定，30 秒后再试");
    // The count reads 0 although the PIN is still locked, so the count alone does not tell whether
    // a lock-out is running.
    EXPECT_EQ(setting("hidden_pin_fail_count"), "0");
    EXPECT_EQ(setting("app_lock_fail_count"), "0");
}

}  // namespace
