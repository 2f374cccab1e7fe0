// The first pull of a large store and a second pull that finds nothing to
// do, from a local folder and from `rclone serve webdav` serving that folder
// on 127.0.0.1, each beside its peers in the same run: `rclone copy` (its
// default transfers) and `cp -a` of the same store into an empty folder for
// the first pull, `ls -lR` of the store for the no-change pull. Then a pull
// that brings a new version of every note, once into a device that did not
// touch them (every note overwritten) and once into one that edited them all
// (every note a conflict copy). The time of each pull phase comes from its
// progress events; each case is run `rounds` times and the medians are shown.
//
//   pull_bench [notes] [attachments] [stores] [rounds]
//
// notes and attachments are 10000 and 1000 by default; stores is "local",
// "webdav", "both" (the default) or "conflicts" (only the overwrite and
// conflict case); rounds is 3.
#include <fmt/format.h>
#include <sys/resource.h>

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
using bench_support::median;
using bench_support::seconds_since;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    check(out.good(), "write " + path.string());
}

// Notes of 2 to 8 KB in twenty folders and attachments of 16 to 64 KB, in the
// store's own layout, with the manifest that lists them. A later `version`
// has the same notes with other bodies and a later time.
void build_store(const fs::path& root, int notes, int attachments, int version = 1) {
    std::mt19937 rng(7);
    std::mt19937 bodies(7 + version);
    sv::manifest::SyncManifestV1 m;
    m.app_version = "bench";
    m.device = "bench";
    m.generated_at = "2024-05-01 08:00:00";
    m.hash_algo = "v2";
    for (int i = 0; i < notes; ++i) {
        sv::manifest::ManifestEntry e;
        e.stable_id = bench_support::random_uuid(rng);
        e.title = fmt::format("Note {}", i);
        std::string body(2048 + bodies() % 6144, 'x');
        for (auto& c : body) c = static_cast<char>('a' + bodies() % 26);
        e.content_hash = sv::content_sync::note_hash_v2(
            e.title, false, velmora::util::sha256_hex(body), std::nullopt);
        e.updated_at = fmt::format("2024-05-0{} 09:00:00", version);
        e.created_at = "2024-05-01 09:00:00";
        e.remote_path = "notes/" + e.stable_id + ".md";
        e.folder_path = fmt::format("Folder {}", i % 20);
        e.tags = std::vector<std::string>{fmt::format("tag{}", i % 7)};
        write_file(root / e.remote_path, sv::note_md::note_file_text(e.title, body));
        m.entries.push_back(std::move(e));
    }
    std::mt19937 bytes_rng(11);
    for (int i = 0; i < attachments; ++i) {
        std::string bytes(16384 + bytes_rng() % 49152, '\0');
        for (auto& c : bytes) c = static_cast<char>(bytes_rng());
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
    check(guard && (*guard)
                       ->execute("INSERT OR IGNORE INTO sync_backends (id, kind, name) VALUES "
                                 "(1, 'local', 'b')")
                       .has_value(),
          "backend row");
    if (getenv("AUTOMERGE"))
        check((*guard)
                  ->exec_batch(
                      std::string("INSERT INTO notes_fts(notes_fts, rank) VALUES('automerge', ") +
                      getenv("AUTOMERGE") + ")")
                  .has_value(),
              "am");
    if (getenv("NOFTS"))
        check((*guard)->exec_batch("DROP TRIGGER notes_fts_insert").has_value(), "drop");
    return {dir, std::move(*db)};
}

void exec(Device& device, const std::string& sql) {
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard && (*guard)->exec_batch(sql).has_value(), sql);
}

// CPU time of the calling thread so far.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// User and system time of the whole process so far.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct TimedPull {
    double seconds = 0;
    double cpu_seconds = 0;
    double thread_cpu_seconds = 0;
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
    const double cpu0 = cpu_seconds();
    const double thread0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    auto r = sv::pull::pull(ctx);
    TimedPull out;
    out.seconds = seconds_since(t0);
    out.cpu_seconds = cpu_seconds() - cpu0;
    out.thread_cpu_seconds = thread_cpu_seconds() - thread0;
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

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// The peers of one store: the commands that copy it into an empty folder
// (given that folder) and the listing the no-change pull compares with.
struct Peers {
    std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> copies;
    std::string listing;
};

void expect_first_pull(const TimedPull& pull, int notes, int attachments) {
    check(pull.result.downloaded == static_cast<std::uint64_t>(notes) && pull.result.errors.empty(),
          fmt::format("first pull: {} notes, {} errors{}", pull.result.downloaded,
                      pull.result.errors.size(),
                      pull.result.errors.empty() ? "" : ": " + pull.result.errors.front()));
    check(pull.result.attachments_downloaded == static_cast<std::uint64_t>(attachments),
          "attachments");
}

// Rounds of: the first pull into a fresh device, each copy into a fresh
// folder, the no-change pull and the listing.
void measure(const std::string& name, sv::Backend& store, const Peers& peers, const fs::path& work,
             int notes, int attachments, int rounds) {
    std::vector<double> first_s, first_cpu, first_thread_cpu, again_s, listing_s;
    std::vector<std::vector<double>> copy_s(peers.copies.size());
    std::string first_phases, again_phases;
    for (int round = 0; round < rounds; ++round) {
        const fs::path dir = work / fmt::format("round-{}", round);
        Device device = open_device(dir / "device");
        bench_support::settle(work);
        const TimedPull first = timed_pull(device, store);
        expect_first_pull(first, notes, attachments);
        first_s.push_back(first.seconds);
        first_cpu.push_back(first.cpu_seconds);
        first_thread_cpu.push_back(first.thread_cpu_seconds);
        first_phases = first.phases;
        for (std::size_t i = 0; i < peers.copies.size(); ++i) {
            const fs::path target = dir / fmt::format("copy-{}", i);
            fs::create_directories(target);
            bench_support::settle(work);
            copy_s[i].push_back(timed_command(peers.copies[i].second(target)));
        }
        bench_support::settle(work);
        const TimedPull again = timed_pull(device, store);
        check(again.result.downloaded == 0 && again.result.attachments_downloaded == 0,
              "the no-change pull fetched something");
        again_s.push_back(again.seconds);
        again_phases = again.phases;
        listing_s.push_back(timed_command(peers.listing));
        device.db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    const double first = median(first_s);
    fmt::print("{}, {} notes + {} attachments, median of {} rounds\n", name, notes, attachments,
               rounds);
    fmt::print("  first pull        {:8.2f} s   cpu {:.2f} s, of its own thread {:.2f} s ({})\n",
               first, median(first_cpu), median(first_thread_cpu), first_phases);
    // Ratios are taken within each round, whose sides ran back to back, and
    // their median shown: the load of a shared machine moves both alike.
    auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
        return median(r);
    };
    for (std::size_t i = 0; i < peers.copies.size(); ++i) {
        fmt::print("  {:<17} {:8.2f} s   pull / copy = {:.2f}x{}\n", peers.copies[i].first,
                   median(copy_s[i]), ratio(first_s, copy_s[i]),
                   i == 0 ? " (goal: at most 2x)" : "");
    }
    fmt::print("  no-change pull    {:8.2f} s   ({})\n", median(again_s), again_phases);
    fmt::print("  ls -lR            {:8.2f} s   pull / ls = {:.2f}x\n", median(listing_s),
               ratio(again_s, listing_s));
}

// A device that has pulled the first version of the store, copied for each
// round so every round starts from the same file.
fs::path prepared_device(const fs::path& dir, const fs::path& store_dir, int notes,
                         int attachments) {
    Device device = open_device(dir);
    sv::LocalBackend store(store_dir.string());
    expect_first_pull(timed_pull(device, store), notes, attachments);
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard && velmora::database::truncate_wal(guard->conn()).has_value(), "checkpoint");
    return dir;
}

Device device_copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from / "app.db", to / "app.db");
    return open_device(to);
}

// The second version of every note pulled into a device that did not touch
// its notes (each one overwritten) and into one that edited them all since
// the last sync (each one a conflict copy).
void measure_conflicts(const fs::path& work, int notes, int rounds) {
    const fs::path v1 = work / "store-v1";
    const fs::path v2 = work / "store-v2";
    build_store(v1, notes, 0, 1);
    build_store(v2, notes, 0, 2);
    const fs::path base = prepared_device(work / "base", v1, notes, 0);
    sv::LocalBackend store(v2.string());

    std::vector<double> overwrite_s, conflict_s;
    for (int round = 0; round < rounds; ++round) {
        const fs::path dir = work / fmt::format("conflict-round-{}", round);
        Device plain = device_copy(base, dir / "plain");
        Device edited = device_copy(base, dir / "edited");
        // What a local edit of every note leaves for the pull to see: the
        // version last synced is no longer the one here.
        exec(edited, "UPDATE sync_remote_state SET last_synced_hash = 'edited here'");
        bench_support::settle(work);
        // The two alternate which goes first.
        for (int side = 0; side < 2; ++side) {
            const bool conflicts = (side + round) % 2 == 1;
            const TimedPull pull = timed_pull(conflicts ? edited : plain, store);
            const std::uint64_t count = conflicts ? pull.result.conflicts : pull.result.downloaded;
            check(count == static_cast<std::uint64_t>(notes) && pull.result.errors.empty(),
                  fmt::format("{}: {} of {} notes, {} errors{}",
                              conflicts ? "conflicts" : "overwrites", count, notes,
                              pull.result.errors.size(),
                              pull.result.errors.empty() ? "" : ": " + pull.result.errors.front()));
            (conflicts ? conflict_s : overwrite_s).push_back(pull.seconds);
            bench_support::settle(work);
        }
        plain.db.reset();
        edited.db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < conflict_s.size(); ++i)
        ratios.push_back(conflict_s[i] / overwrite_s[i]);
    fmt::print("every note changed on the store, {} notes, median of {} rounds\n", notes, rounds);
    fmt::print("  {} overwrites  {:8.2f} s\n", notes, median(overwrite_s));
    fmt::print(
        "  {} conflicts   {:8.2f} s   conflicts / overwrites = {:.2f}x (goal: at most "
        "2x)\n",
        notes, median(conflict_s), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int attachments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string stores = argc > 3 ? argv[3] : "both";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    check(stores == "local" || stores == "webdav" || stores == "both" || stores == "conflicts",
          "stores: local, webdav, both or conflicts");
    const fs::path work = bench_support::make_temp_dir("vl-pull-bench");
    const fs::path store_dir = work / "store";
    if (stores != "conflicts") build_store(store_dir, notes, attachments);
    const std::string listing = fmt::format("ls -lR {}", quoted(store_dir));

    if (stores == "local" || stores == "both") {
        sv::LocalBackend store(store_dir.string());
        Peers peers;
        peers.copies.emplace_back("rclone copy", [&](const fs::path& target) {
            return fmt::format("rclone copy {} {}", quoted(store_dir), quoted(target));
        });
        peers.copies.emplace_back("cp -a", [&](const fs::path& target) {
            return fmt::format("cp -a {}/. {}", quoted(store_dir), quoted(target));
        });
        peers.listing = listing;
        measure("local folder", store, peers, work / "local", notes, attachments, rounds);
    }

    if (stores == "webdav" || stores == "both") {
        if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
            fmt::print("rclone serve webdav: rclone is not installed (scripts/install-deps.sh)\n");
        } else {
            bench_support::WebDavServer server(
                std::string(VELMORA_TEST_PEERS_DIR) + "/webdav_rclone.py", store_dir);
            check(server.running(), "rclone serve webdav did not start");
            sv::WebDavBackend store(velmora::services::webdav::WebDavClient(
                server.url(), bench_support::kWebDavUser, bench_support::kWebDavPassword));
            const fs::path dir = work / "webdav";
            fs::create_directories(dir);
            const std::string password = bench_support::obscured(bench_support::kWebDavPassword);
            Peers peers;
            peers.copies.emplace_back("rclone copy", [&](const fs::path& target) {
                return fmt::format(
                    "rclone copy :webdav: {} --webdav-url {} --webdav-user {} --webdav-pass {} "
                    "--config {} --cache-dir {}",
                    quoted(target), server.url(), bench_support::kWebDavUser, password,
                    quoted(dir / "rclone.conf"), quoted(dir / "rclone-cache"));
            });
            peers.listing = listing;
            measure("rclone serve webdav (127.0.0.1)", store, peers, dir, notes, attachments,
                    rounds);
        }
    }

    if (stores == "conflicts" || stores == "both") measure_conflicts(work, notes, rounds);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
