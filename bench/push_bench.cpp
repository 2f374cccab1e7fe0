// The first push of a large library and a push that finds nothing to send,
// beside the plain copies of the same files to the same stores, in one run:
//   - a local folder: the push beside `cp -r` of the pushed store, then `sync`;
//   - `rclone serve webdav`: the push beside `rclone copy --transfers 8` of
//     the pushed files to another folder of the same server;
//   - a no-change push of a library with many attachments (the store asked
//     once, with one deep listing) beside one `rclone lsf -R` of the store,
//     and beside the no-change push of a library of 100 attachments; the
//     first push of that library (one PUT and one MOVE per attachment);
//   - the requests of those two no-change pushes, counted on the scripted
//     fault server of the tests (tests/peers/fault_server.py), a WebDAV
//     store in memory that logs every request.
//
//   push_bench [notes] [attachments] [no-change attachments] [local]
//   (10000, 1000 and 5000 by default; "local" leaves out the WebDAV part)
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "bench_support.h"
#include "database/links.h"
#include "database/mod.h"
#include "database/sync_v1.h"
#include "services/http/client.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/push.h"
#include "services/sync_v1/runtime.h"
#include "state/events.h"
#include "util/hash.h"
#include "webdav_server.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::write_file;
using bench_support::Clock;
using bench_support::seconds_since;
using velmora::services::webdav::WebDavClient;

// A device's database with `notes` notes of 2 to 8 KB, the first
// `attachments` of them showing one picture of 16 to 64 KB each, indexed.
std::unique_ptr<velmora::database::DbHandle> build_device(const fs::path& dir, int notes,
                                                          int attachments,
                                                          std::size_t min_picture = 16384) {
    fs::create_directories(dir);
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open database");
    std::mt19937 rng(11);
    {
        auto guard = velmora::database::lock_conn(**db);
        check(guard.has_value(), "lock");
        auto& conn = **guard;
        check(conn.execute("INSERT INTO sync_backends (id, kind, name) VALUES (1, 'local', 'b')")
                  .has_value(),
              "backend row");
        check(conn.exec_batch("BEGIN").has_value(), "begin");
        for (int i = 0; i < notes; ++i) {
            std::string body(2048 + rng() % 6144, 'x');
            for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
            if (i < attachments) {
                const std::string rel = fmt::format("vl_assets/images/bench/{}.png", i);
                std::string bytes(min_picture + rng() % (3 * min_picture), '\0');
                for (auto& c : bytes) c = static_cast<char>(rng());
                write_file(dir / rel, bytes);
                body += fmt::format("\n\n![p]({})\n", rel);
            }
            // The derived columns as the note writers keep them, and an
            // identity of the program's own form, so the store the push
            // writes is one another device can pull.
            const std::string title = fmt::format("Note {}", i);
            check(conn.execute("INSERT INTO notes (title, content, title_normalized, content_hash, "
                               "stable_uuid) VALUES (?1, ?2, ?3, ?4, ?5)",
                               title, body, velmora::database::links::normalize_title(title),
                               velmora::util::sha256_hex(body), bench_support::random_uuid(rng))
                      .has_value(),
                  "insert note");
        }
        check(conn.exec_batch("COMMIT").has_value(), "commit");
    }
    auto scanned = sv::attachment_scan::scan_attachments(**db, dir, true);
    check(scanned.has_value(), "attachment index");
    return std::move(*db);
}

// Seconds spent from each phase's first progress event to the next phase's.
class PhaseTimes final : public velmora::state::EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
        const std::string phase = payload.value("phase", "");
        const auto now = Clock::now();
        if (phase == current_) return;
        if (!current_.empty())
            text_ += fmt::format(" {} {:.2f}", current_,
                                 std::chrono::duration<double>(now - since_).count());
        current_ = phase;
        since_ = now;
    }
    void emit_to(std::string_view, std::string_view e, const nlohmann::ordered_json& p) override {
        emit(e, p);
    }
    const std::string& text() const { return text_; }

  private:
    std::string current_;
    std::string text_;
    Clock::time_point since_;
};

double timed_push(velmora::database::DbHandle& db, sv::Backend& store, const fs::path& data_dir,
                  sv::SyncPushResult& result) {
    PhaseTimes phases;
    const sv::PushContext ctx{.db = db,
                              .backend_id = 1,
                              .backend = store,
                              .app_version = "bench",
                              .device_name = "bench",
                              .data_dir = data_dir,
                              .events = &phases};
    const auto t0 = Clock::now();
    auto r = sv::push::push(ctx);
    const double took = seconds_since(t0);
    fmt::print("    phases (s):{}\n", phases.text());
    check(r.has_value(), r ? "" : r.error().display());
    check(r->errors.empty(), r->errors.empty() ? "" : "push error: " + r->errors.front());
    result = std::move(*r);
    return took;
}

double time_shell(const std::string& command) {
    const auto t0 = Clock::now();
    const int rc = std::system(command.c_str());
    const double took = seconds_since(t0);
    check(rc == 0, "failed: " + command);
    return took;
}

// `rclone serve webdav` through the tests' peer script, stopped with the
// object (its standard input closed).
using bench_support::kWebDavPassword;
using bench_support::kWebDavUser;
using RcloneServer = bench_support::WebDavServer;

// The rclone remote flags of a server.
std::string remote_flags(const RcloneServer& server, const std::string& obscured) {
    return fmt::format("--webdav-url '{}' --webdav-user {} --webdav-pass '{}'", server.url(),
                       kWebDavUser, obscured);
}

void make_folder(const RcloneServer& server, const std::string& folder) {
    WebDavClient base(server.url(), kWebDavUser, kWebDavPassword);
    auto made = sv::runtime().block_on<void>(base.ensure_dir(folder));
    check(made.has_value(), "MKCOL " + folder);
}

// tests/peers/fault_server.py on a free port, stopped with the object.
class FaultServer {
  public:
    FaultServer() {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        std::string script = std::string(VELMORA_TEST_PEERS_DIR) + "/fault_server.py";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execlp("python3", "python3", "-u", script.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        std::string seen;
        char chunk[256];
        pollfd p{out[0], POLLIN, 0};
        while (seen.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (auto at = seen.find(" port "); at != std::string::npos)
            port_ = std::atoi(seen.c_str() + at + 6);
    }
    ~FaultServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool running() const { return port_ > 0; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // The requests logged so far, by method.
    std::map<std::string, std::size_t> requests() const {
        velmora::services::http::HttpRequest request;
        request.url = url() + "/_fault/log";
        auto answer = velmora::services::http::shared_http_client().block(std::move(request));
        check(answer.has_value() && answer->status == 200, "fault server log");
        std::map<std::string, std::size_t> counts;
        for (const auto& entry : nlohmann::json::parse(answer->body))
            ++counts[entry["method"].get<std::string>()];
        return counts;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

std::string request_counts(const std::map<std::string, std::size_t>& before,
                           const std::map<std::string, std::size_t>& after) {
    std::string text;
    std::size_t total = 0;
    for (const auto& [method, n] : after) {
        auto it = before.find(method);
        const std::size_t made = n - (it == before.end() ? 0 : it->second);
        if (made == 0) continue;
        total += made;
        text += fmt::format(" {} {}", method, made);
    }
    return fmt::format("{} requests ({} )", total, text);
}

void line(const std::string& what, double ours, double peer, const std::string& peer_name) {
    fmt::print("  {:<34} {:8.2f} s   {:<28} {:8.2f} s   ratio {:.2f}x (goal: at most 1.5x)\n", what,
               ours, peer_name, peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int attachments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int many_attachments = argc > 3 ? std::atoi(argv[3]) : 5000;
    const bool local_only = argc > 4 && std::string_view(argv[4]) == "local";
    const fs::path work = bench_support::make_temp_dir("vl-push-bench");
    const fs::path device = work / "device";
    auto db = build_device(device, notes, attachments);
    bench_support::settle(work);
    fmt::print("first push of {} notes + {} attachments\n", notes, attachments);

    // Local folder.
    const fs::path store_dir = work / "store";
    fs::create_directories(store_dir);
    sv::LocalBackend store(store_dir.string());
    sv::SyncPushResult first;
    const double local_s = timed_push(*db, store, device, first);
    check(first.uploaded == static_cast<std::uint64_t>(notes), "notes uploaded");
    check(first.attachments_uploaded == static_cast<std::uint64_t>(attachments), "attachments");
    bench_support::settle(work);
    const double cp_s = time_shell(
        fmt::format("cp -r '{}' '{}' && sync", store_dir.string(), (work / "cp").string()));
    line("local folder push", local_s, cp_s, "cp -r + sync");

    // rclone serve webdav: a fresh device state against an empty folder.
    if (local_only) {
    } else if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
        fmt::print("  webdav: rclone is not installed (scripts/install-deps.sh)\n");
    } else {
        fs::create_directories(work / "dav");
        fs::permissions(work, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        RcloneServer server(std::string(VELMORA_TEST_PEERS_DIR) + "/webdav_rclone.py",
                            work / "dav");
        check(server.running(), "rclone serve webdav did not start");
        const std::string pass = bench_support::obscured(kWebDavPassword);
        {
            auto guard = velmora::database::lock_conn(*db);
            check(guard && (*guard)->execute("DELETE FROM sync_remote_state").has_value(), "reset");
        }
        make_folder(server, "ours");
        sv::WebDavBackend dav(WebDavClient(server.url() + "/ours", kWebDavUser, kWebDavPassword));
        sv::SyncPushResult pushed;
        const double dav_s = timed_push(*db, dav, device, pushed);
        check(pushed.uploaded == static_cast<std::uint64_t>(notes), "webdav notes uploaded");
        make_folder(server, "peer");
        const double copy_s =
            time_shell(fmt::format("rclone copy --transfers 8 '{}' :webdav:peer {} >/dev/null 2>&1",
                                   store_dir.string(), remote_flags(server, pass)));
        line("webdav (rclone) push", dav_s, copy_s, "rclone copy --transfers 8");

        // Libraries of many and of 100 attachments, each pushed once, then
        // pushed again with nothing to send.
        db.reset();
        struct Library {
            int attachments;
            fs::path dir;
            std::unique_ptr<velmora::database::DbHandle> db;
            double first_s = 0;
            double again_s = 0;
        };
        std::vector<Library> libraries;
        // Both libraries have as many notes, so that only the attachments
        // differ between their no-change pushes.
        for (int count : {many_attachments, 100}) {
            const std::string name = fmt::format("lib{}", count);
            Library lib{count, work / name, nullptr};
            lib.db = build_device(lib.dir, many_attachments, count, 256);
            make_folder(server, name);
            sv::WebDavBackend lib_dav(
                WebDavClient(server.url() + "/" + name, kWebDavUser, kWebDavPassword));
            sv::SyncPushResult seeded;
            lib.first_s = timed_push(*lib.db, lib_dav, lib.dir, seeded);
            check(seeded.attachments_uploaded == static_cast<std::uint64_t>(count), "seeded");
            libraries.push_back(std::move(lib));
        }
        // The no-change pushes in alternating rounds; the median of each.
        {
            constexpr int kRounds = 5;
            std::vector<std::vector<double>> times(libraries.size());
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t l = 0; l < libraries.size(); ++l) {
                    Library& lib = libraries[l];
                    sv::WebDavBackend lib_dav(
                        WebDavClient(fmt::format("{}/lib{}", server.url(), lib.attachments),
                                     kWebDavUser, kWebDavPassword));
                    sv::SyncPushResult again;
                    times[l].push_back(timed_push(*lib.db, lib_dav, lib.dir, again));
                    check(again.uploaded == 0 && again.attachments_skipped ==
                                                     static_cast<std::uint64_t>(lib.attachments),
                          "no-change push");
                }
            }
            for (std::size_t l = 0; l < libraries.size(); ++l) {
                std::sort(times[l].begin(), times[l].end());
                libraries[l].again_s = times[l][kRounds / 2];
            }
        }
        const Library& large = libraries[0];
        const Library& small = libraries[1];
        const double lsf_s =
            time_shell(fmt::format("rclone lsf -R :webdav:lib{} {} >/dev/null 2>&1",
                                   many_attachments, remote_flags(server, pass)));
        fmt::print("first push of {} notes with one attachment each (a PUT and a MOVE each)\n",
                   many_attachments);
        fmt::print("  {:<34} {:8.2f} s   {:.2f} ms per note and attachment\n",
                   "webdav (rclone) first push", large.first_s,
                   1000 * large.first_s / many_attachments);

        // What the MOVE into place costs: attachments stored through a
        // temporary name and a MOVE (put_attachment) beside the same number
        // PUT straight to their names, in alternating rounds.
        {
            make_folder(server, "move");
            sv::WebDavBackend moving(
                WebDavClient(server.url() + "/move", kWebDavUser, kWebDavPassword));
            double moved_s = 0, direct_s = 0;
            int n = 0;
            constexpr int kRounds = 4, kPerRound = 100;
            for (int round = 0; round < kRounds; ++round) {
                for (bool through_move : {true, false}) {
                    const auto t0 = Clock::now();
                    for (int i = 0; i < kPerRound; ++i, ++n) {
                        const std::string bytes =
                            fmt::format("{:08} {}", n, std::string(4096, 'm'));
                        const std::string hash = vl_core::sha256_hex(bytes);
                        auto stored = through_move
                                          ? moving.put_attachment(hash, bytes)
                                          : sv::runtime().block_on<void>(moving.client().put(
                                                sv::attachment_remote_path(hash), bytes));
                        check(stored.has_value(), "store an attachment");
                    }
                    (through_move ? moved_s : direct_s) += seconds_since(t0);
                }
            }
            const int each = kRounds * kPerRound;
            fmt::print("  {:<34} {:8.2f} ms   {:<28} {:8.2f} ms   MOVE costs {:.2f} ms each\n",
                       "attachment: PUT temp + MOVE", 1000 * moved_s / each, "PUT to its name",
                       1000 * direct_s / each, 1000 * (moved_s - direct_s) / each);
        }
        fmt::print("no-change push, {} notes, {} attachments (one deep listing; median of 5)\n",
                   many_attachments, many_attachments);
        line("webdav (rclone) no-change push", large.again_s, lsf_s, "rclone lsf -R");
        fmt::print("  {:<34} {:8.2f} s   {:<28} {:8.2f} s   ratio {:.2f}x (goal: at most 1.5x)\n",
                   fmt::format("no-change, {} attachments", many_attachments), large.again_s,
                   "no-change, 100 attachments", small.again_s, large.again_s / small.again_s);
        {
            // The store's answer alone: what holds_attachments costs for the
            // large library.
            sv::WebDavBackend lib_dav(
                WebDavClient(fmt::format("{}/lib{}", server.url(), many_attachments), kWebDavUser,
                             kWebDavPassword));
            auto rows = velmora::database::sync_v1::list_attachment_rows(*large.db);
            check(rows.has_value(), "attachment rows");
            std::vector<sv::AttachmentWanted> wanted;
            for (const auto& row : *rows)
                wanted.push_back({row.sha256_hex, static_cast<std::uint64_t>(row.size)});
            const auto t0 = Clock::now();
            auto held = lib_dav.holds_attachments(wanted);
            fmt::print("  {:<34} {:8.2f} s   (one PROPFIND Depth infinity of {} files)\n",
                       "of which the store's listing", seconds_since(t0), held.size());
        }

        // The requests of the two no-change pushes, on a store that logs them.
        FaultServer counter;
        check(counter.running(), "tests/peers/fault_server.py did not start");
        for (Library& lib : libraries) {
            auto guard = velmora::database::lock_conn(*lib.db);
            check(guard && (*guard)->execute("DELETE FROM sync_remote_state").has_value(), "reset");
        }
        for (Library& lib : libraries) {
            const std::string name = fmt::format("/lib{}", lib.attachments);
            WebDavClient base(counter.url(), kWebDavUser, kWebDavPassword);
            check(sv::runtime().block_on<void>(base.ensure_dir(name)).has_value(), "MKCOL");
            sv::WebDavBackend counted(
                WebDavClient(counter.url() + name, kWebDavUser, kWebDavPassword));
            sv::SyncPushResult seeded, again;
            timed_push(*lib.db, counted, lib.dir, seeded);
            const auto before = counter.requests();
            timed_push(*lib.db, counted, lib.dir, again);
            fmt::print("  no-change push, {:>5} attachments: {}\n", lib.attachments,
                       request_counts(before, counter.requests()));
        }
    }
    db.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
