// The commands of the MCP HTTP server: start, stop, status, the stored
// configuration and the token regeneration.
#include <fmt/format.h>

#include <limits>

#include "commands/dispatcher.h"
#include "commands/mcp.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "database/app_config.h"
#include "services/mcp_http/server.h"
#include "services/mcp_http/settings.h"
#include "state/app_state.h"
#include "util/json_mismatch.h"
#include "vl_core/text.h"

namespace velmora::commands::mcp {

namespace http = services::mcp_http;

// Turns the requests of the settings page into stored settings and calls on the HTTP server.
// Starting decodes its arguments, makes sure there is a token, stores the settings and only then
// starts the server with the same values. The stored settings and the running server are separate
// state: the config command reads the first, the status command asks the second, and a new token
// has to reach both. Settings are kept as text, and read_setting gives the empty string for a key
// that is not set as well as for a read that fails.
std::string read_setting(state::AppState& state, std::string_view key) {
    if (key == http::kTokenKey) return http::read_token(*state.db);
    auto value = database::app_config::get_value(*state.db, key);
    // Two layers are tested: the outer one is empty when the read failed, the inner one when the
    // key has no value.
    if (!value || !*value) return {};
    return std::move(**value);
}

// The error is reduced to its display text, which start_mcp_http wraps in a CommandError. There is
// no branch for the token key as in read_setting; the commands here store tokens with
// http::store_token.
std::expected<void, std::string> write_setting(state::AppState& state, std::string_view key,
                                               std::string_view value) {
    auto written = database::app_config::set_value(*state.db, key, value);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

// Accepts whole numbers from 0 to 65535. 65536 and -1 are refused with the number quoted in the
// message, while a string or a fraction such as 80.5 goes to the type mismatch at the end.
ArgResult<std::uint16_t> arg_port(const Invocation& inv, std::string_view key) {
    auto value = TRY(arg_value(inv, key));
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // The sign has to be settled before the value is read as unsigned: -1 would turn into a
        // huge number there, and the message would show that instead of -1.
        bool negative = value.is_number_integer() && !value.is_number_unsigned() &&
                        value.get<std::int64_t>() < 0;
        if (!negative && value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max())
            return static_cast<std::uint16_t>(value.get<std::uint64_t>());
        std::string shown = negative ? std::to_string(value.get<std::int64_t>())
                                     : std::to_string(value.get<std::uint64_t>());
        return std::unexpected(invalid_args(
            inv, key, fmt::format("invalid value: integer `{}`, expected u16", shown)));
    }
    return std::unexpected(invalid_args(inv, key, util::invalid_type(value, "u16").error()));
}

namespace {

CommandResult start_mcp_http(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto port = TRY(arg_port(inv, "port"));
    bool writable = TRY(arg_bool(inv, "writable"));
    bool bind_lan = TRY(arg_bool(inv, "bindLan"));

    std::string token = read_setting(*st, http::kTokenKey);
    // A token of nothing but white space counts as missing. Any other stored token is kept, so
    // clients that already use it still match after a restart.
    if (vl_core::trim_white_space(token).empty()) {
        token = crypto::generate_token();
        TRY(http::store_token(*st->db, token));
    }
    // The enabled mark stands last, so when one of the other writes fails the loop returns before
    // the mark is touched.
    const std::pair<std::string_view, std::string> settings[] = {
        {http::kPortKey, std::to_string(port)},
        {http::kWritableKey, std::string(http::flag_text(writable))},
        {http::kBindLanKey, std::string(http::flag_text(bind_lan))},
        {http::kEnabledKey, "1"},
    };
    for (const auto& [key, value] : settings) {
        if (auto w = write_setting(*st, key, value); !w)
            return std::unexpected(CommandError(w.error()));
    }
    // The path, port and flags are copied in, but the token is moved, so the local variable must
    // not be used after this.
    http::McpHttpConfig config{http::database_path(*st), std::move(token), port, writable,
                               bind_lan};
    auto status = TRY(http::start(std::move(config), *st));
    return http::to_json(status);
}

CommandResult stop_mcp_http(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    (void)database::app_config::set_value(*st->db, http::kEnabledKey, "0");
    http::stop(*st);
    return http::to_json(http::status(*st));
}

CommandResult get_mcp_http_status(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return http::to_json(http::status(*st));
}

CommandResult get_mcp_http_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json j = Json::object();
    // Only the exact text "1" counts as on; an unset key or a failed read therefore shows as off.
    j["enabled"] = read_setting(*st, http::kEnabledKey) == "1";
    // When the stored text yields no port, the page is offered kDefaultPort. This affects only the
    // answer: nothing is written back, and start_mcp_http takes its port from the caller.
    j["port"] = http::parse_port(read_setting(*st, http::kPortKey)).value_or(http::kDefaultPort);
    j["token"] = read_setting(*st, http::kTokenKey);
    j["writable"] = read_setting(*st, http::kWritableKey) == "1";
    j["bindLan"] = read_setting(*st, http::kBindLanKey) == "1";
    return j;
}

CommandResult regenerate_mcp_http_token(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    std::string token = crypto::generate_token();
    // Stored before the server is told: if the write fails, TRY returns here and the running
    // server keeps the token it has.
    TRY(http::store_token(*st->db, token));
    // Regenerating is how a leaked token is revoked: the running server
    // refuses the old one from now on.
    http::replace_token(*st, token);
    return Json(std::move(token));
}

}  // namespace

}  // namespace velmora::commands::mcp

namespace velmora::commands {

// Starting, stopping and asking for the status are entered as Async, reading the configuration and
// renewing the token as Sync.
void register_mcp_http_commands(std::vector<CommandEntry>& table) {
    using namespace mcp;
    table.push_back({"start_mcp_http", Mode::Async, &start_mcp_http});
    table.push_back({"stop_mcp_http", Mode::Async, &stop_mcp_http});
    table.push_back({"get_mcp_http_status", Mode::Async, &get_mcp_http_status});
    table.push_back({"get_mcp_http_config", Mode::Sync, &get_mcp_http_config});
    table.push_back({"regenerate_mcp_http_token", Mode::Sync, &regenerate_mcp_http_token});
}

}  // namespace velmora::commands
