// LAN server benchmark: wrk over HTTPS with the bearer header against
// GET /note and GET /attachment/{hash} at 1, 16 and 64 connections, beside
// nginx serving the same vault folder over TLS with the same certificate in
// the same run (both with two threads or worker processes). Each figure is
// the median of several rounds in which the two servers take turns (the
// first one alternating), so that a change in the machine's load falls on
// both alike. First of all, the server's peak memory during one large PUT
// of an attachment (sent by curl from another process) against the body
// size.
//
// Then a paired client under connection floods (tests/support/lan_flood.h),
// at each descriptor limit (1,024 and 20,000 unless --limits says others;
// the server is launched anew under each, the floods run in a process of
// their own): from 127.0.0.1, which has shown the token before, it makes
// its requests each on a new TLS connection, one at a time, four at a time
// and one at a time over a link with a 500 ms round trip, while 300 to
// 12,000 connections from one to 12,000 addresses (127.0.0.2 and up)
// reconnect as soon as they are dropped and never get as far as a request
// (silent, a stalled ClientHello, a handshake begun and left at once, a
// head trickled a byte at a time after the handshake). Per flood and mode:
// the share of the client's requests answered (and how many the server
// refused, "R"), their median time, and that beside the median of the
// same mode with no flood measured right before it. Last, 5,000
// connections from one address that each send 256 KiB of junk: the most
// bytes waiting in the receive queues of the server's side of them.
//
// Usage: lan_bench [--seconds S] [--rounds R] [--put-mib N] [--flood-requests N]
//                  [--slow-requests N] [--patience-ms MS] [--limits 1024,20000] [--flood-only]
// (an empty --limits "" leaves the floods out)
// (LAN_BENCH_IO_THREADS=n gives the server n threads instead of its default.)
// Needs wrk, nginx, openssl and curl on PATH (not for --flood-only).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_flood.h"
#include "services/lan_server/server.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "state/runtime.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lan = velmora::services::lan_server;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
    }
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// wrk's "Requests/sec:" figure.
double requests_per_second(const std::string& wrk_output) {
    auto at = wrk_output.find("Requests/sec:");
    if (at == std::string::npos) throw std::runtime_error("wrk: " + wrk_output);
    return std::strtod(wrk_output.c_str() + at + 13, nullptr);
}

double wrk(const std::string& url, int connections, int seconds, const std::string& header) {
    int threads = std::min(connections, 2);
    std::string cmd = fmt::format("wrk -t{} -c{} -d{}s {} '{}' 2>&1", threads, connections, seconds,
                                  header.empty() ? "" : "-H '" + header + "'", url);
    std::string out = run(cmd);
    // A rate of error answers is no figure to compare.
    if (out.find("Non-2xx or 3xx responses") != std::string::npos)
        throw std::runtime_error("wrk: error answers from " + url + "\n" + out);
    return requests_per_second(out);
}

// A port nothing listens on now (the system's pick, released again).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

long peak_rss_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

const char* kFloodChild = "--flood-child";

// A flood run by a process of its own (this program with kFloodChild), so
// that its descriptors do not count against the server's limit: it starts
// the flood, writes "ready" once every connection was made (or after 20 s),
// answers "stat" with how many it made and how many the server dropped,
// and ends when its input is closed.
int flood_child(int argc, char** argv) {
    if (argc < 7) return 2;
    lan_flood::raise_descriptor_limit();
    lan_flood::FloodOptions options;
    options.kind = static_cast<lan_flood::Kind>(std::atoi(argv[2]));
    options.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    options.connections = static_cast<std::size_t>(std::atol(argv[4]));
    options.sources = lan_flood::loopback_sources(static_cast<std::size_t>(std::atoi(argv[5])));
    options.junk_bytes = static_cast<std::size_t>(std::atol(argv[6]));
    lan_flood::Flood flood(options);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flood.connected() < options.connections && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::cout << "ready " << flood.connected() << std::endl;
    std::string command;
    while (std::getline(std::cin, command))
        if (command == "stat")
            std::cout << flood.connected() << " " << flood.dropped() << std::endl;
    return 0;
}

class FloodProcess {
  public:
    FloodProcess(lan_flood::Kind kind, std::uint16_t port, std::size_t connections,
                 std::size_t addresses, std::size_t junk_bytes = 256 * 1024) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"/proc/self/exe",
                                         kFloodChild,
                                         std::to_string(static_cast<int>(kind)),
                                         std::to_string(port),
                                         std::to_string(connections),
                                         std::to_string(addresses),
                                         std::to_string(junk_bytes)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int spawned = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        if (spawned != 0) throw std::runtime_error("flood process did not start");
        made_ = std::strtoull(line().c_str() + 6, nullptr, 10);
    }
    ~FloodProcess() {
        fclose(to_);
        int status = 0;
        waitpid(pid_, &status, 0);
        fclose(from_);
    }
    // Connections made when it was ready.
    std::uint64_t made() const { return made_; }
    std::uint64_t dropped() {
        fputs("stat\n", to_);
        fflush(to_);
        auto reply = line();
        return std::strtoull(reply.c_str() + reply.find(' ') + 1, nullptr, 10);
    }

  private:
    std::string line() {
        char buf[256];
        if (!fgets(buf, sizeof buf, from_)) throw std::runtime_error("flood process ended");
        return buf;
    }
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::uint64_t made_ = 0;
};

// The soft limit in force after the set, which the hard one may hold below
// `soft`.
std::size_t set_descriptor_limit(std::size_t soft) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(soft, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit");
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string load_text() {
    std::string load = read_all("/proc/loadavg");
    return load.substr(0, load.find(' '));
}

// The paired client beside each flood, at each descriptor limit: the
// server is launched anew under each (it sizes its bounds by the limit it
// starts with), the floods run in a process of their own with the hard
// limit. The client has shown the token before (it is paired and synced
// before), and asks one request at a time, four at a time, and one at a
// time over a link with a 500 ms round trip; each mode is measured without
// the flood right before it. Last, 5,000 connections of junk from one
// address: the bytes they leave waiting for the server.
void flood_cases(const std::function<std::shared_ptr<lan::LanServerHandle>()>& launch_server,
                 const std::string& token, std::size_t requests, std::size_t slow_requests,
                 std::chrono::milliseconds patience, const std::vector<std::size_t>& limits) {
    const std::string target = "/vl-lan/v1/note?path=notes/bench.md";
    struct Mode {
        const char* name;
        std::size_t clients;
        std::size_t requests;  // of each client
        lan_flood::PairedOptions options;
    };
    lan_flood::PairedOptions fast;
    fast.patience = patience;
    lan_flood::PairedOptions slow = fast;
    slow.one_way_delay = std::chrono::milliseconds(250);
    const Mode modes[] = {
        {"1 at a time", 1, requests, fast},
        {"4 at a time", 4, std::max<std::size_t>(requests / 4, 1), fast},
        {"500 ms RTT", 1, slow_requests, slow},
    };
    std::cout << fmt::format(
        "\npaired client under connection floods, each request on a new connection: {} "
        "requests one at a time, {} x {} four at a time, {} over a 500 ms round trip\n",
        requests, 4, std::max<std::size_t>(requests / 4, 1), slow_requests);
    struct Case {
        lan_flood::Kind kind;
        std::size_t addresses;
        std::size_t connections;
    };
    const Case cases[] = {
        {lan_flood::Kind::Silent, 1, 3000},
        {lan_flood::Kind::StalledHello, 8, 1000},
        {lan_flood::Kind::StalledHello, 200, 1000},
        {lan_flood::Kind::StalledHello, 1000, 1000},
        {lan_flood::Kind::StalledHello, 2000, 2000},
        {lan_flood::Kind::StalledHello, 5000, 5000},
        {lan_flood::Kind::StalledHello, 12000, 12000},
        {lan_flood::Kind::Churn, 1000, 2000},
        {lan_flood::Kind::Churn, 5000, 5000},
        {lan_flood::Kind::TrickledHead, 200, 300},
        {lan_flood::Kind::TrickledHead, 1000, 1000},
    };
    for (std::size_t limit : limits) {
        std::size_t in_force = set_descriptor_limit(limit);
        auto server = launch_server();
        auto port = server->port();
        std::cout << fmt::format(
            "\ndescriptor limit {}{} (load average {})\n", in_force,
            in_force == limit ? std::string() : fmt::format(", {} asked for", limit), load_text());
        std::string header = fmt::format("{:<20} {:>5} {:>6}", "flood", "addrs", "conns");
        for (const auto& m : modes)
            header += fmt::format(" | {:^30}", fmt::format("{}: answered, ms, x idle", m.name));
        std::cout << header << fmt::format(" | {:>10}\n", "reconnects");
        // Paired: it has shown the token.
        lan_flood::paired_request(port, token, target, 200, fast);
        for (const auto& c : cases) {
            std::vector<lan_flood::PairedRun> idle, flooded;
            for (const auto& m : modes)
                idle.push_back(lan_flood::paired_run(port, token, target, 200, m.clients,
                                                     m.requests, m.options));
            std::uint64_t reconnects = 0;
            {
                FloodProcess flood(c.kind, port, c.connections, c.addresses);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                auto before = flood.dropped();
                for (const auto& m : modes)
                    flooded.push_back(lan_flood::paired_run(port, token, target, 200, m.clients,
                                                            m.requests, m.options));
                reconnects = flood.dropped() - before;
            }
            std::string row = fmt::format("{:<20} {:>5} {:>6}", lan_flood::kind_name(c.kind),
                                          c.addresses, c.connections);
            std::string failures;
            for (std::size_t i = 0; i < flooded.size(); ++i) {
                const auto& f = flooded[i];
                row +=
                    fmt::format(" | {:>6.1f}% {:>9.1f} {:>5.2f}{:>6}",
                                100.0 * f.answered / std::max<std::size_t>(f.asked, 1), f.median_ms,
                                idle[i].median_ms > 0 ? f.median_ms / idle[i].median_ms : 0.0,
                                f.refused > 0 ? fmt::format("R{}", f.refused) : "");
                if (!f.first_failure.empty())
                    failures += fmt::format(" ({}: {})", modes[i].name, f.first_failure);
            }
            std::cout << row
                      << fmt::format(" | {:>10}  idle {:.1f}/{:.1f}/{:.1f} ms{}\n", reconnects,
                                     idle[0].median_ms, idle[1].median_ms, idle[2].median_ms,
                                     failures)
                      << std::flush;
            // The server ends what is left of the flood (its handshake
            // deadline) before the next.
            std::this_thread::sleep_for(std::chrono::seconds(6));
        }

        // Junk: 5,000 connections from one address, 256 KiB each.
        {
            FloodProcess flood(lan_flood::Kind::Junk, port, 5000, 1);
            lan_flood::Queued most;
            lan_flood::Queued last;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                last = lan_flood::queued_at(port);
                if (last.bytes > most.bytes) most = last;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            auto during = lan_flood::paired_run(port, token, target, 200, 1, requests / 2, fast);
            std::cout << fmt::format(
                "junk, 5000 connections of 256 KiB from 1 address ({} made): waiting on the "
                "server's side at most {:.1f} MiB in {} connections, at the end {:.1f} MiB in {}; "
                "paired client meanwhile {:.1f}% answered, median {:.2f} ms\n",
                flood.made(), most.bytes / 1048576.0, most.connections, last.bytes / 1048576.0,
                last.connections, 100.0 * during.answered / std::max<std::size_t>(during.asked, 1),
                during.median_ms);
        }
        server->shut_down();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == kFloodChild) return flood_child(argc, argv);
    int seconds = 3;
    int rounds = 3;
    int put_mib = 256;
    std::size_t flood_requests = 80;
    std::size_t slow_requests = 8;
    // A paired request held up this long is not answered: far beyond three
    // times an idle one, and a flood's refusals held open do not stall the
    // run.
    auto patience = std::chrono::milliseconds(10'000);
    bool flood_only = false;
    std::vector<std::size_t> limits = {1024, 20000};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--flood-only") {
            flood_only = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[++i];
        if (arg == "--seconds") seconds = std::atoi(value);
        if (arg == "--rounds") rounds = std::max(1, std::atoi(value));
        if (arg == "--put-mib") put_mib = std::atoi(value);
        if (arg == "--flood-requests") flood_requests = static_cast<std::size_t>(std::atoi(value));
        if (arg == "--slow-requests") slow_requests = static_cast<std::size_t>(std::atoi(value));
        if (arg == "--patience-ms") patience = std::chrono::milliseconds(std::atol(value));
        if (arg == "--limits") {
            limits.clear();
            for (std::string_view rest = value; !rest.empty();) {
                auto comma = rest.find(',');
                limits.push_back(
                    std::strtoul(std::string(rest.substr(0, comma)).c_str(), nullptr, 10));
                rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
            }
        }
    }
    // The program's own allocator settings, set first as its main does.
    velmora::state::tune_allocator();
    vl_core::log::set_level(vl_core::log::Level::Warn);
    char tmpl[] = "/tmp/vl-lan-bench-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path vault = dir / "lan-vault";
    int code = 0;
    pid_t nginx = 0;
    try {
        // One certificate for both servers.
        run(
            fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                        "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=bench 2>&1 && "
                        "openssl x509 -in cert.pem -outform DER -out cert.der && "
                        "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der",
                        dir.string()));

        // The same files in the vault: a 4 KiB note and a 64 KiB attachment.
        velmora::services::sync_v1::LocalBackend store(vault.string());
        std::string note;
        while (note.size() < 4096) note += "局域网同步基准 line of the benchmark note\n";
        std::string attachment(64 * 1024, '\0');
        for (std::size_t i = 0; i < attachment.size(); ++i)
            attachment[i] = static_cast<char>(i * 31);
        std::string hash = vl_core::sha256_hex(attachment);
        if (!store.put_note("notes/bench.md", note) || !store.put_attachment(hash, attachment))
            throw std::runtime_error("vault files");

        // Both the server and the floods hold a descriptor per connection;
        // the server holds refused ones up to a share of this limit.
        lan_flood::raise_descriptor_limit();
        lan::LaunchConfig config;
        config.vault_dir = vault.string();
        config.cert_der = read_all(dir / "cert.der");
        config.key_der = read_all(dir / "key.der");
        config.port = 0;
        config.token = std::string(64, 'b');
        if (const char* t = std::getenv("LAN_BENCH_IO_THREADS")) config.io_threads = std::atoi(t);
        lan::LeaseManager leases;
        auto launch_server = [&] {
            auto launched = lan::launch(config, leases);
            if (!launched) throw std::runtime_error(launched.error().display());
            return *launched;
        };
        if (flood_only) {
            flood_cases(launch_server, config.token, flood_requests, slow_requests, patience,
                        limits);
            std::error_code ec;
            fs::remove_all(dir, ec);
            return 0;
        }
        auto handle = launch_server();
        auto port = handle->port();

        // nginx beside it: the same folder, the same certificate, TLS 1.2/1.3.
        int nginx_port = free_port();
        // Started by root, nginx's workers would run as an account that
        // cannot enter the private temporary folder (and answer 403).
        std::string user;
        if (geteuid() == 0)
            if (const passwd* pw = getpwuid(0)) user = fmt::format("user {};", pw->pw_name);
        std::ofstream(dir / "nginx.conf")
            << fmt::format(R"(
{3}
worker_processes 2;
daemon off;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{
        listen 127.0.0.1:{1} ssl;
        ssl_certificate {0}/cert.pem;
        ssl_certificate_key {0}/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        root {2};
    }}
}}
)",
                           dir.string(), nginx_port, vault.string(), user);
        std::string conf = (dir / "nginx.conf").string();
        std::string prefix = dir.string();
        char* nginx_argv[] = {const_cast<char*>("nginx"),
                              const_cast<char*>("-p"),
                              prefix.data(),
                              const_cast<char*>("-c"),
                              conf.data(),
                              nullptr};
        if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, nginx_argv, environ) != 0)
            throw std::runtime_error("nginx did not start");
        // Ready when it answers.
        std::string probe = fmt::format(
            "curl -sk -o /dev/null -w '%{{http_code}}' https://127.0.0.1:{}/notes/bench.md",
            nginx_port);
        for (int i = 0; i < 100; ++i) {
            try {
                if (run(probe) == "200") break;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        std::string bearer = "Authorization: Bearer " + config.token;
        // One large PUT from another process first, while the server's peak
        // memory is still its own at rest: what the PUT adds to it.
        std::string body_file = (dir / "upload.bin").string();
        run(fmt::format("head -c {}M /dev/urandom > {}", put_mib, body_file));
        std::string put_hash = run(fmt::format("sha256sum {} | cut -c1-64", body_file));
        put_hash.resize(64);
        auto lease = lan::try_acquire_lease(leases, lan::kHolderPhone);
        long before_peak = peak_rss_kib();
        long before_now = current_rss_kib();
        auto started = std::chrono::steady_clock::now();
        std::string status = run(fmt::format(
            "curl -sk -o /dev/null -w '%{{http_code}}' -X PUT --data-binary @{} -H '{}' "
            "-H 'x-vl-lease: {}' https://127.0.0.1:{}/vl-lan/v1/attachment/{}",
            body_file, bearer, *lease, port, put_hash));
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        long after_peak = peak_rss_kib();
        std::cout << fmt::format(
            "PUT /attachment {} MiB: status {}, {:.2f} s; RSS before {} MiB, peak before {} MiB, "
            "peak after {} MiB (peak - RSS before = {:.2f} x body)\n",
            put_mib, status, took, before_now / 1024, before_peak / 1024, after_peak / 1024,
            static_cast<double>(after_peak - before_now) / 1024.0 / put_mib);
        std::string attachment_path = velmora::services::sync_v1::attachment_remote_path(hash);
        struct Target {
            const char* name;
            std::string ours;
            std::string theirs;
        } targets[] = {
            {"GET /note (4 KiB)",
             fmt::format("https://127.0.0.1:{}/vl-lan/v1/note?path=notes/bench.md", port),
             fmt::format("https://127.0.0.1:{}/notes/bench.md", nginx_port)},
            {"GET /attachment (64 KiB)",
             fmt::format("https://127.0.0.1:{}/vl-lan/v1/attachment/{}", port, hash),
             fmt::format("https://127.0.0.1:{}/{}", nginx_port, attachment_path)},
        };
        std::cout << fmt::format("median of {} rounds of {} s each\n", rounds, seconds);
        std::cout << fmt::format("{:<26} {:>5} {:>12} {:>12} {:>7}\n", "route", "conns",
                                 "ours req/s", "nginx req/s", "ratio");
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        for (const auto& t : targets) {
            for (int c : {1, 16, 64}) {
                std::vector<double> ours, theirs;
                for (int r = 0; r < rounds; ++r) {
                    if (r % 2 == 0) {
                        ours.push_back(wrk(t.ours, c, seconds, bearer));
                        theirs.push_back(wrk(t.theirs, c, seconds, bearer));
                    } else {
                        theirs.push_back(wrk(t.theirs, c, seconds, bearer));
                        ours.push_back(wrk(t.ours, c, seconds, bearer));
                    }
                }
                double a = median(ours), b = median(theirs);
                std::cout << fmt::format("{:<26} {:>5} {:>12.0f} {:>12.0f} {:>7.2f}\n", t.name, c,
                                         a, b, a / b);
            }
        }

        std::cout << fmt::format(
            "peak RSS of the whole run (the server and this harness): {} MiB\n",
            peak_rss_kib() / 1024);
        handle->shut_down();
        flood_cases(launch_server, config.token, flood_requests, slow_requests, patience, limits);
    } catch (const std::exception& e) {
        std::cerr << "lan_bench: " << e.what() << "\n";
        code = 1;
    }
    if (nginx > 0) {
        kill(nginx, SIGTERM);
        int status = 0;
        waitpid(nginx, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
