// Push, export and browsing against a real WebDAV server (rclone serve
// webdav on 127.0.0.1): the safety table, plain and sealed packages, the
// stored count, history rows, temporary files, account failures, the list
// rules, previews and names that need encoding.
#include <map>
#include <thread>

#include "dav_test.h"
#include "services/sync_container.h"
#include "services/sync_package_writer.h"
#include "services/sync_scheduler.h"
#include "services/sync_v1/runtime.h"
#include "services/webdav/snapshot_files.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

using json = nlohmann::json;

// Runs the sync commands through the fixture's ok and error helpers, then checks what they left in
// three places: the sync_history and app_config tables, the served folder and the data directory.
// Push tests run against a WebDAV peer, while the export tests use a plain fixture and inspect a
// local output folder. Many tests count history rows before and after a command, because a refusal
// and a failed transfer differ in whether they leave a row. The last count pushed with notes is
// kept in app_config and feeds the safety check of the next push, so tests reset or plant it
// first.
class PushTest : public DavSnapshotTest {
  protected:
    std::int64_t history_rows() { return value<std::int64_t>("SELECT COUNT(*) FROM sync_history"); }
    std::string stored(const std::string& key) {
        return value<std::string>(
            "SELECT COALESCE((SELECT value FROM app_config WHERE key = ?1), '<none>')", key);
    }
    std::string device_name() const { return snap::device_snapshot_name(); }
};

// Needs no WebDAV peer, since an export writes to a local path; its tests are therefore TEST_F and
// run once.
class ExportTest : public SnapshotTest {};

VL_DAV_SERVERS(PushTest);

TEST_P(PushTest, SafetyCheckTable) {
    // Each row is one state of the library: notes present, the stored text of the last push count,
    // and the expected refusal, if there is one. With 10 stored, 4 notes are refused because 4 * 2
    // = 8 is below 10, while 5 * 2 = 10 is not. With 9 stored, even 1 note passes, so small
    // earlier counts are exempt from the half rule. "+40" is read as 40, and "abc" acts like no
    // count, though an empty library is still refused.
    struct Case {
        int live;
        std::optional<std::string> last;
        std::optional<std::string> refusal;
    } cases[] = {
        {0, std::nullopt, "本机没有任何笔记"},
        {4, "10", "本机笔记数（4）比上次推送（10）少了一半以上"},
        {0, "abc", "本机没有任何笔记"},
        {5, "10", std::nullopt},
        {1, "9", std::nullopt},
        {1, "+40", "本机笔记数（1）比上次推送（40）少了一半以上"},
        {1, "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM notes");
        for (int i = 0; i < c.live; ++i)
            exec("INSERT INTO notes (title, content) VALUES ('n', '')");
        // A successful push stores its own count, so without this delete the row with 5 live notes
        // would leave "5" behind for the next one.
        exec("DELETE FROM app_config WHERE key = 'sync.v0_last_push_notes'");
        // A row without a last value leaves the key missing, as on a device that has not pushed
        // yet.
        if (c.last)
            exec("INSERT INTO app_config (key, value) VALUES ('sync.v0_last_push_notes', ?1)",
                 *c.last);
        std::int64_t rows = history_rows();
        json args = {{"config", config()},
                     {"scope",
                      {{"notes", true},
                       {"images", false},
                       {"pdfs", false},
                       {"sources", false},
                       {"settings", false}}}};
        if (c.refusal) {
            // Compares the whole text, prefix included: the refusal must carry "PUSH_SAFETY:"
            // directly before the message, with nothing after it.
            EXPECT_EQ(error("sync_webdav_push", args), "PUSH_SAFETY:" + *c.refusal);
            EXPECT_EQ(history_rows(), rows) << "a refusal writes no row";
        } else {
            auto result = ok("sync_webdav_push", args);
            EXPECT_EQ(result["stats"]["notesCount"], c.live);
            // The new count replaces whatever was stored, even unreadable text: the last row
            // starts from "abc" and ends with "1".
            EXPECT_EQ(stored("sync.v0_last_push_notes"), std::to_string(c.live));
            EXPECT_EQ(history_rows(), rows + 1);
        }
    }
    // force skips the check.
    exec("DELETE FROM notes");
    // The library is empty here, which the first row of the table shows is refused without force.
    auto forced =
        ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}, {"force", true}});
    EXPECT_EQ(forced["stats"]["notesCount"], 0);
}

TEST_P(PushTest, PlainAndSealedPushesLandUnderTheDeviceNames) {
    fill_data();
    auto plain = ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}});
    EXPECT_EQ(plain["stats"]["notesCount"], 3);
    EXPECT_EQ(plain["stats"]["assetsSize"], 1012);
    EXPECT_TRUE(plain["finishedAt"].get<std::string>().find('T') != std::string::npos);
    EXPECT_EQ(device_name(), "vl-sync-test_box.zip");
    ASSERT_TRUE(fs::exists(remote("vl-sync-test_box.zip")));
    // The manifest has to be the last entry of the archive.
    EXPECT_EQ(entry_names(remote("vl-sync-test_box.zip")).back(), "manifest.json");
    EXPECT_EQ(stored("sync.v0_last_push_notes"), "3");
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
    auto row = value<std::string>(
        "SELECT direction || '|' || success || '|' || stats_json FROM sync_history ORDER BY id "
        "DESC LIMIT 1");
    // Direction, success flag and the serialized stats are compared as one string, so a change in
    // the stats layout fails here as well as a wrong number.
    EXPECT_EQ(row, "push|1|" + snap::stats_text({3, 2, 1, 2, 0, 1, 1012}));

    auto sealed = ok("sync_webdav_push",
                     {{"config", config()}, {"scope", all_scope()}, {"backupPassword", "bk"}});
    // A sealed push takes the plain name plus ".enc", so the two kinds do not overwrite each other
    // on the server.
    const fs::path enc = remote("vl-sync-test_box.zip.enc");
    ASSERT_TRUE(fs::exists(enc));
    auto container = test_support::read_file(enc);
    // The argument is a view into the string's bytes, so container must stay alive and unchanged
    // during the call.
    auto archive = snap::decrypt_snapshot(
        {reinterpret_cast<const std::uint8_t*>(container.data()), container.size()}, "bk");
    ASSERT_TRUE(archive) << archive.error().display();
    // The sealed file is 52 bytes longer than the archive inside it; an archive of 2000 bytes
    // would give a file of 2052. A change to the container layout shows up here.
    EXPECT_EQ(container.size(), archive->size() + 52);
    EXPECT_TRUE(fs::exists(remote("vl-sync-test_box.zip"))) << "the plain package stays";
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());

    // A push without notes leaves the stored count alone.
    exec("UPDATE app_config SET value = '77' WHERE key = 'sync.v0_last_push_notes'");
    // The planted 77 differs from the 3 notes in the library, so a push that stored its count
    // despite leaving notes out of the scope would be noticed.
    ok("sync_webdav_push", {{"config", config()},
                            {"scope",
                             {{"notes", false},
                              {"images", true},
                              {"pdfs", false},
                              {"sources", false},
                              {"settings", false}}},
                            {"force", true}});
    EXPECT_EQ(stored("sync.v0_last_push_notes"), "77");
}

TEST_P(PushTest, FailuresAreRecordedAndLeaveNoTemporaryFiles) {
    fill_data();
    struct Case {
        json args;
        std::string text;
        // Whether the failure adds a history row. The missing account password is refused before a
        // row is written; an empty backup password, a rejected login, a missing folder and an
        // unreachable host are recorded.
        bool row;
    } cases[] = {
        {{{"config", config("wrong")}, {"scope", all_scope()}},
         "认证失败，请检查用户名/密码",
         true},
        {{{"config", config()}, {"scope", all_scope()}, {"backupPassword", ""}},
         "备份密码不能为空",
         true},
        {{{"config", {{"url", peer_->url() + "/" + folder_}, {"username", "nobody"}}},
          {"scope", all_scope()}},
         "未配置密码，请先在设置中保存 WebDAV 密码",
         false},
        {{{"config",
           {{"url", peer_->url() + "/no-such-folder/deeper"},
            {"username", kDavUser},
            {"password", kDavPassword}}},
          {"scope", all_scope()}},
         "云端文件夹不存在，请先在 WebDAV 服务端创建",
         true},
        {{{"config",
           {{"url", "http://127.0.0.1:1/dav"}, {"username", kDavUser}, {"password", kDavPassword}}},
          {"scope", all_scope()}},
         "上传失败: ",
         true},
    };
    for (const auto& c : cases) {
        std::int64_t rows = history_rows();
        std::string text = error("sync_webdav_push", c.args);
        // A prefix match, because the upload error goes on with details after "上传失败: ". The full
        // returned text is kept for the comparison with the row.
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        EXPECT_EQ(history_rows(), rows + (c.row ? 1 : 0)) << c.text;
        if (c.row) {
            // The error column must hold exactly the text the caller received, and the stats are
            // an empty object, not zero counts.
            EXPECT_EQ(value<std::string>("SELECT success || '|' || error || '|' || stats_json FROM "
                                         "sync_history ORDER BY id DESC LIMIT 1"),
                      "0|" + text + "|{}");
        }
        EXPECT_TRUE(temp_leftovers(data_dir()).empty()) << c.text;
    }
    // None of the failed pushes may store a count, or the next safety check would compare against
    // a backup that did not reach the server.
    EXPECT_EQ(stored("sync.v0_last_push_notes"), "<none>");
}

TEST_P(PushTest, ConcurrentPushesLeaveAnIntactPackage) {
    fill_data();
    // Calls the service directly instead of the command, so three threads can push at once from
    // the same database and data directory. An empty optional gives a plain package, a password a
    // sealed one.
    auto push = [this](std::optional<std::string> backup) {
        return snap::push_snapshot(data_dir(), *state_->db, snap::SyncScope::all(), "1",
                                   {peer_->url() + "/" + folder_, kDavUser, kDavPassword}, backup);
    };
    velmora::Result<snap::SyncResult> a, b, c;
    {
        // Each thread writes its own result, and the jthreads join at the closing brace. The
        // results are therefore complete before they are read below.
        std::jthread t1([&] { a = push(std::nullopt); });
        std::jthread t2([&] { b = push(std::nullopt); });
        std::jthread t3([&] { c = push("pw"); });
    }
    ASSERT_TRUE(a && b && c);
    // Two of the pushes compete for this one name. Whichever lands last, the file must open as a
    // whole package with a readable manifest, not a mix of both uploads.
    auto reader = snap::PackageReader::open_file(remote("vl-sync-test_box.zip"));
    ASSERT_TRUE(reader);
    auto manifest = snap::read_package_manifest(*reader, "missing");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->stats.notes_count, 3u);
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

TEST_F(ExportTest, WritesBesideTheTargetAndKeepsTheOldFileOnFailure) {
    fill_data();
    test_support::TempDir out;
    const fs::path target = out.path() / "backup.zip";
    auto plain =
        ok("sync_export_to_file", {{"scope", all_scope()}, {"targetPath", target.string()}});
    EXPECT_EQ(plain["stats"]["notesCount"], 3);
    EXPECT_EQ(entry_names(target).back(), "manifest.json");

    const fs::path sealed_target = out.path() / "backup.enc";
    ok("sync_export_to_file",
       {{"scope", all_scope()}, {"targetPath", sealed_target.string()}, {"backupPassword", "x"}});
    EXPECT_TRUE(snap::is_encrypted_snapshot(sealed_target).value_or(false));
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());

    // The next export aims at the file that already exists and fails on its empty password, so the
    // bytes saved here must still be there afterwards.
    std::string before = test_support::read_file(target);
    EXPECT_EQ(
        error("sync_export_to_file",
              {{"scope", all_scope()}, {"targetPath", target.string()}, {"backupPassword", ""}}),
        "备份密码不能为空");
    EXPECT_EQ(test_support::read_file(target), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(out.path())) beside.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before comparing. An exact
    // list also catches a partial file left beside the target.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"backup.enc", "backup.zip"}));
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
    // Two exports succeeded and one failed, and the failure is recorded too, unlike a push refused
    // by the safety check.
    EXPECT_EQ(value<std::string>("SELECT group_concat(direction || success, ',') FROM "
                                 "(SELECT * FROM sync_history ORDER BY id)"),
              "export1,export1,export0");
}

// A package holds the whole library: written for its owner alone, in a
// folder other users may enter and over an earlier file they could read.
TEST_F(ExportTest, AnExportedPackageIsUnreadableByAnotherUser) {
    fill_data();
    test_support::ScopedUmask umask;
    test_support::SharedTempDir out;
    const fs::path plain = out.path() / "backup.zip";
    const fs::path sealed = out.path() / "backup.enc";
    test_support::write_file(plain, "an earlier export");
    // Proves the starting point: if the earlier file were already private, the mode checks below
    // would pass without showing that the export tightened it.
    ASSERT_TRUE(test_support::readable_by_another_user(plain));
    ok("sync_export_to_file", {{"scope", all_scope()}, {"targetPath", plain.string()}});
    ok("sync_export_to_file",
       {{"scope", all_scope()}, {"targetPath", sealed.string()}, {"backupPassword", "x"}});
    for (const fs::path& target : {plain, sealed}) {
        // 0600 gives read and write to the owner and nothing to group or others. The plain target
        // replaces a readable file and the sealed one is new, so both ways of creating a target
        // are covered.
        EXPECT_EQ(test_support::mode_of(target), 0600u) << target;
        EXPECT_FALSE(test_support::readable_by_another_user(target)) << target;
    }
    EXPECT_EQ(entry_names(plain).back(), "manifest.json");
}

// What an export killed before its rename left beside its target goes with
// the next export to that target; others' files stay.
TEST_F(ExportTest, TheNextExportRemovesWhatAKilledOneLeftBesideItsTarget) {
    fill_data();
    test_support::TempDir out;
    const fs::path target = out.path() / "backup.zip";
    // The first two names are leftovers of this target: the bare suffix, and the suffix with six
    // more characters. The others must survive: another target's leftover, a seven-character
    // ending and an unrelated name.
    for (const char* name :
         {"backup.zip.sync-tmp-partial", "backup.zip.sync-tmp-partial.a1B2c3",
          "other.zip.sync-tmp-partial", "backup.zip.sync-tmp-partial.toolong", "backup.zip.old"})
        test_support::write_file(out.path() / name, std::string(5000, 'p'));
    // The ending "dir123" has the six characters of a real leftover, but this is a directory, so
    // the cleanup must pass it over.
    fs::create_directories(out.path() / "backup.zip.sync-tmp-partial.dir123");
    // The plain export runs first and the sealed one then replaces it at the same path, which is
    // why the target is expected to be encrypted at the end.
    for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
        nlohmann::json args = {{"scope", all_scope()}, {"targetPath", target.string()}};
        if (password) args["backupPassword"] = *password;
        ok("sync_export_to_file", args);
    }
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(out.path())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{
                          "backup.zip", "backup.zip.old", "backup.zip.sync-tmp-partial.dir123",
                          "backup.zip.sync-tmp-partial.toolong", "other.zip.sync-tmp-partial"}));
    EXPECT_TRUE(snap::is_encrypted_snapshot(target).value_or(false));
}

TEST_P(PushTest, ConnectionTestAndListingRules) {
    EXPECT_TRUE(ok("sync_webdav_test", {{"url", peer_->url() + "/" + folder_},
                                        {"username", kDavUser},
                                        {"password", kDavPassword}})
                    .is_null());
    EXPECT_EQ(
        error("sync_webdav_test",
              {{"url", peer_->url() + "/" + folder_}, {"username", kDavUser}, {"password", "bad"}}),
        "认证失败，请检查用户名/密码");
    EXPECT_TRUE(error("sync_webdav_test", {{"url", peer_->url() + "/no-such-folder"},
                                           {"username", kDavUser},
                                           {"password", kDavPassword}})
                    .starts_with("云端文件夹不存在或路径无效（404）"));

    EXPECT_EQ(ok("sync_webdav_list_snapshots", {{"config", config()}}), json::array());
    // The uploaded content is a single "x", so the listing must work from names without opening a
    // package. "notes.zip" lacks the prefix and is left out, and a doubled prefix is stripped
    // twice, giving the device "box".
    for (const char* name : {"vl-sync-laptop.zip.enc", "vl-sync-laptop.zip", "vl-sync-desk.zip",
                             "notes.zip", "vl-sync-vl-sync-box.zip", "vl-sync-a b#c笔记.zip"})
        put_remote(name, "x");
    auto listed = ok("sync_webdav_list_snapshots", {{"config", config()}});
    std::vector<std::string> order;
    for (const auto& e : listed)
        order.push_back(e["filename"].get<std::string>() + "=" + e["device"].get<std::string>());
    // Entries are ordered by device, not by file name: "box" comes before "desk" although its file
    // name starts with "vl-sync-vl-". For the same device the plain package precedes the sealed
    // one, although the sealed one was uploaded first.
    EXPECT_EQ(order, (std::vector<std::string>{"vl-sync-a b#c笔记.zip=a b#c笔记",
                                               "vl-sync-vl-sync-box.zip=box",
                                               "vl-sync-desk.zip=desk", "vl-sync-laptop.zip=laptop",
                                               "vl-sync-laptop.zip.enc=laptop"}));
    EXPECT_EQ(error("sync_webdav_list_snapshots", {{"config", config("bad")}}),
              "认证失败，请检查用户名/密码");
    // This user name has no stored password and the config gives none, so the answer is the
    // missing password, not a failed login.
    EXPECT_EQ(error("sync_webdav_list_snapshots",
                    {{"config", {{"url", peer_->url()}, {"username", "stranger"}}}}),
              "未配置密码，请先在设置中保存 WebDAV 密码");
    // The stored password of the user name stands in for an empty one.
    ok("sync_save_webdav_password", {{"username", kDavUser}, {"password", kDavPassword}});
    EXPECT_EQ(ok("sync_webdav_list_snapshots", {{"config", config("")}}).size(), 5u);
}

TEST_P(PushTest, PreviewOfPlainSealedMissingAndForeignFiles) {
    fill_data();
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}});
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}, {"backupPassword", "k"}});
    // Both packages are on the server; without a filename the preview reads the plain one, since a
    // sealed one gives an error.
    auto manifest = ok("sync_webdav_preview", {{"config", config()}});
    EXPECT_EQ(manifest["device"], "Test Box");
    EXPECT_EQ(manifest["stats"]["notesCount"], 3);
    EXPECT_EQ(manifest["dbUserVersion"], 73);

    const std::string plain_bytes = test_support::read_file(remote("vl-sync-test_box.zip"));
    const std::string sealed_bytes = test_support::read_file(remote("vl-sync-test_box.zip.enc"));
    // The names and contents are swapped on purpose: a plain archive called ".enc" must preview
    // normally and a sealed one called ".zip" must be reported as encrypted, so the bytes decide
    // and not the suffix.
    put_remote("plain named.zip.enc", plain_bytes);
    put_remote("sealed#named 笔记.zip", sealed_bytes);
    put_remote("not-a-zip.zip", "hello, this is no archive");
    // Four signature bytes and 18 zero bytes make the 22-byte end record of a ZIP without entries.
    // It parses as an archive, so the preview gets past the ZIP error and fails on the missing
    // manifest.
    put_remote("empty-zip.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    struct Case {
        std::optional<std::string> filename;
        std::string text;  // "" for a manifest
    } cases[] = {
        {"plain named.zip.enc", ""},
        {"vl-sync-test_box.zip.enc",
         "该快照已加密，无法预览内容清单；如需恢复请在恢复时输入备份密码"},
        {"sealed#named 笔记.zip", "该快照已加密，无法预览内容清单；如需恢复请在恢复时输入备份密码"},
        {"missing.zip", "未找到: 云端暂无同步数据，请先推送"},
        {"not-a-zip.zip", "解析云端 ZIP 失败: "},
        {"empty-zip.zip", "云端 ZIP 缺少 manifest.json"},
    };
    for (const auto& c : cases) {
        json args = {{"config", config()}};
        if (c.filename) args["filename"] = *c.filename;
        if (c.text.empty()) {
            EXPECT_EQ(ok("sync_webdav_preview", args)["stats"]["notesCount"], 3);
        } else {
            // The failure message dereferences the filename, so a row that expects an error must
            // name a file.
            EXPECT_TRUE(error("sync_webdav_preview", args).starts_with(c.text)) << *c.filename;
        }
    }
    EXPECT_EQ(error("sync_webdav_preview", {{"config", config("bad")}}),
              "认证失败，请检查用户名/密码");
}

}  // namespace
}  // namespace snapshot_test

namespace snapshot_test {
namespace {

TEST_P(PushTest, ScheduledRunPushesWithTheStoredAccountSealed) {
    fill_data();
    exec("INSERT INTO app_config (key, value) VALUES ('sync.webdav_url', ?1)",
         peer_->url() + "/" + folder_);
    exec("INSERT INTO app_config (key, value) VALUES ('sync.webdav_username', ?1)",
         std::string(kDavUser));
    ok("sync_save_webdav_password", {{"username", kDavUser}, {"password", kDavPassword}});
    // The stored backup password is what makes the scheduled push sealed; no password is passed to
    // run_push.
    ok("sync_save_backup_password", {{"password", "stored-backup"}});
    EventRecorder events;
    velmora::services::sync_scheduler::run_push(
        {&invoker_.states(), &events, "1.0"}, velmora::services::sync_scheduler::kSchedulerSource);
    auto sent = events.all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "sync:auto-triggered");
    // Compares the serialized payload, so key order counts and an extra key would fail the test.
    EXPECT_EQ(sent[0].payload.dump(),
              R"({"success":true,"stats":)" + snap::stats_text({3, 2, 1, 2, 0, 1, 1012}) + "}");
    auto container = test_support::read_file(remote("vl-sync-test_box.zip.enc"));
    EXPECT_TRUE(snap::decrypt_snapshot(
                    {reinterpret_cast<const std::uint8_t*>(container.data()), container.size()},
                    "stored-backup")
                    .has_value());
    // The two digits after "push" are the success flag and the test that finished_at is set, so
    // "push11" means a row that was both successful and closed.
    EXPECT_EQ(value<std::string>("SELECT direction || success || (finished_at IS NOT NULL) || "
                                 "stats_json FROM sync_history"),
              "push11" + snap::stats_text({3, 2, 1, 2, 0, 1, 1012}));
    EXPECT_EQ(stored("sync.v0_last_push_notes"), "3");
}

}  // namespace
}  // namespace snapshot_test
