// Media benchmark, in one run:
//
// 1. save_note_image of 1,000 images of 200 KB into a note's folder beside
//    plain write() of the same bytes into files of a plain folder, and
//    beside write() with a flush of each file and its folder, which shows
//    what flushing every image would cost. Each round runs every
//    side once, the first side alternating; the written files are flushed
//    and removed between runs, outside the timing.
// 2. scan_orphan_assets through the dispatcher over 100,000 notes and 50,000
//    note folders (10,000 of notes deleted for good) beside a bare walk of
//    the same four folder trees (readdir and fstatat of every entry) plus
//    one query of the note ids, and beside the floor of the job: a listing
//    of the four areas plus the id query.
//
// Usage: media_bench [--image-rounds N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/note_image.h"
#include "services/orphan_assets.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_support;

constexpr int kImages = 1000;
constexpr std::size_t kImageBytes = 200 * 1000;
constexpr int kDefaultImageRounds = 5;
constexpr std::int64_t kNotes = 100'000;
constexpr std::int64_t kDeletedNotes = 10'000;
// With the 10,000 folders of deleted notes this gives the 50,000 folders of the scan. The other
// 60,000 live notes have no folder at all.
constexpr std::int64_t kLiveFolders = 40'000;

// The loop stops one short of argc, so an option given last, without its value, is ignored and the
// default holds. atoi turns a word into 0, and max raises that to 1, so stats() later gets at
// least one sample per side.
int image_rounds(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--image-rounds") == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return kDefaultImageRounds;
}

// Flushing a folder makes the names in it durable, which flushing a file alone does not promise.
// O_DIRECTORY makes the open fail on anything but a folder.
void fsync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open folder");
    ::fsync(fd);
    ::close(fd);
}

std::shared_ptr<velmora::state::AppState> open_state(const fs::path& data_dir) {
    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = data_dir.string();
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open the database");
    state->db = std::move(*db);
    return state;
}

// Padded to four digits, so 7 gives image-0007.png. The service and the plain writes use the same
// names.
std::string image_name(int i) {
    return fmt::format("image-{:04}.png", i);
}

// ---- 1. note images -----------------------------------------------------------

void image_bench(int argc, char** argv) {
    const int rounds = image_rounds(argc, argv);
    fs::path root = bench_support::make_temp_dir("vl-media-bench");
    fs::path data_dir = root / "data";
    fs::path plain_dir = root / "plain";
    fs::create_directories(data_dir);
    auto state = open_state(data_dir);
    CommandBench bench(state);
    // save_note_image gets the id of this row, and the service side later asks for the image
    // folder of the same id.
    const std::int64_t note = bench.with_conn([](velmora::database::Connection& conn) {
        check(conn.execute("INSERT INTO notes (title, content) VALUES ('images', '')").has_value(),
              "note");
        return conn.last_insert_rowid();
    });

    // The fixed seed gives the same bytes in every run of the program. Random bytes also hardly
    // compress, so a file system that compresses gains nothing from them.
    std::mt19937_64 rng(20240601);
    std::vector<std::string> images(kImages);
    for (auto& image : images) {
        image.resize(kImageBytes);
        for (auto& c : image) c = static_cast<char>(rng());
    }

    // Each side returns the folder it wrote, because the runner below has to delete it before the
    // next run.
    auto service_side = [&] {
        for (int i = 0; i < kImages; ++i) {
            auto path = velmora::services::image::save_note_image(
                *state->db, state->vault_key, data_dir, note, image_name(i), images[i]);
            check(path.has_value(), "save_note_image");
        }
        return velmora::services::image::note_images_dir(data_dir, note);
    };
    auto write_side = [&](bool durable) {
        fs::create_directories(plain_dir);
        for (int i = 0; i < kImages; ++i) {
            fs::path target = plain_dir / image_name(i);
            // O_EXCL fails on a name that exists, so this side depends on the runner having
            // removed the folder after the last run. That way it times the creation of files and
            // never an overwrite.
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            check(fd >= 0, "create");
            // One write must take all 200,000 bytes. A short write ends the benchmark here, as
            // otherwise this side would look faster for having done less.
            check(::write(fd, images[i].data(), images[i].size()) ==
                      static_cast<ssize_t>(images[i].size()),
                  "write");
            // The file is flushed while its descriptor is open, and its folder after that, once
            // per image: 1,000 images cost 2,000 flushes.
            if (durable) ::fsync(fd);
            ::close(fd);
            if (durable) fsync_path(plain_dir);
        }
        return plain_dir;
    };

    // The order matters: times[0], times[1] and times[2] are read below as service, plain and
    // durable.
    std::vector<std::function<fs::path()>> sides = {service_side, [&] { return write_side(false); },
                                                    [&] { return write_side(true); }};
    std::vector<std::vector<double>> times(sides.size());
    // Settling before the clock starts keeps the writes of an earlier run out of this one. Removal
    // and the second settle come after the time is taken, so neither counts.
    auto run = [&](std::size_t side, bool timed) {
        bench_support::settle(root);
        auto t0 = Clock::now();
        fs::path written = sides[side]();
        double took = seconds_since(t0);
        if (timed) times[side].push_back(took);
        fs::remove_all(written);
        bench_support::settle(root);
    };
    for (std::size_t s = 0; s < sides.size(); ++s) run(s, false);  // warm-up
    for (int round = 0; round < rounds; ++round) {
        // The start moves on by one side each round: round 0 runs 0, 1, 2 and round 1 runs 1, 2,
        // 0. No side gains from always following the same neighbour.
        for (std::size_t k = 0; k < sides.size(); ++k)
            run((k + static_cast<std::size_t>(round)) % sides.size(), true);
    }

    auto service = stats(times[0]), plain = stats(times[1]), durable = stats(times[2]);
    fmt::print("\nNote images: {} images of {} KB, {} rounds (p50 / p95 ms)\n", kImages,
               kImageBytes / 1000, rounds);
    fmt::print("{:<52} {}\n", "save_note_image", ms(service, 9));
    // The ratio is service time over the time of this row, so 260 ms against 200 ms prints 1.30x,
    // and a figure below 1 means the service was faster.
    fmt::print("{:<52} {} {:>6.2f}x  (goal within 1.30x)\n", "write() of the same bytes",
               ms(plain, 9), service.p50 / plain.p50);
    fmt::print("{:<52} {} {:>6.2f}x\n", "write() + fsync of file and folder", ms(durable, 9),
               service.p50 / durable.p50);
    std::error_code ec;
    fs::remove_all(root, ec);
}

// ---- 2. orphan scan -------------------------------------------------------------

// Every entry below `dir`, folders walked, files' sizes read; the bytes.
std::uint64_t walk(int fd) {
    // fdopendir takes over the descriptor, and closedir closes it at the end. Callers hand `fd`
    // over and must not use or close it afterwards.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) return 0;
    std::uint64_t bytes = 0;
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and "..". Walking into "." would recurse into the same folder without end, and
        // ".." would leave the tree.
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        struct stat info {};
        // Links are not followed, so a link counts with its own size and cannot lead the walk out
        // of the tree or round in a loop. An entry that cannot be read is passed over.
        if (::fstatat(::dirfd(dir), e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) bytes += walk(sub);
        } else {
            bytes += static_cast<std::uint64_t>(info.st_size);
        }
    }
    ::closedir(dir);
    return bytes;
}

// The count includes "." and "..", so a folder with 10 entries gives 12. A folder that cannot be
// opened counts as 0.
std::size_t list(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return 0;
    std::size_t n = 0;
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    return n;
}

void scan_bench() {
    fs::path root = bench_support::make_temp_dir("vl-media-bench");
    fs::path data_dir = root / "data";
    fs::create_directories(data_dir);
    auto state = open_state(data_dir);
    CommandBench bench(state);

    auto t0 = Clock::now();
    bench.with_conn([](velmora::database::Connection& conn) {
        check(conn.exec_batch("BEGIN").has_value(), "begin");
        // The folder loop below works from the ids alone and takes them to run from 1 to 110,000,
        // with the multiples of 11 gone.
        check(conn.execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                           "WHERE x < ?1) INSERT INTO notes (title, content) "
                           "SELECT 'note ' || x, '' FROM n",
                           kNotes + kDeletedNotes)
                  .has_value(),
              "insert notes");
        // Every eleventh note is deleted for good: 10,000 of 110,000.
        check(conn.execute("DELETE FROM notes WHERE id % 11 = 0").has_value(), "delete notes");
        check(conn.exec_batch("COMMIT").has_value(), "commit");
        return 0;
    });
    const auto& areas = velmora::services::orphan_assets::kAssetAreas;
    std::int64_t live = 0, orphans = 0;
    std::string one_kb(1024, 'x');
    for (std::int64_t id = 1; id <= kNotes + kDeletedNotes; ++id) {
        bool gone = id % 11 == 0;
        // Live folders stop at 40,000, which id 43,999 reaches (43,999 less its 3,999 multiples of
        // 11). From there on only deleted notes get a folder.
        if (!gone && live >= kLiveFolders) continue;
        (gone ? orphans : live)++;
        // The remainder spreads the folders over four areas: note 22 goes to areas[2]. The index
        // runs from 0 to 3, so kAssetAreas must have at least four entries.
        fs::path folder = data_dir / areas[static_cast<std::size_t>(id % 4)] / std::to_string(id);
        fs::create_directories(folder);
        int fd = ::open((folder / "a.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // The exact size matters, since the walk later expects 1,024 bytes for each folder made
        // here.
        check(fd >= 0 && ::write(fd, one_kb.data(), one_kb.size()) == 1024, "asset file");
        ::close(fd);
    }
    const long notes =
        bench.with_db([](sqlite3* db) { return step_all(db, "SELECT id FROM notes"); });
    fmt::print("\nOrphan scan: {} notes, {} note folders ({} orphans), set up in {:.1f} s\n", notes,
               live + orphans, orphans, seconds_since(t0));

    std::size_t answer = 0;
    auto scan_side = [&] { answer = bench.invoke("scan_orphan_assets"); };
    auto walk_side = [&] {
        // The rows are read and dropped. Only the cost of the query belongs to this side.
        bench.with_db([](sqlite3* db) { return step_all(db, "SELECT id FROM notes"); });
        std::uint64_t bytes = 0;
        for (auto area : areas) {
            int fd = ::open((data_dir / area).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) bytes += walk(fd);
        }
        // 50,000 folders of one 1,024-byte file make 51,200,000 bytes. An area that was skipped or
        // a file that was missed breaks the sum, so a walk that did less work cannot pass as a
        // fast one.
        check(bytes == static_cast<std::uint64_t>(live + orphans) * 1024, "walk");
    };
    auto list_side = [&] {
        bench.with_db([](sqlite3* db) { return step_all(db, "SELECT id FROM notes"); });
        std::size_t n = 0;
        for (auto area : areas) n += list(data_dir / area);
        // At least, not exactly, because list() also counts the two dot entries of each area.
        check(n >= static_cast<std::size_t>(live + orphans), "list");
    };
    auto results = measure({scan_side, walk_side, list_side}, 20.0);
    fmt::print("{:<52} {}  ({} KB answer)\n", "scan_orphan_assets", ms(results[0], 9),
               answer / 1024);
    fmt::print("{:<52} {} {:>6.2f}x  (goal within 1.50x)\n",
               "bare walk of the four trees + one id query", ms(results[1], 9),
               results[0].p50 / results[1].p50);
    fmt::print("{:<52} {} {:>6.2f}x\n", "listing of the four areas + one id query",
               ms(results[2], 9), results[0].p50 / results[2].p50);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    vl_core::log::set_level(vl_core::log::Level::Warn);
    image_bench(argc, argv);
    scan_bench();
    return 0;
}
