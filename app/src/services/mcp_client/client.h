// The MCP client of the desktop program: JSON-RPC 2.0 over a LineStream, used
// for the in-process server and for outside servers started as children.
// One reader thread per connection takes every message: replies go to the
// request with their id, notifications are accepted at any time (some
// servers send one before their initialize reply), a ping of the server is
// answered and its other requests are refused, since the client announces
// no capabilities. Any number of threads may send requests at once; every
// wait has a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/mcp_client/line_stream.h"

namespace velmora::services::mcp_client {

using OrderedJson = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

// The protocol revision the client asks for.
inline constexpr std::string_view kClientProtocolVersion = "2025-11-25";
// A tool list that still has a cursor after this many pages is refused: a
// server that repeats its cursor would otherwise keep the client forever.
inline constexpr int kMaxToolPages = 100;

// One listed tool, as the UI and the chat see it.
struct McpToolInfo {
    std::string name;
    std::optional<std::string> description;
    OrderedJson input_schema = OrderedJson::object();  // members in the order received

    OrderedJson to_json() const;
};

class McpClient {
  public:
    // Runs the initialization exchange over `stream` and returns the ready
    // client; the error is the reason the exchange failed (the stream is
    // closed then).
    static std::expected<std::shared_ptr<McpClient>, std::string> connect(
        std::unique_ptr<LineStream> stream, Millis handshake_timeout);

    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    // Closes the stream and waits for the reader to end.
    ~McpClient();

    // One request; its result, or the reason it failed (a JSON-RPC error of
    // the server, a closed connection, the deadline).
    std::expected<OrderedJson, std::string> request(std::string_view method, OrderedJson params,
                                                    Millis timeout);

    // Every page of tools/list, in the server's order; `timeout` is per page.
    std::expected<std::vector<McpToolInfo>, std::string> list_all_tools(Millis timeout);

    // tools/call with the arguments object, or none; the raw result.
    std::expected<OrderedJson, std::string> call_tool(
        std::string_view name, const std::optional<nlohmann::json>& arguments, Millis timeout);

    // The server's initialize result.
    const OrderedJson& server_info() const { return server_info_; }
    // True once the connection has ended.
    bool closed() const;

  private:
    struct Pending {
        bool done = false;
        std::expected<OrderedJson, std::string> outcome;
    };

    explicit McpClient(std::unique_ptr<LineStream> stream);
    void read_loop();
    void handle_message(OrderedJson message);
    bool send(const OrderedJson& message, Clock::time_point deadline, std::string& why);
    void end(std::string why);

    std::unique_ptr<LineStream> stream_;
    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::int64_t, Pending> pending_;  // GUARDED_BY(mutex_)
    std::optional<std::string> ended_;         // GUARDED_BY(mutex_): why the connection ended
    std::int64_t next_id_ = 0;                 // GUARDED_BY(mutex_)
    std::atomic<bool> stopping_{false};
    OrderedJson server_info_;
    std::thread reader_;
};

// The `arguments` of a tool call as the commands take it: none for absent or
// null, the object itself, else "arguments 必须是 JSON object 或 null，收到: {}".
std::expected<std::optional<nlohmann::json>, std::string> call_arguments(
    const std::optional<nlohmann::json>& arguments);

// A tool result read: the texts of its text items joined with nothing
// between them (other items are skipped) and whether it is marked an error.
struct ToolResultText {
    std::string text;
    bool is_error = false;
};
ToolResultText read_tool_result(const OrderedJson& result);

// read_tool_result's text; a result marked as an error fails with
// "工具返回错误: {}" and that text.
std::expected<std::string, std::string> tool_result_text(const OrderedJson& result);

// The tool array as JSON for the UI.
OrderedJson tools_to_json(const std::vector<McpToolInfo>& tools);

}  // namespace velmora::services::mcp_client
