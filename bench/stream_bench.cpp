// The streaming client's speed: the AI service fake sends about 50 MB of
// small OpenAI chat-completion deltas, and the same text as Anthropic
// events, over 127.0.0.1; stream_chat_sse delivering every token is timed
// beside a bare libcurl read of the same bytes and, when a node_modules
// folder with npm openai is given, the openai client consuming the same
// stream in the same run. Also the cancel latency on a silent stream, and
// the same reads with every event taking the full JSON reading (the delta
// reader off), for comparison.
//   stream_bench [--mb N] [--rounds N] [--node-modules DIR]
// Prints one JSON object; bench/stream_bench.sh formats it.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "ai_fake.h"
#include "provdeck/stream.h"
#include "services/ai/stream_client.h"

namespace {

using namespace velmora::services::ai;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in round order. An even
// count gives the upper of the two middle values: four samples return index 2 of the sorted list.
// At least one sample is needed, which is why main tests node_openai for emptiness first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A token of 1 to 4 words, as models stream them.
std::string token(std::size_t i) {
    // The choice depends on the index alone, so both bodies carry the same text for the same token
    // count: index 10 gives 10 % 8 = 2, "计划". The mix of ASCII and multi-byte words keeps byte
    // counts apart from character counts.
    static const char* words[] = {"the ", "note ", "计划", "ing", " and", ", ", "一个", "task "};
    return words[i % 8];
}

// A prepared answer with what a reader must get out of it. bytes is the whole event stream as
// sent; tokens and text_bytes count only the text deltas, and main compares them with what the
// clients delivered.
struct Body {
    std::string bytes;
    std::size_t tokens = 0;
    std::size_t text_bytes = 0;
};

// Adds one event per token until the stream reaches target bytes. The size is tested before each
// append, so the result passes the target by part of an event plus the closing ones.
Body openai_body(std::size_t target) {
    Body b;
    while (b.bytes.size() < target) {
        // The post-increment makes the first token index 0 and leaves the count equal to the
        // number of text events.
        std::string t = token(b.tokens++);
        b.text_bytes += t.size();
        ojson c = {
            {"id", "chatcmpl-bench"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "bench"},
            {"choices",
             ojson::array(
                 {{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", nullptr}}})}};
        // The blank line ends a server-sent event; without it the next data line would belong to
        // the same event.
        b.bytes += "data: " + c.dump() + "\n\n";
    }
    // The closing chunk has an empty delta and a finish reason. It carries no text, so it is left
    // out of the token count.
    ojson last = {
        {"id", "chatcmpl-bench"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", "bench"},
        {"choices",
         ojson::array({{{"index", 0}, {"delta", ojson::object()}, {"finish_reason", "stop"}}})}};
    b.bytes += "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
    return b;
}

// Takes a token count instead of a size, so that it repeats the text of the OpenAI body exactly.
// The framing around each token differs, so the two streams differ in bytes, and main reports both
// sizes.
Body anthropic_body(std::size_t tokens) {
    Body b;
    // Each event names its type twice, on the event line and inside the JSON.
    auto ev = [&](const char* name, const ojson& data) {
        b.bytes += std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
    };
    ev("message_start", {{"type", "message_start"},
                         {"message",
                          {{"id", "msg_bench"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "bench"},
                           {"content", ojson::array()},
                           {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
    ev("content_block_start", {{"type", "content_block_start"},
                               {"index", 0},
                               {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (std::size_t i = 0; i < tokens; ++i) {
        std::string t = token(i);
        b.text_bytes += t.size();
        ev("content_block_delta", {{"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", {{"type", "text_delta"}, {"text", t}}}});
    }
    b.tokens = tokens;
    ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    ev("message_delta", {{"type", "message_delta"},
                         {"delta", {{"stop_reason", "end_turn"}}},
                         {"usage", {{"output_tokens", tokens}}}});
    ev("message_stop", {{"type", "message_stop"}});
    return b;
}

velmora::test::FakeReply reply_of(const Body& body) {
    velmora::test::FakeReply r = velmora::test::sse_reply({body.bytes});
    return r;
}

// stream_chat_sse over the whole answer; the tokens and text bytes it delivered.
std::pair<std::size_t, std::size_t> run_ours(const std::string& url, bool anthropic) {
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = ojson{{"model", "bench"}, {"stream", true}};
    auto response =
        chat_completion_json(request, anthropic ? "anthropic_official" : "deepseek", request.body);
    if (!response) throw std::runtime_error(error_chain_text(response.error()));
    std::size_t tokens = 0, bytes = 0;
    StreamSink sink;
    sink.on_token = [&](std::string_view t) {
        ++tokens;
        bytes += t.size();
    };
    // Nothing triggers this signal here; the call takes one, and cancel_latency is where it is
    // used.
    CancelSignal cancel;
    auto result = stream_chat_sse(*response, sink, cancel,
                                  anthropic ? provdeck::stream::Protocol::Anthropic
                                            : provdeck::stream::Protocol::OpenAiCompatible);
    if (!result) throw std::runtime_error(result.error().error.display());
    return {tokens, bytes};
}

std::size_t on_bytes(char*, std::size_t size, std::size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    // libcurl compares this with the number of bytes it handed over; any other value would abort
    // the transfer with a write error.
    return size * n;
}

// A bare libcurl read of the same answer: every byte received, nothing parsed.
std::size_t run_bare(const std::string& url) {
    CURL* c = curl_easy_init();
    std::size_t received = 0;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string body = R"({"model":"bench","stream":true})";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Setting the fields makes the request a POST. libcurl keeps only the pointer, so body must
    // live until the transfer has ended.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // An empty string turns proxies off, including those named in environment variables, so the
    // loopback read goes straight to the fake.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(c);
    // The list is freed only after the transfer that uses it, and both releases come before the
    // error check so that a throw leaks nothing.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    return received;
}

// The npm openai client over the same stream: its own report, or null.
ojson run_node(const std::string& script, const std::string& node_modules,
               const std::string& base) {
    std::string cmd = "node '" + script + "' '" + node_modules + "' '" + base + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A non-zero exit counts as no report, even if the script printed something first.
    if (pclose(pipe) != 0) return nullptr;
    // With exceptions off, bad JSON yields a discarded value, which the next line turns into null,
    // so the caller has one failure value to test.
    auto j = ojson::parse(out, nullptr, false);
    return j.is_discarded() ? ojson(nullptr) : j;
}

// The parser alone over the same bytes in 64 KiB pieces (no network).
double run_parser_only(const Body& body, provdeck::stream::Protocol protocol) {
    auto t0 = Clock::now();
    auto parser = provdeck::stream::new_stream_parser(protocol);
    std::size_t tokens = 0;
    std::string_view all = body.bytes;
    // The cuts fall at fixed byte offsets, not at event ends, so an event can be split between two
    // pieces and the parser has to carry the rest over. The last piece is shorter, as substr stops
    // at the end.
    for (std::size_t at = 0; at < all.size(); at += 65536)
        for (const auto& e : provdeck::stream::feed_stream_chunk(parser, all.substr(at, 65536)))
            tokens += std::holds_alternative<provdeck::stream::TextDelta>(e);
    // Draining is part of the timed work. The tail is not counted: both bodies end with events
    // that hold no text, so the count must already be complete.
    auto [tail, message] = provdeck::stream::drain_stream_events(std::move(parser));
    double ms = ms_since(t0);
    if (tokens != body.tokens) throw std::runtime_error("parser lost tokens");
    return ms;
}

// From cancel() to stream_chat_sse returning, on a stream that went silent.
double cancel_latency(const std::string& url) {
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = url;
    request.body = ojson{{"model", "bench"}, {"stream", true}};
    auto response = chat_completion_json(request, "deepseek", request.body);
    if (!response) throw std::runtime_error(error_chain_text(response.error()));
    CancelSignal cancel;
    Clock::time_point cancelled_at;
    std::mutex m;
    std::condition_variable cv;
    bool got_token = false;
    StreamSink sink;
    sink.on_token = [&](std::string_view) {
        std::lock_guard lock(m);
        got_token = true;
        cv.notify_all();
    };
    std::thread canceller([&] {
        std::unique_lock lock(m);
        // The predicate makes this correct even when the token arrives before the thread starts
        // waiting: the flag is already set and the wait ends at once.
        cv.wait(lock, [&] { return got_token; });
        // Released before the sleep, so a further token callback would not block the reader on
        // this mutex.
        lock.unlock();
        // Let the reader settle into its wait on the silent socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Stored before cancel() is called, because the reader may return and use it right after.
        cancelled_at = Clock::now();
        cancel.cancel();
    });
    auto result =
        stream_chat_sse(*response, sink, cancel, provdeck::stream::Protocol::OpenAiCompatible);
    double ms = ms_since(cancelled_at);
    // The join follows the time reading, so thread exit is not measured, and precedes the throw
    // below, since destroying a joinable thread terminates the program.
    canceller.join();
    // A cancelled stream has to come back as a result, not as an error, for the round to count.
    if (!result) throw std::runtime_error(result.error().error.display());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 50;
    int rounds = 3;
    std::string node_modules;
    std::string node_script;
    // Options are read in pairs: an unknown flag is skipped with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb")
            mb = std::stoul(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        else if (a == "--node-modules")
            node_modules = argv[i + 1];
        else if (a == "--node-script")
            node_script = argv[i + 1];
    }
    try {
        // The shift turns MiB into bytes: 50 << 20 is 52,428,800.
        Body openai = openai_body(mb << 20);
        Body anthropic = anthropic_body(openai.tokens);
        velmora::test::AiFake fake;
        fake.set_default("POST", "/openai/v1/chat/completions", reply_of(openai));
        fake.set_default("POST", "/anthropic/v1/messages", reply_of(anthropic));
        // One piece of text, then no stop reason and no end marker. The piece releases the
        // cancelling thread, and the missing end leaves the reader waiting.
        auto silent = velmora::test::sse_reply(
            velmora::test::openai_stream_events(
                {.text_pieces = {"x"}, .stop_reason = "", .end_marker = false}),
            velmora::test::FakeEnd::Silence);
        fake.set_default("POST", "/silent/v1/chat/completions", silent);
        fake.start();
        const std::string openai_url = fake.base_url() + "/openai/v1/chat/completions";
        const std::string anthropic_url = fake.base_url() + "/anthropic/v1/messages";

        std::vector<double> ours_openai, ours_anthropic, bare_openai, bare_anthropic, node_openai,
            cancels, parser_openai, parser_anthropic, full_openai, full_anthropic,
            full_parser_openai, full_parser_anthropic;
        // Every reader runs once per round, so a slow spell of the machine is spread over the
        // sides being compared. median needs a sample, so rounds must be at least 1.
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            if (run_bare(openai_url) != openai.bytes.size())
                throw std::runtime_error("bare read lost bytes");
            bare_openai.push_back(ms_since(t0));
            t0 = Clock::now();
            auto [tokens, bytes] = run_ours(openai_url, false);
            ours_openai.push_back(ms_since(t0));
            // The token count catches merged or split deltas, the byte count catches lost or
            // altered lengths of text. The check comes after the time is taken.
            if (tokens != openai.tokens || bytes != openai.text_bytes)
                throw std::runtime_error("tokens lost (openai)");
            t0 = Clock::now();
            if (run_bare(anthropic_url) != anthropic.bytes.size())
                throw std::runtime_error("bare read lost bytes");
            bare_anthropic.push_back(ms_since(t0));
            t0 = Clock::now();
            auto [atokens, abytes] = run_ours(anthropic_url, true);
            ours_anthropic.push_back(ms_since(t0));
            if (atokens != anthropic.tokens || abytes != anthropic.text_bytes)
                throw std::runtime_error("tokens lost (anthropic)");
            if (!node_modules.empty()) {
                // The openai client appends /chat/completions to its base URL, which leads to the
                // same answer the other readers get.
                ojson n = run_node(node_script, node_modules, fake.base_url() + "/openai/v1");
                if (n.is_null() || n["tokens"] != openai.tokens)
                    throw std::runtime_error("node client failed");
                // The script's own figure is used; no clock here runs around the node process.
                node_openai.push_back(n["ms"].get<double>());
            }
            parser_openai.push_back(
                run_parser_only(openai, provdeck::stream::Protocol::OpenAiCompatible));
            parser_anthropic.push_back(
                run_parser_only(anthropic, provdeck::stream::Protocol::Anthropic));
            cancels.push_back(cancel_latency(fake.base_url() + "/silent/v1/chat/completions"));

            // From here to the end of the round, the client and the bare parser take the full JSON
            // reading. It must be switched back on before the next round, whose first measurements
            // are meant to use the delta reader.
            provdeck::stream::set_fast_deltas_for_tests(false);
            t0 = Clock::now();
            if (run_ours(openai_url, false).first != openai.tokens)
                throw std::runtime_error("tokens lost (openai, full reading)");
            full_openai.push_back(ms_since(t0));
            t0 = Clock::now();
            if (run_ours(anthropic_url, true).first != anthropic.tokens)
                throw std::runtime_error("tokens lost (anthropic, full reading)");
            full_anthropic.push_back(ms_since(t0));
            full_parser_openai.push_back(
                run_parser_only(openai, provdeck::stream::Protocol::OpenAiCompatible));
            full_parser_anthropic.push_back(
                run_parser_only(anthropic, provdeck::stream::Protocol::Anthropic));
            provdeck::stream::set_fast_deltas_for_tests(true);
        }
        fake.stop();
        // Each time is the median over the rounds; the node entry is null when that client was not
        // run. Errors go to stderr with status 1, so stdout holds either one complete object or
        // nothing.
        ojson out = {
            {"mb_openai", openai.bytes.size() / 1048576.0},
            {"mb_anthropic", anthropic.bytes.size() / 1048576.0},
            {"tokens", openai.tokens},
            {"rounds", rounds},
            {"bare_openai_ms", median(bare_openai)},
            {"ours_openai_ms", median(ours_openai)},
            {"bare_anthropic_ms", median(bare_anthropic)},
            {"ours_anthropic_ms", median(ours_anthropic)},
            {"node_openai_ms", node_openai.empty() ? ojson(nullptr) : ojson(median(node_openai))},
            {"parser_openai_ms", median(parser_openai)},
            {"parser_anthropic_ms", median(parser_anthropic)},
            {"cancel_ms", median(cancels)},
            {"full_openai_ms", median(full_openai)},
            {"full_anthropic_ms", median(full_anthropic)},
            {"full_parser_openai_ms", median(full_parser_openai)},
            {"full_parser_anthropic_ms", median(full_parser_anthropic)}};
        std::cout << out.dump() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "stream_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
