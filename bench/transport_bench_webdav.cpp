// The WebDAV section of the transport benchmark: put_notes_batch of the
// bench's notes at each concurrency to rclone, apache2 and nginx, beside
// `rclone copy --transfers N` of the same files to the same server, in one
// run. Each server writes a log with the start and end of every request
// (tests/peers/webdav_*.py --access-log), from which the most PUTs it was
// answering at once is counted for each side. nginx logs in whole
// milliseconds, so PUTs shorter than that do not overlap there: its count is
// a lower bound. rclone's own WebDAV client spaces its calls at least 10 ms
// apart whatever --transfers says, which is most of its time here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "transport_bench.h"
#include "webdav_server.h"

namespace transport_bench {
namespace {

namespace fs = std::filesystem;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::runtime;
using velmora::services::sync_v1::WebDavBackend;
using velmora::services::webdav::WebDavClient;

using bench_support::kWebDavPassword;
using bench_support::kWebDavUser;
using bench_support::obscured;
using Server = bench_support::WebDavServer;

// The bytes a log file has gained since `from`.
std::string log_since(const fs::path& log, std::uintmax_t from) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uintmax_t log_size(const fs::path& log) {
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    return ec ? 0 : size;
}

// Seconds since the epoch of a "2026/12/27 13:15:39.123456" log time.
double rclone_time(const std::string& date, const std::string& time) {
    std::tm tm{};
    std::sscanf(date.c_str(), "%d/%d/%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
    int h = 0, m = 0;
    double s = 0;
    std::sscanf(time.c_str(), "%d:%d:%lf", &h, &m, &s);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + h * 3600 + m * 60 + s;
}

// The most PUTs answered at once in a stretch of a server's log: each PUT
// opens at its start and closes at its end, and the most open at any time
// is the answer.
int most_puts_in_flight(const std::string& server, const std::string& log) {
    std::vector<std::pair<double, int>> events;  // (time, +1 start / -1 end)
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        if (server == "rclone") {
            // "DATE TIME DEBUG : /path: OpenFile: flags=...O_TRUNC..." when a
            // PUT begins writing, "DATE TIME INFO  : /dav/path: PUT from ..."
            // when it has been answered.
            std::string date, time;
            words >> date >> time;
            bool begins = line.find(": OpenFile: flags=") != std::string::npos &&
                          line.find("O_TRUNC") != std::string::npos;
            bool ends = line.find(": PUT from ") != std::string::npos;
            if (begins || ends) events.emplace_back(rclone_time(date, time), begins ? 1 : -1);
        } else if (server == "apache2") {
            // "START DURATION_US METHOD STATUS PATH"
            double start = 0, micros = 0;
            std::string method;
            words >> start >> micros >> method;
            if (method != "PUT") continue;
            events.emplace_back(start, 1);
            events.emplace_back(start + micros / 1e6, -1);
        } else {
            // nginx: "END DURATION_S METHOD STATUS PATH"
            double end = 0, seconds = 0;
            std::string method;
            words >> end >> seconds >> method;
            if (method != "PUT") continue;
            events.emplace_back(end - seconds, 1);
            events.emplace_back(end, -1);
        }
    }
    // Ends sort before starts at the same instant: a PUT that ended as
    // another began did not overlap it.
    std::sort(events.begin(), events.end());
    int open = 0, most = 0;
    for (const auto& [at, step] : events) {
        open += step;
        most = std::max(most, open);
    }
    return most;
}

void make_folder(const Server& server, const std::string& folder) {
    WebDavClient base(server.url(), kWebDavUser, kWebDavPassword);
    auto made = runtime().block_on<void>(base.ensure_dir(folder));
    if (!made) throw std::runtime_error("MKCOL " + folder + ": " + made.error().display());
}

// put_notes_batch of the whole list in one call (the operation itself).
double time_one_batch(WebDavBackend& backend, const std::vector<BatchItem>& batch,
                      unsigned concurrency) {
    auto t0 = bench_support::Clock::now();
    auto results = backend.put_notes_batch(batch, concurrency);
    bench_support::check(results.size() == batch.size(), "short batch result");
    for (const auto& r : results)
        if (!r) throw std::runtime_error("put failed: " + r.error().display());
    return bench_support::seconds_since(t0);
}

bool webdav_section(const Options& options) {
    const std::string peers = VELMORA_TEST_PEERS_DIR;
    if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
        fmt::print("webdav   rclone is not installed (scripts/install-deps.sh)\n");
        return false;
    }
    auto batch = note_batch(options.notes, options.note_bytes);
    fs::path source = options.work_dir / "webdav-source";
    write_note_files(batch, source);
    const std::string pass = obscured(kWebDavPassword);

    struct Kind {
        const char* name;
        const char* script;
    };
    const Kind kinds[] = {{"rclone", "webdav_rclone.py"},
                          {"apache2", "webdav_apache.py"},
                          {"nginx", "webdav_nginx.py"}};
    for (const auto& kind : kinds) {
        fs::path dir = options.work_dir / fmt::format("webdav-{}", kind.name);
        fs::create_directories(dir / "root");
        fs::permissions(options.work_dir, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        fs::path log = dir / "requests.log";
        Server server(peers + "/" + kind.script, dir / "root", log);
        if (!server.running()) {
            fmt::print("webdav   {} did not start\n", kind.name);
            continue;
        }
        // A first batch warms the connections and the server's caches.
        make_folder(server, "warm");
        WebDavBackend warm(WebDavClient(server.url() + "/warm", kWebDavUser, kWebDavPassword));
        time_one_batch(warm, std::vector<BatchItem>(batch.begin(), batch.begin() + 50), 4);

        for (unsigned c : options.concurrency) {
            std::string ours_folder = fmt::format("ours-{}", c);
            make_folder(server, ours_folder);
            WebDavBackend backend(
                WebDavClient(server.url() + "/" + ours_folder, kWebDavUser, kWebDavPassword));
            auto from = log_size(log);
            double ours = time_one_batch(backend, batch, c);
            int ours_most = most_puts_in_flight(kind.name, log_since(log, from));

            std::string chunk_folder = fmt::format("chunks-{}", c);
            make_folder(server, chunk_folder);
            WebDavBackend chunked(
                WebDavClient(server.url() + "/" + chunk_folder, kWebDavUser, kWebDavPassword));
            double ours_chunked = time_batch_put(chunked, batch, c);

            std::string peer_folder = fmt::format("rclone-{}", c);
            make_folder(server, peer_folder);
            from = log_size(log);
            double peer = time_command({"rclone", "copy", source.string(), ":webdav:" + peer_folder,
                                        "--webdav-url", server.url(), "--webdav-user", kWebDavUser,
                                        "--webdav-pass", pass, "--transfers", std::to_string(c),
                                        "--config", (dir / "rclone-client.conf").string(),
                                        "--cache-dir", (dir / "rclone-client-cache").string()});
            int peer_most = most_puts_in_flight(kind.name, log_since(log, from));

            report(fmt::format("webdav/{}", kind.name),
                   fmt::format("put_notes_batch {} notes c={}", batch.size(), c), ours, peer,
                   fmt::format("rclone copy --transfers {}", c));
            fmt::print("{:<8} {:<34} ours {:8.3f} s (chunks of 10, as a push sends them)\n",
                       fmt::format("webdav/{}", kind.name), "", ours_chunked);
            fmt::print("{:<8} {:<34} most PUTs in flight at the server: ours {}, rclone {}\n",
                       fmt::format("webdav/{}", kind.name), "", ours_most, peer_most);
        }
    }
    return true;
}

TRANSPORT_BENCH_SECTION("webdav", webdav_section);

}  // namespace
}  // namespace transport_bench
