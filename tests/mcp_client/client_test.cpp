// The MCP client against a scripted peer on the in-memory pipe: what real
// servers do that ours does not (a notification before the initialize
// reply, a ping of their own, paging), and the bounds of every wait.
#include "services/mcp_client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/mcp_client/byte_pipe.h"

namespace {

namespace mc = velmora::services::mcp_client;
using mc::OrderedJson;
using nlohmann::json;

// A peer that reads requests and answers through `script` (nothing when it
// returns null), and records every line it got.
class ScriptedPeer {
  public:
    using Script = std::function<std::vector<OrderedJson>(const OrderedJson&)>;
    // The thread starts in the constructor body, once every member it uses is built; thread_ is
    // also declared last, so end_, script_, the mutex and the list exist before the loop can touch
    // them.
    ScriptedPeer(std::unique_ptr<mc::PipeEnd> end, Script script)
        : end_(std::move(end)), script_(std::move(script)) {
        thread_ = std::thread([this] {
            std::string line;
            // The 20 s limit starts anew for each line. Any status but Ok, be it a timeout or a
            // closed pipe, ends the loop and with it the thread.
            while (end_->read_line(line, 1 << 20, mc::Clock::now() + std::chrono::seconds(20)) ==
                   mc::StreamStatus::Ok) {
                auto message = OrderedJson::parse(line);
                {
                    // The lock covers the append alone, so received() never has to wait for the
                    // script or for a slow write.
                    std::lock_guard lock(mutex_);
                    received_.push_back(message);
                }
                // One request may bring several messages. They go out in list order, each with its
                // own 5 s limit.
                for (auto& out : script_(message))
                    end_->write_line(out.dump(), mc::Clock::now() + std::chrono::seconds(5));
            }
        });
    }
    ~ScriptedPeer() {
        // Closing has to come before the join: otherwise the join could wait until the read limit
        // of the loop runs out.
        end_->close();
        thread_.join();
    }
    std::vector<OrderedJson> received() {
        // Hands out a copy made under the lock, so a test can walk it while the thread goes on
        // appending.
        std::lock_guard lock(mutex_);
        return received_;
    }
    void close() { end_->close(); }

  private:
    std::unique_ptr<mc::PipeEnd> end_;
    Script script_;
    std::mutex mutex_;
    std::vector<OrderedJson> received_;
    std::thread thread_;
};

OrderedJson reply(const OrderedJson& request, OrderedJson result) {
    // The id is copied from the request, because JSON-RPC pairs a reply with its request by id.
    return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// Answers initialize after a notification and a ping of its own, and tools/list
// with pages "a" then "b" and the cursor the test picks for the last page.
ScriptedPeer::Script server(std::optional<std::string> last_cursor) {
    // Captures the cursor by value, since the script runs on the peer's thread long after server()
    // has returned.
    return [last_cursor](const OrderedJson& m) -> std::vector<OrderedJson> {
        // The client's answers to srv-1 and srv-2 carry no method. They must stop here, as the
        // lookup below needs the key to exist.
        if (!m.contains("method")) return {};
        std::string method = m["method"];
        // The reply stands last on purpose: the client meets a notification and two requests while
        // it still waits for its own answer.
        if (method == "initialize")
            return {
                {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}},
                {{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}},
                {{"jsonrpc", "2.0"}, {"id", "srv-2"}, {"method", "sampling/createMessage"}},
                reply(m, {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}})};
        if (method == "tools/list") {
            // Only the presence of a cursor picks the page, not its value: no cursor gives "a" and
            // next "p2", any cursor gives "b". The request must therefore carry params even when
            // there is no cursor.
            bool second = m["params"].contains("cursor");
            // The schema puts "type" before "a", against alphabetical order, so a client that
            // sorts keys is caught when the test compares the dumped text.
            OrderedJson page = {{"tools",
                                 {{{"name", second ? "b" : "a"},
                                   {"inputSchema", {{"type", "object"}, {"a", 1}}}}}}};
            if (!second)
                page["nextCursor"] = "p2";
            else if (last_cursor)
                page["nextCursor"] = *last_cursor;
            return {reply(m, page)};
        }
        if (method == "tools/call") return {};  // never answers
        return {};
    };
}

TEST(McpClient, HandshakeAcceptsNotificationsAndAnswersServerRequests) {
    auto [ours, theirs] = mc::make_pipe(65536);
    ScriptedPeer peer(std::move(theirs), server(std::nullopt));
    auto client = mc::McpClient::connect(std::move(ours), std::chrono::seconds(10));
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a client.
    ASSERT_TRUE(client) << client.error();
    auto tools = (*client)->list_all_tools(std::chrono::seconds(10));
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[1].name, "b");
    // Three things are checked at once: a missing description turns into null, inputSchema is
    // renamed, and the schema keeps its key order.
    EXPECT_EQ((*tools)[0].to_json().dump(),
              R"({"name":"a","description":null,"input_schema":{"type":"object","a":1}})");

    // Taken after the listing rather than right after connect: two answered tools/list requests
    // show that the peer has read on past the handshake.
    auto got = peer.received();
    EXPECT_EQ(got[0]["method"], "initialize");
    EXPECT_EQ(got[0]["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(got[0]["params"]["capabilities"], json::object());
    // Flags instead of positions, since the test does not fix the order in which these three
    // messages arrive.
    bool ping_answered = false, sampling_refused = false, initialized = false;
    for (auto& m : got) {
        // The null default keeps messages without an id from matching, and a numeric id of the
        // client's own never equals the string.
        if (m.value("id", json()) == "srv-1" && m.contains("result")) ping_answered = true;
        if (m.value("id", json()) == "srv-2" && m.contains("error")) sampling_refused = true;
        if (m.value("method", "") == "notifications/initialized") initialized = true;
    }
    EXPECT_TRUE(ping_answered);
    EXPECT_TRUE(sampling_refused);
    EXPECT_TRUE(initialized);
}

TEST(McpClient, RepeatedCursorTimeoutAndClosedPipeFail) {
    auto [ours, theirs] = mc::make_pipe(65536);
    ScriptedPeer peer(std::move(theirs), server(std::string("p2")));
    auto client = mc::McpClient::connect(std::move(ours), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error();
    // Page one names "p2", and the request for "p2" returns "p2" again. Following it would loop
    // until the 10 s limit, so the error text must be the one for a repeated cursor, not a
    // timeout.
    auto tools = (*client)->list_all_tools(std::chrono::seconds(10));
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), "服务器重复返回同一个分页游标");

    // The script stays silent on tools/call, so only the 200 ms limit can end this wait.
    auto call = (*client)->call_tool("slow", std::nullopt, std::chrono::milliseconds(200));
    ASSERT_FALSE(call);
    EXPECT_NE(call.error().find("超时"), std::string::npos) << call.error();

    peer.close();
    // With 10 s allowed, the text must still report the lost connection: the closed pipe is
    // noticed, not waited out.
    auto after = (*client)->call_tool("x", json::object(), std::chrono::seconds(10));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "连接已断开");
}

TEST(McpClient, HandshakeWithoutAnswerIsBounded) {
    auto [ours, theirs] = mc::make_pipe(65536);
    ScriptedPeer peer(std::move(theirs),
                      [](const OrderedJson&) { return std::vector<OrderedJson>{}; });
    // The pipe stays open and the peer keeps reading, so this is silence rather than a disconnect.
    // The error has to name the request that got no answer.
    auto client = mc::McpClient::connect(std::move(ours), std::chrono::milliseconds(200));
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find("initialize"), std::string::npos) << client.error();
}

TEST(McpClient, ResultTextJoinsTextItemsOnly) {
    // Each case sets either text or error. An empty text is a success without any text item, as
    // with an image alone or no content at all, while an unset text means failure. In the first
    // case "a" and "b" join to "ab" with no separator for the image between them.
    struct Case {
        const char* result;
        std::optional<std::string> text;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
         "ab",
         {}},
        {R"({"content":[{"type":"image","data":"x","mimeType":"image/png"}]})", "", {}},
        {R"({"content":[{"type":"text","text":"boom"}],"isError":true})", {}, "工具返回错误: boom"},
        {R"({})", "", {}},
    };
    for (const auto& c : cases) {
        auto r = mc::tool_result_text(OrderedJson::parse(c.result));
        // A case without text must set error, because the other branch dereferences it unchecked.
        if (c.text) {
            ASSERT_TRUE(r) << c.result;
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r) << c.result;
            EXPECT_EQ(r.error(), *c.error);
        }
    }
}

}  // namespace
