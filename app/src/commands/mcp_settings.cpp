// The MCP settings page: the catalogue of the vl-core tools, the tool
// whitelist, the two write permissions and the facts the page shows in its
// set-up instructions. The settings only take effect where a server is
// built or a write tool is called; nothing here restarts anything.
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/mcp.h"
#include "commands/mcp_config.h"
#include "commands/record_reader.h"
#include "commands/sidecar.h"
#include "database/app_config.h"
#include "services/ai_import.h"
#include "services/data_dir.h"
#include "services/mcp_http/settings.h"
#include "vl_core/catalog.h"
#include "vl_core/json_input.h"

namespace velmora::commands::mcp {

namespace {

// The settings are saved under these strings, so changing one orphans the value already stored.
// The whitelist would then read back as empty, which lifts the restriction, and external writing
// would read back as allowed.
constexpr std::string_view kWhitelistKey = "mcp_tool_whitelist";
constexpr std::string_view kExternalWritableKey = "mcp_external_writable";

// Shared body of the two flag setters. The text must stay in step with the readers:
// mcp_get_external_writable compares the stored value with "0", so flag_text(false) has to keep
// giving exactly that.
CommandResult write_flag(Invocation& inv, std::string_view key) {
    auto* st = TRY(app_state(inv));
    bool enabled = TRY(arg_bool(inv, "enabled"));
    if (auto w = write_setting(*st, key, services::mcp_http::flag_text(enabled)); !w)
        return std::unexpected(CommandError(w.error()));
    return Json(nullptr);
}

// Reads the router directly and ignores the whitelist, so the page can also offer the tools that
// are currently left out of it. No application state is needed.
CommandResult mcp_list_all_tools(Invocation&) {
    Json items = Json::array();
    for (const auto& tool : vl_core::tool_router().list())
        items.push_back(Json{{"name", tool.name}, {"description", tool.description}});
    return items;
}

CommandResult mcp_get_tool_whitelist(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto stored = TRY(database::app_config::get_value(*st->db, kWhitelistKey));
    // A setting never saved is an ordinary state and answers an empty list. Stored text that
    // cannot be parsed or decoded is an error instead, because answering it as empty would look
    // like a whitelist without restriction.
    if (!stored) return Json::array();
    auto parsed = vl_core::read_json_input(*stored);
    if (!parsed) return std::unexpected(CommandError(parsed.error().message));
    auto names = records::decode_list(*parsed, records::decode_string);
    if (!names) return std::unexpected(CommandError(names.error()));
    return Json(std::move(*names));
}

// The replace handler given to dump matters: with the strict default of nlohmann::json, a name
// holding bytes that are not UTF-8 would throw instead of being saved.
CommandResult mcp_set_tool_whitelist(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto tools = TRY(arg_text_list(inv, "tools"));
    // Stored as given: the servers skip names they do not know and empty
    // ones, and an empty list lifts the restriction.
    std::string text =
        nlohmann::json(tools).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto w = write_setting(*st, kWhitelistKey, text); !w)
        return std::unexpected(CommandError(w.error()));
    return Json(nullptr);
}

CommandResult mcp_runtime_info(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json info;
    info["internalReady"] = st->mcp_internal != nullptr;
    // A sidecar that is not found does not fail the command. Its path is answered as null and the
    // page still gets the other facts.
    auto sidecar = system::find_sidecar_binary();
    info["sidecarBinaryPath"] =
        sidecar ? Json(services::data_dir::display_path(*sidecar)) : Json(nullptr);
    info["dbPath"] = services::data_dir::display_path(services::mcp_http::database_path(*st));
    info["targetTriple"] = std::string(system::kTargetTriple);
    info["os"] = "linux";
    info["entryName"] = std::string(kEntryName);
    return info;
}

// Asks the import service rather than reading the key here, so the meaning of an unset flag is
// decided in one place.
CommandResult mcp_get_ai_writable(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(services::ai_import::is_ai_writable(*st));
}

CommandResult mcp_set_ai_writable(Invocation& inv) {
    return write_flag(inv, services::ai_import::kAiWritableKey);
}

CommandResult mcp_get_external_writable(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto stored = TRY(database::app_config::get_value(*st->db, kExternalWritableKey));
    // Everything but the exact text "0" counts as on: no stored value gives true, "1" gives true,
    // "0" gives false. A failed read has already left through TRY and is not taken for a default.
    return Json(!stored || *stored != "0");
}

CommandResult mcp_set_external_writable(Invocation& inv) {
    return write_flag(inv, kExternalWritableKey);
}

}  // namespace

// The handlers are local to this file, so they are reached through these entries. The strings are
// the names callers use and must change together with them.
void add_settings_commands(std::vector<CommandEntry>& table) {
    table.push_back({"mcp_list_all_tools", Mode::Sync, &mcp_list_all_tools});
    table.push_back({"mcp_get_tool_whitelist", Mode::Sync, &mcp_get_tool_whitelist});
    table.push_back({"mcp_set_tool_whitelist", Mode::Sync, &mcp_set_tool_whitelist});
    table.push_back({"mcp_runtime_info", Mode::Sync, &mcp_runtime_info});
    table.push_back({"mcp_get_ai_writable", Mode::Sync, &mcp_get_ai_writable});
    table.push_back({"mcp_set_ai_writable", Mode::Sync, &mcp_set_ai_writable});
    table.push_back({"mcp_get_external_writable", Mode::Sync, &mcp_get_external_writable});
    table.push_back({"mcp_set_external_writable", Mode::Sync, &mcp_set_external_writable});
}

}  // namespace velmora::commands::mcp
