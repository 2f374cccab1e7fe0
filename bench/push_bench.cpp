// The first push of a large library and a push that finds nothing to send,
// beside the plain copies of the same files to the same stores, in one run:
//   - a local folder: the push beside `cp -r` of the pushed store, then `sync`;
//   - `rclone serve webdav`: the push beside `rclone copy --transfers 8` of
//     the pushed files to another folder of the same server;
//   - a no-change push of a library with many attachments (one
//     has_attachment each) beside one `rclone lsf -R` of the store.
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

#include <cstdlib>
#include <fstream>
#include <random>

#include "bench_support.h"
#include "database/mod.h"
#include "services/sync_v1/attachment_scan.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/push.h"
#include "services/sync_v1/runtime.h"
#include "state/events.h"
#include "webdav_server.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;
using velmora::services::webdav::WebDavClient;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    check(out.good(), "write " + path.string());
}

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
            check(conn.execute("INSERT INTO notes (title, content, title_normalized, content_hash, "
                               "stable_uuid) VALUES (?1, ?2, ?1, lower(hex(randomblob(32))), ?3)",
                               fmt::format("Note {}", i), body, fmt::format("note-{:05}", i))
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

        // A library of many attachments pushed once, then pushed again.
        db.reset();
        const fs::path many = work / "many";
        auto many_db = build_device(many, many_attachments, many_attachments, 256);
        make_folder(server, "many");
        sv::WebDavBackend many_dav(
            WebDavClient(server.url() + "/many", kWebDavUser, kWebDavPassword));
        sv::SyncPushResult seeded;
        timed_push(*many_db, many_dav, many, seeded);
        sv::SyncPushResult again;
        const double again_s = timed_push(*many_db, many_dav, many, again);
        check(again.uploaded == 0 &&
                  again.attachments_skipped == static_cast<std::uint64_t>(many_attachments),
              "no-change push");
        const double lsf_s = time_shell(fmt::format("rclone lsf -R :webdav:many {} >/dev/null 2>&1",
                                                    remote_flags(server, pass)));
        fmt::print("no-change push, {} attachments (one has_attachment each)\n", many_attachments);
        line("webdav (rclone) no-change push", again_s, lsf_s, "rclone lsf -R");
    }
    db.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
