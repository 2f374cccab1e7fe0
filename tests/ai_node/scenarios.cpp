// The scripted streams the node client checks read, with what this
// program's own streaming client makes of each. Prints one JSON document:
// {"script": [...entries for ai_fake...], "expected": {name: report}}. The
// reports come from stream_chat_sse (and, for Ollama, take_complete_lines)
// reading the very same answers from an in-process fake over 127.0.0.1.
#include <iostream>

#include "ai_fake.h"
#include "provdeck/stream.h"
#include "services/ai/stream_client.h"

namespace {

using namespace velmora::services::ai;
using velmora::test::ScriptedStream;
using Json = nlohmann::ordered_json;

// The value picks the path and reply format a scenario gets, and which report function reads it.
// OpenAi and Anthropic both go through report_sse, while Ollama answers with one JSON object per
// line and goes through report_ollama.
enum class Dialect { OpenAi, Anthropic, Ollama };

// The name is part of the request path and also the key of the report in "expected", so it has to
// be unique: a second scenario with the same name would overwrite the first one's report.
struct Scenario {
    std::string name;
    Dialect dialect;
    ScriptedStream stream;
};

// The name prefix lets one fake server hold a separate answer for each scenario, such as
// /s/openai_text/v1/chat/completions. Registration, the printed script and the requests all take
// the path from here, so they can't drift apart.
std::string path_of(const Scenario& s) {
    std::string base = "/s/" + s.name;
    switch (s.dialect) {
        case Dialect::OpenAi: return base + "/v1/chat/completions";
        case Dialect::Anthropic: return base + "/v1/messages";
        case Dialect::Ollama: return base + "/api/chat";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return base;
}

velmora::test::FakeReply reply_of(const Scenario& s) {
    switch (s.dialect) {
        case Dialect::OpenAi: return velmora::test::sse_reply(velmora::test::openai_stream_events(s.stream));
        case Dialect::Anthropic:
            return velmora::test::sse_reply(velmora::test::anthropic_stream_events(s.stream));
        case Dialect::Ollama: {
            auto r = velmora::test::sse_reply(velmora::test::ollama_stream_lines(s.stream));
            // This assignment replaces the whole header list from sse_reply, so the lines go out
            // as NDJSON and not as an event stream.
            r.headers = {{"Content-Type", "application/x-ndjson"}};
            return r;
        }
    }
    return {};
}

// Main calls this twice, once to register the answers and once to read them, so the list must come
// out the same each time. Designated initializers have to follow the member order of
// ScriptedStream, and a field left out keeps its default there.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    out.push_back({"openai_text", Dialect::OpenAi,
                   {.model = "gpt-fake", .text_pieces = {"Hello", ", ", "世界", "!"}, .stop_reason = "stop",
                    .usage = std::pair{12u, 4u}}});
    // No argument piece is valid JSON alone. The first call's pieces join to
    // {"query":"plans","limit":3} and the second's to {"id":12}, so a reader has to collect them
    // per call before parsing.
    out.push_back({"openai_tools", Dialect::OpenAi,
                   {.text_pieces = {"Searching."},
                    .tool_calls = {{"call_a", "search_notes", {"{\"query\":", "\"plans\",", "\"limit\":3}"}},
                                   {"call_b", "get_note", {"{\"id\":", "12}"}}},
                    .stop_reason = "tool_calls",
                    .usage = std::pair{30u, 18u}}});
    out.push_back({"openai_length", Dialect::OpenAi,
                   {.text_pieces = {"cut ", "short"}, .stop_reason = "length", .usage = std::pair{5u, 2u}}});
    out.push_back({"anthropic_text", Dialect::Anthropic,
                   {.model = "claude-fake", .text_pieces = {"Hi", " there"}, .stop_reason = "end_turn",
                    .usage = std::pair{25u, 7u}}});
    out.push_back({"anthropic_tools", Dialect::Anthropic,
                   {.text_pieces = {"Let me look."},
                    .reasoning_pieces = {"The user wants", " notes."},
                    .tool_calls = {{"toolu_1", "search_notes", {"{\"query\"", ": \"plans\"}"}}},
                    .stop_reason = "tool_use",
                    .usage = std::pair{40u, 22u}}});
    // "max_tokens" is this dialect's word for the cut that the OpenAI and Ollama scripts call
    // "length".
    out.push_back({"anthropic_max_tokens", Dialect::Anthropic,
                   {.text_pieces = {"long ", "answer"}, .stop_reason = "max_tokens", .usage = std::pair{9u, 2u}}});
    out.push_back({"ollama_text", Dialect::Ollama,
                   {.model = "qwen3:8b", .text_pieces = {"本地", "模型", "回答"}, .stop_reason = "stop",
                    .usage = std::pair{8u, 3u}}});
    out.push_back({"ollama_length", Dialect::Ollama,
                   {.model = "qwen3:8b", .text_pieces = {"a", "b"}, .stop_reason = "length", .usage = std::pair{2u, 2u}}});
    return out;
}

// A failed request or stream becomes an {"error": ...} report in the output instead of ending the
// run.
Json report_sse(const std::string& base_url, const Scenario& s) {
    bool anthropic = s.dialect == Dialect::Anthropic;
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = base_url + path_of(s);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = Json{{"model", s.stream.model}, {"stream", true}};
    auto response = chat_completion_json(request, anthropic ? "anthropic_official" : "deepseek", request.body);
    if (!response) return Json{{"error", error_chain_text(response.error())}};
    CancelSignal cancel;
    // The sink is left empty and the signal is never raised, because only the final result is
    // reported.
    auto result = stream_chat_sse(*response, StreamSink{}, cancel,
                                  anthropic ? provdeck::stream::Protocol::Anthropic
                                            : provdeck::stream::Protocol::OpenAiCompatible);
    if (!result) return Json{{"error", result.error().error.display()}};
    const auto& m = result->message;
    // Starting from an array makes a stream without tool calls report [] and not null.
    Json tools = Json::array();
    for (const auto& block : m.content)
        if (block["type"] == "tool_use")
            tools.push_back({{"id", block["id"]}, {"name", block["name"]}, {"input", block["input"]}});
    // stop_reason is the text carried by the message and finish_reason its normalized form. Either
    // one is null when absent, so the set of keys stays the same for each successful stream.
    return Json{{"text", result->text},
                {"reasoning", m.reasoning},
                {"tool_calls", tools},
                {"usage", {{"input", m.usage.input}, {"output", m.usage.output}}},
                {"stop_reason", m.stop_reason ? Json(m.stop_reason->text()) : Json(nullptr)},
                {"finish_reason", normalize_finish_reason(m) ? Json(*normalize_finish_reason(m)) : Json(nullptr)},
                {"cut_by_length", result->cut_by_length}};
}

Json report_ollama(const std::string& base_url, const Scenario& s) {
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    request.url = base_url + path_of(s);
    request.body = Json{{"model", s.stream.model}, {"stream", true}};
    auto response = chat_completion_json(request, "ollama", request.body);
    if (!response) return Json{{"error", error_chain_text(response.error())}};
    // The buffer has to outlive the chunk loop: a line cut between two chunks is completed by the
    // bytes of the next one.
    std::string buffer, text;
    Json last;
    for (;;) {
        auto piece = response->next_chunk();
        if (!piece) return Json{{"error", error_chain_text(piece.error())}};
        auto* bytes = std::get_if<std::string>(&*piece);
        // A piece that holds anything other than bytes ends the stream.
        if (!bytes) break;
        for (const auto& line : take_complete_lines(buffer, *bytes)) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // no object and is skipped on the next line.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("message")) text += j["message"].value("content", "");
            // The line marked done is kept whole, since the token counts and done_reason are read
            // from it after the loop.
            if (j.value("done", false)) last = j;
        }
    }
    return Json{{"text", text},
                {"usage", {{"input", last.value("prompt_eval_count", 0)}, {"output", last.value("eval_count", 0)}}},
                {"stop_reason", last.value("done_reason", "")}};
}

}  // namespace

// The order matters: the answers are registered first, then the server starts, the reports are
// read through its base URL, and only then does it stop.
int main() {
    velmora::test::AiFake fake;
    Json script = Json::array();
    for (const auto& s : scenarios()) {
        // The same reply object feeds the fake and the script, so the reports describe the very
        // answers that are printed.
        auto reply = reply_of(s);
        fake.set_default("POST", path_of(s), reply);
        script.push_back({{"name", s.name},
                          {"dialect", s.dialect == Dialect::OpenAi      ? "openai"
                                      : s.dialect == Dialect::Anthropic ? "anthropic"
                                                                        : "ollama"},
                          {"model", s.stream.model},
                          {"method", "POST"},
                          {"path", path_of(s)},
                          {"base", "/s/" + s.name},
                          {"default", true},
                          {"reply", velmora::test::reply_to_json(reply)}});
    }
    fake.start();
    // An ordered object keeps insertion order, so the reports are listed in the order of the
    // script entries.
    Json expected = Json::object();
    for (const auto& s : scenarios())
        expected[s.name] = s.dialect == Dialect::Ollama ? report_ollama(fake.base_url(), s)
                                                        : report_sse(fake.base_url(), s);
    fake.stop();
    std::cout << Json{{"script", script}, {"expected", expected}}.dump() << std::endl;
    return 0;
}
