// The sync history as the UI lists it, the rows of two-phase runs and the
// repair of a row its process never finished; and the stored passwords.
#include "crypto/crypto.h"
#include "services/sync_history.h"
#include "services/sync_passwords.h"
#include "services/sync_scheduler.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

namespace ss = velmora::services::sync;
using json = nlohmann::json;

// Adds nothing to the base fixture but a suite name; ok, error, exec and value come from there.
class HistoryTest : public SnapshotTest {};

TEST_F(HistoryTest, ListNewestFirstWithItsLimit) {
    // The seconds are padded to two digits so that the times sort as text: row 5 gets 10:00:05,
    // row 24 gets 10:00:24. The one bound value fills both the start and the finish.
    for (int i = 0; i < 25; ++i)
        exec(
            "INSERT INTO sync_history (direction, started_at, finished_at, success, stats_json) "
            "VALUES ('push', ?1, ?1, 1, '{\"notesCount\":1}')",
            "2024-01-01 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    auto listed = ok("sync_list_history");
    // With no limit given, 20 of the 25 rows come back: seconds 24 down to 05, so rows 00 to 04
    // are cut off.
    ASSERT_EQ(listed.size(), 20u);
    EXPECT_EQ(listed[0]["startedAt"], "2024-01-01 10:00:24");
    EXPECT_EQ(listed[19]["startedAt"], "2024-01-01 10:00:05");
    EXPECT_EQ(listed[0]["statsJson"], "{\"notesCount\":1}");
    // The statistics go to the UI as the stored text, not as a parsed object.
    EXPECT_TRUE(listed[0]["statsJson"].is_string());
    EXPECT_EQ(listed[0]["success"], true);
    EXPECT_TRUE(listed[0]["error"].is_null());
    // Zero is a real limit and gives an empty list, while null counts as not given and falls back
    // to 20. A negative number and a string are both refused, each with its own kind of error.
    EXPECT_EQ(ok("sync_list_history", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("sync_list_history", {{"limit", 3}}).size(), 3u);
    EXPECT_EQ(ok("sync_list_history", {{"limit", nullptr}}).size(), 20u);
    EXPECT_NE(error("sync_list_history", {{"limit", -1}}).find("invalid value"), std::string::npos);
    EXPECT_NE(error("sync_list_history", {{"limit", "5"}}).find("invalid type"), std::string::npos);
    // The keys are compared as a sequence, so a field that moves fails here just as a renamed one
    // does.
    std::vector<std::string> keys;
    for (const auto& [key, _] : listed[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "direction", "startedAt", "finishedAt",
                                              "success", "error", "statsJson"}));
}

TEST_F(HistoryTest, UnfinishedRowsAreClosedAtTheirStart) {
    // A push begun by a process that ended before it finished.
    auto row = ss::begin_history(*state_->db, "push");
    ASSERT_TRUE(row);
    // An open row already reads as not successful; only the null finish time tells it apart from a
    // failed run.
    auto open = ok("sync_list_history");
    EXPECT_TRUE(open[0]["finishedAt"].is_null());
    EXPECT_EQ(open[0]["success"], false);
    // The real end of the run is unknown, so the repair takes the start time as the finish and
    // puts the reason into the error.
    ASSERT_TRUE(velmora::services::sync_scheduler::close_unfinished_history(*state_->db));
    auto closed = ok("sync_list_history")[0];
    EXPECT_EQ(closed["finishedAt"], closed["startedAt"]);
    EXPECT_EQ(closed["error"], "操作未完成：应用在执行过程中被关闭或意外退出，结果未知");

    // One-shot rows: the manifest's statistics, or the failure's text.
    snap::SyncManifest manifest;
    // A count is set so that the statistics have something to carry; the expected text is built
    // with stats_text, which keeps the check free of the exact JSON layout.
    manifest.stats.notes_count = 4;
    ss::record_history(*state_, "import", "2030-01-01 00:00:00", manifest);
    // The last argument is either a manifest or an error. This pull starts one second after the
    // import, so it is listed first, and the limit of 2 leaves out the push row from above.
    ss::record_history(*state_, "pull", "2030-01-01 00:00:01",
                       std::unexpected(velmora::AppError::not_found("云端暂无同步数据，请先推送")));
    auto rows = ok("sync_list_history", {{"limit", 2}});
    EXPECT_EQ(rows[0]["direction"], "pull");
    // The prefix comes from the kind of error, not_found, and is stored together with the message.
    EXPECT_EQ(rows[0]["error"], "未找到: 云端暂无同步数据，请先推送");
    EXPECT_EQ(rows[0]["statsJson"], "{}");
    EXPECT_EQ(rows[1]["statsJson"], snap::stats_text(manifest.stats));
    // A one-shot row is written with its finish time already set, so it needs no later repair.
    EXPECT_FALSE(rows[1]["finishedAt"].is_null());

    // A failed insert is logged and passed over.
    test_support::LogCapture logs;
    // Comes last because the checks above need a working database. The failed insert must not
    // escape from record_history; the test looks for it in the log.
    poison_db();
    ss::record_history(*state_, "import", "2030-01-01 00:00:02", manifest);
    EXPECT_TRUE(logs.contains("[sync] 写入同步历史失败（不影响导入结果）"));
}

class PasswordTest : public SnapshotTest {};

TEST_F(PasswordTest, SaveReadAndDeleteBothKinds) {
    EXPECT_EQ(error("sync_save_backup_password", {{"password", ""}}), "备份密码不能为空");
    EXPECT_EQ(ok("sync_has_backup_password"), false);
    EXPECT_TRUE(ok("sync_get_backup_password").is_null());
    ok("sync_save_backup_password", {{"password", "first"}});
    // Reads the stored column directly, since the commands return only the opened password and
    // could not show that two saves of "first" differ.
    std::string sealed_once =
        value<std::string>("SELECT value FROM app_config WHERE key = 'sync.backup_pw_enc'");
    ok("sync_save_backup_password", {{"password", "first"}});
    std::string sealed_twice =
        value<std::string>("SELECT value FROM app_config WHERE key = 'sync.backup_pw_enc'");
    EXPECT_NE(sealed_once, sealed_twice) << "a fresh nonce each time";
    // The stored form is bare base64, without the "enc:v1:" prefix.
    EXPECT_FALSE(sealed_once.starts_with("enc:v1:"));
    EXPECT_TRUE(velmora::crypto::base64_decode(sealed_once).has_value());
    EXPECT_EQ(error("sync_save_backup_password", {{"password", ""}}), "备份密码不能为空");
    // The refused save just above has left the earlier password in place.
    EXPECT_EQ(ok("sync_get_backup_password"), "first");
    EXPECT_EQ(ok("sync_has_backup_password"), true);
    ok("sync_delete_backup_password");
    // Deleting a password that is already gone still succeeds.
    ok("sync_delete_backup_password");
    EXPECT_EQ(ok("sync_has_backup_password"), false);

    ok("sync_save_webdav_password", {{"username", "a"}, {"password", "one"}});
    ok("sync_save_webdav_password", {{"username", "a"}, {"password", "two"}});
    // The user name is the last part of the key, so a second save for "a" replaces the one row,
    // while "b" has a key of its own and finds nothing.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key = 'sync.webdav_pw_enc.a'"),
        1);
    EXPECT_EQ(ok("sync_get_webdav_password", {{"username", "a"}}), "two");
    EXPECT_EQ(ok("sync_has_webdav_password", {{"username", "a"}}), true);
    EXPECT_EQ(ok("sync_has_webdav_password", {{"username", "b"}}), false);
    EXPECT_TRUE(ok("sync_get_webdav_password", {{"username", "b"}}).is_null());
    // An empty password is stored like any other and then reads as none.
    ok("sync_save_webdav_password", {{"username", "e"}, {"password", ""}});
    EXPECT_EQ(ok("sync_has_webdav_password", {{"username", "e"}}), true);
    exec("UPDATE app_config SET value = '' WHERE key = 'sync.webdav_pw_enc.e'");
    EXPECT_EQ(ok("sync_has_webdav_password", {{"username", "e"}}), false);
    ok("sync_delete_webdav_password", {{"username", "a"}});
    EXPECT_EQ(ok("sync_has_webdav_password", {{"username", "a"}}), false);
}

TEST_F(PasswordTest, AValueSealedElsewhereIsAnErrorNotAbsence) {
    // Sealed under another host's key, as an imported database brings it.
    auto key = velmora::crypto::machine_key_for_host("another-machine");
    std::string secret = "elsewhere";
    auto blob = velmora::crypto::encrypt_bytes(
        key, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    ASSERT_TRUE(blob);
    // Written past the save command, which would seal with this machine's key, but in the same
    // form: base64 around the sealed bytes.
    exec("INSERT INTO app_config (key, value) VALUES ('sync.backup_pw_enc', ?1)",
         velmora::crypto::base64_encode(*blob));
    // Even the question whether a password exists opens the stored value, so a row that cannot be
    // opened gives an error, not true or false.
    for (const char* command : {"sync_has_backup_password", "sync_get_backup_password"})
        EXPECT_TRUE(error(command).starts_with("解密失败（可能密钥或数据损坏）")) << command;
    // Decoding comes before decryption, so this text fails one step earlier and with a different
    // message.
    exec("UPDATE app_config SET value = 'not base64!' WHERE key = 'sync.backup_pw_enc'");
    EXPECT_TRUE(error("sync_has_backup_password").starts_with("密文 base64 解析失败"));
}

}  // namespace
}  // namespace snapshot_test
