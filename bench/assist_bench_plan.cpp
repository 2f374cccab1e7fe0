// ai_plan_today on a large day: 5,000 open tasks (a fifth of them overdue,
// a tenth due today) and two daily notes of 1 MB each, from the command's
// call until its answer, against the AI service fake on 127.0.0.1; beside
// the same SQL reads run directly on a connection of their own plus a bare
// libcurl POST of the identical request body.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ai_fake.h"
#include "assist_bench.h"
#include "bench_support.h"
#include "database/ai_models.h"
#include "database/daily_notes.h"
#include "database/task_queries.h"
#include "services/ai_assist/clock.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/plan_today.h"
#include "services/tasks.h"

namespace fs = std::filesystem;
using bench_support::check;

namespace {

constexpr int kTasks = 5000;
// 1,048,576 bytes, a power of two so that the heading's shift by 20 prints a whole 1.
constexpr std::size_t kNoteBytes = 1 << 20;

// A fixed answer, so a round's time does not depend on what a model writes.
const char* const kPlanReply =
    R"({"tasks":[{"title":"写报告","priority":0,"important":true,"dueDate":"2025-05-20","remindBefore":15,"reason":"Q1"}],"summary":"先做最要紧的"})";

// A daily note of about `bytes` bytes of paragraphs of mixed text.
std::string note_content(std::size_t bytes, const std::string& word) {
    // Appends whole paragraphs until the size is reached, so the result runs over by less than one
    // paragraph.
    std::string out;
    while (out.size() < bytes)
        out += "<p>" + word + " 今天的会议记录与待办事项，" + word + " meeting notes.</p>\n";
    return out;
}

// A negative `days` goes back in time: -1 gives yesterday's date text.
std::string date_offset(const velmora::services::tasks::Date& today, int days) {
    auto d = velmora::services::tasks::add_days(today, days);
    check(d.has_value(), "date");
    return velmora::services::tasks::format_date(*d);
}

// Fills the tables in one transaction, so the thousands of inserts share a single commit. The task
// dates are relative to `today`, which keeps the overdue and due shares the same on whatever day
// the benchmark runs.
void fill_library(bench_support::CommandBench& bench, const velmora::services::tasks::Date& today,
                  const std::string& fake_base) {
    bench.with_conn([&](velmora::database::Connection& conn) {
        check(conn.exec_batch("BEGIN").has_value(), "begin");
        // Clears earlier defaults first: the model is looked up by is_default = 1, and the fake's
        // row must be the one found, or the requests would go elsewhere.
        check(conn.execute("UPDATE ai_models SET is_default = 0").has_value(), "models");
        check(conn.execute("INSERT INTO ai_models (name, provider, api_url, model_id, is_default) "
                           "VALUES ('fake', 'deepseek', ?1, 'fake-model', 1)",
                           fake_base + "/v1")
                  .has_value(),
              "model");
        for (int i = 0; i < kTasks; ++i) {
            // 0-999 overdue, 1000-1499 today (some with a time), the rest later or undated.
            std::optional<std::string> due;
            // Task 0 is due yesterday, task 29 thirty days ago, and task 30 yesterday again. Task
            // 1001 is odd and gets today with 09:30:00, task 1000 just the date. Task 1500 is due
            // tomorrow. From 4000 on `due` stays empty and no date is bound.
            if (i < 1000)
                due = date_offset(today, -1 - i % 30);
            else if (i < 1500)
                due = date_offset(today, 0) + (i % 2 ? " 09:30:00" : "");
            else if (i < 4000)
                due = date_offset(today, 1 + i % 60);
            // Status 0 is what the task queries below filter on, so all 5,000 rows are in the
            // measured result.
            check(conn.execute("INSERT INTO tasks (title, status, priority, due_date) "
                               "VALUES (?1, 0, ?2, ?3)",
                               fmt::format("任务 {} 整理季度材料", i),
                               static_cast<std::int64_t>(i % 3), due)
                      .has_value(),
                  "task");
        }
        // ?1 is used twice, so the date text serves as both title and daily_date; the reads find
        // the note by the latter.
        for (int day : {0, -1})
            check(conn.execute("INSERT INTO notes (title, content, is_daily, daily_date) "
                               "VALUES (?1, ?2, 1, ?1)",
                               date_offset(today, day), note_content(kNoteBytes, "记录"))
                      .has_value(),
                  "note");
        check(conn.exec_batch("COMMIT").has_value(), "commit");
    });
}

// The reads the command makes, as statements on a connection of their own.
void bare_reads(sqlite3* db, const std::string& today, const std::string& yesterday) {
    bench_support::step_all(db,
                            "SELECT id, name, provider, api_url, api_key, model_id, is_default, "
                            "max_context, max_tokens, created_at, limits_source, max_output "
                            "FROM ai_models WHERE is_default = 1 LIMIT 1");
    for (const auto& day : {today, yesterday}) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "SELECT id, title, content, folder_id, is_daily, daily_date, "
                                 "is_pinned, is_hidden, is_encrypted, word_count, created_at, "
                                 "updated_at, source_file_path, source_file_type, sort_order, "
                                 "note_type, is_scratch FROM notes WHERE is_daily = 1 AND "
                                 "daily_date = ?1 AND is_deleted = 0",
                                 -1, &stmt, nullptr) == SQLITE_OK,
              sqlite3_errmsg(db));
        sqlite3_bind_text(stmt, 1, day.c_str(), -1, SQLITE_TRANSIENT);
        // Copies every non-NULL cell, so the baseline also pays for moving the note's text out of
        // SQLite. sqlite3_column_text is called before sqlite3_column_bytes, which then gives the
        // length of that same UTF-8 text.
        std::string cell;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                if (auto* p = sqlite3_column_text(stmt, c))
                    cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        sqlite3_finalize(stmt);
    }
    // Takes its SQL from the store's own statement builder, so both sides of the comparison run
    // the same query and a change to it reaches this baseline too.
    velmora::database::tasks::TaskQuery open;
    open.status = 0;
    auto list = velmora::database::tasks::task_list_statement(open);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, list.sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db));
    for (std::size_t i = 0; i < list.params.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0: params[0] is bound at 1.
        int at = static_cast<int>(i + 1);
        if (auto* n = std::get_if<std::int64_t>(&list.params[i]))
            sqlite3_bind_int64(stmt, at, *n);
        else {
            const auto& s = std::get<std::string>(list.params[i]);
            sqlite3_bind_text(stmt, at, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
    }
    // The ids are kept because the links query below takes them as its parameters. Column 0 of the
    // list statement has to be the task's id and not NULL.
    std::vector<std::string> ids;
    std::string cell;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ids.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        for (int c = 1; c < sqlite3_column_count(stmt); ++c)
            if (auto* p = sqlite3_column_text(stmt, c))
                cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
    }
    sqlite3_finalize(stmt);
    // The statement is built for the number of ids, and they are bound at 1 to ids.size() in list
    // order. `stmt` can be reused here because the list statement was finalized just before.
    auto links = velmora::database::tasks::task_links_statement(ids.size());
    check(sqlite3_prepare_v2(db, links.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db));
    for (std::size_t i = 0; i < ids.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), ids[i].c_str(), -1, SQLITE_TRANSIENT);
    // Steps through the link rows without copying their cells.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
}

// libcurl's write callback. It may run several times for one answer, hence the append; returning
// anything but the byte count it was given would make libcurl abort the transfer.
std::size_t on_bytes(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The identical body POSTed with libcurl, the whole answer read.
void bare_post(const std::string& url, const std::string& body) {
    // A new handle for each call, so no connection is carried over from an earlier POST and the
    // connect is part of the measured time.
    CURL* c = curl_easy_init();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps the pointer and does not copy the body, so `body` must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // An empty string turns proxies off, even one set in the environment, so the request goes
    // straight to the fake.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(c);
    // The list must outlive the transfer, as libcurl does not copy it. Both it and the handle are
    // released before the checks, whichever way those go.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    check(rc == CURLE_OK, curl_easy_strerror(rc));
    check(!received.empty(), "empty answer");
}

// Sets up a library in a temporary folder and a fake AI service, learns the request body from one
// untimed call, then times the command, its parts and their bare counterparts in every round and
// prints the medians. Failed checks leave as exceptions; a completed run returns 0.
int run_plan_today(const assist_bench::Options& options) {
    const fs::path dir = bench_support::make_temp_dir("vl-assist-bench");
    int rc = 0;
    try {
        velmora::test::AiFake fake;
        fake.start();
        const std::string path = "/v1/chat/completions";
        fake.set_default("POST", path, velmora::test::openai_chat_reply(kPlanReply));

        auto app = std::make_shared<velmora::state::AppState>();
        app->data_dir = dir.string();
        auto opened = velmora::database::DbHandle::open((dir / "app.db").string());
        check(opened.has_value(), "open");
        app->db = std::move(*opened);
        bench_support::CommandBench bench(app);

        namespace assist = velmora::services::ai_assist;
        // Both dates come from one reading of the clock and stay fixed for the run, so the notes
        // stored and the notes the baseline asks for have the same dates.
        auto now = assist::assist_now();
        auto today = assist::local_date_time(now).date;
        auto yesterday = assist::local_date_time(now - std::chrono::hours(24)).date;
        fill_library(bench, today, fake.base_url());

        // One call to learn the body the command sends.
        bench.invoke("ai_plan_today", {{"request", nlohmann::json::object()}});
        check(fake.wait_for_requests(1), "request");
        // Copied out of the fake's first request. The bare POST sends these exact bytes, and the
        // exchange through the program's own client starts from the same JSON.
        const std::string body = fake.requests().front().body;

        sqlite3* bare = nullptr;
        // A second connection to the same file, apart from the application's handle. Without
        // SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
        check(sqlite3_open_v2((dir / "app.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) ==
                  SQLITE_OK,
              "bare open");
        const std::string today_text = velmora::services::tasks::format_date(today);
        const std::string yesterday_text = velmora::services::tasks::format_date(yesterday);
        const std::string url = fake.base_url() + path;

        // The reads through the store's functions, and the exchange alone
        // with the body the command built, show where the time goes.
        auto reads = [&] {
            check(velmora::database::ai::get_default_ai_model(*app->db).has_value(), "model");
            for (const auto& day : {today_text, yesterday_text})
                check(velmora::database::notes::get_daily_note_by_date(*app->db, day).has_value(),
                      "note");
            velmora::database::tasks::TaskQuery open;
            open.status = 0;
            check(velmora::database::tasks::query_tasks(*app->db, open).has_value(), "tasks");
        };
        // ordered_json keeps the members in the order they were sent; plain nlohmann::json would
        // sort them by key.
        const auto sent = nlohmann::ordered_json::parse(body);
        const auto model = velmora::database::ai::get_default_ai_model(*app->db);
        check(model.has_value(), "model");
        // The command's body without the dispatcher, on this thread and on
        // a new one (the command runs on a worker of the blocking pool).
        auto service = [&] {
            check(velmora::services::ai_assist::plan_today(*app->db, {}).has_value(), "plan");
        };
        auto exchange = [&] {
            check(velmora::services::ai::send_json_completion(*model, sent).has_value(),
                  "exchange");
        };

        // `whole`, `direct` and `bare_http` are the baselines; the other five series are the
        // program's own code, from the full command down to the reads and the exchange alone.
        std::vector<double> thread, here, command, whole, store, direct, ours_http, bare_http;
        auto timed = [](std::vector<double>& into, const std::function<void()>& f) {
            auto t = bench_support::Clock::now();
            f();
            into.push_back(bench_support::seconds_since(t));
        };
        // Each round runs every variant once, so a slow spell of the machine spreads over all
        // series instead of falling on one.
        for (int round = 0; round < options.rounds; ++round) {
            timed(command, [&] {
                bench.invoke("ai_plan_today", {{"request", nlohmann::json::object()}});
            });
            timed(whole, [&] {
                bare_reads(bare, today_text, yesterday_text);
                bare_post(url, body);
            });
            timed(store, reads);
            // Starting and joining the thread counts towards the time.
            timed(thread, [&] {
                std::thread worker(service);
                worker.join();
            });
            timed(here, service);
            timed(direct, [&] { bare_reads(bare, today_text, yesterday_text); });
            timed(ours_http, exchange);
            timed(bare_http, [&] { bare_post(url, body); });
        }
        sqlite3_close(bare);
        auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b,
                      const char* bare_what) {
            // Takes seconds and prints milliseconds: medians of 0.013 and 0.010 give 13.00 ms,
            // 10.00 ms and a ratio of 1.30x, where above 1 means slower than the baseline.
            double x = bench_support::median(a), y = bench_support::median(b);
            fmt::print("  {:<16} {:7.2f} ms   {:<22} {:7.2f} ms   ratio {:.2f}x\n", what, x * 1e3,
                       bare_what, y * 1e3, x / y);
        };
        fmt::print(
            "ai_plan_today ({} open tasks, two {} MB daily notes, request body {:.0f} KB; "
            "median of {}; goal <= 1.3x on the first line)\n",
            kTasks, kNoteBytes >> 20, body.size() / 1024.0, options.rounds);
        // The first, third and fourth rows share one baseline, so they can be compared directly:
        // command against service shows what the dispatcher adds, thread against here what a new
        // thread costs.
        row("command", command, whole, "bare SQL reads + POST");
        row("store reads", store, direct, "bare SQL reads");
        row("service, here", here, whole, "bare SQL reads + POST");
        row("service, thread", thread, whole, "bare SQL reads + POST");
        row("JSON exchange", ours_http, bare_http, "bare POST");
    } catch (...) {
        // The error_code form of remove_all reports a failed removal in `ec` instead of throwing,
        // so the exception being handled is the one that goes on to main.
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw;
    }
    // By now the try block's locals are gone, among them the fake, the application state and the
    // command bench.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}

// Its constructor registers the section before main starts; "plan_today" is the name that selects
// it on the command line.
const assist_bench::AssistSection kPlanSection("plan_today", run_plan_today);

}  // namespace
