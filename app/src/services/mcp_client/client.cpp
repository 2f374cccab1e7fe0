/*
 * Runs JSON-RPC calls over a line stream by pairing a waiting caller with a reader thread. A
 * request enters a slot under a fresh id, sends its line and sleeps; the reader parses each
 * incoming line, fills the slot with that id and wakes the callers, and the caller removes its own
 * slot. When the stream ends, the reader fails the open slots and later requests get the stored
 * reason. The handshake and the tool calls are built on that one request path. One lock keeps
 * written lines whole, another guards the slots.
 */
#include "services/mcp_client/client.h"

#include <fmt/format.h>

#include <set>

#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/mcp_session.h"

namespace velmora::services::mcp_client {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::mcp_client";
// How long the reader waits before it looks whether it should stop.
constexpr Millis kReaderTick{200};
// An answer of ours to a server's request must not hold the reader long.
constexpr Millis kAnswerWrite{5000};

std::string seconds_text(Millis m) {
    return fmt::format("{}", static_cast<double>(m.count()) / 1000.0);
}

// The TimedOut text is also compared in request() to recognise a send that ran out of time, so it
// must differ from the other texts.
std::string status_text(StreamStatus s) {
    switch (s) {
        case StreamStatus::Ok:
            return "ok";
        case StreamStatus::Closed:
            return "连接已断开";
        case StreamStatus::TimedOut:
            return "写入超时";
        case StreamStatus::TooLong:
            return "消息过长";
        case StreamStatus::Failed:
            return "读写失败";
    }
    return "读写失败";
}

OrderedJson rpc_error(const OrderedJson& id, int code, std::string_view message) {
    OrderedJson e = OrderedJson::object();
    e["code"] = code;
    e["message"] = message;
    OrderedJson r = OrderedJson::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = std::move(e);
    return r;
}

}  // namespace

OrderedJson McpToolInfo::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["name"] = name;
    // An absent description is written as null, so the key is there for each tool.
    j["description"] = description ? OrderedJson(*description) : OrderedJson(nullptr);
    j["input_schema"] = input_schema;
    return j;
}

OrderedJson tools_to_json(const std::vector<McpToolInfo>& tools) {
    OrderedJson out = OrderedJson::array();
    for (const auto& t : tools) out.push_back(t.to_json());
    return out;
}

McpClient::McpClient(std::unique_ptr<LineStream> stream) : stream_(std::move(stream)) {
    // Started in the constructor body, when the members the reader uses have all been initialised.
    reader_ = std::thread([this] { read_loop(); });
}

McpClient::~McpClient() {
    // Set before the stream closes, so the reader reports a deliberate close and not a lost
    // connection.
    stopping_ = true;
    stream_->close();
    // The reader uses this object's members, so they must outlive it.
    if (reader_.joinable()) reader_.join();
}

std::expected<std::shared_ptr<McpClient>, std::string> McpClient::connect(
    std::unique_ptr<LineStream> stream, Millis handshake_timeout) {
    // The constructor is private, which rules out make_shared. On each error return below, the
    // last reference goes and the destructor closes the stream and joins the reader.
    std::shared_ptr<McpClient> client(new McpClient(std::move(stream)));
    OrderedJson params = OrderedJson::object();
    params["protocolVersion"] = kClientProtocolVersion;
    params["capabilities"] = OrderedJson::object();
    params["clientInfo"] = {{"name", "velmora-mcp-client"}, {"version", "1.0.0"}};
    auto result = client->request("initialize", std::move(params), handshake_timeout);
    if (!result) return std::unexpected(result.error());
    if (!result->is_object()) return std::unexpected(std::string("initialize 的回复不是对象"));
    client->server_info_ = std::move(*result);
    // A notification carries no id and gets no reply, so it bypasses request(). Its deadline
    // starts anew: the whole exchange may take up to twice handshake_timeout.
    OrderedJson initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    std::string why;
    if (!client->send(initialized, Clock::now() + handshake_timeout, why))
        return std::unexpected(why);
    return client;
}

bool McpClient::closed() const {
    std::lock_guard lock(mutex_);
    return ended_.has_value();
}

bool McpClient::send(const OrderedJson& message, Clock::time_point deadline, std::string& why) {
    // Without indentation the dump is a single line, as line breaks inside strings are escaped.
    // Invalid UTF-8 is replaced instead of throwing.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Held for the whole line: PipeEnd writes the text and its newline separately, and another
    // message must not land between them.
    std::lock_guard lock(write_mutex_);
    auto status = stream_->write_line(line, deadline);
    if (status == StreamStatus::Ok) return true;
    why = status_text(status);
    return false;
}

std::expected<OrderedJson, std::string> McpClient::request(std::string_view method,
                                                           OrderedJson params, Millis timeout) {
    // One deadline covers both sending and waiting for the reply.
    auto deadline = Clock::now() + timeout;
    std::int64_t id;
    {
        // The check and the insertion share one lock with end(): either the request sees ended_
        // here, or end() finds its slot and fails it. None is left waiting for a reader that has
        // gone.
        std::lock_guard lock(mutex_);
        if (ended_) return std::unexpected(*ended_);
        id = ++next_id_;
        // Entered before sending, because the reply may arrive before send() returns.
        pending_.emplace(id, Pending{});
    }
    OrderedJson message = OrderedJson::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    std::string why;
    if (!send(message, deadline, why)) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
        // The reader's reason for the end takes precedence over the plain write status.
        if (ended_) return std::unexpected(*ended_);
        return std::unexpected(
            why == status_text(StreamStatus::TimedOut)
                ? fmt::format("发送 {} 超时（{} 秒）", method, seconds_text(timeout))
                : why);
    }
    std::unique_lock lock(mutex_);
    // The iterator stays valid while the lock is released in the wait: other requests insert and
    // erase only their own ids, which does not disturb a map's other elements.
    auto it = pending_.find(id);
    answered_.wait_until(lock, deadline, [&] { return it->second.done; });
    if (!it->second.done) {
        // With the slot gone, a reply that comes later finds no id and is dropped.
        pending_.erase(it);
        return std::unexpected(
            fmt::format("等待 {} 的回复超时（{} 秒）", method, seconds_text(timeout)));
    }
    auto outcome = std::move(it->second.outcome);
    pending_.erase(it);
    return outcome;
}

void McpClient::read_loop() {
    std::string line;
    while (true) {
        auto status = stream_->read_line(line, vl_core::kMaxLineBytes, Clock::now() + kReaderTick);
        if (status == StreamStatus::TimedOut) {
            if (stopping_) return end("连接已关闭");
            continue;
        }
        if (status == StreamStatus::TooLong) {
            // The rest of that line cannot be told from the next message.
            stream_->close();
            return end(fmt::format("服务器的一条消息超过 {} 字节", vl_core::kMaxLineBytes));
        }
        if (status != StreamStatus::Ok) return end(stopping_ ? "连接已关闭" : "连接已断开");
        // Only the newline is stripped from a line, so an empty one ended by CRLF arrives as a
        // lone carriage return.
        if (line.empty() || line == "\r") continue;
        auto message = vl_core::read_ordered_json_input(line);
        if (!message) {
            vl_core::log::warn(kLogTarget, "[mcp-client] 忽略一条无法解析的消息: {}",
                               message.error().message);
            // One unreadable line does not end the connection; a request it was meant to answer
            // runs to its deadline.
            continue;
        }
        handle_message(std::move(*message));
    }
}

void McpClient::handle_message(OrderedJson message) {
    if (!message.is_object()) return;
    auto method = message.find("method");
    auto id = message.find("id");
    // Looked at before the id: the server numbers its own requests, and such an id may equal one
    // of ours without being a reply to it.
    if (method != message.end()) {
        if (id == message.end()) return;  // a notification: nothing to answer
        OrderedJson answer;
        if (method->is_string() && *method == "ping") {
            answer = {{"jsonrpc", "2.0"}, {"id", *id}, {"result", OrderedJson::object()}};
        } else {
            answer = rpc_error(*id, vl_core::kMethodNotFound, "method not found");
        }
        std::string why;
        (void)send(answer, Clock::now() + kAnswerWrite, why);
        return;
    }
    // Our ids are integers, so a string or null id cannot belong to a slot.
    if (id == message.end() || !id->is_number_integer()) return;
    std::expected<OrderedJson, std::string> outcome;
    // An error wins if a reply carries both members. The outcome is built before the lock is
    // taken, which keeps the locked part short.
    if (auto error = message.find("error"); error != message.end()) {
        std::string text = "未知错误";
        int code = 0;
        if (error->is_object()) {
            if (auto m = error->find("message"); m != error->end() && m->is_string())
                text = m->get<std::string>();
            if (auto c = error->find("code"); c != error->end() && c->is_number_integer())
                code = c->get<int>();
        }
        outcome = std::unexpected(fmt::format("MCP error {}: {}", code, text));
    } else if (auto result = message.find("result"); result != message.end()) {
        outcome = std::move(*result);
    } else {
        outcome = std::unexpected(std::string("回复既无 result 也无 error"));
    }
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end() || it->second.done) return;  // late or unknown: dropped
    it->second.done = true;
    it->second.outcome = std::move(outcome);
    // All requests share this condition variable, so waking just one could pick a caller whose
    // slot is still open.
    answered_.notify_all();
}

void McpClient::end(std::string why) {
    std::lock_guard lock(mutex_);
    // The first reason is kept for later requests.
    if (!ended_) ended_ = why;
    for (auto& [id, p] : pending_) {
        // A reply already delivered but not yet collected by its caller is left intact.
        if (p.done) continue;
        p.done = true;
        p.outcome = std::unexpected(why);
    }
    answered_.notify_all();
}

std::expected<std::vector<McpToolInfo>, std::string> McpClient::list_all_tools(Millis timeout) {
    std::vector<McpToolInfo> tools;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (int page = 0;; ++page) {
        // Pages 0 to 99 are fetched; a cursor on the hundredth leads here and fails the listing
        // instead of returning a partial one.
        if (page == kMaxToolPages)
            return std::unexpected(fmt::format("工具列表超过 {} 页", kMaxToolPages));
        OrderedJson params = OrderedJson::object();
        if (cursor) params["cursor"] = *cursor;
        auto result = request("tools/list", std::move(params), timeout);
        if (!result) return std::unexpected(result.error());
        // On a value that is not an object, find gives end(), so the type may be tested
        // afterwards.
        auto list = result->find("tools");
        if (!result->is_object() || list == result->end() || !list->is_array())
            return std::unexpected(std::string("tools/list 的回复没有 tools 数组"));
        for (auto& tool : *list) {
            // One tool without a string name fails the whole list, while an unusable description
            // or schema just leaves the default.
            if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string())
                return std::unexpected(std::string("tools/list 的回复中有工具缺少 name"));
            McpToolInfo info;
            info.name = tool["name"].get<std::string>();
            if (auto d = tool.find("description"); d != tool.end() && d->is_string())
                info.description = d->get<std::string>();
            if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object())
                info.input_schema = std::move(*s);
            tools.push_back(std::move(info));
        }
        auto next = result->find("nextCursor");
        if (next == result->end() || !next->is_string()) break;
        cursor = next->get<std::string>();
        // Remembering every cursor also catches longer cycles: a, b, a stops at the third page.
        if (!cursors.insert(*cursor).second)
            return std::unexpected(std::string("服务器重复返回同一个分页游标"));
    }
    return tools;
}

std::expected<OrderedJson, std::string> McpClient::call_tool(
    std::string_view name, const std::optional<nlohmann::json>& arguments, Millis timeout) {
    OrderedJson params = OrderedJson::object();
    params["name"] = name;
    // Converted through text from json to ordered_json; the members go out in json's sorted key
    // order.
    if (arguments) params["arguments"] = OrderedJson::parse(arguments->dump());
    auto result = request("tools/call", std::move(params), timeout);
    if (!result) return result;
    if (!result->is_object()) return std::unexpected(std::string("tools/call 的回复不是对象"));
    // A tool's own failure is still a result here; its isError flag is read in tool_result_text.
    return result;
}

std::expected<std::optional<nlohmann::json>, std::string> call_arguments(
    const std::optional<nlohmann::json>& arguments) {
    // Success with an empty optional, which makes call_tool leave the member out.
    if (!arguments || arguments->is_null()) return std::optional<nlohmann::json>{};
    if (arguments->is_object()) return arguments;
    return std::unexpected(
        fmt::format("arguments 必须是 JSON object 或 null，收到: {}",
                    arguments->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

ToolResultText read_tool_result(const OrderedJson& result) {
    ToolResultText out;
    if (!result.is_object()) return out;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
        for (const auto& item : *content) {
            if (!item.is_object()) continue;
            auto type = item.find("type");
            auto t = item.find("text");
            // A type that is not a string simply compares unequal. Texts "a" and "b" with an image
            // between them give "ab".
            if (type == item.end() || *type != "text" || t == item.end() || !t->is_string())
                continue;
            out.text += t->get_ref<const std::string&>();
        }
    }
    auto is_error = result.find("isError");
    // A missing or non-boolean flag counts as no error.
    out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
    return out;
}

std::expected<std::string, std::string> tool_result_text(const OrderedJson& result) {
    auto read = read_tool_result(result);
    if (read.is_error) return std::unexpected(fmt::format("工具返回错误: {}", read.text));
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(read.text);
}

}  // namespace velmora::services::mcp_client
