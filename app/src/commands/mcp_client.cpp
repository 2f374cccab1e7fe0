// The commands of the outside MCP server registry and of the MCP clients:
// the registry's list and writes (a write that makes a running child stale
// drops its client), the tool list and call of an outside server, and the
// tool list and call of the in-process server.
#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/mcp.h"
#include "commands/registry.h"
#include "database/mcp.h"
#include "services/ai_import.h"
#include "services/mcp_client/external.h"
#include "services/mcp_client/internal.h"
#include "state/app_state.h"
#include "vl_core/catalog.h"

namespace velmora::commands::mcp {

namespace db_mcp = database::mcp;
namespace client = services::mcp_client;

// Keeps the registry table in the database in step with the clients held in external_clients, and
// passes tool requests to outside servers or to the in-process one. Update, delete and disable
// drop the client of the id they change; a later tool request reads the row again and connects
// from it. Both kinds of server share call_and_join and list_tools_of, which differ only in the
// client and time limit they are given. This insert stands outside the unnamed namespace because
// other modules call it through the header.
Result<db_mcp::McpServer> insert_mcp_server(database::DbHandle& db,
                                            const db_mcp::McpServerInput& input) {
    return db_mcp::insert_mcp_server(db, input);
}

namespace {

ArgResult<db_mcp::McpServerInput> arg_server_input(const Invocation& inv) {
    auto value = TRY(arg_value(inv, "input"));
    // The reader's own message is wrapped as an argument error for "input", so a malformed server
    // looks to the caller like any other bad argument.
    auto input = db_mcp::read_mcp_server_input(value);
    if (!input) return std::unexpected(invalid_args(inv, "input", input.error()));
    return std::move(*input);
}

CommandResult mcp_list_servers(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& s : TRY(db_mcp::list_mcp_servers(*st->db))) out.push_back(s.to_json());
    return out;
}

CommandResult mcp_create_server(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(arg_server_input(inv));
    auto stored = TRY(mcp::insert_mcp_server(*st->db, input));
    return stored.to_json();
}

CommandResult mcp_update_server(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(arg_server_input(inv));
    auto stored = TRY(db_mcp::update_mcp_server(*st->db, id, input));
    // Comes after the update: if that fails, TRY has already left and the client keeps running on
    // its unchanged row. Dropping it first would let a tool call in between start a client from
    // the old row.
    client::disconnect_server(*st->external_clients, id);
    return stored.to_json();
}

CommandResult mcp_delete_server(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Here the client goes first. Should the delete then fail, the row is still there and the next
    // tool request connects again.
    client::disconnect_server(*st->external_clients, id);
    return Json(TRY(db_mcp::delete_mcp_server(*st->db, id)));
}

CommandResult mcp_set_server_enabled(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    bool enabled = TRY(arg_bool(inv, "enabled"));
    TRY(db_mcp::set_mcp_server_enabled(*st->db, id, enabled));
    // Enabling starts nothing; a client is connected when its tools are first listed or called.
    if (!enabled) client::disconnect_server(*st->external_clients, id);
    return Json(nullptr);
}

// The registered server's running client (started if need be).
ArgResult<client::ExternalMcpClient> external_client(state::AppState& st, std::int64_t id) {
    // A failed query leaves through TRY, while an id without a row comes back as an empty optional
    // and gets its own message below.
    auto server = TRY(db_mcp::get_mcp_server(*st.db, id));
    if (!server) return std::unexpected(CommandError(fmt::format("MCP server {} 不存在", id)));
    return TRY(client::connect_external_server(*st.external_clients, *server));
}

// Steps shared by both tool calls once the client is at hand.
CommandResult call_and_join(client::McpClient& c, const std::string& name,
                            const std::optional<nlohmann::json>& arguments,
                            client::Millis timeout) {
    // Arguments are checked before anything is sent, so unusable ones never reach the server.
    auto args = client::call_arguments(arguments);
    if (!args) return std::unexpected(CommandError(args.error()));
    auto result = c.call_tool(name, *args, timeout);
    if (!result)
        return std::unexpected(
            CommandError(fmt::format("call_tool({}) 失败: {}", name, result.error())));
    // A call that was answered can still fail here, and the text of that error is handed on
    // without the prefix used above.
    auto text = client::tool_result_text(*result);
    if (!text) return std::unexpected(CommandError(text.error()));
    return Json(std::move(*text));
}

CommandResult list_tools_of(client::McpClient& c, client::Millis timeout) {
    auto tools = c.list_all_tools(timeout);
    if (!tools)
        return std::unexpected(CommandError(fmt::format("list_tools 失败: {}", tools.error())));
    return client::tools_to_json(*tools);
}

CommandResult mcp_external_list_tools(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "serverId"));
    auto c = TRY(external_client(*st, id));
    return list_tools_of(*c, client::external_timeouts().list);
}

CommandResult mcp_external_call_tool(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "serverId"));
    auto name = TRY(arg_text(inv, "name"));
    auto arguments = TRY(opt_value(inv, "arguments"));
    // Connected last, so that a missing name or a bad id does not start a server for nothing.
    auto c = TRY(external_client(*st, id));
    return call_and_join(*c, name, arguments, client::external_timeouts().call);
}

CommandResult mcp_internal_list_tools(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The local shared_ptr keeps the client alive until the request ends, even if the state's own
    // pointer is reset meanwhile.
    std::shared_ptr<client::McpClient> c = st->mcp_internal;
    if (!c)
        return std::unexpected(
            CommandError("in-memory MCP server 未就绪（启动初始化失败，详见 log）"));
    return list_tools_of(*c, client::kInternalRequest);
}

CommandResult mcp_internal_call_tool(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto name = TRY(arg_text(inv, "name"));
    auto arguments = TRY(opt_value(inv, "arguments"));
    // The permission is looked up on each call to a write tool, so switching it takes effect with
    // the next call. Other tools skip the look-up, as && stops at the first false. This gate
    // covers the in-process server only; mcp_external_call_tool has none.
    if (vl_core::is_write_tool(name) && !services::ai_import::is_ai_writable(*st)) {
        return std::unexpected(CommandError(fmt::format(
            "AI 写权限已关闭。要让 AI 修改你的Velmora，请到 设置 → MCP 服务器 或 AI 问答页顶部 "
            "打开「允许 AI 修改我的Velmora」开关。被拦截的工具：{}",
            name)));
    }
    std::shared_ptr<client::McpClient> c = st->mcp_internal;
    if (!c) return std::unexpected(CommandError("in-memory MCP server 未就绪"));
    return call_and_join(*c, name, arguments, client::kInternalRequest);
}

}  // namespace

}  // namespace velmora::commands::mcp

namespace velmora::commands {

// The using directive also reaches the handlers in the unnamed namespace inside mcp.
void register_mcp_client_commands(std::vector<CommandEntry>& table) {
    using namespace mcp;
    table.push_back({"mcp_list_servers", Mode::Sync, &mcp_list_servers});
    table.push_back({"mcp_create_server", Mode::Sync, &mcp_create_server});
    table.push_back({"mcp_update_server", Mode::Async, &mcp_update_server});
    table.push_back({"mcp_delete_server", Mode::Async, &mcp_delete_server});
    table.push_back({"mcp_set_server_enabled", Mode::Async, &mcp_set_server_enabled});
    table.push_back({"mcp_external_list_tools", Mode::Async, &mcp_external_list_tools});
    table.push_back({"mcp_external_call_tool", Mode::Async, &mcp_external_call_tool});
    table.push_back({"mcp_internal_list_tools", Mode::Async, &mcp_internal_list_tools});
    table.push_back({"mcp_internal_call_tool", Mode::Async, &mcp_internal_call_tool});
}

}  // namespace velmora::commands
