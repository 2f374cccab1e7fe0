// Request addresses, the HTML test and the context-overflow test.
#include <gtest/gtest.h>

#include "provdeck/client.h"
#include "services/ai/chat_client.h"

namespace {

using provdeck::client::endpoint_url;
using provdeck::client::is_context_length_error;
using provdeck::client::looks_like_html;

// The two segments follow different rules. For messages, /v1 is added unless the base already ends
// in a version or in #; for chat/completions no version is ever added.
TEST(EndpointUrl, JoinsBaseAndSegment) {
    struct Case {
        const char* base;
        const char* segment;
        const char* want;
    };
    // Outer blanks, a closing slash and a closing # are removed before joining. A base that
    // already ends in an endpoint does not get it twice, and /v1/chat/completions turns into
    // /v1/messages. The ending v1beta does not count as a version, so that row gets a further /v1.
    const Case cases[] = {
        {"https://api.x.com/v1", "chat/completions", "https://api.x.com/v1/chat/completions"},
        {"https://api.x.com/v1/", "chat/completions", "https://api.x.com/v1/chat/completions"},
        {"https://api.x.com/v1#", "chat/completions", "https://api.x.com/v1/chat/completions"},
        {" https://api.x.com/openai/chat/completions ", "chat/completions",
         "https://api.x.com/openai/chat/completions"},
        {"https://api.x.com", "chat/completions", "https://api.x.com/chat/completions"},
        {"https://api.x.com", "messages", "https://api.x.com/v1/messages"},
        {"https://api.x.com/api/anthropic", "messages",
         "https://api.x.com/api/anthropic/v1/messages"},
        {"https://api.x.com/api/anthropic#", "messages",
         "https://api.x.com/api/anthropic/messages"},
        {"https://api.x.com/v1/chat/completions", "messages", "https://api.x.com/v1/messages"},
        {"https://api.x.com/v2", "messages", "https://api.x.com/v2/messages"},
        {"https://api.x.com/v1/messages", "messages", "https://api.x.com/v1/messages"},
        {"https://api.x.com/v1beta", "messages", "https://api.x.com/v1beta/v1/messages"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint_url(c.base, c.segment), c.want) << c.base << " + " << c.segment;
}

TEST(EndpointUrl, VersionedBase) {
    using provdeck::client::versioned_base_url;
    EXPECT_EQ(versioned_base_url(" https://h/ "), "https://h/v1");
    EXPECT_EQ(versioned_base_url("https://h/v2/messages"), "https://h/v2");
    EXPECT_EQ(versioned_base_url("https://h/api/anthropic#"), "https://h/api/anthropic");
    EXPECT_EQ(versioned_base_url("https://h/v1/chat/completions/"), "https://h/v1");
    EXPECT_EQ(versioned_base_url(""), "");
}

TEST(EndpointUrl, OllamaBase) {
    using velmora::services::ai::normalize_base_url;
    EXPECT_EQ(normalize_base_url(" http://localhost:11434/v1/# "), "http://localhost:11434");
    EXPECT_EQ(normalize_base_url("http://localhost:11434/"), "http://localhost:11434");
    // Only one /v1 is taken off, not every repeated one.
    EXPECT_EQ(normalize_base_url("http://h/v1/v1"), "http://h/v1");
}

TEST(LooksLikeHtml, Cases) {
    // The byte order mark and the blanks before the first tag are skipped, and the doctype matches
    // in any letter case.
    EXPECT_TRUE(looks_like_html("\xEF\xBB\xBF  <!DOCTYPE HTML><html></html>"));
    EXPECT_TRUE(looks_like_html("<HTML lang=en>"));
    EXPECT_TRUE(looks_like_html("<?xml version='1.0'?>\n<html>"));
    // The tag sits inside a JSON string. Taking this for a page would hide a real error message.
    EXPECT_FALSE(looks_like_html("{\"error\": \"<html>\"}"));
    EXPECT_FALSE(looks_like_html(""));
    // Here <html> starts only at offset 605, after 5 characters of <div> and 600 of filler, which
    // is too far in to count.
    EXPECT_FALSE(looks_like_html("<div>" + std::string(600, 'x') + "<html>"));
}

// Status 413 is enough without any text, and 500 is not accepted even with a clear phrase.
// Statuses 400 and 422 depend on the wording.
TEST(ContextLength, StatusesAndPhrases) {
    EXPECT_TRUE(is_context_length_error(413, ""));
    EXPECT_FALSE(is_context_length_error(500, "maximum context length"));
    // This complains about the requested output size, not the length of the conversation, so
    // max_tokens alone must not count. The next case mentions it too but also names the context
    // window, and that decides.
    EXPECT_FALSE(is_context_length_error(400, "max_tokens must be less than or equal to 8192"));
    EXPECT_TRUE(is_context_length_error(
        422, "max_tokens plus the input length exceeds the context window"));
    // Each entry has to be recognised by itself under both statuses. The second one has capitals
    // inside the phrase, so letter case must not matter.
    const char* phrases[] = {"context_length_exceeded",
                             "This model's Maximum Context Length is 8192",
                             "context length",
                             "context window",
                             "prompt is too long: 9000 tokens > 8000 maximum",
                             "prompt too long",
                             "too many tokens",
                             "exceeds the maximum number of tokens",
                             "exceeded model token limit",
                             "input is too long",
                             "input length",
                             "input tokens exceed",
                             "请求内容过长",
                             "超长",
                             "输入长度",
                             "超过最大长度",
                             "上下文长度",
                             "超出模型"};
    for (const char* p : phrases) {
        EXPECT_TRUE(is_context_length_error(400, p)) << p;
        EXPECT_TRUE(is_context_length_error(422, p)) << p;
    }
    EXPECT_FALSE(is_context_length_error(400, "bad request"));
}

}  // namespace
