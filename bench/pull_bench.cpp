// The first pull of a large store and a second pull that finds nothing to
// do, from a local folder and from `rclone serve webdav` serving that folder
// on 127.0.0.1, each beside `rclone copy --transfers 1` of the same store
// into an empty folder in the same run (the pull fetches one file at a time
// as well). The time of each pull phase comes from its progress events.
//
//   pull_bench [notes] [attachments] [stores]
//
// notes and attachments are 10000 and 1000 by default; stores is "local",
// "webdav" or "both" (the default).
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "bench_support.h"
#include "database/mod.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/progress.h"
#include "services/sync_v1/pull.h"
#include "state/events.h"
#include "util/hash.h"
#include "webdav_server.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    check(out.good(), "write " + path.string());
}

// Notes of 2 to 8 KB in twenty folders and attachments of 16 to 64 KB, in the
// store's own layout, with the manifest that lists them.
void build_store(const fs::path& root, int notes, int attachments) {
    std::mt19937 rng(7);
    sv::manifest::SyncManifestV1 m;
    m.app_version = "bench";
    m.device = "bench";
    m.generated_at = "2024-05-01 08:00:00";
    m.hash_algo = "v2";
    for (int i = 0; i < notes; ++i) {
        sv::manifest::ManifestEntry e;
        e.stable_id = fmt::format("note-{:05}", i);
        e.title = fmt::format("Note {}", i);
        std::string body(2048 + rng() % 6144, 'x');
        for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
        e.content_hash = sv::content_sync::note_hash_v2(
            e.title, false, velmora::util::sha256_hex(body), std::nullopt);
        e.updated_at = "2024-05-01 09:00:00";
        e.created_at = e.updated_at;
        e.remote_path = "notes/" + e.stable_id + ".md";
        e.folder_path = fmt::format("Folder {}", i % 20);
        e.tags = std::vector<std::string>{fmt::format("tag{}", i % 7)};
        write_file(root / e.remote_path, sv::note_md::note_file_text(e.title, body));
        m.entries.push_back(std::move(e));
    }
    for (int i = 0; i < attachments; ++i) {
        std::string bytes(16384 + rng() % 49152, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        sv::manifest::AttachmentEntry a;
        a.hash = velmora::util::sha256_hex(bytes);
        a.size = static_cast<std::int64_t>(bytes.size());
        a.ext = "png";
        a.paths = {fmt::format("vl_assets/images/bench/{}.png", i)};
        write_file(root / sv::attachment_remote_path(a.hash), bytes);
        m.attachments.push_back(std::move(a));
    }
    write_file(root / "manifest.json",
               sv::manifest::serialize_manifest(m, sv::manifest::ManifestForm::Pretty));
}

// Seconds spent in each phase of a pull, from the time its first progress
// event arrived to the time the next phase's did.
class PhaseClock final : public velmora::state::EventSink {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event != sv::kProgressEventName) return;
        const std::string phase = payload.value("phase", "");
        if (phase == current_) return;
        close_phase();
        current_ = phase;
        order_.push_back(phase);
    }
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}

    std::string summary() {
        close_phase();
        std::string out;
        for (const std::string& phase : order_) {
            if (phase == "done") continue;
            out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ", phase, seconds_[phase]);
        }
        return out;
    }

  private:
    void close_phase() {
        if (!current_.empty()) seconds_[current_] += seconds_since(since_);
        since_ = Clock::now();
    }
    std::string current_;
    Clock::time_point since_ = Clock::now();
    std::vector<std::string> order_;
    std::map<std::string, double> seconds_;
};

struct Device {
    fs::path data_dir;
    std::unique_ptr<velmora::database::DbHandle> db;
};

Device open_device(const fs::path& dir) {
    fs::create_directories(dir);
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open database");
    auto guard = velmora::database::lock_conn(**db);
    check(guard &&
              (*guard)
                  ->execute("INSERT INTO sync_backends (id, kind, name) VALUES (1, 'local', 'b')")
                  .has_value(),
          "backend row");
    return {dir, std::move(*db)};
}

struct TimedPull {
    double seconds = 0;
    std::string phases;
    sv::SyncPullResult result;
};

TimedPull timed_pull(Device& device, sv::Backend& store) {
    PhaseClock phases;
    const sv::PullContext ctx{.db = *device.db,
                              .backend_id = 1,
                              .backend = store,
                              .app_version = "bench",
                              .device_name = "bench",
                              .data_dir = device.data_dir,
                              .conflict_dir = device.data_dir / "conflicts",
                              .events = &phases,
                              .allow_mass_delete = false};
    const auto t0 = Clock::now();
    auto r = sv::pull::pull(ctx);
    TimedPull out;
    out.seconds = seconds_since(t0);
    out.phases = phases.summary();
    check(r.has_value(), r ? "" : r.error().display());
    out.result = std::move(*r);
    return out;
}

double timed_command(const std::string& command) {
    const auto t0 = Clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    const double took = seconds_since(t0);
    check(rc == 0, "failed (is rclone installed?): " + command);
    return took;
}

// The first pull into a fresh device, the copy, and the no-change pull.
void measure(const std::string& name, sv::Backend& store, const std::string& copy_command,
             const fs::path& work, int notes, int attachments) {
    Device device = open_device(work / "device");
    bench_support::settle(work);
    const TimedPull first = timed_pull(device, store);
    check(
        first.result.downloaded == static_cast<std::uint64_t>(notes) && first.result.errors.empty(),
        fmt::format("first pull: {} notes, {} errors{}", first.result.downloaded,
                    first.result.errors.size(),
                    first.result.errors.empty() ? "" : ": " + first.result.errors.front()));
    check(first.result.attachments_downloaded == static_cast<std::uint64_t>(attachments),
          "attachments");
    bench_support::settle(work);

    const double copy_s = timed_command(copy_command);
    bench_support::settle(work);

    const TimedPull again = timed_pull(device, store);
    check(again.result.downloaded == 0 && again.result.attachments_downloaded == 0,
          "the no-change pull fetched something");

    fmt::print("{}, {} notes + {} attachments\n", name, notes, attachments);
    fmt::print("  first pull        {:8.2f} s   ({})\n", first.seconds, first.phases);
    fmt::print("  rclone copy -t 1  {:8.2f} s   pull / copy = {:.2f}x (goal: at most 1.5x)\n",
               copy_s, first.seconds / copy_s);
    fmt::print("  no-change pull    {:8.2f} s   ({})\n", again.seconds, again.phases);
    device.db.reset();
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int attachments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string stores = argc > 3 ? argv[3] : "both";
    check(stores == "local" || stores == "webdav" || stores == "both",
          "stores: local, webdav or both");
    const fs::path work = bench_support::make_temp_dir("vl-pull-bench");
    const fs::path store_dir = work / "store";
    build_store(store_dir, notes, attachments);

    if (stores != "webdav") {
        sv::LocalBackend store(store_dir.string());
        const fs::path dir = work / "local";
        fs::create_directories(dir / "copy");
        measure(
            "local folder", store,
            fmt::format("rclone copy --transfers 1 {} {}", quoted(store_dir), quoted(dir / "copy")),
            dir, notes, attachments);
    }

    if (stores == "local") {
        // The local folder only.
    } else if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
        fmt::print("rclone serve webdav: rclone is not installed (scripts/install-deps.sh)\n");
    } else {
        bench_support::WebDavServer server(
            std::string(VELMORA_TEST_PEERS_DIR) + "/webdav_rclone.py", store_dir);
        check(server.running(), "rclone serve webdav did not start");
        sv::WebDavBackend store(velmora::services::webdav::WebDavClient(
            server.url(), bench_support::kWebDavUser, bench_support::kWebDavPassword));
        const fs::path dir = work / "webdav";
        fs::create_directories(dir / "copy");
        measure("rclone serve webdav (127.0.0.1)", store,
                fmt::format("rclone copy --transfers 1 :webdav: {} --webdav-url {} "
                            "--webdav-user {} --webdav-pass {} --config {} --cache-dir {}",
                            quoted(dir / "copy"), server.url(), bench_support::kWebDavUser,
                            bench_support::obscured(bench_support::kWebDavPassword),
                            quoted(dir / "rclone.conf"), quoted(dir / "rclone-cache")),
                dir, notes, attachments);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
