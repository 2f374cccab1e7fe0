/*
 * Carries a parsed command line to its end: the database is found first, then either an MCP
 * session or a single query runs on it. Both ways wrap one connection in a shared lock object and
 * build a CoreServer on it, but only serving can open it for writing. Errors are returned for main
 * to print with error_report, except a failed query tool, which ends the process on the spot.
 */
#include "run.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vl_core/core_server.h"
#include "vl_core/mcp_session.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"

namespace vl_mcp {

namespace {

// vl-mcp's own lines all go to standard error: standard output carries only
// MCP messages or a query's result.
void note(std::string_view line) {
    std::string text = fmt::format("[vl-mcp] {}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Without a cause the report is the "Error: " line alone; a cause adds an indented block after a
// blank line.
std::string error_report(const Error& error) {
    std::string out = fmt::format("Error: {}\n", error.message);
    if (error.cause) out += fmt::format("\nCaused by:\n    {}\n", *error.cause);
    return out;
}

Result<void> serve_stdio(const std::string& db_path, bool writable) {
    // Writing needs both --writable and the stored setting. Without the flag the setting is not
    // even read.
    bool effective = false;
    if (writable) {
        WriteDecision decision = TRY(external_write_allowed(db_path));
        // Tested first because an unreadable setting also has allowed == false, and the other
        // message would wrongly say that the user had switched writing off.
        if (decision.unreadable) {
            note(fmt::format(
                "读不出Velmora设置里的外部 AI 写权限（{}），忽略 --writable，按只读运行",
                *decision.unreadable));
        } else if (!decision.allowed) {
            note("Velmora设置里关闭了外部 AI 写权限，忽略 --writable，按只读运行");
        }
        // allowed is false in both refused cases, so this one assignment covers all three
        // outcomes.
        effective = decision.allowed;
    }
    note(fmt::format("starting v1.0.0, db = {}, mode = {}", db_path,
                     effective ? "READ-WRITE" : "READ-ONLY"));

    // The connection and the server below get the same flag, so the tools offered and the access
    // of the connection agree.
    auto conn = TRY(vl_core::open_connection(db_path, effective));
    auto shared = std::make_shared<vl_core::Locked<vl_core::sql::Connection>>(std::move(conn));

    vl_core::WhitelistSetting setting = vl_core::read_tool_whitelist(shared);
    if (setting.state == vl_core::WhitelistSetting::State::Unreadable)
        note(fmt::format("读不出工具白名单设置（{}），只提供只读工具", setting.problem));
    auto whitelist = vl_core::effective_whitelist(setting);
    if (whitelist)
        note(fmt::format("tool whitelist active: keep {} tools (+ping)", whitelist->size()));

    auto server =
        vl_core::CoreServer::create(shared, effective, whitelist, vl_core::MemberOrder::ByName);
    vl_core::McpSession session(server);
    // The callback reports readiness from within the serving call. An error leaves through TRY, so
    // "shutdown" is noted only after a normal end.
    TRY(vl_core::serve_stdio(session, stdin, stdout, [] { note("ready"); }));
    note("shutdown");
    return {};
}

// Calls the tool function directly, without an MCP session; the server is built only for the
// context that the tool takes.
Result<void> run_query(const Commands& command, const std::string& db_path) {
    auto conn = TRY(vl_core::open_connection(db_path, false));
    auto shared = std::make_shared<vl_core::Locked<vl_core::sql::Connection>>(std::move(conn));
    auto server =
        vl_core::CoreServer::create(shared, false, std::nullopt, vl_core::MemberOrder::ByName);

    // Each query branch sets body. Tags takes no arguments and leaves args an empty object, while
    // {{"id", 5}} becomes {"id": 5}.
    vl_core::ToolHandler body = nullptr;
    nlohmann::json args = nlohmann::json::object();
    if (auto* c = std::get_if<SearchCommand>(&command)) {
        body = &vl_core::tools::search_notes;
        args = {{"query", c->query}, {"limit", c->limit}};
    } else if (auto* c = std::get_if<GetCommand>(&command)) {
        body = &vl_core::tools::get_note;
        args = {{"id", c->id}};
    } else if (std::holds_alternative<TagsCommand>(command)) {
        body = &vl_core::tools::list_tags;
    } else if (auto* c = std::get_if<RecentCommand>(&command)) {
        body = &vl_core::tools::list_recent_notes;
        args = {{"limit", c->limit}};
    } else if (auto* c = std::get_if<TagCommand>(&command)) {
        body = &vl_core::tools::search_by_tag;
        args = {{"tag", c->tag}, {"limit", c->limit}};
    } else {
        // Reached only with a ServeCommand, which run handles before it calls this function.
        return std::unexpected(Error::internal("not a query subcommand"));
    }

    auto result = body(server.context(), args);
    if (!result) {
        note(fmt::format("查询失败: {}: {}", result.error().code, result.error().message));
        // The note has already reported the failure; returning an Error would make main print a
        // second report.
        std::exit(1);
    }
    std::string text = std::move(*result);
    text.push_back('\n');
    // Output is buffered, so a full disk or a closed pipe may show only at the flush. Both results
    // are therefore tested.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return std::unexpected(
            Error::internal(fmt::format("写入标准输出失败: {}", std::strerror(errno))));
    return {};
}

// Existence is tested before a connection is opened, so a wrong path gets its own message.
// cli.writable goes to serving alone.
Result<void> run(const Cli& cli) {
    std::string db_path = TRY(resolve_db_path(cli.db_path));
    TRY(ensure_db_exists(db_path));
    if (!cli.command || std::holds_alternative<ServeCommand>(*cli.command))
        return serve_stdio(db_path, cli.writable);
    return run_query(*cli.command, db_path);
}

}  // namespace vl_mcp
