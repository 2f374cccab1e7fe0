// The S3 section of the transport benchmark. Both sides send one request
// at a time to the same moto server: the S3 backend's put_attachment and
// has_attachment, and Debian's awscli with max_concurrent_requests 1 in a
// private config: `aws s3 cp --recursive` of the files for the PUTs (one
// process), and awscli's command driver called once per object in one
// process for the HEADs (transport_bench_s3_awscli.py; awscli has no command
// that checks many objects). Rounds alternate which side goes first; every
// round writes fresh keys.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_s3.h"
#include "transport_bench.h"
#include "util/child_process.h"
#include "util/hash.h"

namespace transport_bench {

namespace {

namespace fs = std::filesystem;
namespace sync_v1 = velmora::services::sync_v1;
using velmora::util::ChildProcess;
using Clock = std::chrono::steady_clock;

// Measures uploads and existence checks of the same random attachments through the S3 backend and
// through awscli, then prints both sides' medians and ratios. run_s3_section starts a Moto server,
// writes the attachments to files for awscli and sets up the environment its child processes
// inherit. In a round, one lambda times the backend inside this process and the other times child
// processes, and both append to vectors of the enclosing function. A shared flag records a failed
// request; it ends the loop after that round, and the medians are computed only if it is still
// true.
constexpr const char* kAwscli = "/usr/bin/aws";
constexpr const char* kAwscliPython = "/usr/bin/python3";
constexpr const char* kBucket = "vlb";
constexpr int kAttachmentBytes = 4096;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's vector in round order. The list must not be empty;
// of three values it returns index 3 / 2 = 1, the middle one.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The hash is the SHA-256 of the bytes in hex. It serves as the backend's attachment key, the name
// of the file awscli uploads, and the last part of the object key awscli checks.
struct Attachment {
    std::string hash;
    std::string bytes;
};

std::vector<Attachment> make_attachments(int count) {
    // The fixed seed gives the same attachments, and so the same hashes, on every run.
    std::mt19937_64 random(20240305);
    std::vector<Attachment> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::string bytes(kAttachmentBytes, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        // Elements of a braced list are evaluated left to right, so the hash is computed before
        // the bytes are moved away.
        out.push_back({velmora::util::sha256_hex(bytes), std::move(bytes)});
    }
    return out;
}

// The seconds a helper prints on its line "seconds S"; < 0 when it failed.
double run_timed_helper(const std::vector<std::string>& argv) {
    auto child = ChildProcess::start(argv.front(), {argv.begin() + 1, argv.end()},
                                     fs::temp_directory_path());
    if (!child) return -1;
    std::string line;
    double seconds = -1;
    // One deadline covers the helper's whole output, not each line of it.
    auto deadline = ChildProcess::Clock::now() + std::chrono::minutes(10);
    while (child->read_line(line, 4096, deadline) == ChildProcess::IoStatus::Ok) {
        // A line that does not match leaves the value as it was: "seconds 3.25" sets 3.25, and
        // without such a line it stays at -1.
        std::sscanf(line.c_str(), "seconds %lf", &seconds);
    }
    // A figure counts only if the helper also exits with 0; one printed before a failure is
    // dropped.
    return child->finish(std::chrono::seconds(10)) == 0 ? seconds : -1;
}

// moto's server on a free loopback port (tests/peers/moto_peer.py), stopped
// with the object.
class Moto {
  public:
    // Python's -u switch turns off output buffering, so the ready line arrives through the pipe as
    // soon as it is printed. Lines before it are skipped, and the result is empty if the child
    // cannot start or reading stops before that line appears.
    static std::optional<Moto> start() {
        auto child = ChildProcess::start(
            "/usr/bin/env",
            {"python3", "-u", VELMORA_TEST_PEERS_DIR "/moto_peer.py", "--bucket", kBucket},
            fs::temp_directory_path());
        if (!child) return std::nullopt;
        std::string line;
        const std::string ready = "Serving S3 on 127.0.0.1 port ";
        auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(90);
        while (child->read_line(line, 4096, deadline) == ChildProcess::IoStatus::Ok) {
            if (auto at = line.find(ready); at != std::string::npos) {
                // The port is the number right after the ready text, so "port 5000" gives 5000.
                // Moving the child into the object keeps the server running beyond this function.
                return Moto(std::move(*child), std::atoi(line.c_str() + at + ready.size()));
            }
        }
        return std::nullopt;
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    Moto(ChildProcess child, int port) : child_(std::move(child)), port_(port) {}
    ChildProcess child_;
    int port_;
};

bool run_s3_section(const Options& options) {
    // Two levels up from tests/peers is the folder that also holds bench, where the awscli helper
    // script lies.
    const fs::path bench_dir =
        fs::path(VELMORA_TEST_PEERS_DIR).parent_path().parent_path() / "bench";
    fmt::print(
        "[s3] {} attachment PUTs and HEADs of {} bytes to moto, one request at a time, "
        "median of {} rounds\n",
        options.attachments, kAttachmentBytes, kRounds);
    if (!fs::exists(kAwscli)) {
        fmt::print("[s3] skipped: Debian's awscli ({}) is missing (scripts/install-deps.sh)\n",
                   kAwscli);
        return false;
    }
    // Our own loopback server: no proxy for either side.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        // This has to happen before any child is started, since moto and awscli inherit the
        // environment as it stands then.
        unsetenv(name);
    }
    auto moto = Moto::start();
    if (!moto) {
        fmt::print("[s3] skipped: moto's server did not start (scripts/install-deps.sh)\n");
        return false;
    }
    const std::string endpoint = moto->endpoint();

    // The process id in the name keeps two runs that share a parent folder apart.
    const fs::path work =
        (options.work_dir.empty() ? fs::temp_directory_path() : options.work_dir) /
        fmt::format("s3-{}", getpid());
    fs::create_directories(work / "files");
    const auto attachments = make_attachments(options.attachments);
    for (const auto& a : attachments) {
        // The temporary stream closes at the end of the statement, so each file is complete before
        // awscli reads the folder.
        std::ofstream(work / "files" / a.hash, std::ios::binary) << a.bytes;
    }

    // awscli's private settings: one request at a time, path-style URLs.
    setenv("AWS_CONFIG_FILE", (work / "config").c_str(), 1);
    // The config and credentials paths must be set before the configure calls below, which would
    // otherwise write to the user's own awscli settings.
    setenv("AWS_SHARED_CREDENTIALS_FILE", (work / "credentials").c_str(), 1);
    // The same key pair is given to the S3 backend in each round, so both sides sign their
    // requests with the same credentials.
    setenv("AWS_ACCESS_KEY_ID", "AKIDBENCH", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "bench-secret", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("AWS_PAGER", "", 1);
    try {
        // These calls only write settings, so the times they return are ignored.
        time_command({kAwscli, "configure", "set", "default.region", "us-east-1"});
        time_command({kAwscli, "configure", "set", "default.s3.max_concurrent_requests", "1"});
        time_command({kAwscli, "configure", "set", "default.s3.addressing_style", "path"});
    } catch (const std::exception&) {
        fmt::print("[s3] skipped: awscli could not be configured\n");
        fs::remove_all(work);
        return false;
    }

    std::vector<double> our_puts, our_heads, cli_puts, cli_heads;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        // Opening the backend is outside both timings. If it fails, nothing is appended, which is
        // harmless because the cleared flag keeps the medians from being computed.
        auto ours = [&] {
            sync_v1::S3Config config;
            config.endpoint = endpoint;
            config.bucket = kBucket;
            config.access_key = "AKIDBENCH";
            config.secret_key = "bench-secret";
            config.region = "us-east-1";
            // A prefix per round makes each PUT create a new object instead of replacing one from
            // an earlier round.
            config.prefix = fmt::format("ours-{}", round);
            auto backend = sync_v1::S3Backend::open(config);
            if (!backend) {
                ok = false;
                return;
            }
            auto start = Clock::now();
            for (const auto& a : attachments) {
                if (!(*backend)->put_attachment(a.hash, a.bytes)) ok = false;
            }
            our_puts.push_back(seconds_since(start));
            start = Clock::now();
            for (const auto& a : attachments) {
                auto has = (*backend)->has_attachment(a.hash);
                // Two cases count as failure: the request itself failed, or it succeeded but
                // reported the object absent, although it was uploaded just before.
                if (!has || !*has) ok = false;
            }
            our_heads.push_back(seconds_since(start));
        };
        auto awscli = [&] {
            try {
                // The time covers the whole awscli process, its start included. Files are named by
                // hash, so round 0 stores them under cli-0/ followed by the hash.
                cli_puts.push_back(time_command({kAwscli, "s3", "cp", "--recursive",
                                                 "--only-show-errors", (work / "files").string(),
                                                 fmt::format("s3://{}/cli-{}/", kBucket, round),
                                                 "--endpoint-url", endpoint}));
            } catch (const std::exception&) {
                ok = false;
                return;
            }
            const fs::path keys = work / fmt::format("keys-{}", round);
            {
                // The inner block closes the key list before the helper opens it. Each line must
                // match the key that the copy above created.
                std::ofstream out(keys);
                for (const auto& a : attachments) out << fmt::format("cli-{}/{}\n", round, a.hash);
            }
            double heads = run_timed_helper({kAwscliPython,
                                             (bench_dir / "transport_bench_s3_awscli.py").string(),
                                             endpoint, kBucket, keys.string()});
            // The -1 of a failed helper is still appended, but the cleared flag stops it from
            // reaching a median.
            if (heads < 0) ok = false;
            cli_heads.push_back(heads);
        };
        fmt::print("[s3] round {} of {}\n", round + 1, kRounds);
        std::fflush(stdout);
        // Rounds 0 and 2 run the backend first, round 1 awscli. Both sides run even if the first
        // one fails, and the loop then ends.
        if (round % 2 == 0) {
            ours();
            awscli();
        } else {
            awscli();
            ours();
        }
    }
    // Removed before the verdict, so a failed run leaves no files behind either.
    fs::remove_all(work);
    if (!ok) {
        fmt::print("[s3] failed: a request of one side did not succeed\n");
        return false;
    }

    // A double, so the rates below are not cut to whole numbers: 1000 attachments in 2.5 s are 400
    // per second.
    const double n = options.attachments;
    const double puts = median(our_puts), heads = median(our_heads);
    const double cli_put = median(cli_puts), cli_head = median(cli_heads);
    report("s3", "attachment PUTs", puts, cli_put, "aws s3 cp --recursive");
    report("s3", "attachment HEADs", heads, cli_head, "aws head-object loop");
    // Both ratios must be at most 1.2 for "met": 3.0 s against 2.0 s is 1.5 and gives "missed". A
    // missed goal is only printed; the section still returns true because it ran.
    fmt::print(
        "[s3] per second: ours {:.0f} PUTs, {:.0f} HEADs; awscli {:.0f} PUTs, {:.0f} HEADs; "
        "goal within 1.2x of awscli: {}\n",
        n / puts, n / heads, n / cli_put, n / cli_head,
        puts / cli_put <= 1.2 && heads / cli_head <= 1.2 ? "met" : "missed");
    return true;
}

}  // namespace

// The macro defines a static Registrar whose constructor adds the section to the shared list, so
// nothing here has to be called by name. It pastes the function's name into the variable's name,
// so that argument must be a plain identifier.
TRANSPORT_BENCH_SECTION("s3", run_s3_section);

}  // namespace transport_bench
