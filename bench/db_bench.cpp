// Database benchmark: note inserts through the note-row functions against the
// same rows inserted by plain prepared statements into the same schema, and
// DbHandle::open of a large database at the current version against a bare
// open plus "PRAGMA user_version". Both sides of each comparison run in the
// same process, one after the other, on files of their own.
//
// Usage: db_bench [--db PATH] [--counts 10000,100000]

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/mod.h"
#include "database/notes.h"
#include "note_corpus.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::median;
using bench_support::seconds_since;
using velmora::database::DbHandle;

namespace {

using note_corpus::make_rows;
using note_corpus::Row;

// The -wal and -shm files must go too, or a log left from an earlier run could lie beside a new
// database of the same name. A file that is not there is no error.
void remove_db(const fs::path& p) {
    std::error_code ec;
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix, ec);
}

// Starts from an empty database and times only the create_note calls; removing the old files and
// opening the new one happen before the clock starts.
double insert_via_note_rows(const fs::path& path, const std::vector<Row>& rows) {
    remove_db(path);
    auto db = DbHandle::open(path.string());
    if (!db) throw std::runtime_error(db.error().display());
    auto t0 = Clock::now();
    for (const auto& r : rows) {
        auto note = velmora::database::notes::create_note(**db, {r.title, r.content, std::nullopt});
        if (!note) throw std::runtime_error(note.error().display());
    }
    return seconds_since(t0);
}

double insert_plain(const fs::path& path, const std::vector<Row>& rows) {
    remove_db(path);
    auto db = DbHandle::open(path.string());  // the same schema and connection settings
    if (!db) throw std::runtime_error(db.error().display());
    // Held to the end of the function, since conn below is a reference reached through it.
    auto guard = velmora::database::lock_conn(**db);
    auto& conn = guard->conn();
    // The same rows, with their derived columns worked out beforehand.
    struct Full {
        std::string normalized, hash, uuid;
    };
    // Runs parallel to rows: derived[i] belongs to rows[i].
    std::vector<Full> derived;
    derived.reserve(rows.size());
    for (const auto& r : rows) {
        derived.push_back({vl_core::normalize_title(r.title), vl_core::sha256_hex(r.content),
                           vl_core::new_uuid_v4()});
    }
    auto stmt = conn.prepare(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, sort_order) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)");
    // Started after the derived columns and the statement are ready, so only reset, bind and
    // insert are timed. No BEGIN is sent, so SQLite commits each row by itself.
    auto t0 = Clock::now();
    // sort_order grows in steps of 1000 from zero, so the fourth row gets 3000.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        (void)stmt->reset();
        (void)stmt->bind_all(rows[i].title, rows[i].content, derived[i].normalized, derived[i].hash,
                             derived[i].uuid, static_cast<std::int64_t>(i) * 1000);
        if (!stmt->execute()) throw std::runtime_error(conn.last_error_message());
    }
    return seconds_since(t0);
}

// Times three ways of opening the same file in turn within each round, so that a slow spell of the
// machine falls on all three alike. The file must already exist with its schema, as the third way
// reads from notes.
void time_open(const fs::path& path, std::size_t notes) {
    // An odd count has a single middle sample, the 51st of 101 when sorted.
    const int rounds = 101;
    std::vector<double> ours, bare, bare_schema;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        {
            // The inner block ends before the clock is read, so the time covers closing the
            // database as well as opening it. The two bare variants are timed the same way.
            auto db = DbHandle::open(path.string());
            if (!db) throw std::runtime_error(db.error().display());
        }
        ours.push_back(seconds_since(t0));

        t0 = Clock::now();
        {
            auto conn =
                vl_core::sql::Connection::open(path.string(), vl_core::sql::kOpenReadWriteCreate);
            if (!conn || !conn->query_value<std::int64_t>("PRAGMA user_version"))
                throw std::runtime_error("bare open failed");
        }
        bare.push_back(seconds_since(t0));

        // Any statement that touches a table (and the journal_mode, synchronous and
        // cache_size pragmas) makes SQLite parse the schema first.
        t0 = Clock::now();
        {
            auto conn =
                vl_core::sql::Connection::open(path.string(), vl_core::sql::kOpenReadWriteCreate);
            // Short-circuiting keeps the order: the version is read first, then the SELECT. LIMIT
            // 0 returns no row, but preparing the statement still needs the schema, so this
            // variant is the one above plus the schema load.
            if (!conn || !conn->query_value<std::int64_t>("PRAGMA user_version") ||
                !conn->exec_batch("SELECT 1 FROM notes LIMIT 0"))
                throw std::runtime_error("bare open failed");
        }
        bare_schema.push_back(seconds_since(t0));
    }
    // Samples are in seconds and printed in microseconds. Medians of 0.0003 and 0.0002 print as
    // 300.0 us and 200.0 us, with a ratio of 1.50x.
    double a = median(ours), b = median(bare), c = median(bare_schema);
    fmt::print("open of a {}-note database at the current version (median of {}):\n", notes,
               rounds);
    fmt::print("  DbHandle::open        {:9.1f} us\n", a * 1e6);
    fmt::print("  bare open + version   {:9.1f} us\n", b * 1e6);
    fmt::print("  ratio                 {:9.2f}x   (goal: within 2x)\n", a / b);
    fmt::print("  bare open + version + schema load {:9.1f} us, ratio {:.2f}x\n", c * 1e6, a / c);
}

}  // namespace

int main(int argc, char** argv) {
    // Stays empty unless --db is given, and then no copy is kept.
    fs::path keep;
    std::vector<std::size_t> counts = {10000, 100000};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--db" && i + 1 < argc) {
            keep = argv[++i];
        } else if (a == "--counts" && i + 1 < argc) {
            // A given list replaces the default counts and does not add to them.
            counts.clear();
            std::string list = argv[++i];
            // For "10,200" the first pass finds the comma at 2, reads 10 and moves to 3. The
            // second finds none, so substr runs to the end, reads 200, and pos becomes the size,
            // 6, which ends the loop.
            for (std::size_t pos = 0; pos < list.size();) {
                std::size_t comma = list.find(',', pos);
                counts.push_back(std::stoul(list.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            fmt::print(stderr, "usage: db_bench [--db PATH] [--counts N,N]\n");
            return 2;
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);

    // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vl-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    fs::path ours = dir / "ours.db", plain = dir / "plain.db";

    try {
        fs::path largest;
        for (std::size_t n : counts) {
            // Made once for each count, so both sides insert the very same rows.
            auto rows = make_rows(n);
            std::size_t bytes = 0;
            for (auto& r : rows) bytes += r.content.size();
            // Alternate the order over two rounds so neither side gains from running second.
            double t_ours = insert_via_note_rows(ours, rows);
            double t_plain = insert_plain(plain, rows);
            t_plain += insert_plain(plain, rows);
            t_ours += insert_via_note_rows(ours, rows);
            fmt::print("{} notes ({:.1f} MB of Markdown):\n", n, bytes / 1e6);
            // Each time is the sum of two runs, hence 2.0 * n: with n = 10000 and 4 seconds in
            // all, the rate is 5000 notes/s. In the ratio below, a value over 1 means the note-row
            // functions took longer.
            fmt::print("  note-row functions    {:9.0f} notes/s\n", 2.0 * n / t_ours);
            fmt::print("  plain prepared insert {:9.0f} notes/s\n", 2.0 * n / t_plain);
            fmt::print("  ratio                 {:9.2f}x   (goal: within 1.3x)\n",
                       t_ours / t_plain);
            // Each insert run rebuilds ours, so after the loop it holds the notes of the last
            // count in the list, which is why counts.back() goes with it below.
            largest = ours;
        }
        // The test is needed because back() on an empty vector is undefined.
        if (!counts.empty()) time_open(largest, counts.back());
        if (!keep.empty()) {
            // Clears the target's side files as well, so that an old log does not end up next to
            // the new copy.
            remove_db(keep);
            fs::copy_file(ours, keep, fs::copy_options::overwrite_existing);
            std::error_code ec;
            // Committed rows may still be in the log and not yet in the main file, so it is copied
            // along when there is one. A failure here is passed over, while one in copying the
            // main file throws and ends the run with 1.
            if (fs::exists(ours.string() + "-wal"))
                fs::copy_file(ours.string() + "-wal", keep.string() + "-wal",
                              fs::copy_options::overwrite_existing, ec);
            fmt::print("database kept at {}\n", keep.string());
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "db_bench: {}\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
