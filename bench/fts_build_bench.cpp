// The first open of a large library whose notes_fts has no prefix indexes
// yet (a file of the previous form): the start's DbHandle::open, then the
// build of the new table in slices by the search index task, beside the
// bare operation it replaces (dropping the table and making it again with
// 'rebuild' in one transaction, on a connection with the program's
// settings), and the side index's fill that the task runs after it. While
// the slices run, a second thread takes the connection lock every 20 ms
// like a command of the page and runs a small query; the report gives how
// long it waited, the longest hold of the lock by each kind of step, and a
// search's time and answer on the old table and on the new one. Sides
// alternate over the rounds, each on a fresh copy of the file.
//
// Usage: fts_build_bench --db <file of the previous form> [--rounds N]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "database/full_text.h"
#include "database/mod.h"
#include "database/search.h"
#include "services/search_index.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;
using velmora::database::DbHandle;

namespace {

void copy_db(const fs::path& from, const fs::path& to) {
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
    if (fs::exists(from.string() + "-wal")) {
        fs::copy_file(from.string() + "-wal", to.string() + "-wal");
    }
}

struct Waits {
    std::vector<double> ms;
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
};

double bare_rebuild(const fs::path& file) {
    auto conn = velmora::database::open_configured(file.string());
    bench_support::check(conn.has_value(), "open");
    const auto t0 = Clock::now();
    bench_support::check(conn->exec_batch("BEGIN IMMEDIATE; DROP TABLE notes_fts;").has_value(),
                         "drop");
    bench_support::check(
        conn->exec_batch(std::string(velmora::database::full_text::kCreateSql)).has_value(),
        "create");
    bench_support::check(
        conn->exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild'); COMMIT").has_value(),
        "rebuild");
    return seconds_since(t0);
}

// The holds of the lock by one kind of step.
struct Holds {
    std::size_t count = 0;
    double longest_ms = 0, total_s = 0;
    void add(double ms) {
        ++count;
        longest_ms = std::max(longest_ms, ms);
        total_s += ms / 1e3;
    }
};

struct Sliced {
    double open = 0, build = 0, side = 0;
    Waits waits, side_waits;  // during the prefix build, during the side index's fill
    std::map<std::string, Holds> holds;
    double search_before = 0, search_after = 0;
    bool same_answer = false;
};

// A search of the page's search box: its answer as JSON and its time.
std::pair<std::string, double> timed_search(DbHandle& db) {
    const auto t0 = Clock::now();
    auto hits = velmora::database::search::search_notes(db, "项目 design", 20, {});
    const double took = seconds_since(t0);
    bench_support::check(hits.has_value(), "search_notes");
    std::string answer;
    for (const auto& h : *hits) answer += velmora::database::search::to_json(h).dump();
    return {answer, took};
}

Sliced sliced_build(const fs::path& file) {
    Sliced out;
    auto t0 = Clock::now();
    auto db = DbHandle::open(file.string());
    bench_support::check(db.has_value(), "DbHandle::open");
    out.open = seconds_since(t0);
    const auto [before, before_took] = timed_search(**db);
    out.search_before = before_took;
    std::atomic<bool> done{false}, side{false};
    std::thread command([&] {
        while (!done.load()) {
            const auto asked = Clock::now();
            {
                auto guard = velmora::database::lock_conn(**db);
                (side.load() ? out.side_waits : out.waits)
                    .ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                (void)guard->conn().query_value<std::int64_t>(
                    "SELECT count(*) FROM notes WHERE id > (SELECT max(id) - 20 FROM notes)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::mutex holds_mutex;
    auto probe = [&](std::string_view step, Clock::duration held) {
        std::lock_guard lock(holds_mutex);
        out.holds[std::string(step)].add(std::chrono::duration<double, std::milli>(held).count());
    };
    t0 = Clock::now();
    auto built = velmora::services::search_index::build_prefix_indexes(**db, {}, probe);
    out.build = seconds_since(t0);
    side = true;
    t0 = Clock::now();
    auto filled = built ? velmora::services::search_index::run_pass(**db, {}, probe) : built;
    out.side = seconds_since(t0);
    done = true;
    command.join();
    bench_support::check(built.has_value(), "build_prefix_indexes");
    bench_support::check(filled.has_value(), "run_pass");
    const auto [after, after_took] = timed_search(**db);
    out.search_after = after_took;
    out.same_answer = before == after;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path source;
    int rounds = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--db" && i + 1 < argc) {
            source = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            fmt::print(stderr, "usage: fts_build_bench --db <file> [--rounds N]\n");
            return 2;
        }
    }
    if (source.empty() || !fs::exists(source)) {
        fmt::print(stderr, "fts_build_bench: --db names no file\n");
        return 2;
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    const fs::path dir = bench_support::make_temp_dir("vl-fts-bench");
    const fs::path file = dir / "app.db";
    std::vector<double> bare, built, sides, opens, searched_before, searched_after;
    bool same = true;
    Waits waits, side_waits;
    std::map<std::string, Holds> holds;
    try {
        for (int r = 0; r < rounds; ++r) {
            for (int side = 0; side < 2; ++side) {
                copy_db(source, file);
                // The copy's pages on their way to the disk would hold up the
                // first writes of either side.
                bench_support::settle(dir);
                if ((side + r) % 2 == 0) {
                    bare.push_back(bare_rebuild(file));
                } else {
                    auto s = sliced_build(file);
                    built.push_back(s.build);
                    sides.push_back(s.side);
                    for (const auto& [step, h] : s.holds) {
                        auto& all = holds[step];
                        all.count += h.count;
                        all.longest_ms = std::max(all.longest_ms, h.longest_ms);
                        all.total_s += h.total_s;
                    }
                    side_waits.ms.insert(side_waits.ms.end(), s.side_waits.ms.begin(),
                                         s.side_waits.ms.end());
                    opens.push_back(s.open);
                    searched_before.push_back(s.search_before);
                    searched_after.push_back(s.search_after);
                    same = same && s.same_answer;
                    waits.ms.insert(waits.ms.end(), s.waits.ms.begin(), s.waits.ms.end());
                }
            }
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "fts_build_bench: {}\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    auto med = [](std::vector<double> v) { return bench_support::median(v); };
    fmt::print("notes_fts without prefix indexes, {} ({} rounds, sides alternating):\n",
               source.string(), rounds);
    fmt::print("  DbHandle::open (start)                 {:8.3f} s\n", med(opens));
    fmt::print("  one transaction: drop, create, rebuild {:8.1f} s\n", med(bare));
    fmt::print("  slices of the search index task        {:8.1f} s   ratio {:.2f}x\n", med(built),
               med(built) / med(bare));
    fmt::print("  the side index's fill after it         {:8.1f} s\n", med(sides));
    fmt::print(
        "  lock wait of a query every 20 ms during the slices: median {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms ({} queries)\n",
        waits.at(0.5), waits.at(0.99), waits.at(1.0), waits.ms.size());
    fmt::print(
        "  lock wait of a query every 20 ms during the side index's fill: median {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms ({} queries)\n",
        side_waits.at(0.5), side_waits.at(0.99), side_waits.at(1.0), side_waits.ms.size());
    fmt::print("  holds of the lock per step (all rounds): longest, count, total\n");
    for (const auto& [step, h] : holds) {
        fmt::print("    {:<12} {:8.1f} ms {:7} {:8.1f} s\n", step, h.longest_ms, h.count,
                   h.total_s);
    }
    fmt::print(
        "  search_notes \"项目 design\": {:.0f} ms on the old table, {:.0f} ms on the new one, "
        "same answer: {}\n",
        med(searched_before) * 1e3, med(searched_after) * 1e3, same);
    return 0;
}
