/*
 * Answers MCP requests from a tool table that is pruned once, at construction, and only read
 * afterwards. A request enters at handle_request, which builds the fixed and empty answers itself
 * and passes tools/call to call_tool; there the parameters are checked, the tool is looked up and
 * its handler runs with the shared context. Failures come back as Error values, and a standard
 * exception from a handler is turned into one. The request methods store nothing in the server
 * between calls, so tools/call works without an earlier initialize.
 */
#include "vl_core/core_server.h"

#include <fmt/format.h>

#include <exception>

#include "vl_core/json_describe.h"

namespace vl_core {

namespace {

using nlohmann::ordered_json;

// A format string: its single {} takes one of the two write states below, so a literal brace added
// to the text must be doubled.
constexpr std::string_view kInstructions =
    "本 MCP server 暴露本地Velmora（笔记 / 标签 / 双链 / 任务 / 日记 / Prompt / 文件夹）。"
    "读工具：search_notes / get_note / list_recent_notes / list_tags / search_by_tag / "
    "get_backlinks / list_daily_notes / list_tasks / list_subtasks / get_prompt / list_prompts / "
    "list_folders / list_notes_by_folder / list_templates / list_trash。"
    "写工具：create_note / update_note / delete_note / move_notes_batch / add_tag_to_note / "
    "remove_tag_from_note / create_task / update_task / create_folder / rename_folder / "
    "move_folder / reorder_folders / create_note_from_template / restore_note_from_trash（{}）。"
    "默认过滤回收站、隐藏、加密笔记，保护隐私。";
constexpr std::string_view kWritesEnabled = "已启用";
constexpr std::string_view kWritesDisabled =
    "当前禁用：客户端配置未加 --writable，或Velmora设置里关闭了外部 AI 写权限";

Error bad_params(std::string_view problem) {
    return Error::invalid_params(fmt::format("failed to deserialize parameters: {}", problem));
}

// A failed tool call never comes through here but leaves as an Error, which is why isError is
// fixed to false.
ordered_json text_result(std::string text) {
    ordered_json item = ordered_json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    ordered_json result = ordered_json::object();
    result["content"] = ordered_json::array({std::move(item)});
    result["isError"] = false;
    return result;
}

ordered_json empty_list(const char* member) {
    ordered_json result = ordered_json::object();
    result[member] = ordered_json::array();
    return result;
}

}  // namespace

CoreServer CoreServer::create(SharedConnection connection, bool writable,
                              const std::optional<ToolWhitelist>& whitelist, MemberOrder order) {
    ToolTable router = tool_router();
    // An empty whitelist counts as none and keeps the whole catalogue. Whitelisted names the
    // catalogue lacks have no effect, since the loop walks the catalogue's names.
    if (whitelist && !whitelist->empty()) {
        for (const std::string& name : router.names()) {
            if (name != "ping" && !whitelist->contains(name)) router.remove(name);
        }
    }
    return CoreServer(ToolContext{std::move(connection), writable}, std::move(router), order);
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the members
// sent.
ordered_json CoreServer::server_description() const {
    ordered_json info = ordered_json::object();
    info["name"] = "vl-mcp";
    info["version"] = "1.0.0";
    ordered_json capabilities = ordered_json::object();
    capabilities["tools"] = ordered_json::object();
    ordered_json result = ordered_json::object();
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    // fmt::runtime puts off checking the format string until this call, so a malformed placeholder
    // throws here instead of stopping the build.
    result["instructions"] =
        fmt::format(fmt::runtime(kInstructions), writable() ? kWritesEnabled : kWritesDisabled);
    return result;
}

// Keep this list in step with the branches of handle_request: a method added in one place only
// makes the two disagree.
bool CoreServer::serves(std::string_view method) {
    static constexpr std::string_view kServed[] = {
        "initialize",
        "ping",
        "tools/list",
        "tools/call",
        "prompts/list",
        "resources/list",
        "resources/templates/list",
        "completion/complete",
    };
    for (std::string_view served : kServed)
        if (served == method) return true;
    return false;
}

Result<ordered_json> CoreServer::handle_request(std::string_view method,
                                                const nlohmann::json& params) const {
    // The client's parameters are not looked at, so whatever protocol version it asks for, the
    // answer names kProtocolVersion.
    if (method == "initialize") return server_description();
    if (method == "ping") return ordered_json::object();
    if (method == "tools/list") {
        ordered_json tools = ordered_json::array();
        for (const ToolEntry& e : router_.list()) tools.push_back(e.to_json(order_));
        ordered_json result = ordered_json::object();
        result["tools"] = std::move(tools);
        return result;
    }
    if (method == "tools/call") return call_tool(params);
    if (method == "prompts/list") return empty_list("prompts");
    if (method == "resources/list") return empty_list("resources");
    if (method == "resources/templates/list") return empty_list("resourceTemplates");
    if (method == "completion/complete") {
        ordered_json completion = ordered_json::object();
        completion["values"] = ordered_json::array();
        ordered_json result = ordered_json::object();
        result["completion"] = std::move(completion);
        return result;
    }
    // The protocol's methods this server does not serve (logging/setLevel,
    // prompts/get, resources/read, resources/subscribe, resources/unsubscribe,
    // tasks/get, tasks/list, tasks/result, tasks/cancel) and unknown ones
    // answer alike.
    return std::unexpected(Error{kMethodNotFound, std::string(method), {}});
}

Result<ordered_json> CoreServer::call_tool(const nlohmann::json& params) const {
    // Tested first because find on a non-object gives end(), which would report a wrong type as a
    // missing name.
    if (!params.is_object())
        return std::unexpected(bad_params(invalid_type(params, "struct CallToolRequestParams")));
    auto name_it = params.find("name");
    if (name_it == params.end()) return std::unexpected(bad_params("missing field `name`"));
    if (!name_it->is_string())
        return std::unexpected(bad_params(invalid_type(*name_it, "a string")));
    const auto& name = name_it->get_ref<const std::string&>();

    // Task-based invocation of newer protocol versions: no tool supports it.
    if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
        // Looks in the full catalogue, not the pruned table, so a tool the whitelist removed gets
        // the same answer here as a served one.
        if (tool_router().find(name))
            return std::unexpected(
                Error::invalid_params("Tool does not support task-based invocation"));
        return std::unexpected(Error::internal("Task processing not implemented"));
    }

    const ToolEntry* entry = router_.find(name);
    if (!entry) return std::unexpected(Error::invalid_params("tool not found"));

    // Static so that the reference bound below stays valid through the handler's run, without
    // copying the arguments that were given.
    static const nlohmann::json kNoArguments = nlohmann::json::object();
    auto a = params.find("arguments");
    // Absent and null arguments both become an empty object; another non-object, such as [], is
    // refused.
    bool given = a != params.end() && !a->is_null();
    if (given && !a->is_object()) return std::unexpected(bad_params(invalid_type(*a, "a map")));
    const nlohmann::json& arguments = given ? *a : kNoArguments;
    // A body that throws has poisoned the connection lock on its way out;
    // the call itself answers an internal error.
    try {
        std::string text = TRY(entry->handler(context_, arguments));
        return text_result(std::move(text));
    } catch (const std::exception& e) {
        // A handler of create_note throwing "disk full" answers code -32603 with "create_note:
        // disk full".
        return std::unexpected(Error::internal(fmt::format("{}: {}", name, e.what())));
    }
}

}  // namespace vl_core
