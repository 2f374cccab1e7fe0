#include "vl_core/mcp_session.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vl_core/json_input.h"

namespace vl_core {

namespace {

using nlohmann::ordered_json;

bool valid_id(const nlohmann::json& id) {
    return id.is_string() || id.is_number_integer();
}

// The id to answer with: the message's own when it is one a request may
// carry (a string or an integer), else null. Nothing else is ever copied
// back: a client's arbitrary value has no place in the answer.
ordered_json id_of(const nlohmann::json& message) {
    if (!message.is_object()) return nullptr;
    auto it = message.find("id");
    if (it == message.end() || !valid_id(*it)) return nullptr;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    return it->get<std::int64_t>();
}

ordered_json response(ordered_json id, ordered_json result) {
    ordered_json r = ordered_json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = std::move(id);
    r["result"] = std::move(result);
    return r;
}

ordered_json error_response(ordered_json id, int code, std::string message) {
    ordered_json error = ordered_json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    ordered_json r = ordered_json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = std::move(id);
    r["error"] = std::move(error);
    return r;
}

enum class LineRead { Line, TooLong, End, Failed };

// Reads one line (its line break dropped) into `line`, keeping at most
// `max_bytes`: the rest of a longer line is read and dropped. End is the end
// of input with nothing read; a last line without a line break is a line.
LineRead read_bounded_line(std::FILE* in, std::string& line, std::size_t max_bytes) {
    line.clear();
    bool too_long = false, any = false;
    errno = 0;
    while (true) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            if (std::ferror(in)) return LineRead::Failed;
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (too_long) continue;
        if (line.size() == max_bytes) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return too_long ? LineRead::TooLong : LineRead::Line;
}

}  // namespace

std::optional<ordered_json> McpSession::handle_message(const nlohmann::json& message) {
    if (!message.is_object()) {
        return error_response(
            nullptr, kInvalidRequest,
            message.is_array() ? "batch requests are not supported" : "invalid request");
    }
    auto method_it = message.find("method");
    bool has_id = message.contains("id");
    auto version = message.find("jsonrpc");
    bool v2 = version != message.end() && version->is_string() && *version == "2.0";

    if (method_it == message.end()) {
        // A response or error of the client: this server sends no requests.
        if (v2 && has_id && (message.contains("result") || message.contains("error")))
            return std::nullopt;
        return error_response(id_of(message), kInvalidRequest, "invalid request");
    }
    if (!v2 || !method_it->is_string() || (has_id && !valid_id(message["id"])))
        return error_response(id_of(message), kInvalidRequest, "invalid request");
    const auto& method = method_it->get_ref<const std::string&>();

    if (!has_id) {
        // Notifications need no answer; the one that matters ends the handshake.
        if (method == "notifications/initialized" && phase_ == Phase::AwaitingInitialized)
            phase_ = Phase::Ready;
        return std::nullopt;
    }

    ordered_json id = id_of(message);
    // Some clients probe with a method of a newer protocol revision before
    // they initialize; it is answered "method not found" and the client may
    // still initialize. A served method before initialize breaks the exchange.
    if (phase_ == Phase::AwaitingInitialize && !CoreServer::serves(method))
        return error_response(std::move(id), kMethodNotFound, method);
    if (phase_ == Phase::AwaitingInitialize && method != "initialize" && method != "ping") {
        phase_ = Phase::Broken;
        failure_ = fmt::format("初始化之前收到了请求 {}，应先发送 initialize", method);
        return error_response(std::move(id), kInvalidRequest, failure_);
    }

    static const nlohmann::json kNoParams = nlohmann::json::object();
    auto p = message.find("params");
    const nlohmann::json& params = p != message.end() && !p->is_null() ? *p : kNoParams;
    auto result = server_.handle_request(method, params);
    if (method == "initialize" && phase_ == Phase::AwaitingInitialize && result)
        phase_ = Phase::AwaitingInitialized;
    if (!result) return error_response(std::move(id), result.error().code, result.error().message);
    return response(std::move(id), std::move(*result));
}

std::optional<ordered_json> McpSession::handle_line(std::string_view line) {
    auto message = read_json_input(line);
    if (message) return handle_message(*message);
    if (message.error().kind == JsonInputError::Kind::TooDeep) {
        // The text was well-formed, so a plain id at its top level is the
        // client's own and the answer reaches the waiting call.
        return error_response(id_of(message.error().shallow), kParseError,
                              "parse error: " + message.error().message);
    }
    return error_response(nullptr, kParseError, "parse error");
}

Result<void> serve_stdio(McpSession& session, std::FILE* in, std::FILE* out,
                         const std::function<void()>& on_ready) {
    auto start_failure = [](std::string cause) {
        Error e = Error::internal("启动 stdio MCP 服务失败");
        e.cause = std::move(cause);
        return std::unexpected(std::move(e));
    };
    bool ready = false;
    std::string buffer;
    auto write_answer = [&](const ordered_json& answer) -> bool {
        std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
        return std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
               std::fflush(out) == 0;
    };
    auto write_failure = [&]() -> Result<void> {
        std::string reason = fmt::format("写入标准输出失败: {}", std::strerror(errno));
        if (!ready) return start_failure(reason);
        return std::unexpected(Error::internal(reason));
    };
    while (true) {
        LineRead read = read_bounded_line(in, buffer, kMaxLineBytes);
        if (read == LineRead::Failed) {
            std::string reason = fmt::format("读取标准输入失败: {}", std::strerror(errno));
            if (!ready) return start_failure(reason);
            return std::unexpected(Error::internal(reason));
        }
        if (read == LineRead::End) break;
        if (read == LineRead::TooLong) {
            if (!write_answer(error_response(
                    nullptr, kParseError,
                    fmt::format("parse error: message longer than {} bytes", kMaxLineBytes))))
                return write_failure();
            continue;
        }
        std::string_view line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

        auto answer = session.handle_line(line);
        if (answer && !write_answer(*answer)) return write_failure();
        if (session.phase() == McpSession::Phase::Broken) return start_failure(session.failure());
        if (!ready && session.phase() == McpSession::Phase::Ready) {
            ready = true;
            if (on_ready) on_ready();
        }
    }
    if (!ready) return start_failure("初始化完成之前输入流已结束");
    return {};
}

}  // namespace vl_core
