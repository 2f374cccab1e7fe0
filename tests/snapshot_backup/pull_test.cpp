// sync_webdav_pull against the real WebDAV servers (rclone serve webdav and
// webdav-server from npm on 127.0.0.1): a push taken back in both modes,
// plain and sealed, the default names, the failures with their history rows,
// and names that need encoding taken from the listing to the pull.
#include "dav_test.h"
#include "import_support.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

using json = nlohmann::json;

class PullTest : public DavSnapshotTest {
  protected:
    void SetUp() override {
        DavSnapshotTest::SetUp();
        invoker_.set_events(&events_);
    }

    json pull(json extra = json::object()) {
        json args = {{"config", config()}, {"mode", "merge"}};
        args.update(extra);
        return ok("sync_webdav_pull", args);
    }
    std::string titles() {
        return value<std::string>(
            "SELECT COALESCE(group_concat(title, '|'), '') FROM (SELECT title FROM notes ORDER BY "
            "id)");
    }
    // The newest history row: direction, success, error, stats.
    std::string last_history() {
        return value<std::string>(
            "SELECT direction || ' ' || success || ' ' || COALESCE(error, '-') || ' ' || "
            "stats_json FROM sync_history ORDER BY id DESC LIMIT 1");
    }
    std::size_t reloads() const { return events_.count("db:reloaded"); }

    EventRecorder events_;
};

VL_DAV_SERVERS(PullTest);

const std::string kPushedStats = snap::stats_text({3, 2, 1, 2, 0, 1, 1012});

TEST_P(PullTest, PushedDataComesBackInBothModes) {
    fill_data();
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}});
    const auto pushed_assets = import_test::tree(data_dir() / "vl_assets");

    // Local changes after the push: a note, an asset file, a changed asset
    // and the settings.
    exec("INSERT INTO notes (title, content) VALUES ('later', '')");
    test_support::write_file(data_dir() / "vl_assets/extra.bin", "EXTRA");
    test_support::write_file(data_dir() / "vl_assets/top.bin", "changed");
    test_support::write_file(data_dir() / "settings.json", "{}");

    // Merge: the database and settings come back, files the package lacks
    // stay, and so does a file the user changed since: it keeps its bytes,
    // and no backup folder is made.
    auto manifest = pull();
    EXPECT_EQ(manifest["device"], "Test Box");
    EXPECT_EQ(manifest["stats"]["notesCount"], 3);
    EXPECT_EQ(titles(), "note 0|note 1|note 2|gone");
    EXPECT_EQ(test_support::read_file(data_dir() / "settings.json"), "{\"theme\":\"dark\"}");
    EXPECT_EQ(test_support::read_file(data_dir() / "vl_assets/extra.bin"), "EXTRA");
    EXPECT_EQ(test_support::read_file(data_dir() / "vl_assets/top.bin"), "changed");
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("vl_assets.bak-")) << e.path();
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(last_history(), "pull 1 - " + kPushedStats);

    // Overwrite: the asset folder is the pushed one again.
    pull({{"mode", "overwrite"}});
    EXPECT_EQ(import_test::tree(data_dir() / "vl_assets"), pushed_assets);
    EXPECT_EQ(reloads(), 2u);
    EXPECT_EQ(last_history(), "pull 1 - " + kPushedStats);
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

// A sealed package is opened where it was downloaded: its pull makes no
// file in the data folder that the pull of the plain package does not make.
TEST_P(PullTest, ASealedPullLeavesNoDecipheredCopyOnDisk) {
    fill_data();
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}});
    ok("sync_webdav_push",
       {{"config", config()}, {"scope", all_scope()}, {"backupPassword", "bk"}});
    const auto by_plain = import_test::names_made({data_dir()}, [&] { pull(); });
    exec("DELETE FROM notes");
    const auto by_sealed = import_test::names_made({data_dir()}, [&] {
        pull({{"backupPassword", "bk"}});
    });
    EXPECT_EQ(titles(), "note 0|note 1|note 2|gone");
    EXPECT_TRUE(by_plain.count(".sync-tmp-pull.dl")) << "the watch sees the pull's files";
    for (const auto& name : by_sealed) EXPECT_TRUE(by_plain.count(name)) << name;
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

TEST_P(PullTest, SealedAndPlainPackagesUnderTheDefaultNames) {
    fill_data();
    ok("sync_webdav_push",
       {{"config", config()}, {"scope", all_scope()}, {"backupPassword", "bk"}});
    // Only the sealed package is on the server: a pull with the backup
    // password asks for the ".enc" name.
    exec("DELETE FROM notes");
    EXPECT_EQ(pull({{"backupPassword", "bk"}})["stats"]["notesCount"], 3);
    EXPECT_EQ(titles(), "note 0|note 1|note 2|gone");

    // Without a password the plain name is asked for, and it is missing.
    exec("DELETE FROM notes");
    EXPECT_EQ(error("sync_webdav_pull", {{"config", config()}, {"mode", "merge"}}),
              "未找到: 云端暂无同步数据，请先推送");
    EXPECT_EQ(titles(), "");

    // A plain package pulled with a backup password ignores the password.
    exec("INSERT INTO notes (title, content) VALUES ('only', '')");
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}, {"force", true}});
    exec("INSERT INTO notes (title, content) VALUES ('after', '')");
    EXPECT_EQ(pull({{"filename", "vl-sync-test_box.zip"},
                    {"backupPassword", "unused"}})["stats"]["notesCount"],
              1);
    EXPECT_EQ(titles(), "only");
    EXPECT_EQ(reloads(), 2u);
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

TEST_P(PullTest, FailuresReopenTheDatabaseAndRecordTheRow) {
    fill_data();
    ok("sync_webdav_push",
       {{"config", config()}, {"scope", all_scope()}, {"backupPassword", "bk"}});
    put_remote("not-a-zip.zip", "hello, this is no archive");
    exec("INSERT INTO notes (title, content) VALUES ('live', '')");
    const std::string live = titles();
    const std::string sealed = "vl-sync-test_box.zip.enc";

    struct Case {
        json args;
        std::string text;  // the failure text starts with it
    };
    const std::vector<Case> cases = {
        {{{"config", config("wrong")}, {"mode", "merge"}}, "认证失败，请检查用户名/密码"},
        {{{"config", config()}, {"mode", "merge"}, {"filename", "missing.zip"}},
         "未找到: 云端暂无同步数据，请先推送"},
        {{{"config",
           {{"url", peer_->url() + "/no-such-folder"},
            {"username", kDavUser},
            {"password", kDavPassword}}},
          {"mode", "overwrite"},
          {"filename", sealed}},
         "未找到: 云端暂无同步数据，请先推送"},
        {{{"config",
           {{"url", "http://127.0.0.1:1/dav"}, {"username", kDavUser}, {"password", kDavPassword}}},
          {"mode", "merge"}},
         "下载失败: "},
        {{{"config", config()}, {"mode", "merge"}, {"filename", sealed}},
         "云端快照已加密，请在拉取时提供备份密码"},
        {{{"config", config()}, {"mode", "overwrite"}, {"backupPassword", "wrong"}},
         "备份密码错误，或文件已损坏"},
        {{{"config", config()}, {"mode", "overwrite"}, {"filename", "not-a-zip.zip"}},
         "解析 ZIP 失败: "},
    };
    const auto assets = import_test::tree(data_dir() / "vl_assets");
    for (const auto& c : cases) {
        const std::string text = error("sync_webdav_pull", c.args);
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        EXPECT_EQ(titles(), live) << c.text;  // reopened, unchanged
        EXPECT_EQ(last_history(), "pull 0 " + text + " {}");
        EXPECT_EQ(import_test::tree(data_dir() / "vl_assets"), assets) << c.text;
        EXPECT_TRUE(temp_leftovers(data_dir()).empty()) << c.text;
    }
    EXPECT_EQ(reloads(), 0u);

    // No password at all: refused before anything else, no row.
    const auto rows = value<std::int64_t>("SELECT COUNT(*) FROM sync_history");
    EXPECT_EQ(
        error("sync_webdav_pull",
              {{"config", {{"url", config()["url"]}, {"username", "nobody"}}}, {"mode", "merge"}}),
        "未配置密码，请先在设置中保存 WebDAV 密码");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_history"), rows);
    // A stored password stands in for an empty one.
    ok("sync_save_webdav_password", {{"username", kDavUser}, {"password", kDavPassword}});
    EXPECT_EQ(ok("sync_webdav_pull",
                 {{"config", config("")}, {"mode", "merge"}, {"backupPassword", "bk"}})["device"],
              "Test Box");
}

TEST_P(PullTest, NamesWithSpaceHashAndCjkFromTheListingToThePull) {
    fill_data();
    ok("sync_webdav_push", {{"config", config()}, {"scope", all_scope()}});
    const std::string package = test_support::read_file(remote("vl-sync-test_box.zip"));
    put_remote("vl-sync-a b#c笔记.zip", package);

    std::string listed;
    for (const auto& e : ok("sync_webdav_list_snapshots", {{"config", config()}}))
        if (e["device"] == "a b#c笔记") listed = e["filename"];
    ASSERT_EQ(listed, "vl-sync-a b#c笔记.zip");
    exec("DELETE FROM notes");
    EXPECT_EQ(pull({{"filename", listed}})["stats"]["notesCount"], 3);
    EXPECT_EQ(titles(), "note 0|note 1|note 2|gone");
}

}  // namespace
}  // namespace snapshot_test
