// Writing assistance streaming 100,000 tokens from the AI fake on 127.0.0.1,
// on the event-stream road (an OpenAI-compatible service) and on the Ollama
// road: the time from the command's dispatch to its "ai-write:done", every
// token passed on as an event, beside a bare libcurl read of the same bytes.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_fake.h"
#include "assist_bench.h"
#include "command_invoker.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "state/events.h"

namespace {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Both canned streams carry exactly this many content pieces, and a timed round counts only when
// at least as many token events arrive.
constexpr std::size_t kTokens = 100'000;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its argument by value, so sorting leaves the caller's order alone. With an even count it
// returns the upper of the two middle values: 1, 2, 3, 4 gives v[2] = 3. It needs at least one
// value, so a road must run at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Cycles through eight pieces, ASCII and multi-byte Chinese mixed, so each appears 12,500 times in
// a stream. Both roads draw from it, which gives them the same text in different framing.
std::string token(std::size_t i) {
    static const char* words[] = {"the ", "note ", "计划", "ing", " and", ", ", "一个", "task "};
    return words[i % 8];
}

std::string openai_stream() {
    std::string out;
    for (std::size_t i = 0; i < kTokens; ++i) {
        ojson c = {{"id", "chatcmpl-bench"},
                   {"object", "chat.completion.chunk"},
                   {"created", 1700000000},
                   {"model", "bench"},
                   {"choices", ojson::array({{{"index", 0},
                                              {"delta", {{"content", token(i)}}},
                                              {"finish_reason", nullptr}}})}};
        // In the event-stream format the blank line ends an event; without it successive data
        // lines would join into one event.
        out += "data: " + c.dump() + "\n\n";
    }
    // The closing chunk has an empty delta and only a finish reason, so neither it nor the [DONE]
    // marker after it adds content to the kTokens pieces.
    ojson last = {
        {"id", "chatcmpl-bench"},
        {"object", "chat.completion.chunk"},
        {"choices",
         ojson::array({{{"index", 0}, {"delta", ojson::object()}, {"finish_reason", "stop"}}})}};
    return out + "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
}

std::string ollama_stream() {
    std::string out;
    for (std::size_t i = 0; i < kTokens; ++i) {
        ojson line = {{"model", "bench"},
                      {"created_at", "2025-01-01T00:00:00Z"},
                      {"message", {{"role", "assistant"}, {"content", token(i)}}},
                      {"done", false}};
        // The Ollama road separates its objects by line breaks alone. dump() without an indent
        // writes no raw line break, so each object stays on one line.
        out += line.dump() + "\n";
    }
    ojson last = {{"model", "bench"},
                  {"message", {{"role", "assistant"}, {"content", ""}}},
                  {"done", true},
                  {"done_reason", "stop"}};
    return out + last.dump() + "\n";
}

// Counts the tokens and notes the done event.
class CountingEvents : public velmora::state::EventSink {
  public:
    void emit(std::string_view event, const ojson&) override {
        // The count may be relaxed because the store to done below is sequentially consistent: a
        // reader that sees done set also sees the tokens the same thread counted before it.
        if (event == "ai-write:token") tokens.fetch_add(1, std::memory_order_relaxed);
        if (event == "ai-write:done") done.store(true);
    }
    // The target window is dropped, so targeted and broadcast events are counted alike.
    void emit_to(std::string_view, std::string_view event, const ojson& payload) override {
        emit(event, payload);
    }
    std::atomic<std::size_t> tokens{0};
    std::atomic<bool> done{false};
};

// libcurl treats a return value other than the number of bytes offered as a write error and ends
// the transfer, so the full size * n goes back.
std::size_t on_bytes(char*, std::size_t size, std::size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
}

// The same answer read by libcurl alone: every byte received, nothing parsed.
std::size_t bare_read(const std::string& url) {
    CURL* c = curl_easy_init();
    std::size_t received = 0;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl keeps only the pointer given to CURLOPT_POSTFIELDS, so this string has to outlive
    // curl_easy_perform. Setting it also makes the request a POST, the method the fake's replies
    // are registered under.
    std::string body = R"({"model":"bench","stream":true})";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(c);
    // The header list and the handle are released before the result is checked, so a failed
    // transfer that throws leaks neither.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    return received;
}

// One provider under test. base_path goes into the model's row, while answer_path is the full path
// the fake answers on and the bare read asks for: "/sse/v1" beside "/sse/v1/chat/completions".
struct Road {
    const char* name;
    const char* provider;
    std::string base_path;  // of the model's api_url
    std::string answer_path;
    std::string body;
};

ojson run_write_bench(const assist_bench::Options& options) {
    namespace fs = std::filesystem;
    // The process id keeps benches that run at the same time out of each other's database.
    fs::path dir = fs::temp_directory_path() / ("assist-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ojson out = ojson::object();
    try {
        auto state = std::make_shared<velmora::state::AppState>();
        state->data_dir = dir.string();
        auto db = velmora::database::DbHandle::open((dir / "app.db").string());
        if (!db) throw std::runtime_error(db.error().display());
        state->db = std::move(*db);
        test_support::CommandInvoker invoker;
        invoker.states().manage(state);
        CountingEvents events;
        invoker.set_events(&events);

        std::vector<Road> roads = {
            {"sse", "openai_compatible_custom", "/sse/v1", "/sse/v1/chat/completions",
             openai_stream()},
            {"ollama", "ollama", "/ollama", "/ollama/api/chat", ollama_stream()},
        };
        velmora::test::AiFake fake;
        for (const auto& road : roads) {
            // The body is handed over as one piece, and its length is what the bare read is
            // checked against.
            velmora::test::FakeReply reply = velmora::test::sse_reply({road.body});
            fake.set_default("POST", road.answer_path, reply);
        }
        fake.start();

        for (const auto& road : roads) {
            auto guard = velmora::database::lock_conn(*state->db);
            if (!guard) throw std::runtime_error(guard.error().display());
            (void)(*guard)->execute("UPDATE ai_models SET is_default = 0");
            // The older rows have just lost their default flag, so on the second road only the
            // Ollama row carries it. This matters because the command below is called without
            // naming a model.
            auto added = (*guard)->execute(
                "INSERT INTO ai_models (name, provider, api_url, model_id, is_default) "
                "VALUES ('bench', ?1, ?2, 'bench', 1)",
                std::string(road.provider), fake.base_url() + road.base_path);
            if (!added) throw std::runtime_error(added.error().message);
            // Overwriting the guard destroys it and releases the connection lock. Otherwise it
            // would live to the end of the loop body and be held during the timed calls.
            guard = std::unexpected(velmora::AppError::custom("released"));

            std::vector<double> ours, bare;
            for (int round = 0; round < options.rounds; ++round) {
                // Both are reset each round; a total carried over from the round before would hide
                // a stream that came short.
                events.tokens = 0;
                events.done = false;
                auto t0 = Clock::now();
                auto call = invoker.call("ai_write_assist",
                                         {{"action", "continue"}, {"selectedText", "开头"}});
                // The time is taken before the checks, so they do not count towards it.
                ours.push_back(ms_since(t0));
                if (!call.answered_once() || !call.answer().ok || !events.done ||
                    events.tokens < kTokens)
                    throw std::runtime_error(std::string(road.name) +
                                             ": the command did not "
                                             "stream every token");
                t0 = Clock::now();
                if (bare_read(fake.base_url() + road.answer_path) != road.body.size())
                    throw std::runtime_error("bare read came short");
                bare.push_back(ms_since(t0));
            }
            // The ratio compares medians: 300 ms against 100 ms gives 3. A bare median of zero
            // yields 0.0 instead of a division by zero.
            double o = median(ours), b = median(bare);
            out[road.name] = {{"tokens", kTokens},
                              {"bytes", road.body.size()},
                              {"ai_write_assist_ms", o},
                              {"bare_curl_ms", b},
                              {"ratio", b > 0 ? o / b : 0.0}};
        }
        fake.stop();
    } catch (...) {
        // The error_code overload reports a failed removal without throwing, so the original
        // exception is the one rethrown.
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw;
    }
    // The state and its database handle were local to the try block and are gone by now, so the
    // folder is removed after they are released.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
}

// Prints its figures as one JSON object.
const assist_bench::AssistSection kWriteSection("ai_write_assist",
                                                [](const assist_bench::Options& options) {
                                                    // The section's constructor receives this function
                                                    // during static initialization; the bench itself
                                                    // runs only when the function is called.
                                                    fmt::print("{}\n",
                                                               run_write_bench(options).dump(2));
                                                    return 0;
                                                });

}  // namespace
