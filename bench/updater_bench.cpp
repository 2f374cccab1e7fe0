// The updater's download of a large package from `rclone serve http` on
// 127.0.0.1, to "ready", beside `curl -o` of the same file, and its
// signature check beside `minisign -V`, in the same run; with the peak
// resident size during the download and the rate of "updater://state"
// events while it runs.
//
//   updater_bench [megabytes] [rounds]
//
// 500 MB and 3 rounds by default; each round runs curl, then the updater.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.h"
#include "services/updater_download/updater.h"
#include "state/events.h"

namespace {

namespace fs = std::filesystem;
namespace upd = velmora::services::updater_download;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

// Compares the updater with curl for downloading and with minisign for checking signatures, on one
// package that main generates, signs and serves locally. Each round times curl, then
// updater_download, then both signature checks on the file the updater left in its cache.
// updater_download puts the update straight into the updater's state, starts the download and
// waits for its final phase, while EventCounter collects the timings from the emitted events.
// Failed checks throw up to main's handler. External tools run through the shell, with paths in
// single quotes, so a path must not contain one.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Output is discarded, and input comes from /dev/null, so a tool that asks a question sees end of
// file instead of waiting. Any status but 0 fails the check. Where a call is timed, the shell's
// own start is part of the figure.
void run(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    check(rc == 0, "failed: " + command);
}

// The -w0 switch turns off line wrapping, so the text comes back as one line. It is used for the
// public key and the signature, which are handed to the updater in this encoded form.
std::string base64_of(const fs::path& file) {
    FILE* pipe = popen(("base64 -w0 " + quoted(file)).c_str(), "r");
    check(pipe != nullptr, "base64");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The address is bound with port 0, which asks the kernel to pick an unused port, and getsockname
// then reads which one it chose. The socket is closed so that the server can bind the same number.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A completed connect shows that something is listening. No data is sent and the connection is
// closed at once.
bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// `rclone serve http` over a folder, stopped with the object.
class RcloneHttp {
  public:
    RcloneHttp(const fs::path& root, const fs::path& work) : port_(free_port()) {
        std::vector<std::string> argv = {"rclone",      "serve",
                                         "http",        root.string(),
                                         "--addr",      fmt::format("127.0.0.1:{}", port_),
                                         "--config",    (work / "rclone.conf").string(),
                                         "--cache-dir", (work / "rclone-cache").string()};
        // execvp needs a null-terminated array of mutable pointers. These point into the strings
        // of argv, so argv must stay alive and unchanged until the exec.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Asks the kernel to kill the server if the benchmark dies without running the
            // destructor.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            // execvp returns only on failure. _exit then ends the child without running the exit
            // handlers or flushing the output buffers it copied from the parent.
            execvp(args[0], args.data());
            _exit(127);
        }
        auto t0 = Clock::now();
        // Polls every 50 ms for up to 20 s, so that no round starts before the server can answer.
        while (!accepts(port_) && seconds_since(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        check(accepts(port_), "rclone serve http did not start (is rclone installed?)");
    }
    ~RcloneHttp() {
        kill(pid_, SIGTERM);
        // Reaps the child, so it has really ended by the time the destructor returns.
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& name) const {
        return fmt::format("http://127.0.0.1:{}/{}", port_, name);
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// Stands in for the part that finds and installs updates: build reports an error and install
// succeeds without doing anything, since the benchmark supplies the update itself and stops once
// it is ready.
class Facility : public upd::UpdateFacility {
  public:
    explicit Facility(upd::UpdateDescriptor d) : d_(std::move(d)) {}
    std::expected<std::unique_ptr<upd::UpdateChecker>, std::string> build(
        std::chrono::milliseconds) override {
        return std::unexpected(std::string("not used"));
    }
    std::expected<void, std::string> install(const upd::UpdateDescriptor&,
                                             const fs::path&) override {
        return {};
    }
    upd::UpdateDescriptor d_;
};

// Counts the state events of the download phase, and the progress events
// among them (neither the start, the source, the accepted answer nor the end
// of the body) with the shortest time between two; notes when it ended.
class EventCounter : public velmora::state::EventSink {
  public:
    // An event counts as progress only while the body is partly received: with a total of 500, a
    // count of 250 qualifies, but 0 and 500 do not. The first progress event only sets the
    // reference time; gaps are measured from the second one on.
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
        auto now = Clock::now();
        if (payload["phase"] == "downloading") {
            ++downloading;
            std::uint64_t got = payload["downloaded"], total = payload["total"];
            if (got > 0 && got < total) {
                ++progress;
                if (last_progress)
                    shortest_gap_s =
                        std::min(shortest_gap_s,
                                 std::chrono::duration<double>(now - *last_progress).count());
                last_progress = now;
            }
        }
        // Only the first verifying event is kept, as it marks the end of the download.
        if (payload["phase"] == "verifying" && !verifying_at) verifying_at = now;
    }
    // Ignores the target, so targeted events are counted like the others.
    void emit_to(std::string_view, std::string_view e, const nlohmann::ordered_json& p) override {
        emit(e, p);
    }
    int downloading = 0;
    int progress = 0;
    // A start value larger than any real gap; it stays in place if fewer than two progress events
    // arrive.
    double shortest_gap_s = 1e9;
    std::optional<Clock::time_point> last_progress, verifying_at;
};

// Both times start just before start_download: download_s runs to the first verifying event,
// ready_s until the waiting thread sees the Ready phase, so it also includes the signature check.
struct UpdaterRun {
    double download_s = 0, ready_s = 0, peak_mib = 0, events_per_s = 0, progress_per_s = 0,
           shortest_gap_s = 0;
};

UpdaterRun updater_download(const upd::UpdateDescriptor& d, const std::string& pubkey,
                            const fs::path& cache) {
    // An empty cache makes each run fetch the whole package rather than find one from before.
    fs::remove_all(cache);
    upd::UpdaterConfig config;
    config.app_cache_dir = [cache]() -> std::expected<fs::path, std::string> { return cache; };
    config.facility = std::make_shared<Facility>(d);
    config.pubkey = pubkey;
    auto state = std::make_shared<upd::UpdaterState>(std::move(config));
    {
        // Puts the state where a successful check for updates would leave it, under the lock that
        // guards it, so that start_download has an update to fetch.
        std::lock_guard lock(state->state_lock);
        state->update = std::make_shared<const upd::UpdateDescriptor>(d);
        state->snap.phase = upd::Phase::Available;
        state->snap.version = d.version;
    }
    EventCounter events;
    // The updater holds a plain pointer to the counter, so the counter must outlive the download
    // task.
    upd::Updater u{state, &events};
    // Resetting here keeps memory used earlier, such as while generating the package, out of the
    // peak.
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto started = upd::start_download(u);
    check(started.has_value(), "start");
    {
        std::unique_lock lock(state->state_lock);
        // The wait releases the lock while it sleeps and tests the phase again on each wake. Error
        // has to end it too, or a failed download would block here for good; the check below then
        // reports its message.
        state->changed.wait(lock, [&] {
            auto p = state->snap.phase;
            return p == upd::Phase::Ready || p == upd::Phase::Error;
        });
        check(state->snap.phase == upd::Phase::Ready,
              "download failed: " + state->snap.error.value_or(""));
    }
    UpdaterRun r;
    r.ready_s = seconds_since(t0);
    // EventCounter has no lock of its own, so its fields are read, and the counter destroyed, only
    // once the task can no longer write to them.
    std::lock_guard done(state->cache_lock);  // the task has ended
    // Relies on a verifying event having been emitted before the Ready phase.
    r.download_s = std::chrono::duration<double>(*events.verifying_at - t0).count();
    r.peak_mib = bench_support::peak_memory_mib();
    // A mean over the download alone: 30 events in 10 s give 3 per second.
    r.events_per_s = events.downloading / r.download_s;
    r.progress_per_s = events.progress / r.download_s;
    r.shortest_gap_s = events.shortest_gap_s;
    return r;
}

// If the function throws, the exception passes through and no time is recorded.
double timed(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return seconds_since(t0);
}

}  // namespace

// The try block spans the whole body, so by the time the handler runs, the locals are gone and the
// server has been stopped.
int main(int argc, char** argv) try {
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 500;
    // At least one round is needed, because the summary takes the largest and smallest elements of
    // the collected lists.
    int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    fs::path dir = bench_support::make_temp_dir("vl-updater-bench");
    fs::path root = dir / "root";
    fs::create_directories(root / "v3.6.0");
    fs::path package = root / "v3.6.0" / "Velmora_3.6.0.tar.gz";
    {
        std::ofstream out(package, std::ios::binary);
        // The fixed seed gives the same package on every run, and random content leaves nothing
        // for compression to gain.
        std::mt19937_64 gen(7);
        // 131072 words of 8 bytes are 1048576 bytes, the same as the 1 << 20 written per step, so
        // the size argument counts units of 1 MiB.
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::size_t i = 0; i < megabytes; ++i) {
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
        check(out.good(), "write the package");
    }
    // The -W switch creates a key without a password, so signing needs no prompt. Key creation and
    // signing happen once, outside the timings.
    run(fmt::format("minisign -G -W -f -p {} -s {}", quoted(dir / "k.pub"), quoted(dir / "k.sec")));
    run(fmt::format("minisign -S -s {} -m {} -x {}", quoted(dir / "k.sec"), quoted(package),
                    quoted(dir / "pkg.minisig")));
    std::string pubkey = base64_of(dir / "k.pub");
    // The URL stays blank here because the port is known only once the server has been created.
    upd::UpdateDescriptor d{"3.6.0", std::nullopt, "", base64_of(dir / "pkg.minisig")};

    // Only the root folder is served; the keys and the signature lie beside it in the parent.
    RcloneHttp server(root, dir);
    d.download_url = server.url("v3.6.0/Velmora_3.6.0.tar.gz");
    fmt::print("updater_bench: a {} MB package from rclone serve http (127.0.0.1), {} rounds\n",
               megabytes, rounds);

    std::vector<double> curl_s, download_s, ready_s, verify_s, minisign_s, peaks, rates,
        progress_rates, gaps;
    for (int i = 0; i < rounds; ++i) {
        fs::remove(dir / "curl.out");
        bench_support::settle(dir);
        curl_s.push_back(timed([&] {
            run(fmt::format("curl -sS -o {} {}", quoted(dir / "curl.out"), d.download_url));
        }));
        // Removing curl's copy means the updater starts with the same files on disk as curl did.
        fs::remove(dir / "curl.out");
        bench_support::settle(dir);
        auto r = updater_download(d, pubkey, dir / "cache");
        download_s.push_back(r.download_s);
        ready_s.push_back(r.ready_s);
        peaks.push_back(r.peak_mib);
        rates.push_back(r.events_per_s);
        progress_rates.push_back(r.progress_per_s);
        gaps.push_back(r.shortest_gap_s);

        // The updater stores the package under updates in its cache, using the file name from the
        // URL. Both signature checks read this copy, so the cache is removed only after them.
        fs::path ready = dir / "cache" / "updates" / "Velmora_3.6.0.tar.gz";
        // This time includes starting a shell and the minisign process, while the updater's check
        // below runs inside this one.
        minisign_s.push_back(timed([&] {
            run(fmt::format("minisign -V -q -p {} -m {} -x {}", quoted(dir / "k.pub"),
                            quoted(ready), quoted(dir / "pkg.minisig")));
        }));
        // A new state with just the public key set is enough here, and it shares nothing with the
        // download run.
        upd::UpdaterConfig vc;
        vc.pubkey = pubkey;
        upd::UpdaterState verifier(std::move(vc));
        verify_s.push_back(timed([&] {
            check(upd::verify_package(verifier, ready, d.signature).has_value(), "verify");
        }));
        fs::remove_all(dir / "cache");
    }
    // Times are summarised by their medians, while memory, event rates and gaps below use the
    // worst round.
    double curl = bench_support::median(curl_s), down = bench_support::median(download_s);
    double ver = bench_support::median(verify_s), mini = bench_support::median(minisign_s);
    // 500 units in 2.5 s print as 200 MB/s. In the next line, a download of 2.7 s against curl's
    // 2.5 s gives 1.08x, within the goal.
    fmt::print("  curl -o             {:8.2f} s  ({:.0f} MB/s)\n", curl, megabytes / curl);
    fmt::print(
        "  updater download    {:8.2f} s  ({:.0f} MB/s)   download / curl = {:.2f}x "
        "(goal: at most 1.1x)\n",
        down, megabytes / down, down / curl);
    fmt::print("  updater to ready    {:8.2f} s  (download and signature check)\n",
               bench_support::median(ready_s));
    fmt::print("  minisign -V         {:8.2f} s\n", mini);
    fmt::print(
        "  updater verify      {:8.2f} s   verify / minisign = {:.2f}x (goal: at most "
        "1.2x)\n",
        ver, ver / mini);
    fmt::print("  peak resident size  {:8.1f} MiB during the download\n",
               *std::max_element(peaks.begin(), peaks.end()));
    // Takes the highest rate and the shortest gap of all rounds, which need not come from the same
    // one. Gaps are in seconds, so 0.25 prints as 250 ms.
    fmt::print(
        "  progress events     {:8.2f} per second while downloading, at least {:.0f} ms "
        "apart (goal: at most 4 a second)\n",
        *std::max_element(progress_rates.begin(), progress_rates.end()),
        *std::min_element(gaps.begin(), gaps.end()) * 1000);
    fmt::print(
        "  all state events    {:8.2f} per second while downloading (with the start, "
        "source, answer and end events)\n",
        *std::max_element(rates.begin(), rates.end()));
    fs::remove_all(dir);
    return 0;
} catch (const std::exception& e) {
    // Reached by failed checks and by size or round arguments that are not numbers, since stoul
    // and stoi throw on those.
    fmt::print(stderr, "updater_bench: {}\n", e.what());
    return 1;
}
