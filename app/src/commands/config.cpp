/*
 * Lets the UI list, read, set and delete the rows of the app_config table, and run a health check
 * on the database's text. Single keys go through database::app_config, while the full list is
 * queried here under a connection lock. A missing key is an error for reading and for deleting
 * alike, built in one place so that both give the same message.
 */
#include "commands/config.h"

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/app_config.h"
#include "database/text_health.h"
#include "state/app_state.h"

namespace velmora::commands::config {

// The ordered JSON type keeps "key" ahead of "value" in the output.
nlohmann::ordered_json to_json(const AppConfig& row) {
    nlohmann::ordered_json j;
    j["key"] = row.key;
    j["value"] = row.value;
    return j;
}

namespace {

AppError missing_key(std::string_view key) {
    return AppError::not_found(fmt::format("配置项 '{}' 不存在", key));
}

// Reads the whole table under one lock, which is released on return, before get_all_config builds
// its JSON. An empty table gives an empty list.
Result<std::vector<AppConfig>> all_rows(database::DbHandle& db) {
    auto conn = TRY(database::lock_conn(db));
    auto rows = TRY(conn->query_rows<std::string, std::string>(
        "SELECT key, value FROM app_config ORDER BY key"));
    std::vector<AppConfig> out;
    out.reserve(rows.size());
    // The bindings refer to the queried rows, which are not used again, so their strings can be
    // moved out.
    for (auto& [key, value] : rows) out.push_back({std::move(key), std::move(value)});
    return out;
}

CommandResult get_all_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rows = TRY(all_rows(*st->db));
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(to_json(row));
    return list;
}

CommandResult get_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto key = TRY(arg_text(inv, "key"));
    auto value = TRY(database::app_config::get_value(*st->db, key));
    // An absent key is an error, while a key stored with an empty value succeeds and returns "".
    if (!value) return std::unexpected(CommandError(missing_key(key)));
    return Json(std::move(*value));
}

CommandResult set_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto key = TRY(arg_text(inv, "key"));
    auto value = TRY(arg_text(inv, "value"));
    // Only a key of length zero is refused; " " passes, and the value may be empty.
    if (key.empty())
        return std::unexpected(CommandError(AppError::invalid_input("配置键不能为空")));
    TRY(database::app_config::set_value(*st->db, key, value));
    return Json(nullptr);
}

CommandResult delete_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto key = TRY(arg_text(inv, "key"));
    // False means that no row was deleted, so deleting the same key twice fails the second time
    // with not-found.
    if (!TRY(database::app_config::delete_config_key(*st->db, key))) {
        return std::unexpected(CommandError(missing_key(key)));
    }
    return Json(nullptr);
}

CommandResult check_db_text_health(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Repair must be asked for; a call without the argument only checks.
    bool repair = TRY(opt_bool(inv, "repair")).value_or(false);
    // The lock is held until the report is finished, so other users of the connection wait for the
    // whole check.
    auto conn = TRY(database::lock_conn(*st->db));
    auto report = TRY(database::text_health::check_text_health(*conn, repair));
    return database::text_health::to_json(report);
}

}  // namespace

}  // namespace velmora::commands::config

namespace velmora::commands {

void register_config_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_all_config", Mode::Sync, &config::get_all_config});
    table.push_back({"get_config", Mode::Sync, &config::get_config});
    table.push_back({"set_config", Mode::Sync, &config::set_config});
    table.push_back({"delete_config", Mode::Sync, &config::delete_config});
    table.push_back({"check_db_text_health", Mode::Sync, &config::check_db_text_health});
}

}  // namespace velmora::commands
