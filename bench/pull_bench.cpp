// The first pull of a large store and a second pull that finds nothing to
// do, beside `rclone copy --transfers 1` of the same store into an empty
// folder (the pull fetches one file at a time as well). The store is a local
// folder; a WebDAV section comes with its transport.
//
//   pull_bench [notes] [attachments]     (10000 and 1000 by default)
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "bench_support.h"
#include "database/mod.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"
#include "util/hash.h"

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

double timed_pull(velmora::database::DbHandle& db, sv::Backend& store, const fs::path& data_dir,
                  sv::SyncPullResult& result) {
    const sv::PullContext ctx{.db = db,
                              .backend_id = 1,
                              .backend = store,
                              .app_version = "bench",
                              .device_name = "bench",
                              .data_dir = data_dir,
                              .conflict_dir = data_dir / "conflicts",
                              .events = nullptr,
                              .allow_mass_delete = false};
    const auto t0 = Clock::now();
    auto r = sv::pull::pull(ctx);
    const double took = seconds_since(t0);
    check(r.has_value(), r ? "" : r.error().display());
    result = std::move(*r);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int attachments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const fs::path work = bench_support::make_temp_dir("vl-pull-bench");
    const fs::path store_dir = work / "store";
    build_store(store_dir, notes, attachments);
    bench_support::settle(work);

    const fs::path data_dir = work / "device";
    fs::create_directories(data_dir);
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open database");
    {
        auto guard = velmora::database::lock_conn(**db);
        check(
            guard &&
                (*guard)
                    ->execute("INSERT INTO sync_backends (id, kind, name) VALUES (1, 'local', 'b')")
                    .has_value(),
            "backend row");
    }
    sv::LocalBackend store(store_dir.string());

    sv::SyncPullResult first;
    const double pull_s = timed_pull(**db, store, data_dir, first);
    check(first.downloaded == static_cast<std::uint64_t>(notes) && first.errors.empty(),
          fmt::format("first pull: {} notes, {} errors", first.downloaded, first.errors.size()));
    check(first.attachments_downloaded == static_cast<std::uint64_t>(attachments), "attachments");
    bench_support::settle(work);

    const fs::path copy_dir = work / "copy";
    fs::create_directories(copy_dir);
    const std::string copy = fmt::format("rclone copy --transfers 1 '{}' '{}' >/dev/null 2>&1",
                                         store_dir.string(), copy_dir.string());
    const auto t0 = Clock::now();
    const int rc = std::system(copy.c_str());
    const double copy_s = seconds_since(t0);
    check(rc == 0, "rclone copy failed (is rclone installed?)");

    sv::SyncPullResult second;
    const double again_s = timed_pull(**db, store, data_dir, second);
    check(second.downloaded == 0, "second pull downloaded notes");

    fmt::print("local folder, {} notes + {} attachments\n", notes, attachments);
    fmt::print("  first pull        {:8.2f} s\n", pull_s);
    fmt::print("  rclone copy -t 1  {:8.2f} s   pull / copy = {:.2f}x (goal: at most 1.5x)\n",
               copy_s, pull_s / copy_s);
    fmt::print("  no-change pull    {:8.2f} s\n", again_s);
    db->reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
