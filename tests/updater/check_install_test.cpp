// updater_check's transitions and its take-over of a package left in the
// cache folder, the release channel over HTTP, and updater_install with its
// failures and the hand-over to the desktop through xdg-open.
#include "env_guard.h"
#include "lib/desktop_updater.h"
#include "services/updater_download/release_info.h"
#include "shell/plugin_opener.h"
#include "updater_fixture.h"

namespace {

using namespace updater_test;
using upd::Phase;

class UpdaterCheck : public UpdaterTest {};

// One state lives through all four answers, so each step starts in the phase the step before it
// left. Moving a block changes what the next one proves.
TEST_F(UpdaterCheck, WhatEachAnswerOfTheFacilityLeaves) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", 1000);

    // A failed check puts the phase back and sets no error.
    facility_->answer(std::unexpected(std::string("无法连接")));
    // The message is a fixed prefix followed by the facility's own error text. autoDownload is on
    // here to show that a failed check starts no download either.
    EXPECT_EQ(failure("updater_check", {{"autoDownload", true}}), "检查更新失败：无法连接");
    // Comparing the dump with that of a default snapshot covers every field at once, so a leftover
    // version, counter or error would show.
    EXPECT_EQ(ok("updater_state").dump(), upd::UpdaterSnapshot{}.to_json().dump());
    EXPECT_EQ(state_phases(events_), (std::vector<std::string>{"checking", "idle"}));

    // A download that fails, then the same version again: the failure stays.
    auto broken = d;
    // Only the address changes. Version and signature stay those of the published package, which
    // is why the later check counts as the same version.
    broken.download_url = rclone_url("/v2.0.1/missing.bin");
    facility_->answer(std::optional(broken));
    ok("updater_check", {{"autoDownload", true}});
    ASSERT_TRUE(wait_phase(Phase::Error));
    // The phase can be visible before the task that set it has finished, so the next command waits
    // for the end of the task as well.
    wait_task_end();
    // With autoDownload off, no new download can replace the kept error before the lines below
    // read it.
    auto again = ok("updater_check", {{"autoDownload", false}});
    EXPECT_EQ(again["phase"], "error");
    EXPECT_EQ(again["error"], "所有下载源都失败了");
    EXPECT_EQ(again["failures"].size(), 2u);

    // A newer version clears the failure and the counters.
    auto newer = publish("2.0.2", "/v2.0.2/A.bin", 1000);
    facility_->answer(std::optional(newer));
    auto fresh = ok("updater_check", {{"autoDownload", false}});
    EXPECT_EQ(fresh["phase"], "available");
    EXPECT_EQ(fresh["version"], "2.0.2");
    EXPECT_EQ(fresh["error"], nullptr);
    EXPECT_EQ(fresh["failures"].size(), 0u);

    // No newer release clears everything and forgets the update.
    facility_->answer(std::optional<upd::UpdateDescriptor>{});
    // An empty optional is a successful answer with nothing newer in it, unlike std::unexpected
    // above, which is a failed check. autoDownload on has nothing to fetch then.
    EXPECT_EQ(ok("updater_check", {{"autoDownload", true}}).dump(),
              upd::UpdaterSnapshot{}.to_json().dump());
    // The snapshot alone cannot show that the found release was forgotten. That start gives the
    // same refusal as before any check does.
    EXPECT_EQ(failure("updater_start"), "还没有检查到新版本");
}

TEST_F(UpdaterCheck, ACheckDuringADownloadChangesNothing) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", 1000);
    facility_->answer(std::optional(d));
    // Downloading is left to updater_start, so that the cache lock can be taken before a task
    // exists.
    ok("updater_check", {{"autoDownload", false}});
    std::unique_lock held(state_->cache_lock);  // the task waits for it
    EXPECT_EQ(ok("updater_start")["phase"], "downloading");
    // The start has sent its own state events by now. Clearing them leaves only what the second
    // check would send.
    events_.clear();
    EXPECT_EQ(ok("updater_check", {{"autoDownload", true}})["phase"], "downloading");
    // One check in total: the second command answered from the current state and did not ask the
    // facility again.
    EXPECT_EQ(facility_->checks(), 1);
    EXPECT_TRUE(events_.named(upd::kStateEvent).empty());
    // The lock has to go before the wait, since the task cannot reach Ready while the test holds
    // it.
    held.unlock();
    ASSERT_TRUE(wait_phase(Phase::Ready));
}

// Three later runs meet the same cache folder: an unchanged release, one with a new signature
// text, and a package altered on disk. Only the state is replaced between them, so whatever is
// taken over must come from disk.
TEST_F(UpdaterCheck, AVerifiedPackageIsTakenOverAfterARestart) {
    auto d = publish("2.0.1", "/v2.0.1/App.tar.gz", 300 * 1024);
    download_to_ready(d);

    install_state();  // the next run of the program
    test_support::LogCapture log;
    facility_->answer(std::optional(d));
    // The command's own answer is already ready although autoDownload is on, so the package was
    // verified within the check and no download was needed.
    auto taken = ok("updater_check", {{"autoDownload", true}});
    EXPECT_EQ(taken["phase"], "ready");
    EXPECT_EQ(taken["restored"], true);
    // Nothing was transferred in this run. Both counters are set to the size of the package found,
    // 300 * 1024 = 307200 bytes, so the progress reads as complete.
    EXPECT_EQ(taken["downloaded"], 300 * 1024);
    EXPECT_EQ(taken["total"], 300 * 1024);
    EXPECT_EQ(taken["speed"], 0);
    EXPECT_TRUE(log.contains("[updater] 复用上次下载好的 2.0.1："));
    EXPECT_EQ(ok("updater_install"), nullptr);

    // A release signed again (another signature text): no take-over, and
    // the old package stays until a download starts.
    install_state();
    // Version, address and package bytes stay as they were. The signature text is the one
    // difference from what was stored with the cached package.
    auto resigned = d;
    resigned.signature =
        base64(signer_->signature_file(rclone_file("/v2.0.1/App.tar.gz"), false, "again"));
    facility_->answer(std::optional(resigned));
    // autoDownload must be off: a download starting here would clear the old package, and the next
    // line could not find it.
    EXPECT_EQ(ok("updater_check", {{"autoDownload", false}})["phase"], "available");
    EXPECT_TRUE(fs::exists(updates_dir() / "App.tar.gz"));

    // A package altered on disk is dropped with the rest of the folder.
    install_state();
    // The first descriptor again, so that version and signature text match the stored ones and the
    // check gets as far as verifying the bytes.
    facility_->answer(std::optional(d));
    test_support::write_file(updates_dir() / "App.tar.gz", "altered");
    auto dropped = ok("updater_check", {{"autoDownload", false}});
    EXPECT_EQ(dropped["phase"], "available");
    EXPECT_TRUE(log.contains("[updater] 上次下载的更新包校验不过，丢弃：签名不匹配："));
    // An empty folder means that meta.json went too, so the next run finds no description of a
    // package that is gone.
    EXPECT_TRUE(fs::is_empty(updates_dir()));
}

// The package in the folder is good throughout and only meta.json varies: another signature,
// another version, no file name, a name that leaves the folder, and a name with no file behind it.
// Each must end in available, not in an error.
TEST_F(UpdaterCheck, MetaFilesThatAreNotTakenOver) {
    auto d = publish("2.0.1", "/v2.0.1/App.tar.gz", 1000);
    fs::create_directories(updates_dir());
    fs::copy_file(rclone_file("/v2.0.1/App.tar.gz"), updates_dir() / "App.tar.gz");
    // Set once, this answer serves all six checks below.
    facility_->answer(std::optional(d));
    for (const std::string& meta : {
             std::string(R"({"version":"2.0.1","signature":"x","file":"App.tar.gz"})"),
             std::string(R"({"version":"2.0.0","signature":")") + d.signature +
                 R"(","file":"App.tar.gz"})",
             std::string(R"({"version":"2.0.1","signature":")") + d.signature + R"("})",
             std::string(R"({"version":"2.0.1","signature":")") + d.signature +
                 R"(","file":"../App.tar.gz"})",
             std::string(R"({"version":"2.0.1","signature":")") + d.signature +
                 R"(","file":"gone.tar.gz"})",
         }) {
        // A fresh state for each text keeps one case from inheriting the phase of the case before.
        install_state();
        test_support::write_file(updates_dir() / "meta.json", meta);
        EXPECT_EQ(ok("updater_check", {{"autoDownload", false}})["phase"], "available") << meta;
    }
    install_state();
    // The counter-proof: the same package with a fitting meta.json is taken over, and an unknown
    // key does no harm. The package was copied only once, so this also shows that the five
    // refusals above left it on disk.
    test_support::write_file(updates_dir() / "meta.json",
                             std::string(R"({"version":"2.0.1","extra":1,"signature":")") +
                                 d.signature + R"(","file":"App.tar.gz"})");
    EXPECT_EQ(ok("updater_check", {{"autoDownload", false}})["phase"], "ready");
}

TEST_F(UpdaterCheck, TheReleaseChannelAsksEachEndpointInTurn) {
    auto d = publish("3.6.0", "/v3.6.0/A.tar.gz", 1000);
    // The document a release endpoint serves: the address and signature sit under the platform's
    // key, and the notes come out as the body of the state.
    nlohmann::json doc = {
        {"version", "3.6.0"},
        {"notes", "新版本"},
        {"platforms", {{"linux-x86_64", {{"url", d.download_url}, {"signature", d.signature}}}}}};
    fault_->script({{{"path", "/one.json"}, {"answers", {{{"status", 500}}}}},
                    {{"path", "/two.json"}, {"answers", {{{"body", "not json"}}}}},
                    {{"path", "/three.json"}, {"answers", {{{"body", doc.dump()}}}}},
                    {{"path", "/slow.json"}, {"answers", {{{"stall", 10}}}}}});
    auto c = config();
    // The first two endpoints fail in different ways, one by status and one by content. The find
    // must come from the third, with the earlier failures dropped. 3.5.3 is the running version,
    // so 3.6.0 counts as newer.
    c.facility = std::make_shared<upd::ReleaseFacility>(
        std::vector<std::string>{fault_->url("/one.json"), fault_->url("/two.json"),
                                 fault_->url("/three.json")},
        "3.5.3", nullptr);
    install_state(c);
    auto found = ok("updater_check", {{"autoDownload", false}});
    EXPECT_EQ(found["phase"], "available");
    EXPECT_EQ(found["version"], "3.6.0");
    EXPECT_EQ(found["body"], "新版本");

    // Every endpoint failing: each reason, and the time-out of a slow one.
    c.facility = std::make_shared<upd::ReleaseFacility>(
        std::vector<std::string>{fault_->url("/one.json"), fault_->url("/slow.json")}, "3.5.3",
        nullptr);
    // Shorter than the scripted stall, so the slow endpoint runs into the limit. The change takes
    // effect only once install_state has built a state from c.
    c.timings.check_timeout = std::chrono::milliseconds(500);
    install_state(c);
    auto text = failure("updater_check", {{"autoDownload", false}});
    // Reasons are joined in the order of the endpoints, each as address, colon, reason, with a
    // semicolon between them. For the slow one only the word for a time-out is looked for, not the
    // full wording.
    EXPECT_TRUE(text.starts_with("检查更新失败：" + fault_->url("/one.json") + "：HTTP 500；" +
                                 fault_->url("/slow.json") + "："))
        << text;
    EXPECT_NE(text.find("超时"), std::string::npos) << text;

    c.facility =
        std::make_shared<upd::ReleaseFacility>(std::vector<std::string>{}, "3.5.3", nullptr);
    install_state(c);
    // The prefix differs from that of a failed check because the set-up is refused: with an empty
    // list there is no endpoint to ask.
    EXPECT_EQ(failure("updater_check", {{"autoDownload", false}}),
              "初始化更新检查失败：没有配置更新地址");
}

class UpdaterInstall : public UpdaterTest {};

// Each round downloads, spoils one thing, expects the install to fail, mends it and installs again
// without a new download. That second success proves that the failure cost nothing.
TEST_F(UpdaterInstall, EveryFailureLeavesTheReadyPackageToTryAgain) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", 64 * 1024);
    fs::path package = updates_dir() / "A.bin";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
        std::string starts;
    };
    // The lambdas below hold this by reference. It is still empty when the table is built and is
    // filled in each round before spoil runs, so it has to be declared outside the loop.
    std::string good;
    for (const Case& c : std::vector<Case>{
             {"altered on disk", [&] { test_support::write_file(package, good + "x"); },
              [&] { test_support::write_file(package, good); }, "签名不匹配：更新包内容与签名不符"},
             {"deleted", [&] { fs::remove(package); },
              [&] { test_support::write_file(package, good); }, "读取更新包失败："},
             {"the facility refuses", [&] { facility_->fail_install("没有可用的软件中心"); },
              [&] { facility_->fail_install(std::nullopt); }, "安装失败：没有可用的软件中心"},
         }) {
        SCOPED_TRACE(c.what);
        // The round before ended with a successful install, a phase from which nothing can be
        // downloaded or installed again.
        install_state();
        download_to_ready(d);
        good = test_support::read_file(package);
        c.spoil();
        auto text = failure("updater_install");
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        auto s = ok("updater_state");
        EXPECT_EQ(s["phase"], "ready");
        // The text the command returned is also kept in the state, while the phase stays ready. A
        // successful install clears it again below.
        EXPECT_EQ(s["error"], text);
        c.mend();
        EXPECT_EQ(ok("updater_install"), nullptr);
        EXPECT_EQ(ok("updater_state")["error"], nullptr);
        // Without this the next round could take over the package and meta.json of this one
        // instead of downloading.
        fs::remove_all(updates_dir());
    }
    // One call each for the altered and the deleted package, whose failed attempts stopped before
    // the facility, and two for the refusal: 1 + 1 + 2 = 4.
    EXPECT_EQ(facility_->installs().size(), 4u);  // the refused one counts
}

TEST_F(UpdaterInstall, AMissingKeyIsNotAnEmptyKey) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", 1000);
    download_to_ready(d);
    for (std::optional<std::string> key :
         {std::optional<std::string>{}, std::optional<std::string>("")}) {
        auto c = config();
        c.pubkey = key;
        install_state(c);
        facility_->answer(std::optional(d));
        // No key: the cached package cannot be taken over, and a download
        // could not be verified either.
        ok("updater_check", {{"autoDownload", true}});
        ASSERT_TRUE(wait_phase(Phase::Error));
        wait_task_end();
        // The condition asks whether the optional holds a value, not what the string contains. A
        // key that is present but unusable and a key that is absent from the configuration must
        // give different reasons.
        EXPECT_EQ(*state_->snapshot().error,
                  key ? "更新包签名校验失败，已删除，请重新下载：公钥无效：缺少 untrusted comment "
                        "行和密钥行"
                      : "更新包签名校验失败，已删除，请重新下载：配置里缺少更新签名公钥");
    }
}

// A recording xdg-open first on PATH: what the desktop is handed.
class OpenerOnPath : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::write_file(bin_.path() / "xdg-open",
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record() +
                                     "'\nexit ${VL_TEST_OPENER_EXIT:-0}\n");
        // A file without execute permission would be passed over in the search of PATH, and a real
        // xdg-open might run instead.
        fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
        env_.set("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
    }
    std::string record() const { return bin_.file("opened.txt"); }

    test_support::TempDir bin_;
    test_support::EnvGuard env_;
};

TEST_F(OpenerOnPath, TheVerifiedPackageIsHandedToTheDesktop) {
    test_support::TempDir dir;
    fs::path package = dir.path() / "Velmora_3.6.0.tar.gz";
    test_support::write_file(package, "bytes");
    ASSERT_TRUE(velmora::shell::hand_to_desktop(package));
    // The whole record is compared, so a second call or an additional argument would fail here
    // too.
    EXPECT_EQ(test_support::read_file(record()), package.string() + "\n");

    // The script reads the variable when it runs, so this affects only the calls from here on.
    env_.set("VL_TEST_OPENER_EXIT", "3");
    auto refused = velmora::shell::hand_to_desktop(package);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "xdg-open 未能打开 Velmora_3.6.0.tar.gz（退出码 3）");
    EXPECT_FALSE(velmora::shell::hand_to_desktop(dir.path() / "none"));
}

TEST_F(OpenerOnPath, TheProgramsUpdaterUsesTheUsersCacheAndTheDesktop) {
    test_support::TempDir cache;
    // Has to be set before the cache folder is asked for, or the test would work with the real
    // cache of the user.
    env_.set("XDG_CACHE_HOME", cache.path().string());
    velmora::shell::AppContext ctx;
    ctx.identifier = "com.orvane.vl";
    ctx.version = "3.5.3";
    ctx.updater_pubkey = "key";
    auto state = velmora::lib::make_updater_state(ctx);
    EXPECT_EQ(*upd::cache_dir(*state), cache.path() / "com.orvane.vl" / "updates");
    EXPECT_EQ(upd::updater_pubkey(*state), "key");
    fs::path package = cache.path() / "pkg.deb";
    test_support::write_file(package, "deb");
    // The facility passes the path on without looking at a signature: the content is three plain
    // bytes and the first argument is empty. Verification belongs to updater_install, before this
    // call.
    ASSERT_TRUE(state->config.facility->install({}, package));
    EXPECT_EQ(test_support::read_file(record()), package.string() + "\n");
}

}  // namespace
