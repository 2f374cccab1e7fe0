// The push scheduler on a large job table against the AI service fake: the
// time from a wake-up to the last run row of 1,000 jobs due at once among
// 10,000 enabled ones, beside the bare work of the same pass in the same
// run (the due SELECT, 1,000 UPDATEs and 1,000 INSERTs run directly on the
// connection, and 1,000 bare libcurl POSTs of the same bodies to the fake
// with as many at once as the scheduler runs); and how late a single job's
// request leaves after its next_run_at.
//   push_jobs_bench [--rounds N]
#include <curl/curl.h>
#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "ai_fake.h"
#include "bench_support.h"
#include "database/ai_models.h"
#include "database/push_jobs.h"
#include "services/push_scheduler.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;
namespace scheduler = velmora::services::push::scheduler;

namespace {

// arm picks the due jobs with id <= kDue, so the ids have to run from 1 without gaps and kDue must
// not exceed kJobs. The checks on the number of due rows would catch a mismatch.
constexpr int kJobs = 10'000;
constexpr int kDue = 1'000;

using ojson = nlohmann::ordered_json;

// Holds the connection lock for this one batch and gives it up on return. The SQL text doubles as
// the check's message, so a failing batch shows which one it was.
void exec(velmora::database::DbHandle& db, const std::string& sql) {
    auto g = velmora::database::lock_conn(db);
    check(g.has_value(), "lock");
    auto done = (*g)->exec_batch(sql);
    check(done.has_value(), sql);
}

// Expects a query that yields one integer. main polls with it while runs are in progress, so the
// lock is held for a single query and the run workers can write their rows between two polls.
std::int64_t count(velmora::database::DbHandle& db, const std::string& sql) {
    auto g = velmora::database::lock_conn(db);
    check(g.has_value(), "lock");
    auto v = (*g)->query_value<std::int64_t>(sql);
    check(v.has_value(), sql);
    return *v;
}

// Every job scheduled for tomorrow, then the first kDue due a minute ago;
// no run rows.
void arm(velmora::database::DbHandle& db) {
    // The order matters: the second UPDATE covers every job, and the third overrides ids 1 to
    // 1,000. Emptying push_run_logs lets the counts in main start from zero. Times are written in
    // local time because the due query compares them with the local present.
    exec(db,
         "DELETE FROM push_run_logs; "
         "UPDATE push_jobs SET last_run_at = NULL, "
         "next_run_at = datetime('now', 'localtime', '+1 days'); "
         "UPDATE push_jobs SET next_run_at = datetime('now', 'localtime', '-1 minutes') "
         "WHERE id <= " +
             std::to_string(kDue));
}

// The due query, the advances and the run rows, each statement on its own
// as the pass writes them, without anything around them.
void bare_sql(velmora::database::DbHandle& db) {
    // The ids are gathered first and the statement finalized, and the inner block then drops its
    // guard, since the loops below take the lock again for each statement.
    std::vector<std::int64_t> ids;
    {
        auto g = velmora::database::lock_conn(db);
        auto raw = (*g)->raw();
        std::string sql = fmt::format(
            "SELECT {} FROM push_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL AND "
            "datetime(next_run_at) <= datetime('now','localtime')",
            velmora::database::push::kPushJobColumns);
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, "prepare");
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ids.push_back(sqlite3_column_int64(stmt, 0));
            // Column 0 must be the id, as the loops below use it as the key. Asking for columns 1
            // to 14 as text makes SQLite produce their values, which a bare step would leave out
            // of the time.
            for (int c = 1; c < 15; ++c) (void)sqlite3_column_text(stmt, c);
        }
        sqlite3_finalize(stmt);
    }
    check(ids.size() == kDue, "due rows");
    // The lock is taken anew for each statement and no transaction is opened around the loop, so
    // the 1,000 updates are not merged into one commit.
    for (auto id : ids) {
        auto g = velmora::database::lock_conn(db);
        check((*g)->execute("UPDATE push_jobs SET last_run_at = ?2, next_run_at = ?3 WHERE id = ?1",
                            id, std::string("2030-01-01 08:30:00"),
                            std::string("2030-01-02 08:30:00"))
                  .has_value(),
              "update");
    }
    // The payload is the same one-character text that the fake answers with, so these rows are
    // close in size to those of a successful run.
    for (auto id : ids) {
        auto g = velmora::database::lock_conn(db);
        check((*g)->execute("INSERT INTO push_run_logs (job_id, run_at, status, item_count, "
                            "payload, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            id, std::string("2030-01-01 08:30:00"), std::string("success"),
                            std::int64_t{1}, std::string("晴"), std::optional<std::string>())
                  .has_value(),
              "insert");
    }
}

// Returning the full size tells libcurl that the data was taken; a smaller number would fail the
// transfer with a write error. Without a callback the replies would go to stdout, among the
// printed figures.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// kDue POSTs of the run's body through one multi handle, `parallel` at once.
void bare_posts(const std::string& url, long parallel) {
    // CURLOPT_POSTFIELDS keeps only the pointer, so this string serves all the handles and has to
    // outlive the last transfer.
    const std::string body =
        R"({"model":"fake-model","messages":[{"role":"user","content":"今天的早报"}],)"
        R"("max_tokens":800,"stream":false})";
    CURLM* multi = curl_multi_init();
    // All 1,000 handles are added up front; this limit makes those beyond `parallel` wait inside
    // libcurl until a connection is free.
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, parallel);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::vector<CURL*> easies;
    for (int i = 0; i < kDue; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        // Ignores proxy settings from the environment, which would otherwise put a detour into the
        // measured time.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
    }
    int running = 0;
    // perform comes first because it starts the transfers; poll then sleeps until a socket is
    // ready or 100 ms have passed. `running` also drops to zero when transfers fail, so success is
    // counted separately below.
    do {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (running);
    int left = 0, good = 0;
    // The messages have to be read before the handles are removed: removing a handle invalidates
    // the message that belongs to it. A transfer counts only if it ended without a libcurl error
    // and with status 200.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (m->msg == CURLMSG_DONE && m->data.result == CURLE_OK && status == 200) ++good;
    }
    check(good == kDue, fmt::format("bare POSTs: {} of {} answered", good, kDue));
    // Each handle leaves the multi handle before its own cleanup. The header list is shared and
    // not copied by libcurl, so it is freed only after the last easy handle is gone.
    for (CURL* e : easies) {
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
}

// Turns the database's local-time text into an instant, in whole seconds. For "2030-01-02
// 08:30:00" strptime fills tm_year 130, tm_mon 0 and tm_mday 2, and mktime reads these in the
// local zone. A tm_isdst of -1 makes mktime work out daylight saving itself; 0 would shift summer
// times by an hour in zones that have it.
std::chrono::system_clock::time_point local_instant(const std::string& text) {
    std::tm tm{};
    check(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) != nullptr, "instant");
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

int main(int argc, char** argv) {
    // A trailing --rounds without a value is ignored, and zero, a negative number or text that is
    // no number becomes 1, so the medians always have a sample.
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    vl_core::log::add_sink([](vl_core::log::Level, std::string_view, std::string_view) {});
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const fs::path dir = bench_support::make_temp_dir("vl-push-jobs-bench");
    velmora::test::AiFake fake;
    fake.set_default("POST", "/v1/chat/completions", velmora::test::openai_chat_reply("晴"));
    fake.start();

    velmora::state::StateRegistry states;
    auto st = std::make_shared<velmora::state::AppState>();
    st->data_dir = dir.string();
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open");
    st->db = std::move(*db);
    states.manage(st);
    const velmora::services::push::PushApp app{&states, &velmora::services::tasks::Clock::system()};

    // Leaves the fake as the only model in the table, so that no run can choose a model the
    // database came with.
    exec(*st->db, "DELETE FROM ai_models");
    velmora::database::ai::AiModelInput model;
    model.name = "fake";
    model.provider = "openai_compatible_custom";
    model.api_url = fake.base_url() + "/v1";
    model.model_id = "fake-model";
    check(velmora::database::ai::create_ai_model(*st->db, model).has_value(), "model");
    {
        // One transaction for all 10,000 rows, since a commit for each would make the setup slow.
        // The block ends the guard before arm takes the lock.
        auto g = velmora::database::lock_conn(*st->db);
        check((*g)->exec_batch("BEGIN").has_value(), "begin");
        for (int i = 0; i < kJobs; ++i) {
            // No next_run_at is given here; arm sets it before each measured part.
            check((*g)->execute("INSERT INTO push_jobs (name, prompt, schedule_time, channels) "
                                "VALUES (?1, '今天的早报', '08:30', '[\"notification\"]')",
                                fmt::format("job {}", i))
                      .has_value(),
                  "job");
        }
        check((*g)->exec_batch("COMMIT").has_value(), "commit");
    }

    std::vector<double> pass_times, sql_times, post_times;
    // With the default of 5 the loop makes six passes and keeps the figures of the last five.
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
        arm(*st->db);
        auto t0 = Clock::now();
        {
            // The Runtime is created after t0 and destroyed before the time is read, so starting
            // and stopping its workers counts towards the pass.
            velmora::state::Runtime runs(scheduler::kRunWorkers);
            const scheduler::Spawn spawn = [&runs](std::function<void()> task) {
                runs.spawn(std::move(task));
            };
            // The return value is the number of due jobs, not of finished ones: their runs go
            // through `spawn` to the workers. wait_idle has to follow, or the clock would stop
            // before the last run row.
            check(scheduler::run_due_push_jobs(app, spawn) == kDue, "due jobs");
            runs.wait_idle();
        }
        const double pass = seconds_since(t0);
        // Counts successes alone, so a pass whose runs failed quickly cannot pass for a fast one.
        // The check lies outside the timed part.
        check(count(*st->db, "SELECT COUNT(*) FROM push_run_logs WHERE status = 'success'") == kDue,
              "run rows");

        // The pass has added run rows and moved the jobs on, so the table is set up again, before
        // t0 is taken, to give the bare side the same start.
        arm(*st->db);
        t0 = Clock::now();
        bare_sql(*st->db);
        const double sql = seconds_since(t0);
        t0 = Clock::now();
        bare_posts(fake.base_url() + "/v1/chat/completions", scheduler::kRunWorkers);
        const double posts = seconds_since(t0);
        if (round == 0) continue;
        pass_times.push_back(pass);
        sql_times.push_back(sql);
        post_times.push_back(posts);
    }
    const double pass = bench_support::median(pass_times);
    const double sql = bench_support::median(sql_times);
    const double posts = bench_support::median(post_times);
    fmt::print(
        "push scheduler, {} enabled jobs, {} due at once, {} runs at a time ({} rounds, "
        "medians)\n",
        kJobs, kDue, scheduler::kRunWorkers, rounds);
    fmt::print("  wake-up to the last run row          {:9.1f} ms\n", pass * 1e3);
    fmt::print("  bare: due SELECT + UPDATEs + INSERTs {:9.1f} ms\n", sql * 1e3);
    fmt::print("  bare: {} POSTs to the fake         {:9.1f} ms\n", kDue, posts * 1e3);
    // The two bare parts run one after the other and their medians are added. A pass of 300 ms
    // beside 100 ms of SQL and 150 ms of POSTs gives 1.20x. Since the pass may overlap its writes
    // with its requests, a ratio below 1 is possible.
    fmt::print("  ratio to the bare work               {:9.2f}x (goal 1.5x)\n",
               pass / (sql + posts));

    // One job due in two seconds with the scheduler waiting: how late its
    // request reaches the fake.
    exec(*st->db,
         "DELETE FROM push_run_logs; UPDATE push_jobs SET next_run_at = "
         "datetime('now', 'localtime', '+1 days')");
    // Started only once every job is set for tomorrow, so nothing is due until a round below makes
    // it so. The thread uses `app` by reference and has to be joined before the state goes.
    std::jthread loop([&](std::stop_token stop) { scheduler::run_push_scheduler(app, stop); });
    std::vector<double> late;
    for (int round = 0; round < 3; ++round) {
        // The wait below ends at the first request recorded, so requests of the previous round
        // must be gone.
        fake.clear_requests();
        // The stored time has whole seconds, so the real lead is between one and two seconds: set
        // at 12:00:00.7, the job is due at 12:00:02, 1.3 s later.
        exec(*st->db,
             "UPDATE push_jobs SET next_run_at = datetime('now', 'localtime', "
             "'+2 seconds') WHERE id = 1");
        std::string due;
        {
            // Read back rather than computed here, so that the lateness is taken from the very
            // value the scheduler sees.
            auto g = velmora::database::lock_conn(*st->db);
            due = *(*g)->query_value<std::string>("SELECT next_run_at FROM push_jobs WHERE id = 1");
        }
        // The row was changed by plain SQL, so the waiting loop is told to look at the table
        // again.
        st->push_wakeup.notify();
        while (fake.requests().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The request is noticed by polling every 200 µs, so that step is included in the figure.
        // A request seen at 12:00:02.004 for a job due at 12:00:02 adds 0.004 s, printed as 4.0
        // ms.
        const auto seen = std::chrono::system_clock::now();
        late.push_back(std::chrono::duration<double>(seen - local_instant(due)).count());
        // Waits for this round's run row, whatever its status: the log was emptied before the
        // loop, so round 0 needs one row and round 2 needs three. Otherwise a run still under way
        // could reach into the next round.
        while (count(*st->db, "SELECT COUNT(*) FROM push_run_logs") < round + 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.request_stop();
    loop.join();
    fmt::print("  one job's request after its next_run_at: {:.1f} ms (median of {})\n",
               bench_support::median(late) * 1e3, late.size());

    fake.stop();
    st.reset();
    fs::remove_all(dir);
    curl_global_cleanup();
    return 0;
}
