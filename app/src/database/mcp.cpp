/*
 * Keeps server records as rows of mcp_servers and turns rows back into records. The argument list
 * and the environment map are stored as JSON text: insert and update build both texts, sealing the
 * env values, before they take the connection lock, and mcp_server_from_row parses them and opens
 * the values again. Reads decode by column position, so the order in kServerColumns and the
 * indexes used there must change together.
 */
#include "database/mcp.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "util/record_reader.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::database::mcp {

namespace {

constexpr const char* kLogTarget = "velmora_lib::database::mcp";
namespace rec = util::records;

// All or nothing: a single element that is not a string empties the whole list, so ["-y", 3] gives
// no arguments rather than just "-y". Later arguments therefore never move up into the place of a
// dropped one.
std::vector<std::string> parse_args(std::string_view text) {
    auto value = vl_core::read_json_input(text);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& v : *value) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Works in two passes: the shape is checked for the whole object first, so one value that is not a
// string yields an empty map before anything is decrypted. `id` serves only the log line.
std::map<std::string, std::string> parse_env(std::string_view text, std::int64_t id) {
    auto value = vl_core::read_json_input(text);
    if (!value || !value->is_object()) return {};
    std::map<std::string, std::string> out;
    for (const auto& [key, v] : value->items()) {
        if (!v.is_string()) return {};
        out[key] = v.get<std::string>();
    }
    for (auto& [key, v] : out) {
        auto opened = crypto::decrypt_secret_if_encrypted(v);
        if (opened) {
            v = std::move(*opened);
        } else {
            vl_core::log::warn(kLogTarget,
                               "[mcp] 服务器 {} 的环境变量 {} 无法在本机解密，按空值处理", id, key);
            v.clear();
        }
    }
    return out;
}

// Stricter than parse_env: a value that is not a string is an error returned to the sender, not an
// empty map.
rec::Decoded<std::map<std::string, std::string>> decode_env(const rec::RawJson& v) {
    if (!v.is_object()) return util::invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) out[key] = TRY(rec::decode_string(value));
    return out;
}

// Takes the connection instead of the handle because the caller already holds the lock. The caller
// has just written the row, so finding none is an error here, not an empty result.
Result<McpServer> read_back(Connection& conn, std::int64_t id) {
    auto stmt =
        TRY(conn.prepare(fmt::format("SELECT {} FROM mcp_servers WHERE id = ?1", kServerColumns)));
    TRY(stmt.bind_all(id));
    if (!TRY(stmt.step())) return fail(AppError(vl_core::sql::Error::no_rows()));
    return mcp_server_from_row(stmt);
}

AppError missing_server(std::int64_t id) {
    return AppError::not_found(fmt::format("mcp_server {} 不存在", id));
}

}  // namespace

// Fields come out in the order they are assigned here, env entries in key order. The env values
// are written as the record holds them, which after a read is the opened text.
nlohmann::ordered_json McpServer::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["name"] = name;
    j["transport"] = transport;
    j["command"] = command;
    j["args"] = args;
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    for (const auto& [k, v] : env) e[k] = v;
    j["env"] = std::move(e);
    j["enabled"] = enabled;
    j["createdAt"] = created_at;
    j["updatedAt"] = updated_at;
    return j;
}

// The numbers passed to the field readers are positions in the name list given to `r`, so both
// must change together. An absent optional field keeps the struct's default:
// {"name":"a","command":"b"} gives transport "stdio", no args, no env, and enabled true.
std::expected<McpServerInput, std::string> read_mcp_server_input(const nlohmann::json& value) {
    rec::RecordReader r(value, "McpServerInput",
                        {"name", "transport", "command", "args", "env", "enabled"});
    if (auto shape = r.shape_error()) return std::unexpected(*shape);
    McpServerInput in;
    in.name = TRY(rec::required_field<std::string>(r, 0, rec::decode_string));
    if (auto t = TRY(rec::optional_field(r, 1, rec::decode_string))) in.transport = *t;
    in.command = TRY(rec::required_field<std::string>(r, 2, rec::decode_string));
    auto decode_args = [](const rec::RawJson& v) {
        return rec::decode_list(v, rec::decode_string);
    };
    if (auto a = TRY(rec::optional_field(r, 3, decode_args))) in.args = std::move(*a);
    if (auto e = TRY(rec::optional_field(r, 4, decode_env))) in.env = std::move(*e);
    if (auto en = TRY(rec::optional_field(r, 5, rec::decode_bool))) in.enabled = *en;
    return in;
}

// A column that cannot be read fails the row, while bad JSON in args or env only empties that
// field. The id is read first because parse_env needs it for its warning.
Result<McpServer> mcp_server_from_row(const vl_core::sql::Statement& row) {
    McpServer s;
    s.id = TRY(row.get<std::int64_t>(0));
    s.name = TRY(row.get<std::string>(1));
    s.transport = TRY(row.get<std::string>(2));
    s.command = TRY(row.get<std::string>(3));
    s.args = parse_args(TRY(row.get<std::string>(4)));
    s.env = parse_env(TRY(row.get<std::string>(5)), s.id);
    s.enabled = TRY(row.get<std::int64_t>(6)) != 0;
    s.created_at = TRY(row.get<std::string>(7));
    s.updated_at = TRY(row.get<std::string>(8));
    return s;
}

Result<std::vector<McpServer>> list_mcp_servers(DbHandle& db) {
    auto conn = TRY(lock_conn(db));
    std::vector<McpServer> out;
    TRY(conn->for_each_row(fmt::format("SELECT {} FROM mcp_servers ORDER BY name", kServerColumns),
                           [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                               auto s = mcp_server_from_row(row);
                               // The row callback can only return an SQL error, so the decoding
                               // error is carried over as its display text. One row that fails to
                               // decode fails the whole list.
                               if (!s)
                                   return std::unexpected(
                                       vl_core::sql::Error::conversion(s.error().display()));
                               out.push_back(std::move(*s));
                               return {};
                           }));
    return out;
}

Result<std::optional<McpServer>> get_mcp_server(DbHandle& db, std::int64_t id) {
    auto conn = TRY(lock_conn(db));
    auto stmt =
        TRY(conn->prepare(fmt::format("SELECT {} FROM mcp_servers WHERE id = ?1", kServerColumns)));
    // From here on, a failed bind, step or decode gives the same answer as a missing row; only a
    // failure to lock or prepare reaches the caller as an error.
    if (!stmt.bind_all(id)) return std::optional<McpServer>{};
    auto found = stmt.step();
    if (!found || !*found) return std::optional<McpServer>{};
    auto s = mcp_server_from_row(stmt);
    if (!s) return std::optional<McpServer>{};
    return std::optional<McpServer>{std::move(*s)};
}

Result<std::string> args_text(const std::vector<std::string>& args) {
    try {
        // dump() throws on text that is not valid UTF-8; the catch turns that into an ordinary
        // error.
        return nlohmann::json(args).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::custom(fmt::format("args 序列化失败: {}", e.what())));
    }
}

Result<std::string> env_text(const std::map<std::string, std::string>& env) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : env) {
        auto sealed = crypto::encrypt_if_plain(value);
        // One value that cannot be sealed fails the whole text, and as callers build it before
        // their statement, the stored row stays as it was.
        if (!sealed)
            return fail(
                AppError::custom(fmt::format("env 序列化失败: {}", sealed.error().display())));
        object[key] = std::move(*sealed);
    }
    try {
        return object.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::custom(fmt::format("env 序列化失败: {}", e.what())));
    }
}

Result<McpServer> insert_mcp_server(DbHandle& db, const McpServerInput& input) {
    std::string args = TRY(args_text(input.args));
    std::string env = TRY(env_text(input.env));
    auto conn = TRY(lock_conn(db));
    TRY(
        conn->execute("INSERT INTO mcp_servers (name, transport, command, args, env, enabled) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      input.name, input.transport, input.command, args, env, input.enabled));
    // The last rowid belongs to the connection, so the lock must be held from the insert to this
    // call, or another insert could change it.
    return read_back(conn.conn(), conn->last_insert_rowid());
}

// Each input field overwrites its column, so an input left at its defaults stores empty args and
// env rather than keeping the old ones. created_at is not touched.
Result<McpServer> update_mcp_server(DbHandle& db, std::int64_t id, const McpServerInput& input) {
    std::string args = TRY(args_text(input.args));
    std::string env = TRY(env_text(input.env));
    auto conn = TRY(lock_conn(db));
    auto changed = TRY(conn->execute(
        "UPDATE mcp_servers SET name = ?1, transport = ?2, command = ?3, args = ?4, env = ?5, "
        "enabled = ?6, updated_at = datetime('now', 'localtime') WHERE id = ?7",
        input.name, input.transport, input.command, args, env, input.enabled, id));
    // SQLite counts matched rows even when the new values equal the old ones, so zero means that
    // no row has this id.
    if (changed == 0) return fail(missing_server(id));
    return read_back(conn.conn(), id);
}

// Leaves the args and env columns alone, so switching a server on or off never opens or reseals
// its values.
Result<void> set_mcp_server_enabled(DbHandle& db, std::int64_t id, bool enabled) {
    auto conn = TRY(lock_conn(db));
    auto changed = TRY(conn->execute(
        "UPDATE mcp_servers SET enabled = ?1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?2",
        enabled, id));
    if (changed == 0) return fail(missing_server(id));
    return {};
}

// A missing id is an ordinary false here, not the NotFound error that the updates give.
Result<bool> delete_mcp_server(DbHandle& db, std::int64_t id) {
    auto conn = TRY(lock_conn(db));
    auto changed = TRY(conn->execute("DELETE FROM mcp_servers WHERE id = ?1", id));
    return changed > 0;
}

}  // namespace velmora::database::mcp
