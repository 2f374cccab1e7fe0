// The folder and tag section of notes_bench: list_folders and list_tags
// invoked through the dispatcher like the UI does, beside their statements
// run directly through sqlite3 on the same connection in the same run. The
// ratio is what the command adds (tree building, records, JSON); the direct
// time is what the statement costs at this size.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "state/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora;

// The statements the two commands run.
constexpr const char* kFolderTreeSql =
    "SELECT f.id, f.name, f.parent_id, f.sort_order,\n"
    "(SELECT COUNT(*) FROM notes\n"
    "WHERE folder_id = f.id AND is_deleted = 0 AND is_daily = 0\n"
    "AND is_hidden = 0 AND is_scratch = 0) as note_count,\n"
    "f.color\n"
    "FROM folders f ORDER BY f.sort_order, f.name";
constexpr const char* kTagListSql =
    "SELECT t.id, t.name, t.color, t.parent_id, COUNT(n.id) as note_count\n"
    "FROM tags t\n"
    "LEFT JOIN note_tags nt ON t.id = nt.tag_id\n"
    "LEFT JOIN notes n ON nt.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
    "n.is_scratch = 0\n"
    "GROUP BY t.id\n"
    "ORDER BY COALESCE(t.parent_id, -1), t.sort_order, t.name COLLATE NOCASE";

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Stats {
    double p50 = 0, p95 = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    };
    return {at(0.50), at(0.95)};
}

// The sides in turn, one call each per round, after one warm-up call each;
// at least 5 and at most 41 rounds, as the budget allows.
std::vector<Stats> measure(const std::vector<std::function<void()>>& sides, double budget) {
    std::vector<std::vector<double>> times(sides.size());
    for (const auto& side : sides) side();
    auto t0 = Clock::now();
    for (int round = 0; round < 41; ++round) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            auto t = Clock::now();
            sides[s]();
            times[s].push_back(seconds_since(t));
        }
        if (round >= 4 && seconds_since(t0) > budget) break;
    }
    std::vector<Stats> out;
    for (auto& t : times) out.push_back(stats(t));
    return out;
}

class Invoker {
  public:
    explicit Invoker(std::shared_ptr<state::AppState> app)
        : app_(std::move(app)), dispatcher_(runtime_) {
        states_.manage(app_);
    }

    // One invocation through the dispatcher, waiting for its answer.
    void invoke(const std::string& name) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, ok = false;
        commands::Invocation inv;
        inv.command = name;
        inv.payload = nlohmann::json::object();
        inv.window_label = "main";
        inv.states = &states_;
        inv.reply = [&](bool success, std::string) {
            std::lock_guard lock(m);
            ok = success;
            done = true;
            cv.notify_one();
        };
        check(dispatcher_.dispatch_command(std::move(inv)), name + " is not a command");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        check(ok, name + " failed");
    }

    // The statement stepped to its end on the commands' connection, under
    // its lock, reading every cell as a consumer would; the row count.
    long direct(const char* sql) {
        auto guard = database::lock_conn(*app_->db);
        check(guard.has_value(), "lock");
        sqlite3* db = guard->conn().raw();
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
        long rows = 0;
        std::string cell;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
                const auto* p = sqlite3_column_text(stmt, c);
                if (p) cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
            }
            ++rows;
        }
        sqlite3_finalize(stmt);
        check(rc == SQLITE_DONE, "step");
        return rows;
    }

  private:
    std::shared_ptr<state::AppState> app_;
    state::Runtime runtime_;
    state::StateRegistry states_;
    commands::Dispatcher dispatcher_;
};

}  // namespace

void folder_tag_rows(const std::shared_ptr<velmora::state::AppState>& app, double budget) {
    Invoker invoker(app);
    fmt::print("\nfolder tree and tag list (times in ms):\n");
    fmt::print("{:<44} {:>6} {:>19} {:>19} {:>7}\n", "", "rows", "command p50 / p95",
               "direct SQL p50/p95", "ratio");
    struct Case {
        const char* command;
        const char* sql;
    };
    for (const Case& c : {Case{"list_folders", kFolderTreeSql}, Case{"list_tags", kTagListSql}}) {
        long rows = invoker.direct(c.sql);
        auto t =
            measure({[&] { invoker.invoke(c.command); }, [&] { invoker.direct(c.sql); }}, budget);
        fmt::print("{:<44} {:>6} {:8.2f} /{:8.2f} {:8.2f} /{:8.2f} {:>6.2f}x\n", c.command, rows,
                   t[0].p50 * 1e3, t[0].p95 * 1e3, t[1].p50 * 1e3, t[1].p95 * 1e3,
                   t[0].p50 / t[1].p50);
    }
}
