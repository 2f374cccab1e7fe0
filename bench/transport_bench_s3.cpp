// The S3 section of the transport benchmark. Both sides send one request
// at a time to the same moto server: the S3 backend's put_attachment and
// has_attachment, and awscli with max_concurrent_requests 1 in a private
// config: `aws s3 cp --recursive` of the files for the PUTs (one process),
// and awscli's command driver called once per object in one process for
// the HEADs (head-object). Rounds alternate which side goes first; every
// round writes fresh keys.
#include "transport_bench_s3.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "services/http/client.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_s3.h"
#include "util/child_process.h"
#include "util/hash.h"

namespace transport_bench {

namespace {

namespace fs = std::filesystem;
namespace sync_v1 = velmora::services::sync_v1;
using velmora::util::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kAwscli = "/usr/bin/aws";
constexpr const char* kAwscliPython = "/usr/bin/python3";
constexpr const char* kBucket = "vlb";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Attachment {
    std::string hash;
    std::string bytes;
};

std::vector<Attachment> make_attachments(int count, int size) {
    std::mt19937_64 random(20240305);
    std::vector<Attachment> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        out.push_back({velmora::util::sha256_hex(bytes), std::move(bytes)});
    }
    return out;
}

// A shell command's exit status, its output discarded.
int run_quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The number after "seconds " in the one line a helper prints; < 0 when
// it failed.
double run_timed_helper(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return -1;
    char line[256] = {};
    double seconds = -1;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::sscanf(line, "seconds %lf", &seconds);
    }
    return pclose(pipe) == 0 ? seconds : -1;
}

class Moto {
  public:
    static std::optional<Moto> start(const fs::path& peers_dir) {
        auto child = ChildProcess::start(
            "/usr/bin/env",
            {"python3", "-u", (peers_dir / "moto_peer.py").string(), "--bucket", kBucket},
            fs::temp_directory_path());
        if (!child) return std::nullopt;
        std::string line;
        auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(90);
        while (child->read_line(line, 4096, deadline) == ChildProcess::IoStatus::Ok) {
            auto at = line.find("Serving S3 on 127.0.0.1 port ");
            if (at != std::string::npos) {
                int port = std::atoi(line.c_str() + at + 29);
                return Moto(std::move(*child), port);
            }
        }
        return std::nullopt;
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    Moto(ChildProcess child, int port) : child_(std::move(child)), port_(port) {}
    ChildProcess child_;  // stopped with the object (its input closes, then it is ended)
    int port_;
};

}  // namespace

bool run_s3_section(const S3BenchOptions& options) {
    fmt::print(
        "[s3] {} attachment PUTs and HEADs of {} bytes to moto, one request at a time, "
        "median of {} rounds\n",
        options.attachments, options.attachment_bytes, options.rounds);
    if (!fs::exists(kAwscli)) {
        fmt::print("[s3] skipped: Debian's awscli ({}) is missing (scripts/install-deps.sh)\n",
                   kAwscli);
        return false;
    }
    // Our own loopback server: no proxy for either side.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        unsetenv(name);
    }
    auto moto = Moto::start(options.peers_dir);
    if (!moto) {
        fmt::print("[s3] skipped: moto's server did not start (scripts/install-deps.sh)\n");
        return false;
    }
    const std::string endpoint = moto->endpoint();

    const fs::path work = fs::temp_directory_path() / fmt::format("vl-s3-bench-{}", getpid());
    fs::create_directories(work / "files");
    const auto attachments = make_attachments(options.attachments, options.attachment_bytes);
    for (const auto& a : attachments) {
        std::ofstream(work / "files" / a.hash, std::ios::binary) << a.bytes;
    }

    // awscli's private settings: one request at a time, path-style URLs.
    setenv("AWS_CONFIG_FILE", (work / "config").c_str(), 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", (work / "credentials").c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", "AKIDBENCH", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "bench-secret", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("AWS_PAGER", "", 1);
    bool configured =
        run_quiet(fmt::format("{} configure set default.region us-east-1", kAwscli)) == 0 &&
        run_quiet(fmt::format("{} configure set default.s3.max_concurrent_requests 1", kAwscli)) ==
            0 &&
        run_quiet(fmt::format("{} configure set default.s3.addressing_style path", kAwscli)) == 0;
    if (!configured) {
        fmt::print("[s3] skipped: awscli could not be configured\n");
        fs::remove_all(work);
        return false;
    }

    std::vector<double> our_puts, our_heads, cli_cp, cli_heads;
    bool ok = true;
    for (int round = 0; round < options.rounds && ok; ++round) {
        auto ours = [&] {
            sync_v1::S3Config config;
            config.endpoint = endpoint;
            config.bucket = kBucket;
            config.access_key = "AKIDBENCH";
            config.secret_key = "bench-secret";
            config.region = "us-east-1";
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
                if (!has || !*has) ok = false;
            }
            our_heads.push_back(seconds_since(start));
        };
        auto awscli = [&] {
            auto start = Clock::now();
            int rc = run_quiet(
                fmt::format("{} s3 cp --recursive --only-show-errors {} s3://{}/cli-cp-{}/ "
                            "--endpoint-url {}",
                            kAwscli, (work / "files").string(), kBucket, round, endpoint));
            cli_cp.push_back(seconds_since(start));
            if (rc != 0) ok = false;

            // The keys cp wrote, for the HEADs.
            const fs::path keys = work / fmt::format("keys-{}", round);
            {
                std::ofstream out(keys);
                for (const auto& a : attachments)
                    out << fmt::format("cli-cp-{}/{}\n", round, a.hash);
            }
            const std::string helper =
                (options.bench_dir / "transport_bench_s3_awscli.py").string();
            double heads = run_timed_helper(fmt::format("{} {} {} {} {}", kAwscliPython, helper,
                                                        endpoint, kBucket, keys.string()));
            if (heads < 0) ok = false;
            cli_heads.push_back(heads);
        };
        fmt::print("[s3] round {} of {}\n", round + 1, options.rounds);
        std::fflush(stdout);
        if (round % 2 == 0) {
            ours();
            awscli();
        } else {
            awscli();
            ours();
        }
    }
    fs::remove_all(work);
    if (!ok) {
        fmt::print("[s3] failed: a request of one side did not succeed\n");
        return false;
    }

    const int n = options.attachments;
    auto rate = [n](double s) { return n / s; };
    const double puts = median(our_puts), heads = median(our_heads);
    const double cp = median(cli_cp), cli_head = median(cli_heads);
    fmt::print(
        "[s3] puts:  ours {:.2f} s ({:.0f}/s) | awscli s3 cp --recursive {:.2f} s ({:.0f}/s)\n",
        puts, rate(puts), cp, rate(cp));
    fmt::print(
        "[s3] heads: ours {:.2f} s ({:.0f}/s) | awscli head-object in one process {:.2f} s "
        "({:.0f}/s)\n",
        heads, rate(heads), cli_head, rate(cli_head));
    const double put_ratio = puts / cp, head_ratio = heads / cli_head;
    fmt::print("[s3] ours / awscli: puts {:.2f}x, heads {:.2f}x; goal 1.2x: {}\n", put_ratio,
               head_ratio, put_ratio <= 1.2 && head_ratio <= 1.2 ? "met" : "missed");
    return true;
}

}  // namespace transport_bench
