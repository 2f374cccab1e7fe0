// Task benchmark on generated task lists (10,000 and 50,000 tasks by default:
// a fifth of them sub-tasks, about one link per task, attachment rows on a
// quarter, a tree of 200 categories, due dates around today): p50 and p95 of
// list_tasks without filter, of the open tasks, with a keyword, with a
// category subtree and as the day view with overdue tasks, of search_tasks
// and of get_task_stats, each invoked through the dispatcher like the UI
// does, beside the same statements run directly through sqlite3 on the same
// connection. The ratio is what our code adds (rows read into records, JSON,
// the answer's text). The lists and the counts run twice: on the schema's own
// indexes and with the live-task index the program adds at open.
//
// Usage: tasks_bench [--tasks N[,N...]] [--budget SECONDS]

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "database/mod.h"
#include "database/task_queries.h"
#include "database/tasks.h"
#include "state/app_state.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace bench_support;
namespace db_tasks = velmora::database::tasks;

namespace {

// Must stay at eight or more: the first eight categories become roots, and the search for the
// biggest root reads subtree[0] to subtree[7].
constexpr int kCategories = 200;
// In about one task in fifteen (title or description); the keyword of the runs.
constexpr const char* kKeyword = "季度报告";

// The words are joined with spaces, so the keyword turns up only where build_fixture appends it.
// "review" has to stay in the list, because one of the search cases looks for it; "zzqx" has to
// stay out.
const char* const kWords[] = {"整理", "会议", "review", "deploy", "设计",   "周报",   "采购",
                              "bug",  "文档", "客户",   "回访",   "预算",   "测试",   "上线",
                              "plan", "sync", "合同",   "培训",   "backup", "release"};

// What the measuring functions need to know about one generated database. The task count includes
// the rows marked as deleted, so an unfiltered list may show fewer.
struct Fixture {
    long tasks = 0;
    std::int64_t big_category = 0;  // the root with the most categories below it
    // Counts the root itself, so a root without children has size 1.
    int big_category_size = 0;
    std::string today;
};

// Draws with replacement, so a word may repeat within one text. Each word advances the shared
// generator, and a change of count therefore shifts all later random choices.
std::string words(std::mt19937_64& rng, int count) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(kWords[pick(rng)]);
    return s;
}

// ---- the task list -----------------------------------------------------------------

Fixture build_fixture(database::DbHandle& db, long tasks) {
    // Runs under the connection lock from start to end; the guard releases it on return, before
    // the benchmark uses the connection. The categories come first because the tasks refer to
    // their row ids.
    Fixture fx;
    fx.tasks = tasks;
    auto guard = database::lock_conn(db);
    check(guard.has_value(), "lock");
    auto& conn = guard->conn();
    auto t0 = Clock::now();
    // The fixed seed lets the same binary repeat its choices from run to run. The UUIDs don't come
    // from this generator, and the dates move with the current day.
    std::mt19937_64 rng(11);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // Both bounds are included, so an index into a list needs size - 1 as its upper bound.
    auto uniform = [&](long lo, long hi) {
        return std::uniform_int_distribution<long>(lo, hi)(rng);
    };
    // One transaction spans all the inserts; without it every row would be committed on its own
    // and generating the lists would take far longer.
    check(conn.exec_batch("BEGIN").has_value(), "begin");

    // A tree: eight roots, every later category below one of the earlier ones.
    std::vector<std::int64_t> categories;
    // Holds positions in the categories vector, not row ids. A new category copies its parent's
    // entry and so knows its root without walking up the tree.
    std::vector<int> root_of;
    // Indexed by the root's position; the entries of categories that aren't roots stay 0.
    std::vector<int> subtree(kCategories, 0);
    // Example: category 8 draws p = 3 and gets root 3. If category 9 then draws p = 8, it reads
    // root_of[8] and also gets 3, and subtree[3] stands at 3: the root, 8 and 9.
    for (int i = 0; i < kCategories; ++i) {
        std::optional<std::int64_t> parent;
        int root = i;
        if (i >= 8) {
            // Drawing only from earlier positions means the parent's row already exists and no
            // cycle can form.
            int p = static_cast<int>(uniform(0, i - 1));
            parent = categories[p];
            root = root_of[p];
        }
        check(conn.execute("INSERT INTO task_categories (name, parent_id, stable_uuid) VALUES "
                           "(?1, ?2, ?3)",
                           fmt::format("分类 {}", i), parent, vl_core::new_uuid_v4())
                  .has_value(),
              "category");
        categories.push_back(conn.last_insert_rowid());
        root_of.push_back(root);
        ++subtree[root];
    }
    // The strict comparison keeps the first root when two are equally big.
    int big = 0;
    for (int r = 0; r < 8; ++r)
        if (subtree[r] > subtree[big]) big = r;
    fx.big_category = categories[big];
    fx.big_category_size = subtree[big];

    auto insert = conn.prepare(
        "INSERT INTO tasks (title, description, priority, important, status, due_date, "
        "completed_at, created_at, updated_at, remind_before_minutes, category_id, "
        "parent_task_id, kanban_stage, stable_uuid, is_deleted) VALUES (?1, ?2, ?3, ?4, ?5, "
        "CASE ?6 WHEN 0 THEN NULL WHEN 1 THEN date('now', 'localtime', ?7) "
        "ELSE date('now', 'localtime', ?7) || ' 14:30' END, "
        "CASE WHEN ?5 = 1 THEN datetime('now', 'localtime', ?8) END, "
        "datetime('now', 'localtime', ?9), datetime('now', 'localtime', ?10), ?11, ?12, ?13, "
        "CASE ?5 WHEN 1 THEN 'done' ELSE 'todo' END, ?14, ?15)");
    auto link = conn.prepare(
        "INSERT INTO task_links (task_id, kind, target, label) VALUES "
        "(?1, ?2, ?3, ?4)");
    auto attachment = conn.prepare(
        "INSERT INTO task_attachments (task_id, rel_path, file_name, mime, size, sort_order) "
        "VALUES (?1, ?2, ?3, 'image/png', ?4, ?5)");
    check(insert && link && attachment, "prepare");
    // Takes in only tasks without a parent, so sub-tasks never nest deeper than one level.
    std::vector<std::int64_t> top_level;
    long links = 0, attachments = 0;
    for (long i = 0; i < tasks; ++i) {
        // The first task is always top-level, as there is no parent to choose yet. The short
        // circuit also means that it spends no random draw here.
        bool sub = !top_level.empty() && chance(0.2);
        std::optional<std::int64_t> parent;
        if (sub) parent = top_level[uniform(0, static_cast<long>(top_level.size()) - 1)];
        std::string title = words(rng, static_cast<int>(uniform(2, 4)));
        // 5 % of the titles get the keyword, and so do 4 % of the descriptions, which half the
        // tasks have. Together that is about 0.05 + 0.95 * 0.02 = 6.9 %, or some 690 of 10,000
        // tasks.
        if (chance(0.05)) title += std::string(" ") + kKeyword;
        // The running number makes each title unique, whatever words were drawn.
        title += fmt::format(" #{}", i);
        std::optional<std::string> description;
        if (chance(0.5)) {
            description = words(rng, static_cast<int>(uniform(10, 60)));
            if (chance(0.04)) *description += std::string("，见") + kKeyword;
        }
        // Ten equally likely values: 0 to 5 give status 0 (60 %), 6 to 8 status 1 (30 %) and 9
        // status 2 (10 %).
        long s = uniform(0, 9);
        std::int64_t status = s < 6 ? 0 : s < 9 ? 1 : 2;
        // Twenty equally likely values: 0 to 2 give priority 0 (15 %), 3 to 15 priority 1 (65 %)
        // and 16 to 19 priority 2 (20 %).
        long p = uniform(0, 19);
        std::int64_t priority = p < 3 ? 0 : p < 16 ? 1 : 2;
        long due_kind = uniform(0, 3);  // none, date only, date and time (twice as often)
        if (due_kind == 3) due_kind = 2;
        std::optional<std::int64_t> category;
        if (chance(0.7)) category = categories[uniform(0, kCategories - 1)];
        std::optional<std::int64_t> remind;
        // Only a task with a due date can have a reminder: three quarters of them, times 0.3, is
        // about 22 % of all tasks.
        if (due_kind != 0 && chance(0.3)) remind = 15;
        (void)insert->reset();
        // SQLite refuses to bind to a statement that is still in the middle of a run, hence the
        // reset first. The ranges keep the times in order: a task is created at least 200 days
        // back, updated at most 199 days back (199 * 1440 minutes) and completed at most 60 days
        // back.
        check(insert
                  ->bind_all(title, description, priority, std::int64_t{chance(0.2)}, status,
                             std::int64_t{due_kind}, fmt::format("{} days", uniform(-90, 60)),
                             fmt::format("{} days", uniform(-60, 0)),
                             fmt::format("{} days", uniform(-365, -200)),
                             fmt::format("{} minutes", uniform(-199 * 1440, 0)), remind, category,
                             parent, vl_core::new_uuid_v4(), std::int64_t{chance(0.03)})
                  .has_value(),
              "bind");
        check(insert->execute().has_value(), conn.last_error_message());
        // Has to be read before the links and attachments are inserted, since each of those
        // inserts changes the last row id.
        std::int64_t id = conn.last_insert_rowid();
        if (!sub) top_level.push_back(id);
        // The number of links is drawn once, when the loop starts: 0, 1 or 2, so one per task on
        // average.
        for (long l = 0, n = uniform(0, 2); l < n; ++l) {
            // Only notes get a label; the other kinds pass an empty optional. Two path links of
            // one task share the same target, because it is built from the task's number alone.
            long kind = uniform(0, 2);
            (void)link->reset();
            check(link->bind_all(id,
                                 kind == 0   ? "note"
                                 : kind == 1 ? "path"
                                             : "url",
                                 kind == 0   ? std::to_string(uniform(1, 5000))
                                 : kind == 1 ? fmt::format("/home/user/文档/file-{}.pdf", i)
                                             : fmt::format("https://example.org/item/{}", i),
                                 kind == 0 ? std::optional<std::string>("笔记标题")
                                           : std::optional<std::string>())
                          .has_value() &&
                      link->execute().has_value(),
                  "link");
            ++links;
        }
        // A quarter of the tasks get one or two rows, about 3,750 per 10,000 tasks. Only rows are
        // written, no image files.
        if (chance(0.25)) {
            for (long a = 0, n = uniform(1, 2); a < n; ++a) {
                (void)attachment->reset();
                check(attachment
                              ->bind_all(id, fmt::format("task_files/{}/photo-{}.png", id, a),
                                         fmt::format("photo-{}.png", a),
                                         std::int64_t{uniform(1000, 900000)}, std::int64_t{a})
                              .has_value() &&
                          attachment->execute().has_value(),
                      "attachment");
                ++attachments;
            }
        }
    }
    // The checkpoint that follows moves the write-ahead log into the database file and truncates
    // it, so the measurements don't start with the whole fixture still in the log. Its result is
    // ignored.
    check(conn.exec_batch("COMMIT").has_value(), "commit");
    (void)conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    // Asked of SQLite with the same 'localtime' modifier as the due dates, so that the day view
    // and the generated dates mean the same calendar day.
    fx.today = conn.query_value<std::string>("SELECT date('now', 'localtime')").value_or("");
    fmt::print(
        "  generated {} tasks ({} top-level), {} links, {} attachment rows, {} categories "
        "in {:.1f} s\n",
        tasks, top_level.size(), links, attachments, kCategories, seconds_since(t0));
    return fx;
}

// ---- the statements run directly -------------------------------------------------------

void bind_or_throw(int rc, sqlite3* db) {
    check(rc == SQLITE_OK, sqlite3_errmsg(db));
}

// Steps a statement to its end, copying every cell as a consumer would;
// `on_row` sees each row before the next step.
long run(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind,
         const std::function<void(sqlite3_stmt*)>& on_row = {}) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) ==
              SQLITE_OK,
          sqlite3_errmsg(db));
    // Called once, before the first step. The callers bind with SQLITE_STATIC, which makes SQLite
    // keep their pointers, so the bound strings must live until this function returns.
    bind(stmt);
    long rows = 0;
    // Declared outside the loops so that its buffer is reused from cell to cell.
    std::string cell;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Comes before the text reads below, which may convert a cell's value in place; the
        // callback still sees the integer.
        if (on_row) on_row(stmt);
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
            // A null pointer stands for SQL NULL, and such a cell is skipped. The text must be
            // fetched before its byte count, so that the count belongs to the UTF-8 form.
            const auto* p = sqlite3_column_text(stmt, c);
            if (p) cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        }
        ++rows;
    }
    // Finalizing before the check releases the statement after a failed step too; rc still holds
    // the step's result.
    sqlite3_finalize(stmt);
    check(rc == SQLITE_DONE, sqlite3_errmsg(db));
    return rows;
}

// The list query and the links of the listed tasks, as query_tasks runs them.
long direct_list(sqlite3* db, const db_tasks::TaskListStatement& st) {
    // Filled from column 0 of the list query, then bound by pointer into the links query, so it
    // must not change while that one runs.
    std::vector<std::string> ids;
    long rows = run(
        db, st.sql,
        [&](sqlite3_stmt* s) {
            for (std::size_t i = 0; i < st.params.size(); ++i) {
                // SQLite numbers its parameters from 1.
                int index = static_cast<int>(i) + 1;
                if (const auto* n = std::get_if<std::int64_t>(&st.params[i])) {
                    bind_or_throw(sqlite3_bind_int64(s, index, *n), db);
                } else {
                    const auto& text = std::get<std::string>(st.params[i]);
                    bind_or_throw(sqlite3_bind_text(s, index, text.data(),
                                                    static_cast<int>(text.size()), SQLITE_STATIC),
                                  db);
                }
            }
        },
        [&](sqlite3_stmt* s) { ids.push_back(std::to_string(sqlite3_column_int64(s, 0))); });
    // An empty list has no ids to look up, so the second statement is left out.
    if (!ids.empty()) {
        run(db, db_tasks::task_links_statement(ids.size()), [&](sqlite3_stmt* s) {
            for (std::size_t i = 0; i < ids.size(); ++i)
                bind_or_throw(sqlite3_bind_text(s, static_cast<int>(i) + 1, ids[i].data(),
                                                static_cast<int>(ids[i].size()), SQLITE_STATIC),
                              db);
        });
    }
    // Counts the tasks only; the link rows are read but not added.
    return rows;
}

long direct_search(sqlite3* db, const std::string& query, std::int64_t limit) {
    // "review" becomes "%review%". The string has to outlive the run, as it is bound without a
    // copy.
    std::string pattern = "%" + query + "%";
    return run(db, db_tasks::kTaskSearchSql, [&](sqlite3_stmt* s) {
        bind_or_throw(sqlite3_bind_text(s, 1, pattern.data(), static_cast<int>(pattern.size()),
                                        SQLITE_STATIC),
                      db);
        bind_or_throw(sqlite3_bind_int64(s, 2, limit), db);
    });
}

long direct_stats(sqlite3* db) {
    long rows = 0;
    for (const char* sql : db_tasks::kTaskStatsSql) rows += run(db, sql, [](sqlite3_stmt*) {});
    return rows;
}

// ---- report ------------------------------------------------------------------------------

void header(const char* count_label) {
    fmt::print("{:<44} {:>6} {:>19} {:>19} {:>7}\n", "", count_label, "command p50 / p95",
               "direct SQL p50/p95", "ratio");
}

// The query and the filter must describe the same selection, one for the command and one for the
// direct statement; otherwise the ratio compares different work.
struct ListCase {
    std::string label;
    nlohmann::json query;  // the command's argument
    db_tasks::TaskQuery filter;
};

void list_rows(CommandBench& bench, const Fixture& fx, double budget) {
    db_tasks::TaskQuery open, keyword, category, day;
    open.status = 0;
    keyword.keyword = kKeyword;
    category.category_id = fx.big_category;
    day.day = fx.today;
    day.include_overdue = true;
    const std::vector<ListCase> cases = {
        {"list_tasks, no filter", nlohmann::json::object(), {}},
        {"list_tasks, open tasks (status 0)", {{"status", 0}}, open},
        {fmt::format("list_tasks, keyword {}", kKeyword), {{"keyword", kKeyword}}, keyword},
        {fmt::format("list_tasks, category tree of {}", fx.big_category_size),
         {{"category_id", fx.big_category}},
         category},
        {"list_tasks, today with overdue", {{"day", fx.today}, {"include_overdue", true}}, day},
    };
    fmt::print("\ntask lists, {} tasks (times in ms):\n", fx.tasks);
    header("tasks");
    for (const auto& c : cases) {
        // Built once, outside the timing. The direct side thus pays for preparing and stepping the
        // statement on each call, but not for composing its text.
        auto st = db_tasks::task_list_statement(c.filter);
        // This untimed run supplies the row count and also reads the pages once before either side
        // is measured.
        long rows = bench.with_db([&](sqlite3* db) { return direct_list(db, st); });
        // The order of the two functions sets the result's: t[0] is the command, t[1] the direct
        // SQL.
        auto t = measure({[&] {
                              bench.invoke("list_tasks", {{"query", c.query}});
                          },
                          [&] { bench.with_db([&](sqlite3* db) { return direct_list(db, st); }); }},
                         budget);
        print_row(c.label, rows, t[0], t[1]);
    }
}

void search_rows(CommandBench& bench, const Fixture& fx, double budget) {
    fmt::print("\ntask search, {} tasks (times in ms):\n", fx.tasks);
    header("hits");
    struct SearchCase {
        std::string label;
        std::string query;
        std::int64_t limit;
    };
    // The no-hit case never reaches its limit, so the limit can't end that search early. The hits
    // printed are the rows returned, not all the tasks that match.
    for (const auto& c :
         {SearchCase{fmt::format("search_tasks {} (limit 20)", kKeyword), kKeyword, 20},
          SearchCase{"search_tasks review (limit 50)", "review", 50},
          SearchCase{"search_tasks, no hit: zzqx", "zzqx", 20}}) {
        long rows = bench.with_db([&](sqlite3* db) { return direct_search(db, c.query, c.limit); });
        auto t = measure(
            {[&] {
                 bench.invoke("search_tasks", {{"query", c.query}, {"limit", c.limit}});
             },
             [&] {
                 bench.with_db([&](sqlite3* db) { return direct_search(db, c.query, c.limit); });
             }},
            budget);
        print_row(c.label, rows, t[0], t[1]);
    }
}

void stats_rows(CommandBench& bench, const Fixture& fx, double budget) {
    fmt::print("\ntask counts, {} tasks (times in ms):\n", fx.tasks);
    header("counts");
    auto t = measure({[&] { bench.invoke("get_task_stats"); },
                      [&] { bench.with_db([&](sqlite3* db) { return direct_stats(db); }); }},
                     budget);
    // The 5 is written out here, not taken from direct_stats, so it has to follow any change to
    // the list of count statements.
    print_row("get_task_stats (five counts)", 5, t[0], t[1]);
}

// create_task with three links (a note, a path and a URL) through the
// dispatcher, beside its statements run directly: a deferred transaction,
// the task's insert with its new UUID and the three link inserts. The
// created tasks are removed after the measurement, outside the timing.
constexpr const char* kCreatedTitle = "bench 新建任务 with links";

void direct_create(sqlite3* db) {
    auto exec = [db](const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    };
    exec("BEGIN DEFERRED");
    const std::string uuid = vl_core::new_uuid_v4();
    // Parameters 2 and 9 to 16 are left unbound, which SQLite reads as NULL: no description,
    // repeat limits, category, parent, project or start date.
    run(db,
        "INSERT INTO tasks (title, description, priority, important, due_date, "
        "remind_before_minutes, repeat_kind, repeat_interval, repeat_weekdays, repeat_until, "
        "repeat_count, source_batch_id, category_id, parent_task_id, project_id, start_date, "
        "stable_uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17)",
        [&](sqlite3_stmt* st) {
            bind_or_throw(sqlite3_bind_text(st, 1, kCreatedTitle, -1, SQLITE_STATIC), db);
            bind_or_throw(sqlite3_bind_int64(st, 3, 1), db);
            bind_or_throw(sqlite3_bind_int64(st, 4, 0), db);
            bind_or_throw(sqlite3_bind_text(st, 5, "2024-05-10 18:00", -1, SQLITE_STATIC), db);
            bind_or_throw(sqlite3_bind_int64(st, 6, 15), db);
            bind_or_throw(sqlite3_bind_text(st, 7, "none", -1, SQLITE_STATIC), db);
            bind_or_throw(sqlite3_bind_int64(st, 8, 1), db);
            bind_or_throw(sqlite3_bind_text(st, 17, uuid.data(), static_cast<int>(uuid.size()),
                                            SQLITE_STATIC),
                          db);
        });
    // Read at once, because the first link insert replaces the last row id.
    const std::string task_id = std::to_string(sqlite3_last_insert_rowid(db));
    const char* links[][3] = {{"note", "12", "周报"},
                              {"path", "/home/user/文档/plan.md", "plan"},
                              {"url", "https://example.org/a", "example"}};
    for (const auto& link : links) {
        run(db, "INSERT INTO task_links (task_id, kind, target, label) VALUES (?1, ?2, ?3, ?4)",
            [&](sqlite3_stmt* st) {
                bind_or_throw(sqlite3_bind_text(st, 1, task_id.data(),
                                                static_cast<int>(task_id.size()), SQLITE_STATIC),
                              db);
                // The columns 0 to 2 of a link (kind, target, label) go to ?2 to ?4; ?1 is the
                // task.
                for (int i = 0; i < 3; ++i)
                    bind_or_throw(sqlite3_bind_text(st, i + 2, link[i], -1, SQLITE_STATIC), db);
            });
    }
    // One commit covers the task and its three links, so each run pays for a single transaction.
    exec("COMMIT");
}

void create_rows(CommandBench& bench, const Fixture& fx, double budget) {
    fmt::print("\ntask creation, {} tasks (times in ms):\n", fx.tasks);
    header("links");
    // Title, due date, reminder and links repeat the values in direct_create; change both together
    // or the two sides insert different data.
    const nlohmann::json input = {
        {"title", kCreatedTitle},
        {"due_date", "2024-05-10 18:00"},
        {"remind_before_minutes", 15},
        {"links",
         {{{"kind", "note"}, {"target", "12"}, {"label", "周报"}},
          {{"kind", "path"}, {"target", "/home/user/文档/plan.md"}, {"label", "plan"}},
          {{"kind", "url"}, {"target", "https://example.org/a"}, {"label", "example"}}}}};
    auto t = measure({[&] {
                          bench.invoke("create_task", {{"input", input}});
                      },
                      [&] { bench.with_db([](sqlite3* db) { direct_create(db); }); }},
                     budget);
    print_row("create_task with three links", 3, t[0], t[1]);
    bench.with_db([](sqlite3* db) {
        // Generated titles end in a number such as " #12", so none of them equals this one. The
        // title can stand inside the quotes because it contains no quote itself.
        std::string sql = fmt::format("DELETE FROM tasks WHERE title = '{}'", kCreatedTitle);
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
              sqlite3_errmsg(db));
    });
}

// "10000,50000" gives two sizes and an empty text none. An empty item between two commas makes
// std::stol throw.
std::vector<long> parse_sizes(const std::string& text) {
    std::vector<long> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) sizes.push_back(std::stol(item));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes = {10000, 50000};
    double budget = 3.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last, without its value, fails this test and ends in the usage message.
        // A given list replaces the default sizes.
        if (a == "--tasks" && i + 1 < argc) {
            sizes = parse_sizes(argv[++i]);
        } else if (a == "--budget" && i + 1 < argc) {
            budget = std::stod(argv[++i]);
        } else {
            fmt::print(stderr, "usage: tasks_bench [--tasks N[,N...]] [--budget SECONDS]\n");
            return 2;
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);

    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/vl-tasks-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    int status = 0;
    try {
        for (long size : sizes) {
            fmt::print("tasks_bench: {} tasks\n", size);
            fs::path path = dir / fmt::format("tasks-{}.db", size);
            auto app = std::make_shared<state::AppState>();
            app->data_dir = dir.string();
            auto db = database::DbHandle::open(path.string());
            check(db.has_value(), db ? "" : db.error().display());
            app->db = std::move(*db);
            Fixture fx = build_fixture(*app->db, size);
            CommandBench bench(app);
            // Opening the database has already created this index. DROP INDEX without IF EXISTS
            // fails if it is absent, so the first half can't silently measure the wrong state.
            bench.with_conn([](database::Connection& conn) {
                check(
                    conn.exec_batch(fmt::format("DROP INDEX {}", db_tasks::kLiveTaskListIndexName))
                        .has_value(),
                    "drop index");
            });
            fmt::print("\n-- without {}\n", db_tasks::kLiveTaskListIndexName);
            list_rows(bench, fx, budget);
            stats_rows(bench, fx, budget);
            bench.with_conn([](database::Connection& conn) {
                check(conn.exec_batch(db_tasks::kLiveTaskListIndexSql).has_value(), "index");
            });
            fmt::print("\n-- with {}\n", db_tasks::kLiveTaskListIndexName);
            list_rows(bench, fx, budget);
            stats_rows(bench, fx, budget);
            search_rows(bench, fx, budget);
            // Runs last for each size, as it adds and deletes tasks; the measurements before it
            // see the fixture as generated.
            create_rows(bench, fx, budget);
            fmt::print("\n");
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "tasks_bench: {}\n", e.what());
        // A failure ends the whole run, including the sizes still to come.
        status = 1;
    }
    // Reached after a failure too. By then the connection's owners inside the try block have gone
    // out of scope.
    fs::remove_all(dir);
    return status;
}
