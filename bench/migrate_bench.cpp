// Moving a data folder across file systems (a folder on / to one on
// /dev/shm) with the start-up migration, beside `cp -a` of the same folder in
// the same run. Prints MB/s of both and their ratio. The folder holds a WAL
// database and an asset tree of many files; its size is 1 GiB unless
// /dev/shm has too little room, in which case it is scaled down (with a note).
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/data_dir_migration.h"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kWanted = 1024 * kMiB;
constexpr int kRounds = 3;

// f_bavail counts the blocks open to ordinary users, in units of f_frsize. A failed call gives 0,
// which main() takes as no room and so skips the run.
std::uint64_t free_bytes(const fs::path& p) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// When stat fails the zeroed struct stays as it was, and the answer is 0.
dev_t device_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_dev;
}

// Writes blocks of 8,192 words, 64 KiB each, and cuts the last one to fit: 100,000 bytes become
// 65,536 and then 34,464. The generator is the caller's, so each file continues the sequence and
// differs from the one before.
void fill_file(const fs::path& path, std::uint64_t size, std::mt19937_64& rng) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// A quarter of the bytes in a WAL database, the rest as asset files of a few
// MiB each plus a tail of small ones.
void build_folder(const fs::path& dir, std::uint64_t total) {
    fs::create_directories(dir / "vl_assets" / "images");
    fs::create_directories(dir / "attachments");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "app.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE blobs(id INTEGER PRIMARY KEY, b BLOB);",
                 nullptr, nullptr, nullptr);
    // For 1 GiB this is 256 MiB in rows of 256 KiB, so 1,024 rows.
    const std::uint64_t db_rows = total / 4 / (256 * 1024);
    // One transaction for all rows, as each insert would otherwise commit on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::uint64_t i = 0; i < db_rows; ++i) {
        sqlite3_exec(db, "INSERT INTO blobs(b) VALUES (randomblob(262144))", nullptr, nullptr,
                     nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Closing the last connection moves the write-ahead log into app.db, so the file size read
    // next covers all rows.
    sqlite3_close(db);

    std::mt19937_64 rng(42);
    std::uint64_t db_size = fs::file_size(dir / "app.db");
    // Uses the real file size, which is above the bare row bytes because of SQLite's own pages.
    // The test keeps the unsigned subtraction from wrapping round.
    std::uint64_t rest = total > db_size ? total - db_size : 0;
    // For 1 GiB the rest is about 768 MiB. A sixteenth would be 48 MiB, so the cap of 32 MiB
    // applies: 2,048 small files of 16 KiB, beside roughly 184 large ones of 4 MiB.
    std::uint64_t small_total = std::min<std::uint64_t>(rest / 16, 32 * kMiB);
    std::uint64_t big_total = rest - small_total;
    int n = 0;
    for (std::uint64_t done = 0; done < big_total; ++n) {
        std::uint64_t size = std::min<std::uint64_t>(4 * kMiB, big_total - done);
        fill_file(dir / "vl_assets" / "images" / ("img" + std::to_string(n) + ".png"), size, rng);
        done += size;
    }
    for (std::uint64_t done = 0; done < small_total; ++n) {
        std::uint64_t size = std::min<std::uint64_t>(16 * 1024, small_total - done);
        fill_file(dir / "attachments" / ("doc" + std::to_string(n) + ".pdf"), size, rng);
        done += size;
    }
}

std::uint64_t tree_size(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

// The time of one copy, or nothing when it failed.
std::optional<double> run_cp(const fs::path& source, const fs::path& target) {
    // The "/." copies what is inside the source folder. Without it cp would make a folder "data"
    // inside the target, which already exists.
    std::string cmd = "cp -a '" + source.string() + "/.' '" + target.string() + "'";
    fs::create_directories(target);
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cp -a failed\n");
        return std::nullopt;
    }
    return seconds_since(start);
}

std::optional<double> run_migration(const fs::path& source, const fs::path& target,
                                    const fs::path& home) {
    using namespace velmora::services::data_dir;
    MigrationMarker m;
    m.from = source.string();
    m.to = target.string();
    m.started_at = m.updated_at = local_time_text();
    // Folder and marker are made before the clock starts, so the time covers run_pending_migration
    // alone.
    fs::create_directories(home);
    (void)write_migration_marker(home, m);
    auto start = Clock::now();
    auto ran = run_pending_migration(nullptr, home, m);
    double s = seconds_since(start);
    if (!ran) {
        std::fprintf(stderr, "migration failed: %s\n", ran.error().display().c_str());
        return std::nullopt;
    }
    return s;
}

// A round counts only when the side finished and the target holds at least
// the bytes of the source folder.
bool copied_all(const std::optional<double>& time, const fs::path& target, std::uint64_t bytes,
                const char* side) {
    if (!time) return false;
    // Compares total sizes, not contents. The target may hold more than the source did, but not
    // less.
    const std::uint64_t got = tree_size(target);
    if (got >= bytes) return true;
    std::fprintf(stderr, "%s left %llu of %llu bytes in the target\n", side,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    return false;
}

}  // namespace

int main() {
    const fs::path shm = "/dev/shm";
    const fs::path disk_root = fs::temp_directory_path();
    // On one file system a move could be a plain rename, with no bytes copied to measure. This
    // counts as a skip, so the exit code is 0.
    if (!fs::is_directory(shm) || device_of(shm) == device_of(disk_root)) {
        std::printf("migrate_bench: needs %s on another file system than %s; skipped\n",
                    shm.c_str(), disk_root.c_str());
        return 0;
    }
    // Room for one copy at a time on /dev/shm, with a margin.
    std::uint64_t size = kWanted;
    std::uint64_t room = free_bytes(shm);
    // Asks for a quarter more than the folder: 1 GiB needs 1,280 MiB free. With 1,000 MiB free the
    // size drops to half of that, 500 MiB, in whole MiB.
    if (room < size + size / 4) {
        size = room / 2 / kMiB * kMiB;
        std::printf("note: /dev/shm has %llu MiB free; the folder is scaled down to %llu MiB\n",
                    static_cast<unsigned long long>(room / kMiB),
                    static_cast<unsigned long long>(size / kMiB));
    }
    // Comes after the scaling, so the disk only needs room for the size really used.
    if (free_bytes(disk_root) < size + size / 4) {
        std::printf("migrate_bench: not enough room in %s; skipped\n", disk_root.c_str());
        return 0;
    }
    if (size < 64 * kMiB) {
        std::printf("migrate_bench: too little room on /dev/shm; skipped\n");
        return 0;
    }

    std::string src_pattern = (disk_root / "vl-migrate-bench-XXXXXX").string();
    std::string dst_pattern = (shm / "vl-migrate-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string itself, so the strings must be
    // writable, and the paths are built from them only afterwards.
    if (::mkdtemp(src_pattern.data()) == nullptr || ::mkdtemp(dst_pattern.data()) == nullptr) {
        std::printf("migrate_bench: cannot make work folders\n");
        return 1;
    }
    const fs::path work(src_pattern), shm_work(dst_pattern);
    const fs::path source = work / "data";
    build_folder(source, size);
    // Measured once, before the first round, and used for both sides in every round. If the source
    // lost bytes between rounds, the next copy would fall short and the run would stop.
    const std::uint64_t bytes = tree_size(source);
    // In units of 1,048,576 bytes; the rates printed below use the same unit.
    const double mb = static_cast<double>(bytes) / kMiB;
    std::printf("migrate_bench: %.0f MiB from %s to %s\n", mb, source.c_str(), shm_work.c_str());
    std::fflush(stdout);

    std::vector<double> cp_times, mig_times;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path target = shm_work / "target";
        auto cp = run_cp(source, target);
        const bool cp_ok = copied_all(cp, target, bytes, "cp -a");
        // Each side starts without a target, and /dev/shm holds one copy at a time, as the room
        // check assumes.
        fs::remove_all(target);
        auto mig = run_migration(source, target, work / "home");
        const bool mig_ok = copied_all(mig, target, bytes, "the migration");
        fs::remove_all(target);
        // One incomplete copy ends the whole run, so past the loop both lists hold kRounds times,
        // all of full copies.
        if (!cp_ok || !mig_ok) {
            std::printf("migrate_bench: round %d did not copy the whole folder; no figures\n",
                        round + 1);
            std::error_code ec;
            fs::remove_all(work, ec);
            fs::remove_all(shm_work, ec);
            return 1;
        }
        // copied_all() returns true only when a time is present, so both optionals have a value
        // here.
        cp_times.push_back(*cp);
        mig_times.push_back(*mig);
    }
    std::sort(cp_times.begin(), cp_times.end());
    std::sort(mig_times.begin(), mig_times.end());
    // With three rounds this is index 1 of the sorted times: 0.9, 1.0 and 1.4 s give 1.0 s. An
    // even kRounds would pick the upper of the two middle times.
    const double cp_s = cp_times[kRounds / 2], mig_s = mig_times[kRounds / 2];
    std::printf("  cp -a       %7.3f s  %8.1f MB/s (median of %d)\n", cp_s, mb / cp_s, kRounds);
    std::printf("  migration   %7.3f s  %8.1f MB/s (median of %d)\n", mig_s, mb / mig_s, kRounds);
    std::printf("  ratio       %.2fx the time of cp -a (goal: at most 1.3x)\n", mig_s / cp_s);
    std::fflush(stdout);

    std::error_code ec;
    // The error_code form does not throw on a failed removal, so leftovers do not change the exit
    // code once the figures are out.
    fs::remove_all(work, ec);
    fs::remove_all(shm_work, ec);
    return 0;
}
