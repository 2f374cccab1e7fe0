// Requests as the fake service receives them (address, headers, body) for
// the three protocols, the one resend without sampling parameters, reply
// reading, limits and transport failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ai_fake.h"
#include "services/ai/chat_client.h"
#include "services/ai/stream_client.h"
#include "test_support.h"

namespace {

using namespace velmora::services::ai;
using velmora::database::ai::AiModel;
using velmora::test::AiFake;
using velmora::test::RecordedRequest;

// Sets only the address, key and model fields; limits keep their defaults until a test assigns
// them. The key is optional so that an absent key and a blank one can be tested separately.
AiModel model_row(std::string provider, std::string api_url, std::optional<std::string> key,
                  std::string model_id) {
    AiModel m;
    m.provider = std::move(provider);
    m.api_url = std::move(api_url);
    m.api_key = std::move(key);
    m.model_id = std::move(model_id);
    return m;
}

// The headers the client sets itself, in the order sent (curl adds Host,
// Accept and Content-Length around them).
std::vector<std::pair<std::string, std::string>> own_headers(const RecordedRequest& r) {
    // Names are lowercased for the comparison only. The pairs returned keep the spelling and order
    // received, so a test on them also pins both.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [n, v] : r.headers) {
        std::string lower;
        // The cast matters because std::tolower is undefined for negative char values.
        for (char c : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "content-type" || lower == "authorization" || lower == "x-api-key" ||
            lower == "anthropic-version")
            out.emplace_back(n, v);
    }
    return out;
}

// A chat-completions body with a system message and a temperature, so that the Anthropic
// conversion has something to move and something to drop, and the resend has a sampling parameter
// to remove.
Json chat_body(std::string model) {
    return Json{{"model", std::move(model)},
                {"messages", Json::array({{{"role", "system"}, {"content", "be brief"}},
                                          {{"role", "user"}, {"content", "ping"}}})},
                {"temperature", 0.3},
                {"stream", false}};
}

// Each test gets its own fake service, in which every listed path answers "pong". Replies added
// with script() are used up first, in order, after which the default answers again; the resend
// tests depend on that.
class ChatRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.start();
        for (const char* path :
             {"/v1/chat/completions", "/openai/chat/completions", "/chat/completions"})
            fake.set_default("POST", path, velmora::test::openai_chat_reply("pong"));
        // These paths answer in the Messages form, so that send() finds "pong" through the
        // Anthropic branch of extract_reply_text as well.
        for (const char* path : {"/v1/messages", "/api/anthropic/v1/messages",
                                 "/api/anthropic/messages", "/v2/messages"})
            fake.set_default("POST", path, velmora::test::anthropic_chat_reply("pong"));
    }

    // Runs one full exchange and returns the request as the service saw it. The record is cleared
    // first because a test may call this several times, and the count below must cover this call
    // alone.
    RecordedRequest send(const AiModel& model, const Json& body) {
        fake.clear_requests();
        auto request = build_chat_http_request(shared_ai_http_client(), model, body);
        auto response = chat_completion_json(request, model.provider, body);
        EXPECT_TRUE(response.has_value()) << (response ? "" : error_chain_text(response.error()));
        // EXPECT_TRUE does not stop the function, so this return keeps the code below from using a
        // response that does not exist. The caller's checks then fail on an empty record.
        if (!response) return {};
        EXPECT_EQ(response->status(), 200);
        auto text = response->read_body();
        // With exceptions switched off, a body that is not JSON gives a discarded value, and the
        // test fails on the comparison instead of on a throw.
        auto reply = Json::parse(text.value_or(""), nullptr, false);
        EXPECT_EQ(extract_reply_text(model.provider, reply), "pong");
        auto recorded = fake.requests();
        // A resend would show up here as a second request.
        EXPECT_EQ(recorded.size(), 1u);
        return recorded.empty() ? RecordedRequest{} : recorded.back();
    }

    AiFake fake;
};

TEST_F(ChatRequests, AddressesAndHeadersPerProtocol) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string base = fake.base_url();
    // The headers are a vector of pairs, so comparing them checks their order and spelling too.
    struct Case {
        AiModel row;
        const char* path;
        H headers;
    };
    // Keys are trimmed, and a blank or absent key sends no key header at all. A trailing # is
    // removed from the address; for Anthropic it also stops /v1 from being inserted, so
    // /api/anthropic# leads to /api/anthropic/messages. A chat/completions address given to an
    // Anthropic provider has that ending replaced by messages, and a base ending in /v2 keeps its
    // own version.
    const Case cases[] = {
        {model_row("openai_compatible_custom", base + "/v1", " sk-1 ", "gpt-x"),
         "/v1/chat/completions",
         H{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}}},
        {model_row("deepseek", base + "/v1#", std::nullopt, "deepseek-chat"),
         "/v1/chat/completions", H{{"Content-Type", "application/json"}}},
        {model_row("openai_compatible_custom", " " + base + "/openai/chat/completions ", "  ", "m"),
         "/openai/chat/completions", H{{"Content-Type", "application/json"}}},
        {model_row("moonshot", base, "k", "m"), "/chat/completions",
         H{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}},
        {model_row("anthropic_official", base + "/api/anthropic", "  ", "claude-x"),
         "/api/anthropic/v1/messages",
         H{{"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}},
        {model_row("anthropic_official", base + "/api/anthropic#", " ak ", "claude-x"),
         "/api/anthropic/messages",
         H{{"anthropic-version", "2023-06-01"},
           {"Content-Type", "application/json"},
           {"x-api-key", "ak"}}},
        {model_row("claude_code", base + "/v1/chat/completions", "ak", "claude-x"), "/v1/messages",
         H{{"anthropic-version", "2023-06-01"},
           {"Content-Type", "application/json"},
           {"x-api-key", "ak"}}},
        {model_row("anthropic_official", base + "/v2/", std::nullopt, "claude-x"), "/v2/messages",
         H{{"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}},
    };
    for (const auto& c : cases) {
        auto r = send(c.row, chat_body(c.row.model_id));
        EXPECT_EQ(r.method, "POST") << c.row.api_url;
        EXPECT_EQ(r.path, c.path) << c.row.api_url;
        EXPECT_EQ(own_headers(r), c.headers) << c.row.api_url;
    }
}

TEST_F(ChatRequests, BodiesAsSent) {
    // OpenAI-compatible: as prepared, member order kept.
    auto openai = send(model_row("deepseek", fake.base_url() + "/v1", "k", "deepseek-chat"),
                       chat_body("deepseek-chat"));
    // Compares bytes, not parsed values, so a change in member order would fail as well.
    EXPECT_EQ(openai.body, chat_body("deepseek-chat").dump());

    // Fixed sampling: vendor/Kimi-K2.5-Preview gets temperature 1.0, no top_p added.
    Json kimi = chat_body("vendor/Kimi-K2.5-Preview");
    // A null and a zero penalty must both pass through untouched: the fixed sampling replaces the
    // temperature of 0.3 but neither removes nor rewrites these two.
    kimi["presence_penalty"] = nullptr;
    kimi["frequency_penalty"] = 0.0;
    // The row's model id is only "x", so the fixed temperature cannot come from there; the Kimi
    // name stands in the body.
    auto fixed = send(model_row("moonshot", fake.base_url() + "/v1", "k", "x"), kimi);
    Json sent = fixed.json();
    EXPECT_EQ(sent["temperature"], 1.0);
    EXPECT_FALSE(sent.contains("top_p"));
    EXPECT_TRUE(sent["presence_penalty"].is_null());
    EXPECT_EQ(sent["frequency_penalty"], 0.0);

    // Anthropic: the Messages form with the output limit (8192 without limits).
    auto anthropic = send(model_row("anthropic_official", fake.base_url(), "k", "claude-x"),
                          chat_body("claude-x"));
    // The system message has moved to its own member, and both the temperature and the false
    // stream flag are gone.
    EXPECT_EQ(
        anthropic.body,
        R"({"model":"claude-x","max_tokens":8192,"messages":[{"role":"user","content":"ping"}],"system":"be brief"})");

    // A configured max_tokens is the output limit.
    AiModel capped = model_row("anthropic_official", fake.base_url(), "k", "claude-x");
    capped.max_tokens = 1000;
    EXPECT_EQ(send(capped, chat_body("claude-x")).json()["max_tokens"], 1000);
}

// Walks the Ollama path step by step: the body is adapted in place, the request is put together by
// hand with the /api/chat address, and the streamed answer is read line by line.
TEST_F(ChatRequests, OllamaRoad) {
    AiModel row = model_row("ollama", fake.base_url() + "/v1/", std::nullopt, "qwen3:8b");
    row.max_tokens = 2048;
    fake.script("POST", "/api/chat",
                velmora::test::sse_reply(velmora::test::ollama_stream_lines(
                    {.model = "qwen3:8b", .text_pieces = {"po", "ng"}, .stop_reason = "stop"})));
    Json body = {{"model", "qwen3:8b"},
                 {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                 {"stream", true},
                 {"options", {{"temperature", 0.2}}}};
    // Must run before the body is copied into the request, since it adds the output limit to the
    // body it is given. A copy made earlier would be sent without num_predict.
    ASSERT_TRUE(build_ollama_chat_body(body, row));
    ChatRequest request;
    request.client = shared_ai_http_client().settings();
    // The row's address ends in /v1/, which normalize_base_url cuts off, so /api/chat is appended
    // to the bare host.
    request.url = normalize_base_url(row.api_url) + "/api/chat";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto response = chat_completion_json(request, row.provider, body);
    ASSERT_TRUE(response);
    // buffer carries an unfinished line from one chunk to the next, because a chunk may end in the
    // middle of a line.
    std::string buffer, text;
    for (;;) {
        auto piece = response->next_chunk();
        ASSERT_TRUE(piece);
        // A piece that does not hold a string marks the end of the stream and ends the loop.
        auto* bytes = std::get_if<std::string>(&*piece);
        if (!bytes) break;
        for (const auto& line : take_complete_lines(buffer, *bytes)) {
            // Lines that are not JSON objects or have no message are skipped, and a message
            // without content adds nothing.
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("message")) text += j["message"].value("content", "");
        }
    }
    EXPECT_EQ(text, "pong");
    auto r = fake.requests().at(0);
    EXPECT_EQ(r.path, "/api/chat");
    EXPECT_FALSE(r.header("authorization"));
    // The limit joins the options already there, so the temperature of 0.2 has to survive beside
    // the 2048 taken from max_tokens.
    EXPECT_EQ(r.json()["options"], (Json{{"temperature", 0.2}, {"num_predict", 2048}}));
}

// A 400 that names a sampling parameter leads to one more attempt without any of them. Both
// scripted answers name temperature, so a client that kept trying would send a third request and
// fail the count.
TEST_F(ChatRequests, ResendWithoutSamplingOnce) {
    // Has to exist before the request is sent, or the line about the resend would not be captured.
    test_support::LogCapture log;
    AiModel row = model_row("openai_compatible_custom", fake.base_url() + "/v1", "k", "o1");
    Json body = chat_body("o1");
    body["top_p"] = 0.9;
    body["presence_penalty"] = 0.1;
    body["frequency_penalty"] = 0.1;
    fake.script("POST", "/v1/chat/completions",
                velmora::test::openai_error_reply(
                    400, "Unsupported value: 'temperature' does not support 0.3 with this model."));
    fake.script("POST", "/v1/chat/completions",
                velmora::test::openai_error_reply(400, "Unsupported value: 'temperature' again"));
    auto response = chat_completion_json(
        build_chat_http_request(shared_ai_http_client(), row, body), row.provider, body);
    ASSERT_TRUE(response);
    // The second answer is returned as it is: no third attempt.
    EXPECT_EQ(response->status(), 400);
    EXPECT_NE(response->read_text().find("again"), std::string::npos);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    Json first = requests[0].json(), second = requests[1].json();
    // The error names only temperature, yet all four parameters must be gone from the second
    // request.
    for (const char* name : {"temperature", "top_p", "presence_penalty", "frequency_penalty"}) {
        EXPECT_TRUE(first.contains(name)) << name;
        EXPECT_FALSE(second.contains(name)) << name;
    }
    EXPECT_EQ(second["messages"], first["messages"]);
    // The text searched for runs into the start of the error body, so this also checks that the
    // service's answer is logged with the model name, and exactly once.
    EXPECT_EQ(log.count("模型 o1 不接受请求里的采样参数，去掉后重发一次：{\"error\""), 1u);
}

// Status 422 counts like 400, and the parameter name is found in any letter case. Only one answer
// is scripted, so the second request gets the default 200. The null temperature is removed along
// with top_p.
TEST_F(ChatRequests, Resend422NamingTopPThenSuccess) {
    AiModel row = model_row("openai_compatible_custom", fake.base_url() + "/v1", "k", "m");
    Json body = chat_body("m");
    body["temperature"] = nullptr;
    body["top_p"] = 0.5;
    fake.script("POST", "/v1/chat/completions",
                velmora::test::openai_error_reply(422, "Unknown parameter: TOP_P"));
    auto response = chat_completion_json(
        build_chat_http_request(shared_ai_http_client(), row, body), row.provider, body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].json().contains("top_p"));
    EXPECT_FALSE(requests[1].json().contains("temperature"));
}

// In each row one condition for the resend is not met, so the first answer must come back with its
// status and body intact after a single request.
TEST_F(ChatRequests, NoResendCases) {
    struct Case {
        const char* provider;
        int status;
        const char* message;
        bool with_sampling;
    };
    // In order: a context overflow that also mentions temperature, a message naming no parameter,
    // a status of 500, a body whose temperature is null so that there is nothing to take away, and
    // a provider that speaks the Anthropic protocol.
    const Case cases[] = {
        {"openai_compatible_custom", 400,
         "This model's maximum context length is 8192 tokens (context_length_exceeded); "
         "temperature",
         true},
        {"openai_compatible_custom", 400, "bad request", true},
        {"openai_compatible_custom", 500, "temperature", true},
        {"openai_compatible_custom", 400, "temperature", false},
        {"anthropic_official", 400, "temperature", true},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        // The scripted answer must sit on the path the provider's protocol leads to, or the
        // default "pong" would be served instead.
        std::string path = std::string(c.provider) == "anthropic_official" ? "/v1/messages"
                                                                           : "/v1/chat/completions";
        fake.script("POST", path, velmora::test::openai_error_reply(c.status, c.message));
        AiModel row = model_row(c.provider, fake.base_url() + "/v1", "k", "m");
        Json body = chat_body("m");
        if (!c.with_sampling) body["temperature"] = nullptr;
        auto response = chat_completion_json(
            build_chat_http_request(shared_ai_http_client(), row, body), row.provider, body);
        ASSERT_TRUE(response) << c.message;
        EXPECT_EQ(response->status(), c.status) << c.message;
        EXPECT_EQ(fake.requests().size(), 1u) << c.message;
        // The body is still there for the error text.
        std::string text = response->read_text();
        // Deciding about a resend means looking at the error body, and this checks that the caller
        // can still read it afterwards.
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // Picks out the first row, whose text must also be reported to the user as a context
        // overflow.
        if (c.status == 400 && std::string(c.message).starts_with("This model")) {
            EXPECT_TRUE(map_http_error(400, text).starts_with("对话超出模型的上下文窗口 (400)"));
        }
    }
}

// For the OpenAI form, null content and an empty choices list both mean that there is no reply,
// which is kept apart from an empty text.
TEST(ChatReplies, ExtractReplyText) {
    Json openai = {{"choices", Json::array({{{"message", {{"content", "hi"}}}}})}};
    EXPECT_EQ(extract_reply_text("deepseek", openai), "hi");
    EXPECT_EQ(
        extract_reply_text("deepseek",
                           Json{{"choices", Json::array({{{"message", {{"content", nullptr}}}}})}}),
        std::nullopt);
    EXPECT_EQ(extract_reply_text("deepseek", Json{{"choices", Json::array()}}), std::nullopt);
    // Only text blocks with a string count: the thinking block and the text of 5 are skipped, and
    // "a" and "b" are joined without a separator.
    Json anthropic = {{"content", Json::array({{{"type", "thinking"}, {"thinking", "hm"}},
                                               {{"type", "text"}, {"text", "a"}},
                                               {{"type", "text"}, {"text", 5}},
                                               {{"type", "text"}, {"text", "b"}}})}};
    EXPECT_EQ(extract_reply_text("anthropic_official", anthropic), "ab");
    // An empty block list is a valid reply with empty text, whereas content that is not a list
    // gives no reply at all.
    EXPECT_EQ(extract_reply_text("anthropic_official", Json{{"content", Json::array()}}), "");
    EXPECT_EQ(extract_reply_text("anthropic_official", Json{{"content", "x"}}), std::nullopt);
}

// Covers two steps: resolve_model_limits decides which limits apply and where each comes from, and
// configured_output_limit holds the user's max_tokens against the output limit.
TEST(ChatLimits, OwnValuesAndOutputLimit) {
    AiModel m = model_row("openai_compatible_custom", "", std::nullopt, "m");
    m.max_context = 64000;
    m.max_output = 4096;
    EXPECT_EQ(resolve_model_limits(m), std::nullopt);  // no limits_source: no own values
    m.limits_source = "user";
    EXPECT_EQ(resolve_model_limits(m),
              (TokenLimits{64000, 4096, LimitSource::User, LimitSource::User, LimitSource::User}));
    m.limits_source = "endpoint";
    // Zero counts as not set, so the output limit is absent and has no source, while the context
    // window still resolves.
    m.max_output = 0;
    EXPECT_EQ(resolve_model_limits(m), (TokenLimits{64000, std::nullopt, LimitSource::Endpoint,
                                                    LimitSource::Endpoint, std::nullopt}));
    // An absent limit and its source are written as null members, so a reader of this JSON finds
    // the same keys in both cases.
    EXPECT_EQ(
        resolve_model_limits(m)->to_json().dump(),
        R"({"contextWindow":64000,"maxOutput":null,"source":"endpoint","contextWindowSource":"endpoint","maxOutputSource":null})");
    // This is 2^32, one more than 32 bits can hold, and it is treated as no value. With the output
    // limit at zero as well nothing is left, so the whole result is empty.
    m.max_context = 4294967296;
    EXPECT_EQ(resolve_model_limits(m), std::nullopt);

    m.limits_source = "user";
    m.max_context = 0;
    m.max_output = 4096;
    // 100000 is lowered to the model's own output limit of 4096.
    m.max_tokens = 100000;
    EXPECT_EQ(configured_output_limit(m), 4096);
    // A negative value is below the cap and comes back unchanged; this function does not filter
    // it.
    m.max_tokens = -1;
    EXPECT_EQ(configured_output_limit(m), -1);
    // Without max_tokens nothing is configured, even though the model has an output limit of 4096.
    m.max_tokens.reset();
    EXPECT_EQ(configured_output_limit(m), std::nullopt);
}

TEST(ChatLimits, PresetValuesMergeUnderOwnOnes) {
    // deepseek-flash: 1000000 / 384000 in the preset.
    AiModel m = model_row("deepseek", "", std::nullopt, " deepseek-flash ");
    // The model id has spaces around it and still finds its preset entry, so it is trimmed before
    // the lookup.
    EXPECT_EQ(resolve_model_limits(m), (TokenLimits{1000000, 384000, LimitSource::Preset,
                                                    LimitSource::Preset, LimitSource::Preset}));
    // Merging goes value by value: the row's own 64000 replaces the preset's 1000000, while the
    // output limit, which the row lacks, stays at 384000. The overall source then names the row's
    // origin and not the preset.
    m.limits_source = "endpoint";
    m.max_context = 64000;
    EXPECT_EQ(resolve_model_limits(m), (TokenLimits{64000, 384000, LimitSource::Endpoint,
                                                    LimitSource::Endpoint, LimitSource::Preset}));
    m.limits_source = "preset";  // not an own source
    EXPECT_EQ(resolve_model_limits(m).value_or(TokenLimits{}).context_window, 1000000u);
    // Case counts; a model the preset lists without limits has none.
    EXPECT_EQ(resolve_model_limits(model_row("deepseek", "", std::nullopt, "DeepSeek-Flash")),
              std::nullopt);
    EXPECT_EQ(resolve_model_limits(model_row("zhipu", "", std::nullopt, "glm-5.3")), std::nullopt);

    // max_tokens 100000 on a preset output limit of 65536: 65536; an absent
    // max_tokens falls back to the preset's limit capped at 8192.
    AiModel groq = model_row("groq", "", std::nullopt, "openai/gpt-oss-120b");
    groq.max_tokens = 100000;
    EXPECT_EQ(configured_output_limit(groq), 65536);
    groq.max_tokens.reset();
    // The switch of provider gives the request the Messages form, whose body shows the chosen
    // output limit as max_tokens.
    groq.provider = "anthropic_official";
    EXPECT_EQ(
        build_chat_http_request(shared_ai_http_client(), groq, Json{{"messages", Json::array()}})
            .body["max_tokens"],
        8192);
}

// The match on the provider name is exact. An unknown name, or a known one in other letter case,
// falls back to the OpenAI protocol.
TEST(ChatProtocol, PresetsDecide) {
    EXPECT_FALSE(provider_uses_openai_protocol("anthropic_official"));
    EXPECT_FALSE(provider_uses_openai_protocol("claude_code"));
    EXPECT_TRUE(provider_uses_anthropic_protocol("claude_code"));
    EXPECT_TRUE(provider_uses_openai_protocol("deepseek"));
    EXPECT_TRUE(provider_uses_openai_protocol("no_such_preset"));
    EXPECT_TRUE(provider_uses_openai_protocol("Anthropic_Official"));
    // An empty Anthropic address goes to the public base.
    auto request = build_provider_request(shared_ai_http_client(), "anthropic_official", "  ", " ",
                                          Json::object(), 5);
    EXPECT_EQ(request.url, "https://api.anthropic.com/v1/messages");
    // Just the version and content type headers: a key made of blanks must not add x-api-key.
    EXPECT_EQ(request.headers.size(), 2u);
}

// Returns a local port that nobody listens on. The port field stays 0 for bind, so the system
// picks a free port, and getsockname reads back which one. Since listen is never called and the
// socket is closed, a connection attempt there is refused.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The socket address holds the port in network byte order.
    return ntohs(a.sin_port);
}

// Goes through three ways of getting no answer, in an order that matters: a refused connection, a
// timeout and a cancel. The last one counts on the timed-out request having been recorded by the
// same fake.
TEST(ChatTransport, ClosedPortAndSilentListener) {
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    ChatRequest request = build_provider_request(shared_ai_http_client(), "ollama", url,
                                                 std::nullopt, Json{{"model", "m"}}, 10);
    // Replaces the address chosen by the builder, since the Ollama chat call goes to /api/chat.
    request.url = url + "/api/chat";
    auto refused = chat_completion_json(request, "ollama", request.body);
    ASSERT_FALSE(refused);
    std::string chain = error_chain_text(refused.error());
    // 111 is ECONNREFUSED on Linux.
    EXPECT_NE(chain.find("[io kind=ConnectionRefused os_error=Some(111)]"), std::string::npos)
        << chain;
    EXPECT_TRUE(describe_ollama_send_error(refused.error(), request.url)
                    .starts_with("无法连接到 Ollama 服务 (" + request.url +
                                 ")。请确认：\n1. Ollama 已启动"));

    AiFake fake;
    fake.start();
    velmora::test::FakeReply never = velmora::test::openai_chat_reply("late");
    // Far longer than the 300 ms limit set below, so the timeout is certain to end the wait before
    // any head arrives.
    never.head_delay = std::chrono::minutes(5);
    fake.set_default("POST", "/api/chat", never);
    request.url = fake.base_url() + "/api/chat";
    request.total_timeout = std::chrono::milliseconds(300);
    auto slow = chat_completion_json(request, "ollama", request.body);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().timed_out);
    EXPECT_NE(describe_ollama_send_error(slow.error(), request.url).find("原始错误: "),
              std::string::npos);

    // A cancel ends the wait for the answer's head at once.
    request.total_timeout.reset();
    CancelSignal cancel;
    // Waits for two requests because the timed-out one is already counted. The second is the one
    // to be cancelled, so the signal comes only after it has reached the service.
    std::thread canceller([&] {
        fake.wait_for_requests(2);
        cancel.cancel();
    });
    auto cancelled = chat_completion_json(request, "ollama", request.body, &cancel);
    // Joined before the assertion, because ASSERT_FALSE returns on failure and destroying a thread
    // that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "请求已取消");
}

}  // namespace
