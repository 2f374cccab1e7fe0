// The tool call runner of the tool-calling chat turn.
#include "services/ai/tool_runner.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "database/mcp.h"
#include "services/ai/builtin_tools.h"
#include "services/ai/chat_context.h"
#include "services/ai/chat_events.h"
#include "services/ai/chat_store.h"
#include "services/ai/import_request.h"
#include "services/ai_import.h"
#include "services/mcp_client/external.h"
#include "services/mcp_client/internal.h"
#include "services/mcp_client/self_registration.h"
#include "vl_core/catalog.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

using skills::OfferedTool;
using skills::ToolRoute;

constexpr std::uint64_t kMinResultBudget = 4000;
constexpr const char* kOutOfScope = "该笔记不在当前对话限定的文件夹范围内，无法访问。";

AppError refusal(std::string text) {
    return AppError::custom(std::move(text));
}

std::string not_offered(std::string_view name) {
    return fmt::format("未知工具: {}（本轮没有提供这个工具，请只调用工具列表里的工具）", name);
}

// Compact JSON; the fallback when the value holds text that is not UTF-8.
std::string compact(const nlohmann::ordered_json& value, std::string_view fallback) {
    // The strict handler makes dump throw on text that is not UTF-8. Callers pass a fallback of
    // the same JSON shape, so one bad string costs the whole array, yet the model still reads
    // valid JSON.
    try {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (...) {
        return std::string(fallback);
    }
}

// A result of the in-process server in a conversation limited to folders:
// notes outside them are withheld.
std::string filter_to_scope(std::string text, const std::vector<std::int64_t>& scope) {
    auto parsed = vl_core::read_ordered_json_input(text);
    if (!parsed) return text;
    if (parsed->is_array()) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        // A folder_id that is null or not in the list drops the element, while an object without
        // folder_id stays. With scope [3, 4], elements whose folder_id is 3, 9 and null leave only
        // the first.
        for (auto& element : *parsed)
            if (!element.is_object() || skills::note_in_scope(scope, element))
                kept.push_back(std::move(element));
        return compact(kept, "[]");
    }
    if (parsed->is_object()) {
        // An object that passes keeps its original text, whereas a filtered array is always
        // written anew in compact form.
        if (!parsed->contains("folder_id") || skills::note_in_scope(scope, *parsed)) return text;
        return compact(nlohmann::ordered_json{{"error", kOutOfScope}}, "{}");
    }
    return text;
}

// The text of a finished MCP call, or the error of a failed one.
Result<std::string> mcp_result(std::expected<nlohmann::ordered_json, std::string> outcome,
                               std::string_view tool) {
    // A missing outcome means the call itself failed; is_error below means the server answered,
    // but with an error. Both become errors here, so run_tool_call records the status "error"
    // instead of handing the text on as a result.
    if (!outcome)
        return std::unexpected(
            refusal(fmt::format("call_tool({}) 失败: {}", tool, outcome.error())));
    auto read = mcp_client::read_tool_result(*outcome);
    if (read.is_error)
        return std::unexpected(refusal(fmt::format("MCP 工具返回错误: {}", read.text)));
    return std::move(read.text);
}

Result<std::string> run_internal(const ToolCallScope& scope, std::string_view tool,
                                 std::string_view args_json) {
    if (scope.state == nullptr) return std::unexpected(refusal("AppState 未就绪"));
    // The permission is asked for at each call, not when the list is built, so an offered write
    // tool can still be refused later in the turn. The check comes before the client is used.
    if (vl_core::is_write_tool(tool) && !ai_import::is_ai_writable(*scope.state)) {
        return std::unexpected(refusal(fmt::format(
            "AI 写权限已关闭。要让 AI 修改你的Velmora，请到 设置 → MCP 服务器 或 AI 问答页顶部 "
            "打开「AI 写权限」开关。被拦截的工具：{}",
            tool)));
    }
    // This copy of the shared pointer keeps the client alive until the call returns, even if the
    // state's own pointer is replaced meanwhile.
    std::shared_ptr<mcp_client::McpClient> client = scope.state->mcp_internal;
    if (!client) return std::unexpected(refusal("in-memory MCP server 未就绪"));
    auto args = TRY(skills::parse_tool_args(args_json));
    std::string text =
        TRY(mcp_result(client->call_tool(tool, args, mcp_client::kInternalRequest), tool));
    // The filter must run before the cut. Truncated JSON no longer parses, and filter_to_scope
    // returns text it cannot parse unchanged, so in the other order a long result would keep its
    // out-of-scope notes.
    if (scope.scope_folder_ids) text = filter_to_scope(std::move(text), *scope.scope_folder_ids);
    return skills::truncate_with_note(text, tool_result_budget(scope.model));
}

// The server row of an outside tool, refused when it is gone, disabled, or
// vl-mcp registered against this very database (its tools are the vl__
// ones, served in process).
Result<database::mcp::McpServer> usable_server(const ToolCallScope& scope, std::int64_t id,
                                               std::string_view tool) {
    // The row is read again for each call, so a server deleted or disabled after the turn's list
    // was built is refused here.
    auto row = TRY(database::mcp::get_mcp_server(scope.db, id));
    if (!row) return std::unexpected(refusal(fmt::format("MCP server {} 不存在", id)));
    // Tested before the enabled flag, so that even a disabled duplicate gets the message naming
    // the vl__ tool to call instead. It dereferences scope.state, which both callers check for
    // null first.
    if (mcp_client::is_self_registration(*row, skills::db_file_path(*scope.state))) {
        return std::unexpected(refusal(
            fmt::format("「{}」是对本Velmora的重复注册，已停用。请改用内置工具 {}{}（参数相同）。",
                        row->name, skills::kInternalPrefix, tool)));
    }
    if (!row->enabled)
        return std::unexpected(refusal(fmt::format("MCP server {} 已禁用", row->name)));
    return std::move(*row);
}

Result<std::string> run_external(const ToolCallScope& scope, const OfferedTool& offered,
                                 std::string_view args_json) {
    if (scope.state == nullptr || !offered.server_id)
        return std::unexpected(refusal("AppState 未就绪"));
    // usable_server has to succeed before connect_external_server runs, so that a refused row
    // never leads to a connection.
    const auto server = TRY(usable_server(scope, *offered.server_id, offered.tool_name));
    auto client = mcp_client::connect_external_server(*scope.state->external_clients, server);
    if (!client)
        return std::unexpected(
            refusal(fmt::format("spawn MCP server 失败: {}", client.error().display())));
    auto args = TRY(skills::parse_tool_args(args_json));
    const std::string text = TRY(mcp_result(
        (*client)->call_tool(offered.tool_name, args, mcp_client::external_timeouts().call),
        offered.tool_name));
    return skills::truncate_with_note(text, tool_result_budget(scope.model));
}

// "mcp__{id}__{tool}" that the turn did not offer: the most telling refusal,
// and nothing is started.
AppError refuse_external(const ToolCallScope& scope, std::string_view name) {
    const std::string_view rest = name.substr(skills::kExternalPrefix.size());
    // The first "__" ends the id, so the tool part may contain more of them: "mcp__12__a__b"
    // leaves "12__a__b", which splits into id "12" and tool "a__b".
    const auto split = rest.find("__");
    if (split == std::string_view::npos)
        return refusal(fmt::format("MCP 工具名格式错误: {}（应为 mcp__<id>__<name>）", name));
    const std::string_view id_text = rest.substr(0, split);
    const std::string_view tool = rest.substr(split + 2);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // from_chars reports success when it stops at the first character that is not a digit, so the
    // end pointer must be compared too; otherwise "12x" would pass as 12. A number beyond 64 bits
    // sets ec.
    if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size()) {
        return refusal(fmt::format("MCP 工具 server_id 解析失败: 「{}」不是 64 位整数", id_text));
    }
    if (scope.state == nullptr) return refusal("AppState 未就绪");
    // Called only for its error, which says why the server cannot be used. When the server is
    // fine, the tool itself was not offered, and the call is still refused.
    auto server = usable_server(scope, id, tool);
    if (!server) return server.error();
    return refusal(not_offered(name));
}

AppError refuse_internal(const ToolCallScope& scope, std::string_view name) {
    if (scope.state == nullptr) return refusal("AppState 未就绪");
    if (!scope.state->mcp_internal) return refusal("in-memory MCP server 未就绪");
    return refusal(not_offered(name));
}

Result<std::string> route(const ToolCallScope& scope, const ToolCall& call) {
    if (const OfferedTool* offered = scope.tools.find(call.name)) {
        // Every case returns, so the code after the switch sees only names that are not in the
        // turn's list.
        switch (offered->route) {
            case ToolRoute::Import:
                return ai_import::request_import(scope.state, scope.events, scope.conversation_id,
                                                 call.arguments, scope.cancel);
            case ToolRoute::Internal:
                return run_internal(scope, offered->tool_name, call.arguments);
            case ToolRoute::External:
                return run_external(scope, *offered, call.arguments);
            case ToolRoute::Builtin:
                // Built-in tools take the folder limit and the budget as arguments, while
                // run_internal applies both to the finished text.
                return skills::execute_tool(scope.db, offered->tool_name, call.arguments,
                                            scope.scope_folder_ids,
                                            tool_result_budget(scope.model));
        }
    }
    const std::string_view name = call.name;
    if (name.starts_with(skills::kInternalPrefix))
        return std::unexpected(refuse_internal(scope, name));
    if (name.starts_with(skills::kExternalPrefix))
        return std::unexpected(refuse_external(scope, name));
    // Built-in tools are always offered; any other name is the built-ins'
    // unknown-tool answer, which lists what there is.
    return skills::execute_tool(scope.db, name, call.arguments, scope.scope_folder_ids,
                                tool_result_budget(scope.model));
}

}  // namespace

std::uint64_t tool_result_budget(const database::ai::AiModel& model) {
    // A window of 100000 tokens gives 100000 * 0.15 * 1.5 = 22500 characters. One of 8000 gives
    // 1800, which the minimum raises to 4000.
    const double budget = static_cast<double>(model_context_window(model)) * 0.15 * 1.5;
    const auto chars = static_cast<std::uint64_t>(budget);
    return std::max(chars, kMinResultBudget);
}

std::string run_tool_call(const ToolCallScope& scope, const ToolCall& call, std::uint32_t round,
                          std::vector<database::ai::SkillCall>& skill_calls, Json& messages) {
    database::ai::SkillCall record;
    record.id = call.id;
    record.name = call.name;
    record.args_json = call.arguments;
    record.status = "running";
    record.round = round;
    // Announced before routing, so a listener sees the call as "running" while a slow tool works.
    // The second event below carries the same id with the final status, result and duration.
    skills::emit_tool_call(scope.events, scope.conversation_id, record);
    const auto start = std::chrono::steady_clock::now();

    auto outcome = route(scope, call);
    std::string text;
    if (outcome) {
        record.status = "ok";
        text = std::move(*outcome);
    } else {
        record.status = "error";
        text = fmt::format(
            "工具 `{}` 调用失败: {}。如果报错指出了参数或工具用法问题，请按提示修正后重新调用；"
            "否则请基于其他工具的结果或常识继续回答用户。",
            call.name, outcome.error().display());
    }
    // The text goes into the next request: it must be valid UTF-8 there.
    if (!vl_core::utf8::is_valid(text)) text = vl_core::utf8_lossy(text);
    record.duration_ms = turn_duration_ms(start);
    record.result = text;
    skills::emit_tool_call(scope.events, scope.conversation_id, record);
    // The record is moved from here, so the closing event above has to be emitted first.
    skill_calls.push_back(std::move(record));

    // tool_call_id must repeat the id in the assistant message that asked for the call; that is
    // how the chat protocol pairs a result with its request. Failed calls are answered in the same
    // way.
    messages.push_back(Json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", text}});
    return text;
}

}  // namespace velmora::services::ai
