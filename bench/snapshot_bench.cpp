// Snapshot backup benchmark: the push of a whole data directory (a database
// of many notes and a large asset folder) to rclone serve webdav on
// 127.0.0.1, plain and sealed, beside the standard tools doing the same work
// in the same run: sqlite3's "VACUUM INTO", zip -r -6 and curl -T. Peak
// resident memory is read for each of our runs. The fixture is generated
// under the temporary folder and removed afterwards.
//
// Usage: snapshot_bench [--notes N] [--files N] [--file-kib N]

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "bench_support.h"
#include "database/mod.h"
#include "services/sync_package_writer.h"
#include "vl_core/log.h"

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

// rclone serve webdav through the tests' peer script; stopped when its
// standard input closes.
class RcloneServer {
  public:
    explicit RcloneServer(const fs::path& root) {
        int out[2], in[2];
        check(pipe2(out, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string script = VELMORA_TEST_PEERS_DIR "/webdav_rclone.py";
        std::string root_text = root.string();
        const char* argv[] = {"python3",         "-u",   script.c_str(), "--root",
                              root_text.c_str(), nullptr};
        int rc =
            posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        check(rc == 0, "spawn rclone peer");
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        auto at = line.find(" port ");
        check(line.starts_with("Serving WebDAV on") && at != std::string::npos,
              "rclone peer did not start: " + line);
        port_ = std::stoi(line.substr(at + 6));
    }
    ~RcloneServer() {
        ::close(stdin_);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/dav", port_); }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int port_ = 0;
};

struct Run {
    double seconds = 0;
    double peak_mib = 0;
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

void line(const std::string& what, double ours, double peer, const std::string& peer_name) {
    fmt::print("{:<28} ours {:8.2f} s   {:<34} {:8.2f} s   ratio {:5.2f}\n", what, ours, peer_name,
               peer, peer > 0 ? ours / peer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        int value = std::stoi(argv[i + 1]);
        if (flag == "--notes")
            options.notes = value;
        else if (flag == "--files")
            options.files = value;
        else if (flag == "--file-kib")
            options.file_kib = value;
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    if (std::system("command -v rclone zip curl sqlite3 >/dev/null 2>&1") != 0) {
        fmt::print(
            "snapshot_bench: rclone, zip, curl and sqlite3 are needed (scripts/install-deps.sh)\n");
        return 1;
    }
    const fs::path dir = bench_support::make_temp_dir("snapshot-bench");
    int status = 0;
    try {
        const fs::path data = dir / "data";
        const fs::path served = dir / "served";
        fs::create_directories(data);
        fs::create_directories(served / "ours");
        fs::create_directories(served / "peer");
        auto t0 = Clock::now();
        make_database(data, options.notes);
        make_assets(data, options.files, options.file_kib);
        fmt::print(
            "fixture: {} notes, {} asset files of {} KiB, app.db {:.0f} MiB, made in {:.1f} s\n",
            options.notes, options.files, options.file_kib,
            static_cast<double>(fs::file_size(data / "app.db")) / (1 << 20), seconds_since(t0));

        RcloneServer server(served);
        auto db = velmora::database::DbHandle::open((data / "app.db").string());
        check(db.has_value(), "open app.db");
        bench_support::settle(dir);
        Run plain = push(data, **db, server.url() + "/ours", std::nullopt);
        bench_support::settle(dir);
        Run sealed = push(data, **db, server.url() + "/ours", "bench-password");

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
            {"sh", "-c",
             "cd '" + stage.string() + "' && zip -r -6 -q ../peer.zip app.db vl_assets"});
        double curl = bench_support::time_command({"curl", "-sf", "-u", "u:p", "-T",
                                                   (dir / "peer.zip").string(),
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
    } catch (const std::exception& e) {
        fmt::print("snapshot_bench failed: {}\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
