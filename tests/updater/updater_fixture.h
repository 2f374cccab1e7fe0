// What the updater's tests share: keys and signatures made by the minisign
// program, a recording event sink, a facility whose check the test scripts,
// and a fixture with the fault server and rclone's HTTP server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "fault_peer.h"
#include "peer_process.h"
#include "recording_events.h"
#include "services/updater_download/updater.h"
#include "test_support.h"

namespace updater_test {

namespace fs = std::filesystem;
namespace upd = velmora::services::updater_download;

// Standard base64 with padding: whole groups of three bytes first, then one or two leftover bytes.
// Empty input gives empty text, because neither leftover case matches.
inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte above 127 would otherwise be extended with
        // ones and spoil the higher bits.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        // Four digits of six bits, highest first: "Man" is 0x4D616E, which splits into 19, 22, 5,
        // 46 and gives "TWFu".
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One byte fills two digits, the second padded with four zero bits: "M" gives "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes fill three digits, the last padded with two zero bits: "Ma" gives "TWE=".
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Runs through the shell and returns 0 on success. Input comes from /dev/null, so a program that
// asks a question meets the end of input and does not hang the test.
inline int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

// A key pair of the minisign program (no password) and signatures made with it.
class Signer {
  public:
    Signer() {
        // EXPECT is used because ASSERT contains a return statement, which does not compile in a
        // constructor.
        EXPECT_EQ(run("minisign -G -W -f -p " + pub() + " -s " + sec()), 0)
            << "the minisign program is needed (scripts/install-deps.sh)";
    }
    // The configuration's `pubkey`: base64 of the whole public-key file.
    std::string pubkey_text() const { return base64(test_support::read_file(pub())); }
    // The signature file of `file` (prehashed, or the legacy form).
    std::string signature_file(const fs::path& file, bool legacy = false,
                               const std::string& trusted = "timestamp:1 file:pkg") const {
        // Each call writes to the same output name, so the text is read back at once, before a
        // later signature replaces it.
        std::string out = dir_.file("sig.minisig");
        // The -t text is minisign's trusted comment, which is itself covered by the signature.
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() + " -m '" +
                      file.string() + "' -x " + out + " -t '" + trusted + "'"),
                  0);
        return test_support::read_file(out);
    }
    // The form an update descriptor carries: base64 of the whole signature file, with the default
    // trusted comment.
    std::string signature_text(const fs::path& file, bool legacy = false) const {
        return base64(signature_file(file, legacy));
    }

  private:
    std::string pub() const { return dir_.file("k.pub"); }
    std::string sec() const { return dir_.file("k.sec"); }
    test_support::TempDir dir_;
};

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// in each run. Another seed gives a package of equal size but different content.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The updater's state events, each run of one phase counted once.
inline std::vector<std::string> state_phases(const test_support::RecordingEvents& events) {
    // Phases A, A, B, A come out as A, B, A: repeats in a row are merged, but a phase that returns
    // later is listed again.
    std::vector<std::string> out;
    for (const auto& s : events.named(upd::kStateEvent)) {
        std::string p = s["phase"];
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
}

// A facility whose check answers what the test set, and which records installs.
class ScriptedFacility : public upd::UpdateFacility {
  public:
    using Answer = std::expected<std::optional<upd::UpdateDescriptor>, std::string>;

    // The answer is not used up by a check; it stays until the test sets another.
    void answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    // Passing nullopt makes later installs succeed again.
    void fail_install(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        install_failure_ = std::move(why);
    }
    // Returns a copy taken under the lock, so the test can look through it while installs go on.
    std::vector<fs::path> installs() const {
        std::lock_guard lock(mutex_);
        return installs_;
    }
    int checks() const {
        std::lock_guard lock(mutex_);
        return checks_;
    }

    // The timeout is ignored and building does not fail; a failing check is scripted through the
    // answer instead.
    std::expected<std::unique_ptr<upd::UpdateChecker>, std::string> build(
        std::chrono::milliseconds) override {
        // A class local to a member function may use the facility's private members. It keeps a
        // plain pointer, so the facility must outlive the checkers it builds.
        struct Checker : upd::UpdateChecker {
            ScriptedFacility* f;
            explicit Checker(ScriptedFacility* owner) : f(owner) {}
            Answer check() override {
                std::lock_guard lock(f->mutex_);
                ++f->checks_;
                return f->answer_;
            }
        };
        return std::make_unique<Checker>(this);
    }
    std::expected<void, std::string> install(const upd::UpdateDescriptor&,
                                             const fs::path& package) override {
        std::lock_guard lock(mutex_);
        // Recorded before the scripted failure is looked at, so installs() lists failed attempts
        // too.
        installs_.push_back(package);
        if (install_failure_) return std::unexpected(*install_failure_);
        return {};
    }

  private:
    mutable std::mutex mutex_;
    // The starting answer is a success with an empty optional: no update, not an error.
    Answer answer_ = std::optional<upd::UpdateDescriptor>{};
    std::optional<std::string> install_failure_;
    std::vector<fs::path> installs_;
    int checks_ = 0;
};

// Times short enough for tests; the rules stay the same.
inline upd::UpdaterTimings test_timings() {
    // Fields not set below keep the defaults of the struct.
    upd::UpdaterTimings t;
    t.check_timeout = std::chrono::seconds(5);
    t.connect_timeout = std::chrono::seconds(5);
    t.stall = std::chrono::milliseconds(1500);
    t.retry_wait = std::chrono::milliseconds(100);
    t.control_poll = std::chrono::milliseconds(100);
    t.retry_poll = std::chrono::milliseconds(20);
    return t;
}

// The fault server and rclone's HTTP server for the suite; a fresh cache
// folder, facility and updater state for each test, driven through the
// program's command table.
class UpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A failed start leaves a null pointer here, which SetUp reports for each test.
        fault_ = test_support::FaultPeer::start().release();
        // The folder must exist before the server starts, since its path is one of the server's
        // arguments.
        rclone_root_ = new test_support::TempDir();
        // Python's -u turns off output buffering, so the line with the port is not held back in
        // the pipe.
        rclone_ = test_support::PeerProcess::start(
                      {"python3", "-u", std::string(VELMORA_TEST_PEERS_DIR) + "/rclone_http.py",
                       rclone_root_->path().string()},
                      "Serving HTTP on")
                      .release();
        if (rclone_) rclone_port_ = rclone_->number_after("port");
        signer_ = new Signer();
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so a server that failed to start needs no test
        // here. The rclone process goes before the folder it serves.
        delete fault_;
        delete rclone_;
        delete rclone_root_;
        delete signer_;
    }

    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, with no updater
        // state made yet.
        ASSERT_NE(fault_, nullptr) << "the fault server did not start";
        ASSERT_NE(rclone_, nullptr) << "rclone serve http did not start";
        fault_->reset();
        // The entries are removed but the folder itself stays, because the running server still
        // serves it.
        for (const auto& e : fs::directory_iterator(rclone_root_->path())) fs::remove_all(e.path());
        // The facility comes before install_state(), whose config() copies the pointer.
        facility_ = std::make_shared<ScriptedFacility>();
        install_state();
    }
    void TearDown() override { wait_task_end(); }

    upd::UpdaterConfig config() const {
        upd::UpdaterConfig c;
        // The lambda holds its own copy of the path and does not refer back to the fixture.
        c.app_cache_dir = [dir = cache_base_.path()]() -> std::expected<fs::path, std::string> {
            return dir;
        };
        c.facility = facility_;
        c.pubkey = signer_->pubkey_text();
        // Two bases for the same version folder: rclone's root, and the fault server under /gh. A
        // package for the second mirror therefore has to be stored below /gh.
        c.mirrors = {{"R2", rclone_url("")}, {"GitHub", fault_->url("/gh")}};
        c.r2_domain = "127.0.0.1:" + std::to_string(rclone_port_);
        c.timings = test_timings();
        return c;
    }
    // A fresh state object in a fresh registry (a restart of the program
    // over the same cache folder).
    void install_state(std::optional<upd::UpdaterConfig> c = std::nullopt) {
        // A task of the previous state must finish first, as the new state uses the same cache
        // folder.
        wait_task_end();
        invoker_ = std::make_unique<test_support::CommandInvoker>();
        // The event sink is kept across restarts, so events from before a restart stay in the
        // record.
        invoker_->set_events(&events_);
        state_ = std::make_shared<upd::UpdaterState>(c ? std::move(*c) : config());
        invoker_->states().manage(state_);
    }

    std::string rclone_url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(rclone_port_) + std::string(path);
    }
    // A package on rclone's server under `path`, with its signature.
    upd::UpdateDescriptor publish(const std::string& version, const std::string& path,
                                  std::size_t size, unsigned seed = 7) {
        // The leading slash is cut off because joining a path with an absolute one would discard
        // the server's folder.
        fs::path file = rclone_root_->path() / path.substr(1);
        // The file is written before the return line signs it, as minisign reads it from disk.
        test_support::write_file(file, random_bytes(size, seed));
        return {version, "notes of " + version, rclone_url(path), signer_->signature_text(file)};
    }
    // The same package on the fault server's store.
    void put_on_fault(const std::string& path, const fs::path& file) {
        auto bytes = test_support::read_file(file);
        velmora::services::http::HttpRequest put;
        put.method = "PUT";
        put.url = fault_->url(path);
        put.body = bytes;
        // Folders of the store first.
        std::string dir;
        // The search starts at 1 to pass the leading slash. "/gh/v1/a.zip" creates "/gh" and then
        // "/gh/v1": WebDAV refuses a folder whose parent is missing. The answers are ignored
        // because a folder that already exists is refused too.
        for (std::size_t at = path.find('/', 1); at != std::string::npos;
             at = path.find('/', at + 1)) {
            velmora::services::http::HttpRequest mkcol;
            mkcol.method = "MKCOL";
            mkcol.url = fault_->url(path.substr(0, at));
            (void)velmora::services::http::HttpClient().block(mkcol);
        }
        auto answer = velmora::services::http::HttpClient().block(put);
        // A failure here leaves this helper only; the calling test goes on.
        ASSERT_TRUE(answer && answer->status < 300);
    }
    fs::path rclone_file(const std::string& path) const {
        return rclone_root_->path() / path.substr(1);
    }

    test_support::CallOutcome call(const std::string& command,
                                   nlohmann::json args = nlohmann::json::object()) {
        return invoker_->call(command, std::move(args));
    }
    // The answer of a command that must succeed.
    nlohmann::ordered_json ok(const std::string& command,
                              nlohmann::json args = nlohmann::json::object()) {
        auto out = call(command, std::move(args));
        EXPECT_TRUE(out.answered_once());
        // ASSERT cannot be used in a function that returns a value, so the missing answer is
        // handled by hand before answer() is read.
        if (!out.answered_once()) return nullptr;
        EXPECT_TRUE(out.answer().ok) << command << ": " << out.answer().json_text;
        return out.answer().value();
    }
    // The counterpart of ok(): the command must be answered once, with an error, whose text is
    // returned.
    std::string failure(const std::string& command,
                        nlohmann::json args = nlohmann::json::object()) {
        auto out = call(command, std::move(args));
        EXPECT_TRUE(out.answered_once());
        if (!out.answered_once()) return {};
        EXPECT_FALSE(out.answer().ok) << out.answer().json_text;
        return out.answer().error();
    }

    bool wait_phase(upd::Phase phase) {
        // The condition sees just the phase of the moment, so one that passes quickly can be
        // missed. The recorded events, read with state_phases(), suit such phases better.
        return test_support::wait_until([&] { return state_->snapshot().phase == phase; });
    }
    // Until the download task (if any) has ended: it holds the cache lock.
    void wait_task_end() {
        // Taking the lock blocks until its holder lets go, and it is released again at the end of
        // this statement. The state is null on the first install and after a failed SetUp.
        if (state_) std::lock_guard files(state_->cache_lock);
    }
    // A check that finds `update`, then the download to "ready".
    void download_to_ready(const upd::UpdateDescriptor& update) {
        // The answer is set before the command, since the check may read it right away.
        facility_->answer(std::optional(update));
        ok("updater_check", {{"autoDownload", true}});
        ASSERT_TRUE(wait_phase(upd::Phase::Ready)) << state_->snapshot().to_json().dump();
        // The phase can show Ready while the task still holds the cache lock; after this wait the
        // test may touch the cache files.
        wait_task_end();
    }
    fs::path updates_dir() const { return cache_base_.path() / "updates"; }

    static inline test_support::FaultPeer* fault_ = nullptr;
    static inline test_support::PeerProcess* rclone_ = nullptr;
    static inline test_support::TempDir* rclone_root_ = nullptr;
    static inline int rclone_port_ = 0;
    static inline Signer* signer_ = nullptr;

    // Members are destroyed in reverse order: the state and the invoker go first, then the event
    // sink the invoker points to, and the cache folder last. Keep this order when adding members.
    test_support::TempDir cache_base_;
    std::shared_ptr<ScriptedFacility> facility_;
    test_support::RecordingEvents events_;
    std::unique_ptr<test_support::CommandInvoker> invoker_;
    std::shared_ptr<upd::UpdaterState> state_;
};

}  // namespace updater_test
