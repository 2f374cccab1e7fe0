// The reminder scheduler on 50,000 tasks (2,000 with pending reminders, 100
// of them due, 500 repeating tasks whose current occurrence was reminded,
// the rest done, abandoned, deleted or reminded long ago): p50 and p95 of
// the wake computation (next_sleep: the all-day setting, the earliest
// pending instant and the repeating tasks' next reminders) and of one tick
// that fires the 100 due reminders (to a desktop that shows nothing), beside
// the same statements run directly through sqlite3 on the same connection.
// Each runs twice: on the schema's other indexes and with the two partial
// reminder indexes that the program creates at open.
//
// Options read here: --budget SECONDS (per measured pair, default 3).
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/mod.h"
#include "database/task_reminders.h"
#include "reminder_bench.h"
#include "services/task_reminder.h"
#include "state/app_state.h"
#include "state/desktop_notifier.h"
#include "state/window_shell.h"
#include "vl_core/log.h"

namespace reminder_bench {

namespace {

namespace fs = std::filesystem;
namespace reminders = velmora::database::task_reminders;
namespace reminder = velmora::services::task_reminder;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;
using bench_support::Stats;

// The roles do not overlap: 2,000 pending and 500 repeating tasks leave 47,500 ordinary ones. kDue
// is a part of kPending, so 100 are due and 1,900 lie ahead.
constexpr long kTasks = 50'000;
constexpr int kPending = 2'000;
constexpr int kDue = 100;
constexpr int kRecurring = 500;

// A desktop that takes every request and shows nothing.
class QuietDesktop : public velmora::state::WindowShell,
                     public velmora::state::DesktopNotifier,
                     public velmora::state::EventSink {
  public:
    bool bring_to_front(std::string_view) override { return false; }
    bool set_always_on_top(std::string_view, bool) override { return false; }
    bool request_user_attention(std::string_view, velmora::state::UserAttention) override {
        return false;
    }
    void show_main_window(std::string_view) override {}
    std::expected<void, std::string> create_window(
        const velmora::state::WebviewWindowOptions&) override {
        return {};
    }
    // Notices and events end here at once, so a tick's time holds no work of a real desktop.
    void notify(std::string_view, std::string_view) override {}
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

// Row ids of the kDue due tasks, kept so that they can be made due again before each tick and
// marked directly by the bare side.
struct Fixture {
    std::vector<std::int64_t> due_ids;
};

// Fills the table under one lock and returns the due ids. The fixed seed repeats the same draws on
// each run, while the dates are relative to the present, so the mix of due and pending tasks holds
// on any day.
Fixture build(velmora::database::DbHandle& db) {
    auto guard = velmora::database::lock_conn(db);
    check(guard.has_value(), "lock");
    auto& conn = guard->conn();
    std::mt19937_64 rng(7);
    auto uniform = [&](long lo, long hi) {
        return std::uniform_int_distribution<long>(lo, hi)(rng);
    };

    // Each task's role by its position: pending (the first kDue of them due),
    // repeating, or ordinary.
    std::vector<int> role(kTasks, 0);
    // A shuffled list of all positions: taking roles from its front scatters them over the table,
    // and no position can get two. Entries 0 to 99 become due, 100 to 1,999 pending and 2,000 to
    // 2,499 repeating.
    std::vector<long> order(kTasks);
    for (long i = 0; i < kTasks; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < kPending; ++i) role[order[i]] = i < kDue ? 1 : 2;
    for (int i = 0; i < kRecurring; ++i) role[order[kPending + i]] = 3;

    // One transaction and one prepared statement serve all 50,000 rows; a commit and a parse for
    // each would dominate the setup.
    check(conn.exec_batch("BEGIN").has_value(), "begin");
    auto insert = conn.prepare(
        "INSERT INTO tasks (title, description, priority, status, is_deleted, due_date, "
        "remind_before_minutes, reminded_at, repeat_kind, kanban_stage) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, 'todo')");
    check(insert.has_value(), "prepare");
    // Lets SQLite apply a modifier such as "-15 minutes" to the local present. With a time the
    // text ends in hours and minutes; without one it is a bare date, as an all-day task has.
    auto local = [&](const std::string& modifier, bool with_time) {
        return *conn.query_value<std::string>(
            with_time ? "SELECT strftime('%Y-%m-%d %H:%M', 'now', 'localtime', ?1)"
                      : "SELECT date('now', 'localtime', ?1)",
            modifier);
    };
    const char* kinds[] = {"daily", "weekly", "monthly"};
    Fixture fx;
    for (long i = 0; i < kTasks; ++i) {
        std::int64_t status = 0, deleted = 0, priority = uniform(0, 2);
        std::optional<std::string> due, reminded, description;
        std::optional<std::int64_t> offset;
        std::string kind = "none";
        if (uniform(0, 1)) description = fmt::format("说明 {}", i);
        switch (role[i]) {
            case 1:  // due: its instant went by minutes ago
                // Due 1 to 120 minutes ago with a reminder 15 minutes before that, so the reminder
                // instant lies roughly 16 to 135 minutes back and stays in the past for the whole
                // run.
                due = local(fmt::format("-{} minutes", uniform(1, 120)), true);
                offset = 15;
                break;
            case 2:  // pending: ahead, within a month
                // The nearest task is due in 60 minutes, its reminder about 45 minutes from now.
                // That margin keeps pending tasks from turning due while the benchmark runs, which
                // would change the number of reminders a tick fires.
                due = local(fmt::format("+{} minutes", uniform(60, 30 * 24 * 60)), true);
                offset = 15;
                break;
            case 3:  // repeating, today's or a later occurrence reminded
                // The position picks the kind, giving a mix of daily, weekly and monthly. The
                // reminder falls at 08:50 on a day 1 to 10 days ahead, and the filled reminded_at
                // keeps the row apart from the pending ones.
                kind = kinds[i % 3];
                due = local(fmt::format("+{} days", uniform(1, 10)), false) + " 09:00";
                offset = 10;
                reminded = local("-1 days", true) + ":00";
                break;
            default: {
                // Of ten draws, 0 to 5 give status 0, 6 to 8 give 1 and 9 gives 2, so about 60, 30
                // and 10 percent of the ordinary tasks.
                long s = uniform(0, 9);
                status = s < 6 ? 0 : s < 9 ? 1 : 2;
                // One ordinary task in fifty is deleted.
                deleted = uniform(0, 49) == 0;
                // Seven in ten get a due date, from 400 days back to 60 ahead, about half of them
                // without a time. The {:+} format writes the sign that SQLite's modifier takes, as
                // in "+5 days".
                if (uniform(0, 9) < 7)
                    due = local(fmt::format("{:+} days", uniform(-400, 60)), uniform(0, 1));
                // Four in ten of the dated tasks, about 28 percent of the ordinary ones, carry a
                // reminder. Those that are closed or deleted keep an empty reminded_at, so only
                // status and is_deleted tell them from pending tasks.
                if (due && uniform(0, 9) < 4) {
                    offset = uniform(0, 120);
                    // Open tasks with a reminder were reminded already.
                    if (status == 0 && !deleted) reminded = local("-2 days", true) + ":00";
                }
            }
        }
        // A statement that has been stepped refuses new bindings until it is reset.
        insert->reset();
        check(insert
                  ->bind_all(fmt::format("任务 {}", i), description, priority, status, deleted, due,
                             offset, reminded, kind)
                  .has_value(),
              "bind");
        check(insert->execute().has_value(), "insert");
        // Read straight after the insert and under the same lock, so the rowid is this task's.
        if (role[i] == 1) fx.due_ids.push_back(conn.last_insert_rowid());
    }
    check(conn.exec_batch("COMMIT").has_value(), "commit");
    return fx;
}

// Steps a statement to its end, copying every cell; ?1 is the all-day time
// and ?2, when given, the present.
long step(sqlite3* db, const char* sql, const std::string& all_day,
          const std::string* now = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared on each call, so the bare figures include compiling the SQL.
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so `all_day` and `now` must
    // stay unchanged until the statement is finalized. A statement without parameters is run
    // unbound.
    if (sqlite3_bind_parameter_count(stmt) >= 1)
        sqlite3_bind_text(stmt, 1, all_day.data(), static_cast<int>(all_day.size()), SQLITE_STATIC);
    if (now) sqlite3_bind_text(stmt, 2, now->data(), static_cast<int>(now->size()), SQLITE_STATIC);
    long rows = 0;
    std::string cell;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
            // The text is fetched before its length, because sqlite3_column_bytes then reports the
            // size of that UTF-8 form. A NULL cell gives a null pointer and is skipped.
            const auto* p = sqlite3_column_text(stmt, c);
            if (p) cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        }
        ++rows;
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error, so the last code has to be SQLITE_DONE for the row count to
    // mean a full read.
    check(rc == SQLITE_DONE, sqlite3_errmsg(db));
    return rows;
}

// Reads the all-day reminder time from app_config and falls back to 09:00:00 when no row is
// stored. The text is copied into `value` before the finalize, which frees SQLite's own copy.
std::string all_day_bare(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT value FROM app_config WHERE key = ?1", -1, &stmt,
                             nullptr) == SQLITE_OK,
          "prepare");
    sqlite3_bind_text(stmt, 1, "all_day_reminder_time", -1, SQLITE_STATIC);
    std::string value = "09:00:00";
    if (sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

// Takes seconds and prints milliseconds; the ratio compares the medians only. Medians of 0.0030 s
// and 0.0024 s show as 3.00 and 2.40 with 1.25x.
void print(const std::string& what, const Stats& ours, const Stats& bare) {
    fmt::print("  {:<34} {:>8.2f} /{:>8.2f}  {:>8.2f} /{:>8.2f}  {:>6.2f}x\n", what, ours.p50 * 1e3,
               ours.p95 * 1e3, bare.p50 * 1e3, bare.p95 * 1e3, ours.p50 / bare.p50);
}

}  // namespace

void scheduler_bench(int argc, char** argv) {
    // Without a value after it, --budget is ignored and 3 seconds stay in force.
    double budget = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--budget") budget = std::stod(argv[i + 1]);
    vl_core::log::set_level(vl_core::log::Level::Warn);

    // The process id keeps the directories of two runs at the same time apart.
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("vl-reminder-bench-{}", ::getpid());
    fs::create_directories(dir);
    {
        // The state, the registry and the connection users live in this inner block, so they are
        // gone before the directory is removed at the end.
        auto state = std::make_shared<velmora::state::AppState>();
        auto opened = velmora::database::DbHandle::open((dir / "app.db").string());
        check(opened.has_value(), "open");
        state->db = std::move(*opened);
        auto t0 = Clock::now();
        Fixture fx = build(*state->db);
        fmt::print(
            "reminder scheduler: {} tasks ({} pending, {} due, {} repeating) built in {:.1f} s\n",
            kTasks, kPending, kDue, kRecurring, seconds_since(t0));

        velmora::state::StateRegistry states;
        states.manage(state);
        // One object plays all three parts: it is registered as shell and as notifier, and handed
        // to the app as a raw pointer for events. This shared pointer therefore has to outlive
        // `app`.
        auto desktop = std::make_shared<QuietDesktop>();
        states.manage<velmora::state::WindowShell>(desktop);
        states.manage<velmora::state::DesktopNotifier>(desktop);
        reminder::ReminderApp app{&states, desktop.get()};
        bench_support::CommandBench bare_conn(state);

        // Builds one UPDATE for all due ids, with a comma before each id but the first. Clearing
        // reminded_at is enough to make them due again, as their dates stay in the past.
        std::string reset = "UPDATE tasks SET reminded_at = NULL WHERE id IN (";
        for (std::size_t i = 0; i < fx.due_ids.size(); ++i)
            reset += (i ? "," : "") + std::to_string(fx.due_ids[i]);
        reset += ")";
        auto rearm = [&] {
            bare_conn.with_conn(
                [&](auto& conn) { check(conn.exec_batch(reset).has_value(), "reset"); });
        };

        auto wake_ours = [&] { reminder::next_sleep(app); };
        // The setting is read first because both queries take it as ?1; the same order of steps is
        // repeated in tick_bare.
        auto wake_bare = [&] {
            bare_conn.with_db([&](sqlite3* db) {
                const std::string all_day = all_day_bare(db);
                step(db, reminders::kNextDueAtSql, all_day);
                step(db, reminders::kRecurringReminderTasksSql, all_day);
            });
        };
        auto tick_ours = [&] { check(reminder::fire_due_reminders(app).has_value(), "tick"); };
        auto tick_bare = [&] {
            bare_conn.with_db([&](sqlite3* db) {
                const std::string all_day = all_day_bare(db);
                // Formatted once with the program's own function, so the due query and all the
                // marks use the same instant in the same text form.
                const std::string now = velmora::services::tasks::format_date_time(
                    velmora::services::tasks::Clock::system().now());
                step(db, reminders::kRecurringReminderTasksSql, all_day);
                step(db, reminders::kDueReminderTasksSql, all_day, &now);
                // Compiled once and reused for the 100 ids, which come from the fixture and not
                // from the rows just read. The reset after each step is what allows the next
                // binding.
                sqlite3_stmt* mark = nullptr;
                check(sqlite3_prepare_v2(db, reminders::kMarkRemindedSql, -1, &mark, nullptr) ==
                          SQLITE_OK,
                      "prepare");
                for (std::int64_t id : fx.due_ids) {
                    sqlite3_bind_int64(mark, 1, id);
                    sqlite3_bind_text(mark, 2, now.data(), static_cast<int>(now.size()),
                                      SQLITE_STATIC);
                    check(sqlite3_step(mark) == SQLITE_DONE, "mark");
                    sqlite3_reset(mark);
                }
                sqlite3_finalize(mark);
            });
        };

        // The tick's rows must be due again before each timed tick.
        auto measure_ticks = [&] {
            std::vector<double> ours, bare;
            auto t0 = Clock::now();
            // Runs at least 5 rounds whatever the budget and at most 41. Both sides are rearmed
            // outside their own timing, though the rearming does use up the budget. Alternating
            // the two spreads slow moments of the machine over both.
            for (int round = 0; round < 41; ++round) {
                rearm();
                auto t = Clock::now();
                tick_ours();
                ours.push_back(seconds_since(t));
                rearm();
                t = Clock::now();
                tick_bare();
                bare.push_back(seconds_since(t));
                if (round >= 4 && seconds_since(t0) > budget) break;
            }
            return std::pair(bench_support::stats(ours), bench_support::stats(bare));
        };

        // The run without the partial indexes comes first and drops them, as opening the file has
        // created them; the second creates them again. IF EXISTS lets the drop pass when an index
        // is absent.
        for (bool indexed : {false, true}) {
            bare_conn.with_conn([&](auto& conn) {
                const std::string sql =
                    indexed ? fmt::format("{}; {}", reminders::kPendingReminderIndexSql,
                                          reminders::kRecurringReminderIndexSql)
                            : fmt::format("DROP INDEX IF EXISTS {}; DROP INDEX IF EXISTS {}",
                                          reminders::kPendingReminderIndexName,
                                          reminders::kRecurringReminderIndexName);
                check(conn.exec_batch(sql).has_value(), "index");
            });
            fmt::print("\n {}\n  {:<34} {:>19}  {:>19}  {:>7}\n",
                       indexed ? "with the two reminder indexes (as the program opens the file)"
                               : "on the schema's other indexes",
                       "p50 / p95 ms", "scheduler", "bare SQL", "ratio");
            // The results come back in the order of the list: index 0 is the scheduler, 1 the bare
            // SQL.
            auto wake = bench_support::measure({wake_ours, wake_bare}, budget);
            print("wake computation", wake[0], wake[1]);
            auto [ours, bare] = measure_ticks();
            print(fmt::format("tick firing {} reminders", kDue), ours, bare);
        }
    }
    // Setting VL_BENCH_KEEP to any value, even an empty one, leaves the database in place for a
    // look afterwards.
    if (!std::getenv("VL_BENCH_KEEP")) fs::remove_all(dir);
}

}  // namespace reminder_bench
