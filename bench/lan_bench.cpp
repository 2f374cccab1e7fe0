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
// Usage: lan_bench [--seconds S] [--rounds R] [--put-mib N]
// (LAN_BENCH_IO_THREADS=n gives the server n threads instead of its default.)
// Needs wrk, nginx, openssl and curl on PATH.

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
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    int rounds = 3;
    int put_mib = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--put-mib") == 0) put_mib = std::atoi(argv[i + 1]);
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

        lan::LaunchConfig config;
        config.vault_dir = vault.string();
        config.cert_der = read_all(dir / "cert.der");
        config.key_der = read_all(dir / "key.der");
        config.port = 0;
        config.token = std::string(64, 'b');
        if (const char* t = std::getenv("LAN_BENCH_IO_THREADS")) config.io_threads = std::atoi(t);
        lan::LeaseManager leases;
        auto handle = lan::launch(config, leases);
        if (!handle) throw std::runtime_error(handle.error().display());
        auto port = (*handle)->port();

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
        (*handle)->shut_down();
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
