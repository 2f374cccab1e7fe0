// The updater through its commands, against rclone's HTTP server and the
// scripted fault server: check, download, verify, ready and install; resume,
// source switches, refusals, stalls, cut connections, pause and cancel.
#include "updater_fixture.h"

namespace {

using namespace updater_test;
using upd::Phase;

constexpr std::size_t kMiB = 1024 * 1024;

// The text kept beside a partial file as its .part.json, naming the release the bytes belong to.
// ordered_json keeps version before url, so tests can write a file that matches a given
// descriptor.
std::string owner_text(const upd::UpdateDescriptor& d) {
    return nlohmann::ordered_json{{"version", d.version}, {"url", d.download_url}}.dump();
}

class UpdaterDownload : public UpdaterTest {
  protected:
    // The fault server's GET requests so far for `path`.
    int gets(const std::string& path) const {
        int n = 0;
        for (const auto& e : fault_->log())
            if (e["method"] == "GET" && e["target"] == path) ++n;
        return n;
    }
    // The first half of a package that the fault server holds back after it.
    // The fault server sends the first half, then holds the rest back: a
    // pause from here on finds the whole half on disk, however slowly the
    // bytes came in.
    bool half_arrived() const {
        // 256 * 1024 is half of the 512 KiB package that both callers use. With a smaller package,
        // or one not named A.bin, the wait would run out.
        return test_support::wait_until(
            [&] { return upd::part_file_len(updates_dir() / "A.bin.part") >= 256 * 1024; });
    }
    // A package kept on the fault server's store under `path`.
    upd::UpdateDescriptor on_fault(const std::string& version, const std::string& path,
                                   std::size_t size) {
        // Published under /staging, the package gets its signature from rclone's copy, but rclone
        // does not have it under the path itself. A mirror asked for that path therefore answers
        // 404, and only the fault server can deliver.
        auto d = publish(version, "/staging" + path, size);
        put_on_fault(path, rclone_file("/staging" + path));
        // Swapping the address leaves the signature valid, because the same bytes lie in both
        // stores.
        d.download_url = fault_->url(path);
        return d;
    }
};

TEST_F(UpdaterDownload, StateBeforeAnyCheck) {
    EXPECT_EQ(ok("updater_state").dump(), upd::UpdaterSnapshot{}.to_json().dump());
    EXPECT_EQ(failure("updater_start"), "还没有检查到新版本");
    EXPECT_EQ(failure("updater_install"), "更新包还没下载完成");
    // The missing argument is reported by name and no default is assumed, so a caller has to
    // decide about downloading.
    EXPECT_EQ(failure("updater_check"),
              "invalid args `autoDownload` for command `updater_check`: command updater_check "
              "missing required key autoDownload");
}

TEST_F(UpdaterDownload, CheckDownloadVerifyReadyAndInstall) {
    auto d = publish("2.0.1", "/v2.0.1/App_2.0.1.tar.gz", 3 * kMiB);
    facility_->answer(std::optional(d));
    // Off, so that available can be seen as a phase of its own before the download begins.
    auto checked = ok("updater_check", {{"autoDownload", false}});
    EXPECT_EQ(checked["phase"], "available");
    EXPECT_EQ(checked["version"], "2.0.1");
    EXPECT_EQ(checked["body"], "notes of 2.0.1");

    auto started = ok("updater_start");
    EXPECT_EQ(started["phase"], "downloading");
    ASSERT_TRUE(wait_phase(Phase::Ready)) << state_->snapshot().to_json().dump();
    wait_task_end();

    auto s = ok("updater_state");
    EXPECT_EQ(s["downloaded"], 3 * kMiB);
    EXPECT_EQ(s["total"], 3 * kMiB);
    EXPECT_EQ(s["speed"], 0);
    EXPECT_EQ(s["source"], "R2");
    EXPECT_EQ(s["restored"], false);
    const std::vector<std::string> phases{"checking", "available", "downloading", "verifying",
                                          "ready"};
    // The exact list fixes the order: verification lies between the last byte and ready, and a
    // skipped phase would fail here.
    EXPECT_EQ(state_phases(events_), phases);
    // Version, signature text and file name are what a later run needs to recognise the package.
    // They are compared byte for byte with the file on disk.
    const upd::PackageMeta meta{"2.0.1", d.signature, "App_2.0.1.tar.gz"};
    EXPECT_EQ(test_support::read_file(updates_dir() / "meta.json"), meta.to_json_text());
    EXPECT_EQ(test_support::read_file(updates_dir() / "App_2.0.1.tar.gz"),
              test_support::read_file(rclone_file("/v2.0.1/App_2.0.1.tar.gz")));
    EXPECT_FALSE(fs::exists(updates_dir() / "App_2.0.1.tar.gz.part"));

    // A ready package: start and check change nothing.
    EXPECT_EQ(ok("updater_start")["phase"], "ready");
    EXPECT_EQ(ok("updater_check", {{"autoDownload", true}})["phase"], "ready");
    // Still one check: the command above answered from the ready state and did not ask the
    // facility.
    EXPECT_EQ(facility_->checks(), 1);

    EXPECT_EQ(ok("updater_install"), nullptr);
    EXPECT_EQ(facility_->installs(), std::vector<fs::path>{updates_dir() / "App_2.0.1.tar.gz"});
    EXPECT_EQ(ok("updater_state")["phase"], "installing");
    // Installing is no longer ready, so a second install is refused with the same text as when
    // there is no package at all, and the facility is not called twice.
    EXPECT_EQ(failure("updater_install"), "更新包还没下载完成");
}

TEST_F(UpdaterDownload, ResumesAfterASourceSwitchWithTheRangeAnswer) {
    // The download URL's server does not have the package (404); the first
    // mirror (rclone) resumes the 10 MB kept with a range answer.
    auto d = publish("2.0.1", "/v2.0.1/App.tar.gz", 15 * kMiB);
    // Must come before owner_text below. The address is part of that text, and a partial file
    // written for another address would not belong to this release.
    d.download_url = fault_->url("/v2.0.1/App.tar.gz");
    fs::create_directories(updates_dir());
    std::string whole = test_support::read_file(rclone_file("/v2.0.1/App.tar.gz"));
    // The true first 10 of 15 MiB, so that the resumed file can match the original and pass its
    // signature.
    test_support::write_file(updates_dir() / "App.tar.gz.part", whole.substr(0, 10 * kMiB));
    test_support::write_file(updates_dir() / "App.tar.gz.part.json", owner_text(d));
    // A leftover of an older release, which the download is expected to clear away while it keeps
    // the partial file it can use.
    test_support::write_file(updates_dir() / "old-1.9.0.tar.gz", "old package");

    download_to_ready(d);
    EXPECT_EQ(test_support::read_file(updates_dir() / "App.tar.gz"), whole);
    EXPECT_FALSE(fs::exists(updates_dir() / "old-1.9.0.tar.gz"));

    // A source that is not one of the named mirrors is shown by its host and port.
    std::string host = "127.0.0.1:" + std::to_string(fault_->port());
    bool accepted = false, noticed = false;
    // The events are searched because both facts are passing ones: the notice is already gone from
    // the final state, as the last line checks.
    for (const auto& s : events_.named(upd::kStateEvent)) {
        // After a range answer the total must be the whole package, 15 MiB, not the 5 MiB still to
        // come, and counting goes on from 10 MiB.
        if (s["source"] == "R2" && s["downloaded"] == 10 * kMiB && s["total"] == 15 * kMiB)
            accepted = true;
        if (s["notice"] == host + " 连接中断，已切换到 R2 继续下载（已保留 10.0 MB）")
            noticed = true;
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(noticed);
    EXPECT_EQ(ok("updater_state")["notice"], nullptr);
}

TEST_F(UpdaterDownload, APartialOfAnotherReleaseStartsOver) {
    // The same package name as last time, but a new release: resuming would
    // splice the old bytes onto the new ones.
    auto d = publish("2.0.2", "/v2.0.2/update.tar.gz", 2 * kMiB, 11);
    fs::create_directories(updates_dir());
    // Half as long as the new package, so a range request from its end would be answered normally.
    // The length alone cannot give the mismatch away.
    test_support::write_file(updates_dir() / "update.tar.gz.part", random_bytes(kMiB, 3));
    auto old = d;
    old.version = "2.0.1";
    // Only the version differs from the new descriptor, the address being the same. A change of
    // version must be enough to discard the partial file.
    test_support::write_file(updates_dir() / "update.tar.gz.part.json", owner_text(old));
    download_to_ready(d);
    bool from_zero = false;
    // A resumed download would first report 1 MiB of 2. Zero together with the known total shows
    // that the transfer began at the first byte.
    for (const auto& s : events_.named(upd::kStateEvent))
        from_zero = from_zero || (s["downloaded"] == 0 && s["total"] == 2 * kMiB);
    EXPECT_TRUE(from_zero);
}

TEST_F(UpdaterDownload, ARangePastTheEndDropsThePartialFile) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", kMiB);
    fs::create_directories(updates_dir());
    // Twice the length of the package, so resuming asks for bytes from 2097152 on in a file of
    // 1048576, a range HTTP servers refuse.
    test_support::write_file(updates_dir() / "A.bin.part", random_bytes(2 * kMiB));
    // The owner matches, so the partial file is not dropped as belonging to another release and
    // the range request is really made.
    test_support::write_file(updates_dir() / "A.bin.part.json", owner_text(d));
    test_support::LogCapture log;
    download_to_ready(d);
    // The finished download would look the same had the file been thrown away beforehand. The log
    // line proves that the server's refusal led to it.
    EXPECT_TRUE(log.contains("[updater] R2 下载中断：本地断点和服务器文件对不上，已清掉重下"));
}

TEST_F(UpdaterDownload, RefusedSourcesAreGivenUpAtOnceThenCancelClearsTheError) {
    auto d = on_fault("2.0.1", "/v2.0.1/A.bin", 1000);
    fault_->script({{{"path", "/v2.0.1/A.bin"}, {"answers", {{{"status", 403}}}}},
                    {{"path", "/gh/*"}, {"answers", {{{"status", 410}}}}}});
    // The mirrors: rclone has no such file (404), the fault server 410.
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", true}});
    ASSERT_TRUE(wait_phase(Phase::Error));
    wait_task_end();
    auto s = ok("updater_state");
    std::string host = "127.0.0.1:" + std::to_string(fault_->port());
    EXPECT_EQ(s["error"], "所有下载源都失败了");
    // Failures are listed in the order the sources were tried, one entry each. ordered_json keeps
    // source before reason, which the text comparison needs.
    EXPECT_EQ(s["failures"].dump(),
              nlohmann::ordered_json::array({
                                                {{"source", host}, {"reason", "HTTP 403"}},
                                                {{"source", "R2"}, {"reason", "HTTP 404"}},
                                                {{"source", "GitHub"}, {"reason", "HTTP 410"}},
                                            })
                  .dump());
    // A 403 is final for its source after one request, unlike the 503 in the next test, which is
    // tried three times.
    EXPECT_EQ(gets("/v2.0.1/A.bin"), 1);

    // The same version found again keeps the failure; a cancel clears it.
    EXPECT_EQ(ok("updater_check", {{"autoDownload", false}})["phase"], "error");
    // Cancelling returns to available, not to idle: error and failures go, while the version and
    // its notes stay, so the download can be started again.
    auto cancelled = ok("updater_cancel");
    EXPECT_EQ(cancelled["phase"], "available");
    EXPECT_EQ(cancelled["error"], nullptr);
    EXPECT_EQ(cancelled["failures"].size(), 0u);
    EXPECT_EQ(cancelled["version"], "2.0.1");
    EXPECT_EQ(cancelled["body"], "notes of 2.0.1");
    EXPECT_TRUE(fs::is_empty(updates_dir()));
}

// A source is given up after three attempts that gained nothing. The cut connection needs four:
// the first attempt brings 1000 bytes and does not count, and the next three add nothing.
TEST_F(UpdaterDownload, StallsAndCutConnectionsCountOnlyWhenNothingWasGained) {
    struct Case {
        const char* what;
        nlohmann::json answers;
        int requests;  // until the source is given up
        std::string reason_part;
    };
    for (const Case& c : std::vector<Case>{
             {"stall after the headers", {{{"stall_body", 10}}}, 3, "超过 1 秒没收到数据"},
             // A server that ignores the range and drops the connection mid-body:
             // only the first attempt makes the file longer.
             {"cut mid-body", {{{"stored", true}, {"cut", 1000}}}, 4, "transfer closed"},
             {"server error", {{{"status", 503}}}, 3, "HTTP 503"},
         }) {
        SCOPED_TRACE(c.what);
        install_state();
        events_.clear();
        // Every case requests the same path, so the log must start empty or the exact counts below
        // would add up over the rounds.
        fault_->reset();
        auto d = on_fault("2.0.1", "/pkg/A.bin", 64 * 1024);  // no version folder: one source
        fault_->script({{{"path", "/pkg/A.bin"}, {"answers", c.answers}}});
        facility_->answer(std::optional(d));
        ok("updater_check", {{"autoDownload", true}});
        ASSERT_TRUE(wait_phase(Phase::Error));
        wait_task_end();
        auto s = state_->snapshot();
        // One entry for the source, however many attempts it took. The reason is that of the
        // failed source, not a list of its attempts.
        ASSERT_EQ(s.failures.size(), 1u);
        EXPECT_NE(s.failures[0].reason.find(c.reason_part), std::string::npos)
            << s.failures[0].reason;
        EXPECT_EQ(gets("/pkg/A.bin"), c.requests);
    }
}

TEST_F(UpdaterDownload, AShortGapAndACutThatTheNextAttemptMends) {
    for (nlohmann::json answers : {
             // The pause of 0.5 stays under the limit of one second named in the stall message
             // above, so it must not count as a stall. In the second script the first answer
             // breaks off after 5000 bytes and the next is whole.
             nlohmann::json{{{"stored", true}, {"gap", 0.5}}},
             nlohmann::json{{{"stored", true}, {"cut", 5000}}, {{"stored", true}}},
         }) {
        SCOPED_TRACE(answers.dump());
        install_state();
        fault_->reset();
        auto d = on_fault("2.0.1", "/pkg/A.bin", 256 * 1024);
        fault_->script({{{"path", "/pkg/A.bin"}, {"answers", answers}}});
        // Reaching Ready is the whole assertion: the pieces put together must also pass the
        // signature check.
        download_to_ready(d);
    }
}

TEST_F(UpdaterDownload, PauseKeepsThePartialFileAndStartResumes) {
    auto d = on_fault("2.0.1", "/pkg/A.bin", 512 * 1024);
    // The long gap after the first half keeps the task in the middle of the transfer, so the pause
    // cannot come too late.
    fault_->script({{{"path", "/pkg/A.bin"}, {"answers", {{{"stored", true}, {"gap", 20}}}}}});
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", true}});
    ASSERT_TRUE(half_arrived());
    // The command only signals. Its answer still says downloading, and the task sets paused once
    // it has noticed.
    EXPECT_EQ(ok("updater_pause")["phase"], "downloading");
    ASSERT_TRUE(wait_phase(Phase::Paused));
    wait_task_end();
    // Exactly the first half, 262144 bytes, read after the task has ended and can no longer write.
    EXPECT_EQ(upd::part_file_len(updates_dir() / "A.bin.part"), 256u * 1024);
    // Neither a check nor another pause disturbs it.
    EXPECT_EQ(ok("updater_check", {{"autoDownload", true}})["phase"], "paused");
    EXPECT_EQ(facility_->checks(), 1);
    EXPECT_EQ(ok("updater_pause")["phase"], "paused");

    // Removes the gap. Without a script the fault server delivers the stored package normally.
    fault_->script(nlohmann::json::array());
    auto resumed = ok("updater_start");
    EXPECT_EQ(resumed["phase"], "downloading");
    // The total is in the command's own answer already, so the progress display does not fall back
    // to an unknown size on resuming.
    EXPECT_EQ(resumed["total"], 512 * 1024);
    ASSERT_TRUE(wait_phase(Phase::Ready));
}

TEST_F(UpdaterDownload, CancelWhileDownloadingEmptiesTheCacheFolder) {
    auto d = on_fault("2.0.1", "/pkg/A.bin", 512 * 1024);
    fault_->script({{{"path", "/pkg/A.bin"}, {"answers", {{{"stored", true}, {"gap", 20}}}}}});
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", true}});
    ASSERT_TRUE(half_arrived());
    ok("updater_cancel");
    ASSERT_TRUE(wait_phase(Phase::Available));
    // The folder may be judged only after the task has ended, as it is the one writing there.
    wait_task_end();
    EXPECT_TRUE(fs::is_empty(updates_dir()));
    auto s = ok("updater_state");
    EXPECT_EQ(s["version"], "2.0.1");
    EXPECT_EQ(s["downloaded"], 0);
    EXPECT_EQ(s["source"], nullptr);
}

TEST_F(UpdaterDownload, PauseDuringTheWaitBetweenAttempts) {
    auto c = config();
    // Long enough that the pause surely falls before a second attempt. The task has to react
    // during this wait and not only after it.
    c.timings.retry_wait = std::chrono::seconds(20);
    install_state(c);
    auto d = on_fault("2.0.1", "/pkg/A.bin", 1000);
    fault_->script({{{"path", "/pkg/A.bin"}, {"answers", {{{"status", 503}}}}}});
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", true}});
    // The logged request shows that the first attempt has reached the server, so the pause meets a
    // task already at work.
    ASSERT_TRUE(test_support::wait_until([&] { return gets("/pkg/A.bin") == 1; }));
    ok("updater_pause");
    ASSERT_TRUE(wait_phase(Phase::Paused));
    wait_task_end();
    // Still one request: the pause ended the wait and did not let the next attempt through.
    EXPECT_EQ(gets("/pkg/A.bin"), 1);
}

TEST_F(UpdaterDownload, SignalsThatCrossTheTasksReaction) {
    // While the test holds the cache lock, a started task waits for it and
    // cannot react to anything: the commands below all come before it does.
    auto d = on_fault("2.0.1", "/pkg/A.bin", 64 * 1024);
    fs::create_directories(updates_dir());
    // These have to equal the first 1000 bytes of the package, or the file resumed at the end
    // would fail its signature check.
    test_support::write_file(updates_dir() / "A.bin.part", random_bytes(1000));
    test_support::write_file(updates_dir() / "A.bin.part.json", owner_text(d));
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", false}});
    // Read under the state lock because the task uses the same state. The number goes up with each
    // task started, so an unchanged value proves that a start did nothing.
    auto generation = [&] {
        std::lock_guard lock(state_->state_lock);
        return state_->generation;
    };

    {
        // The inner block ends the lock before the wait for Paused. Held any longer, it would keep
        // the task from ever getting there.
        std::unique_lock held(state_->cache_lock);
        ok("updater_start");
        // A start after a pause signal starts nothing.
        EXPECT_EQ(ok("updater_pause")["phase"], "downloading");
        EXPECT_EQ(ok("updater_start")["phase"], "downloading");
        EXPECT_EQ(generation(), 1u);
    }
    ASSERT_TRUE(wait_phase(Phase::Paused));
    wait_task_end();

    {
        std::unique_lock held(state_->cache_lock);
        EXPECT_EQ(ok("updater_start")["phase"], "downloading");
        // The first task has ended in paused, so this start creates a second one, unlike the start
        // above that met a pending pause.
        EXPECT_EQ(generation(), 2u);
        // A pause after a cancel signal wins: the partial file stays.
        ok("updater_cancel");
        // The later signal replaces the earlier one. Had the cancel won, the phase would be
        // available and the partial file gone.
        ok("updater_pause");
    }
    ASSERT_TRUE(wait_phase(Phase::Paused));
    wait_task_end();
    EXPECT_EQ(upd::part_file_len(updates_dir() / "A.bin.part"), 1000u);

    // A further start resumes and finishes.
    EXPECT_EQ(ok("updater_start")["phase"], "downloading");
    ASSERT_TRUE(wait_phase(Phase::Ready));
}

TEST_F(UpdaterDownload, ABadSignatureDeletesTheDownload) {
    auto d = publish("2.0.1", "/v2.0.1/A.bin", kMiB);
    // A second key pair signs the right bytes, so the signature is genuine and only its key is
    // wrong. The expected message names the key, not the content.
    Signer other;
    d.signature = other.signature_text(rclone_file("/v2.0.1/A.bin"));
    facility_->answer(std::optional(d));
    ok("updater_check", {{"autoDownload", true}});
    ASSERT_TRUE(wait_phase(Phase::Error));
    wait_task_end();
    auto s = state_->snapshot();
    EXPECT_TRUE(
        s.error->starts_with("更新包签名校验失败，已删除，请重新下载：签名不匹配：签名所用密钥"))
        << *s.error;
    // With the file deleted the counters go back to zero, so a new download does not appear to
    // continue from a full megabyte.
    EXPECT_EQ(s.downloaded, 0u);
    EXPECT_EQ(s.total, 0u);
    EXPECT_FALSE(fs::exists(updates_dir() / "A.bin.part"));
    EXPECT_FALSE(fs::exists(updates_dir() / "A.bin"));
}

}  // namespace
