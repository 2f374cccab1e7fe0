// Snapshot backup benchmark: the push of a whole data directory (a database
// of many notes and a large asset folder) to rclone serve webdav on
// 127.0.0.1, plain and sealed, beside the standard tools doing the same work
// in the same run: sqlite3's "VACUUM INTO", zip -r -6 and curl -T. Then the
// pull of that package back into the running data directory (overwrite
// mode, inside the hot swap), plain and sealed, and the import of the same
// package from a file, beside curl plus unzip; the time the program spends
// on the in-memory placeholder is given with each, and the import of the
// sealed package from a file. Peak resident memory is read for each of our
// runs, and the sealed form's beside the plain one's: sealing and opening
// go file to file, so it must not grow with the package. The fixture is
// generated under the temporary folder and removed afterwards.
//
// Without options two data directories are measured, with packages of about
// 100 MiB and 1 GiB (10,000 notes and 1,000 asset files of 100 KiB, and
// 100,000 notes and 10,000 such files).
//
// Usage: snapshot_bench [--notes N] [--files N] [--file-kib N]

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>

#include "bench_support.h"
#include "commands/sync_hot_swap.h"
#include "database/mod.h"
#include "services/sync_container.h"
#include "services/sync_import.h"
#include "services/sync_package_writer.h"
#include "services/webdav/snapshot_files.h"
#include "state/app_state.h"
#include "vl_core/log.h"
#include "webdav_server.h"

namespace {

namespace fs = std::filesystem;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

struct Options {
    int notes = 100'000;
    int files = 10'000;
    int file_kib = 100;  // 10,000 x 100 KiB: about 1 GB
};

void make_database(const fs::path& data, int notes) {
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    check(db.has_value(), "open app.db");
    auto conn = velmora::database::lock_conn(**db);
    check(conn.has_value(), "lock");
    check((*conn)->exec_batch("BEGIN").has_value(), "begin");
    auto insert = (*conn)->prepare("INSERT INTO notes (title, content) VALUES (?1, ?2)");
    check(insert.has_value(), "prepare");
    std::string body;
    for (int i = 0; i < notes; ++i) {
        body = fmt::format("<p>笔记 {} 的正文，第一段。</p>", i);
        while (body.size() < 1000) body += fmt::format("<p>line {} of note {}</p>", body.size(), i);
        check(insert->reset().has_value() &&
                  insert->bind_all(fmt::format("笔记 {}", i), body).has_value() &&
                  insert->execute().has_value(),
              "insert note");
    }
    check((*conn)->exec_batch("COMMIT").has_value(), "commit");
}

// Asset files of incompressible bytes, as images and videos are.
void make_assets(const fs::path& data, int files, int kib) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(static_cast<std::size_t>(kib) * 1024 / 8);
    for (int i = 0; i < files; ++i) {
        fs::path file =
            data / "vl_assets" / "images" / std::to_string(i / 100) / fmt::format("{}.bin", i);
        fs::create_directories(file.parent_path());
        for (auto& word : block) word = random();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size() * 8));
    }
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    double placeholder = 0;  // restores: from the release of the connection to its reopen
};

Run push(const fs::path& data, velmora::database::DbHandle& db, const std::string& url,
         std::optional<std::string> backup) {
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto result = velmora::services::sync::push_snapshot(
        data, db, velmora::services::sync::SyncScope::all(), "bench", {url, "u", "p"}, backup);
    Run run{seconds_since(t0), bench_support::peak_memory_mib()};
    check(result.has_value(), result ? "" : "push failed: " + result.error().display());
    return run;
}

// A restore into the running data directory as the commands run it: the
// hot swap around `restore`, overwrite mode.
template <class Restore>
Run restore(velmora::state::AppState& state, Restore&& restore) {
    // What earlier restores kept aside is not part of the measure.
    for (const auto& e : fs::directory_iterator(state.data_dir)) {
        if (e.path().filename().string().find(".bak-") != std::string::npos)
            fs::remove_all(e.path());
    }
    bench_support::settle(state.data_dir);
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    velmora::Result<velmora::services::sync::SyncManifest> result =
        velmora::fail(velmora::AppError::custom(""));
    {
        velmora::commands::sync::HotSwap swap(state);
        result = restore(velmora::services::sync::ImportTarget{state.data_dir, swap.database_path(),
                                                               /*overwrite=*/true});
        swap.finish(result.has_value(), nullptr);
    }
    double took = seconds_since(t0);
    Run run{took, bench_support::peak_memory_mib(), took};
    check(result.has_value(), result ? "" : "restore failed: " + result.error().display());
    check(result->stats.notes_count > 0, "restore brought notes back");
    return run;
}

void line(const std::string& what, double ours, double peer, const std::string& peer_name) {
    fmt::print("{:<28} ours {:8.2f} s   {:<34} {:8.2f} s   ratio {:5.2f}\n", what, ours, peer_name,
               peer, peer > 0 ? ours / peer : 0.0);
}

}  // namespace

// One data directory of `options`, measured from its generation to the
// last restore, under `dir`.
void bench(const fs::path& dir, const Options& options) {
    const fs::path data = dir / "data";
    const fs::path served = dir / "served";
    fs::create_directories(data);
    fs::create_directories(served / "ours");
    fs::create_directories(served / "peer");
    auto t0 = Clock::now();
    make_database(data, options.notes);
    make_assets(data, options.files, options.file_kib);
    fmt::print("fixture: {} notes, {} asset files of {} KiB, app.db {:.0f} MiB, made in {:.1f} s\n",
               options.notes, options.files, options.file_kib,
               static_cast<double>(fs::file_size(data / "app.db")) / (1 << 20), seconds_since(t0));

    bench_support::WebDavServer server(VELMORA_TEST_PEERS_DIR "/webdav_rclone.py", served);
    check(server.running(), "rclone serve webdav did not start");
    velmora::state::AppState state;
    state.data_dir = data.string();
    {
        auto db = velmora::database::DbHandle::open((data / "app.db").string());
        check(db.has_value(), "open app.db");
        state.db = std::move(*db);
    }
    velmora::database::DbHandle& db = *state.db;
    bench_support::settle(dir);
    Run plain = push(data, db, server.url() + "/ours", std::nullopt);
    bench_support::settle(dir);
    Run sealed = push(data, db, server.url() + "/ours", "bench-password");

    // The same work with the standard tools: the database copy, the
    // archive of the same entries, the upload.
    const fs::path stage = dir / "peer";
    fs::create_directories(stage);
    fs::create_symlink(data / "vl_assets", stage / "vl_assets");
    bench_support::settle(dir);
    double vacuum =
        bench_support::time_command({"sqlite3", (data / "app.db").string(),
                                     "VACUUM INTO '" + (stage / "app.db").string() + "'"});
    double zip = bench_support::time_command(
        {"sh", "-c", "cd '" + stage.string() + "' && zip -r -6 -q ../peer.zip app.db vl_assets"});
    double curl =
        bench_support::time_command({"curl", "-sf", "-u", "u:p", "-T", (dir / "peer.zip").string(),
                                     server.url() + "/peer/peer.zip"});
    double peers = vacuum + zip + curl;

    fmt::print("package: {:.0f} MiB plain\n",
               static_cast<double>(fs::file_size(dir / "peer.zip")) / (1 << 20));
    line("push plain", plain.seconds, peers, "sqlite3 + zip -r -6 + curl -T");
    line("push sealed", sealed.seconds, peers, "sqlite3 + zip -r -6 + curl -T");
    fmt::print("{:<28} sqlite3 VACUUM INTO {:.2f} s, zip -r -6 {:.2f} s, curl -T {:.2f} s\n",
               "peer steps", vacuum, zip, curl);
    fmt::print("{:<28} plain {:.0f} MiB, sealed {:.0f} MiB\n", "peak RSS of our push",
               plain.peak_mib, sealed.peak_mib);
    fs::remove_all(stage);
    fs::remove(dir / "peer.zip");
    fs::remove_all(served / "peer");

    // The pull side: the peers download the plain package and unpack it.
    const std::string name = velmora::services::sync::device_snapshot_name();
    const std::string remote = server.url() + "/ours/" + name;
    const fs::path fetched = dir / "fetched.zip";
    const fs::path unpacked = dir / "unpacked";
    bench_support::settle(dir);
    double curl_get =
        bench_support::time_command({"curl", "-sf", "-u", "u:p", "-o", fetched.string(), remote});
    double unzip = bench_support::time_command(
        {"unzip", "-q", "-o", fetched.string(), "-d", unpacked.string()});
    fs::remove_all(unpacked);
    double peer_pull = curl_get + unzip;

    // The bare download of our client beside curl's.
    velmora::services::webdav::WebDavClient client(server.url() + "/ours", "u", "p");
    const fs::path downloaded = dir / "downloaded.zip";
    bench_support::settle(dir);
    auto t_dl = Clock::now();
    auto got = velmora::services::webdav::download_file(client, name, downloaded);
    double download = seconds_since(t_dl);
    check(got.has_value(), got ? "" : "download failed: " + got.error().display());
    fs::remove(downloaded);

    const velmora::services::sync::WebDavConfig account{server.url() + "/ours", "u", "p"};
    Run pull_plain = restore(state, [&](const velmora::services::sync::ImportTarget& target) {
        return velmora::services::sync::pull_snapshot(target, account, std::nullopt, std::nullopt);
    });
    Run pull_sealed = restore(state, [&](const velmora::services::sync::ImportTarget& target) {
        return velmora::services::sync::pull_snapshot(target, account, std::nullopt,
                                                      std::string("bench-password"));
    });
    Run import_file = restore(state, [&](const velmora::services::sync::ImportTarget& target) {
        return velmora::services::sync::import_snapshot_file(target, fetched, std::nullopt);
    });
    const fs::path sealed_file = dir / "fetched.zip.enc";
    check(velmora::services::sync::seal_snapshot_file(fetched, sealed_file, "bench-password")
              .has_value(),
          "seal the fetched package");
    Run import_sealed = restore(state, [&](const velmora::services::sync::ImportTarget& target) {
        return velmora::services::sync::import_snapshot_file(target, sealed_file,
                                                             std::string("bench-password"));
    });
    fs::remove(fetched);
    fs::remove(sealed_file);

    line("download", download, curl_get, "curl -o");
    line("pull plain", pull_plain.seconds, peer_pull, "curl -o + unzip");
    line("pull sealed", pull_sealed.seconds, peer_pull, "curl -o + unzip");
    line("import from file", import_file.seconds, unzip, "unzip");
    line("import sealed from file", import_sealed.seconds, unzip, "unzip");
    fmt::print("{:<28} curl -o {:.2f} s, unzip {:.2f} s\n", "peer steps", curl_get, unzip);
    fmt::print("{:<28} pull plain {:.2f} s, pull sealed {:.2f} s, import {:.2f} s\n",
               "on the placeholder", pull_plain.placeholder, pull_sealed.placeholder,
               import_file.placeholder);
    fmt::print(
        "{:<28} pull plain {:.0f} MiB, pull sealed {:.0f} MiB, import {:.0f} MiB, "
        "import sealed {:.0f} MiB\n",
        "peak RSS of our restores", pull_plain.peak_mib, pull_sealed.peak_mib, import_file.peak_mib,
        import_sealed.peak_mib);
    fmt::print("{:<28} push {:.2f}, pull {:.2f}, import {:.2f}\n", "peak RSS sealed / plain",
               sealed.peak_mib / plain.peak_mib, pull_sealed.peak_mib / pull_plain.peak_mib,
               import_sealed.peak_mib / import_file.peak_mib);
    // What sealing adds does not depend on the package: the key derivation's
    // working memory (Argon2id at 19456 KiB, fixed by the container format).
    fmt::print("{:<28} push {:+.0f} MiB, pull {:+.0f} MiB, import {:+.0f} MiB\n",
               "peak RSS sealed - plain", sealed.peak_mib - plain.peak_mib,
               pull_sealed.peak_mib - pull_plain.peak_mib,
               import_sealed.peak_mib - import_file.peak_mib);
}

int main(int argc, char** argv) {
    std::vector<Options> runs;
    Options given;
    bool custom = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        int value = std::stoi(argv[i + 1]);
        custom = true;
        if (flag == "--notes")
            given.notes = value;
        else if (flag == "--files")
            given.files = value;
        else if (flag == "--file-kib")
            given.file_kib = value;
    }
    if (custom)
        runs.push_back(given);
    else
        runs = {Options{10'000, 1'000, 100}, Options{100'000, 10'000, 100}};
    vl_core::log::set_level(vl_core::log::Level::Warn);
    if (std::system("command -v rclone zip unzip curl sqlite3 >/dev/null 2>&1") != 0) {
        fmt::print(
            "snapshot_bench: rclone, zip, unzip, curl and sqlite3 are needed "
            "(scripts/install-deps.sh)\n");
        return 1;
    }
    int status = 0;
    for (const Options& options : runs) {
        const fs::path dir = bench_support::make_temp_dir("snapshot-bench");
        try {
            bench(dir, options);
        } catch (const std::exception& e) {
            fmt::print("snapshot_bench failed: {}\n", e.what());
            status = 1;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (status != 0) break;
    }
    return status;
}
