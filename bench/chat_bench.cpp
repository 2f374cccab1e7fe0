// The chat turn's way to the model on a large library: the time from
// send_ai_message (retrieval on) until the request reaches the AI service
// fake, beside the same retrieval statements run directly on a connection
// of their own in the same run; how long one search holds the connection
// lock; and how long cancel_ai_generation takes to end a turn whose model
// has gone silent; and a tool-calling turn of three tool rounds and the
// closing round, its time in our code beside the fake's own time.
//   chat_bench --notes N [--rounds N]
// The library of N generated notes (mixed Chinese and English Markdown of
// 2 to 8 KB) is built in a temporary folder and removed at the end.
#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "ai_fake.h"
#include "bench_support.h"
#include "commands/dispatcher.h"
#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "note_corpus.h"
#include "services/ai/retrieval.h"
#include "state/app_state.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace fs = std::filesystem;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

using ojson = nlohmann::ordered_json;

// Waits for the first event of a name.
class Events : public velmora::state::EventSink {
  public:
    // Keeps a copy of the name, since the view need not outlive the call, and drops the payload.
    // The lock lets events arrive on another thread than the one waiting.
    void emit(std::string_view event, const ojson&) override {
        std::lock_guard lock(mutex_);
        names_.emplace_back(event);
        cv_.notify_all();
    }
    void emit_to(std::string_view, std::string_view event, const ojson& p) override {
        emit(event, p);
    }
    // Searches all names recorded since the last clear(), so an event that came before the wait
    // began still satisfies it. There is no time limit: an event that fails to come blocks the
    // bench here.
    void wait_for(const std::string& name) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock,
                 [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    }
    // Without this between rounds, a name left from an earlier turn would end the next wait_for()
    // at once.
    void clear() {
        std::lock_guard lock(mutex_);
        names_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> names_;
};

// One pending answer of a command.
struct Pending {
    // Filled by the reply closure that dispatch makes in main, which holds a reference to this
    // object. The mutex guards the fields below until done is set; ok and text are meant to be
    // read after wait().
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string text;
    // Testing done covers both a spurious wake-up and an answer that arrived before the wait
    // began.
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

// Opens a handle of its own that closes on return, so the application and the bare connection open
// a finished library afterwards.
void build_library(const fs::path& path, std::size_t n) {
    auto db = velmora::database::DbHandle::open(path.string());
    check(db.has_value(), "open");
    auto guard = velmora::database::lock_conn(**db);
    auto& conn = guard->conn();
    // One transaction for all rows spares SQLite a commit, with its flush to disk, for every note.
    check(conn.exec_batch("BEGIN").has_value(), "begin");
    auto stmt = conn.prepare(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, sort_order) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)");
    check(stmt.has_value(), "prepare");
    const auto rows = note_corpus::make_rows(n);
    // The statement is prepared once and reset before each binding, because SQLite refuses to bind
    // to a statement that has been stepped and not reset. sort_order leaves gaps of 1000: the
    // first three rows get 0, 1000 and 2000.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        (void)stmt->reset();
        (void)stmt->bind_all(rows[i].title, rows[i].content,
                             vl_core::normalize_title(rows[i].title),
                             vl_core::sha256_hex(rows[i].content), vl_core::new_uuid_v4(),
                             static_cast<std::int64_t>(i) * 1000);
        check(stmt->execute().has_value(), conn.last_error_message());
    }
    check(conn.exec_batch("COMMIT").has_value(), "commit");
}

// The retrieval statements of keyword_search_notes, stepped to their end
// on a connection of their own: the weighted LIKE statement as written, or
// the single-pass form the search runs.
double bare_search(vl_core::sql::Connection& conn, const std::string& query,
                   velmora::services::ai::LikeForm form) {
    // The SQL and patterns are derived from the query before the clock starts, so the returned
    // seconds cover preparing, binding and stepping, but not this step.
    const auto st = velmora::services::ai::retrieval_statements(query, std::nullopt);
    auto t0 = Clock::now();
    if (form == velmora::services::ai::LikeForm::SinglePass) {
        check(velmora::services::ai::like_ranking(conn, st, 15, form).has_value(), "like");
    } else if (!st.like_sql.empty()) {
        auto stmt = conn.prepare(st.like_sql);
        check(stmt.has_value(), "prepare like");
        int i = 0;
        // The patterns take the parameters from 1 upwards and the 15 goes right after them: with
        // three patterns it is bound as the fourth.
        for (const auto& p : st.like_patterns) (void)stmt->bind(++i, p);
        (void)stmt->bind(++i, std::int64_t{15});
        // Copying a column out of each row makes the loop pay for reading the value and not just
        // for finding the row.
        std::string cell;
        while (*stmt->step()) cell.assign(stmt->column_bytes(2));
    }
    // This part runs for both forms, so the two timings of one query differ only by the LIKE
    // search. It is skipped when the query yields no full-text statement.
    if (!st.fts_sql.empty()) {
        auto stmt = conn.prepare(st.fts_sql);
        check(stmt.has_value(), "prepare fts");
        (void)stmt->bind_all(st.fts_match, std::int64_t{15});
        std::string cell;
        while (*stmt->step()) cell.assign(stmt->column_bytes(2));
    }
    return seconds_since(t0);
}

}  // namespace

// Exits with 0 on success, 1 when a step of the bench fails and 2 on a bad command line. An option
// given last without its value fails the i + 1 < argc test and ends at the usage text like an
// unknown one.
int main(int argc, char** argv) {
    std::size_t notes = 10000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--notes" && i + 1 < argc) {
            notes = std::stoul(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else {
            fmt::print(stderr, "usage: chat_bench --notes N [--rounds N]\n");
            return 2;
        }
    }
    // Messages below the warning level would otherwise mix with the report and add their cost to
    // the timed turns.
    vl_core::log::set_level(vl_core::log::Level::Warn);
    const fs::path dir = bench_support::make_temp_dir("vl-chat-bench");
    int rc = 0;
    try {
        const fs::path path = dir / "library.db";
        auto t_build = Clock::now();
        build_library(path, notes);
        fmt::print("chat_bench: {} notes built in {:.1f} s\n", notes, seconds_since(t_build));

        velmora::test::AiFake fake;
        fake.start();
        velmora::test::ScriptedStream s;
        // A single short piece keeps the answer small, as the query rounds are about what happens
        // before the request is sent.
        s.text_pieces = {"好"};
        const std::string chat_path = "/v1/chat/completions";
        // The query rounds script no replies of their own and rely on this default; the cancel and
        // tool rounds below script theirs.
        fake.set_default("POST", chat_path,
                         velmora::test::sse_reply(velmora::test::openai_stream_events(s)));

        auto app = std::make_shared<velmora::state::AppState>();
        auto opened = velmora::database::DbHandle::open(path.string());
        check(opened.has_value(), "open");
        app->db = std::move(*opened);
        velmora::database::ai::AiModelInput in;
        in.name = "fake";
        in.provider = "openai_compatible_custom";
        // With "/v1" here the completions request arrives at chat_path, the path the fake's
        // replies are registered under.
        in.api_url = fake.base_url() + "/v1";
        in.model_id = "fake-model";
        const auto model = velmora::database::ai::create_ai_model(*app->db, in);
        check(model.has_value(), "model");
        // This one conversation serves all the query and cancel rounds; the tool turns each create
        // their own.
        const auto conv =
            velmora::database::ai::insert_conversation(*app->db, "bench", model->id, std::nullopt);
        check(conv.has_value(), "conversation");

        velmora::state::Runtime runtime(4);
        velmora::state::StateRegistry states;
        states.manage(app);
        velmora::commands::Dispatcher dispatcher(runtime);
        Events events;
        // Returns as soon as the dispatcher has accepted the command, so the caller can act while
        // it runs. The check covers only that acceptance; the outcome lands in p, which must stay
        // in scope until the reply has been given.
        auto dispatch = [&](const std::string& name, nlohmann::json payload, Pending& p) {
            velmora::commands::Invocation inv;
            inv.command = name;
            inv.payload = std::move(payload);
            inv.window_label = "main";
            inv.states = &states;
            inv.events = &events;
            inv.reply = [&p](bool ok, std::string text) {
                std::lock_guard lock(p.m);
                p.ok = ok;
                p.text = std::move(text);
                p.done = true;
                p.cv.notify_all();
            };
            check(dispatcher.dispatch_command(std::move(inv)), name);
        };

        // A second connection to the same file keeps the comparison statements off the
        // application's connection and its lock.
        auto bare =
            vl_core::sql::Connection::open(path.string(), vl_core::sql::kOpenReadWriteCreate);
        check(bare.has_value(), "bare open");

        struct Query {
            const char* label;
            std::string text;
        };
        std::string attachment;
        // The limit counts bytes: a common Chinese character takes three in UTF-8, so 180,000
        // bytes make about 60,000 characters. Whole phrases are appended, so the text can end
        // slightly past the limit.
        for (int i = 0; attachment.size() < 60000 * 3; ++i) attachment += note_corpus::kZh[i % 18];
        const std::vector<Query> queries = {
            {"Chinese question (11 terms)", "数据库同步方案的设计问题"},
            {"mixed question (full-text too)", "sync design review 方案"},
            {"60,000-character attachment (32 of its terms)", attachment},
        };
        // "as written" runs the LIKE statement of the retrieval as written,
        // "single pass" its equivalent form that the search runs; the ratio
        // is send->request over the statements as written.
        fmt::print("{:<48} {:>12} {:>12} {:>12} {:>7} {:>12}\n", "query (median of rounds)",
                   "send->request", "as written", "single pass", "ratio", "lock hold");
        // Counts the requests over all queries and is not reset between them: with five rounds,
        // the third round of the second query waits for request 8. This holds as long as each
        // query turn sends exactly one request.
        std::size_t sent = 0;
        for (const auto& q : queries) {
            std::vector<double> send_times, bare_times, fast_times, hold_times;
            for (int r = 0; r < rounds; ++r) {
                using velmora::services::ai::LikeForm;
                // Every round takes all four readings one after another, so a change in the
                // machine's load during the run falls on all columns and not on one.
                bare_times.push_back(bare_search(*bare, q.text, LikeForm::Statement));
                fast_times.push_back(bare_search(*bare, q.text, LikeForm::SinglePass));

                Pending p;
                auto t0 = Clock::now();
                dispatch("send_ai_message",
                         {{"conversationId", conv->id},
                          {"message", q.text},
                          {"useRag", true},
                          {"useSkills", false}},
                         p);
                // The clock stops once the fake has the request, which leaves the model's answer
                // out of the figure. The limit turns a turn that fails to reach the fake into an
                // error instead of an endless wait.
                check(fake.wait_for_requests(++sent, std::chrono::minutes(10)), "request");
                send_times.push_back(seconds_since(t0));
                // The turn has to end before the round goes on: its reply writes into p, and its
                // work must not compete with the search timed next.
                p.wait();
                check(p.ok, "send_ai_message: " + p.text);

                // The lock is taken before t1, so waiting for it is not counted, only the search
                // done while holding it. The guard falls out of scope at the end of the round,
                // before the next turn needs the connection.
                auto guard = velmora::database::lock_conn(*app->db);
                auto t1 = Clock::now();
                auto rows = velmora::services::ai::keyword_search_notes(guard->conn(), q.text, 15,
                                                                        std::nullopt);
                hold_times.push_back(seconds_since(t1));
                check(rows.has_value(), "search");
            }
            // Times are kept in seconds and scaled by 1e3 for printing. The ratio divides the send
            // median by that of the statements as written: 50 ms over 40 ms prints 1.25x.
            const double a = bench_support::median(send_times),
                         b = bench_support::median(bare_times),
                         f = bench_support::median(fast_times),
                         h = bench_support::median(hold_times);
            fmt::print("{:<48} {:>9.1f} ms {:>9.1f} ms {:>9.1f} ms {:>6.2f}x {:>9.1f} ms\n",
                       q.label, a * 1e3, b * 1e3, f * 1e3, a / b, h * 1e3);
        }

        // Cancel: the model sends one token and falls silent.
        velmora::test::ScriptedStream silent;
        // The one token shows that the turn is already streaming. With no end marker and a reply
        // that goes silent, the turn gets no sign that the answer is over.
        silent.text_pieces = {"一"};
        silent.end_marker = false;
        silent.stop_reason = "";
        std::vector<double> cancel_times;
        for (int r = 0; r < rounds; ++r) {
            fake.script("POST", chat_path,
                        velmora::test::sse_reply(velmora::test::openai_stream_events(silent),
                                                 velmora::test::FakeEnd::Silence));
            // Cleared before the dispatch and not after it, since a clear that came later could
            // wipe out the new turn's token and leave the wait below hanging.
            events.clear();
            Pending p, c;
            dispatch("send_ai_message",
                     {{"conversationId", conv->id},
                      {"message", "你好"},
                      {"useRag", false},
                      {"useSkills", false}},
                     p);
            // Cancelling before this point could hit a turn that had not begun to stream, which
            // would measure something else.
            events.wait_for("ai:token");
            auto t0 = Clock::now();
            dispatch("cancel_ai_generation", {{"conversationId", conv->id}}, c);
            // Waits for the answer of the stopped turn, not that of the cancel command, so the
            // figure runs from the cancel's dispatch to the moment the turn itself has ended.
            p.wait();
            cancel_times.push_back(seconds_since(t0));
            // A cancelled turn is expected to answer with success; an error answer fails the
            // bench.
            check(p.ok, "stopped turn: " + p.text);
        }
        fmt::print(
            "cancel on a silent stream until the turn has answered: {:.2f} ms (median of {})\n",
            bench_support::median(cancel_times) * 1e3, rounds);

        // The tool turn: search_notes, get_note and list_tags in rounds 0-2,
        // the answer in round 3, on a fresh conversation each time.
        auto tool_round = [](std::string name, std::string args) {
            // Builds one model reply with a short text and a single tool call whose arguments come
            // in one fragment. For "list_tags" the call's id is "call_list_tags" and its arguments
            // are "{}". The stop reason marks the reply as a request for a tool, so another model
            // round follows.
            velmora::test::ScriptedStream r;
            r.text_pieces = {"查一下"};
            r.tool_calls = {{"call_" + name, name, {std::move(args)}}};
            r.stop_reason = "tool_calls";
            return velmora::test::sse_reply(velmora::test::openai_stream_events(r));
        };
        std::vector<double> turn_times, fake_times, tool_times;
        std::map<std::string, std::vector<double>> per_tool;
        for (int r = 0; r < rounds; ++r) {
            // The replies are scripted in the order the rounds ask for them. The fourth holds text
            // and no tool call, which lets the turn finish.
            fake.script("POST", chat_path,
                        tool_round("search_notes", "{\"query\":\"数据库同步\"}"));
            fake.script("POST", chat_path, tool_round("get_note", "{\"id\":1}"));
            fake.script("POST", chat_path, tool_round("list_tags", "{}"));
            velmora::test::ScriptedStream answer;
            answer.text_pieces = {"根据笔记，", "结论如下。"};
            fake.script("POST", chat_path,
                        velmora::test::sse_reply(velmora::test::openai_stream_events(answer)));
            // Empties the fake's record so that the requests read after the turn are this turn's
            // alone; the earlier sections have left theirs there.
            fake.clear_requests();
            // A new conversation keeps the earlier rounds out of the history, so each round starts
            // from the same state.
            const auto tool_conv = velmora::database::ai::insert_conversation(
                *app->db, "bench tools", model->id, std::nullopt);
            check(tool_conv.has_value(), "conversation");
            Pending p;
            auto t0 = Clock::now();
            dispatch("send_ai_message",
                     {{"conversationId", tool_conv->id},
                      {"message", "数据库同步方案有哪些要点"},
                      {"useRag", false},
                      {"useSkills", true}},
                     p);
            p.wait();
            turn_times.push_back(seconds_since(t0));
            check(p.ok, "tool turn: " + p.text);
            // Read after the turn has answered, when its model rounds are over. Any count but four
            // means a tool round was skipped or repeated, and the times would not be comparable.
            const auto requests = fake.requests();
            check(requests.size() == 4, "four model rounds");
            // Adds up the time the fake spent on its four answers, to be taken off the turn's
            // total below.
            double fake_s = 0;
            for (const auto& q : requests)
                fake_s += std::chrono::duration<double>(q.answer_time).count();
            fake_times.push_back(fake_s);
            const auto stored = velmora::database::ai::list_ai_messages(*app->db, tool_conv->id);
            check(stored.has_value() && !stored->empty(), "stored answer");
            double tools_s = 0;
            // The tool calls are read from the last stored message, the turn's answer. If it has
            // none recorded, "[]" parses to an empty list and the tool time stays zero.
            for (const auto& call : ojson::parse(stored->back().skill_calls_json.value_or("[]"))) {
                // A tool that failed may return early and make the turn look faster than it is, so
                // any other status ends the bench.
                check(call.value("status", "") == "ok", "tool call: " + call.dump());
                // The sum is in seconds like the other times, so 12 ms adds 0.012, while per_tool
                // below keeps milliseconds and is printed unscaled.
                tools_s += call.value("durationMs", 0.0) / 1e3;
                per_tool[call.value("name", "")].push_back(call.value("durationMs", 0.0));
            }
            tool_times.push_back(tools_s);
        }
        // Each median is taken from its own list, so the three may stem from different rounds. The
        // share of our code is the difference of two medians: a turn of 30 ms with 8 ms in the
        // fake prints 22 ms.
        const double turn = bench_support::median(turn_times),
                     fake_s = bench_support::median(fake_times),
                     tools_s = bench_support::median(tool_times);
        fmt::print(
            "tool turn (3 tool rounds + closing round, median of {}): {:.1f} ms in all, the fake "
            "{:.1f} ms, our code {:.1f} ms (of which the three tools {:.1f} ms)\n",
            rounds, turn * 1e3, fake_s * 1e3, (turn - fake_s) * 1e3, tools_s * 1e3);
        // The map is ordered by key, so the tools print by name and not in the order they were
        // called.
        for (auto& [name, ms] : per_tool)
            fmt::print("  tool {:<14} {:.0f} ms (median, whole milliseconds)\n", name,
                       bench_support::median(ms));
        // Lets the remaining jobs finish while the objects they work with still exist; these are
        // destroyed at the end of this block.
        runtime.wait_idle();
    } catch (const std::exception& e) {
        fmt::print(stderr, "chat_bench: {}\n", e.what());
        // The failure is only noted here, so control still reaches the removal of the folder below
        // before the process exits.
        rc = 1;
    }
    fs::remove_all(dir);
    return rc;
}
