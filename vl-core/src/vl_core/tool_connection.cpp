#include "vl_core/tool_connection.h"

#include <fmt/format.h>

#include "vl_core/catalog.h"
#include "vl_core/json_input.h"
#include "vl_core/plain_text.h"

namespace vl_core {

namespace {

Error sqlite_error(const sql::Error& e) {
    return Error::internal(e.message);
}

}  // namespace

Result<sql::Connection> open_connection(const std::string& path, bool writable) {
    auto failed = [&](std::string cause) {
        Error e = Error::internal(fmt::format("打开 SQLite 失败: {}", path));
        e.cause = std::move(cause);
        return std::unexpected(std::move(e));
    };
    // SQLite takes a C string: a path with a NUL in it would open another file.
    if (path.find('\0') != std::string::npos) return failed("路径里含有 NUL 字符");
    // Without SQLITE_OPEN_CREATE a missing file is an open failure. SQLITE_OPEN_NOMUTEX turns off
    // SQLite's own per-connection mutex, so threads that share the connection must take turns
    // through its lock.
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    auto conn = sql::Connection::open(path, flags);
    if (!conn) return failed(conn.error().message);

    // Debian's SQLite does not enforce foreign keys by default; the tools rely on it.
    if (auto r = conn->exec_batch("PRAGMA foreign_keys = ON"); !r)
        return std::unexpected(sqlite_error(r.error()));
    if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r)
        return std::unexpected(sqlite_error(r.error()));
    // A writer zeroes what it frees, as the desktop program does: text taken
    // out of a row must not stay readable in free pages of the file.
    if (writable) {
        if (auto r = conn->query_value<std::int64_t>("PRAGMA secure_delete = ON"); !r)
            return std::unexpected(sqlite_error(r.error()));
    }
    // SQLite keeps application-defined functions per connection, so this has to run for each one
    // opened.
    if (auto r = register_word_count_function(*conn); !r)
        return std::unexpected(sqlite_error(r.error()));
    return std::move(*conn);
}

Result<SharedConnection> open_shared_connection(const std::string& path, bool writable) {
    auto conn = TRY(open_connection(path, writable));
    return std::make_shared<Locked<sql::Connection>>(std::move(conn));
}

// Failures become the Unreadable state with a reason instead of an error result, so the caller can
// still choose a restriction.
WhitelistSetting read_tool_whitelist(const SharedConnection& shared) {
    using State = WhitelistSetting::State;
    auto unreadable = [](std::string problem) {
        return WhitelistSetting{State::Unreadable, {}, std::move(problem)};
    };
    // Declared before the statement, the guard is destroyed after it, so the statement ends while
    // the lock is still held.
    auto guard = shared->lock();
    if (!guard) return unreadable(std::string(guard.error().what()));
    sql::Connection& conn = **guard;

    auto stmt = conn.prepare("SELECT value FROM app_config WHERE key = 'mcp_tool_whitelist'");
    if (!stmt) return unreadable(stmt.error().message);
    auto row = stmt->step();
    if (!row) return unreadable(row.error().message);
    if (!*row) return {};
    int type = stmt->column_type(0);
    if (type == SQLITE_NULL) return {};
    if (type != SQLITE_TEXT) return unreadable("设置值不是文本");
    std::string text(stmt->column_bytes(0));

    auto parsed = read_json_input(text);
    if (!parsed) return unreadable("设置值不是 JSON");
    const nlohmann::json& value = *parsed;
    if (value.is_null()) return {};
    if (!value.is_array()) return unreadable("设置值不是 JSON 数组");
    WhitelistSetting setting;
    for (const auto& item : value) {
        if (!item.is_string()) return unreadable("数组里有不是字符串的元素");
        const auto& name = item.get_ref<const std::string&>();
        // Empty names are dropped and the set merges duplicates: ["a", "", "a"] gives {a}, while
        // [""] leaves nothing and counts as Absent below.
        if (!name.empty()) setting.names.insert(name);
    }
    if (setting.names.empty()) return {};
    setting.state = State::Names;
    return setting;
}

std::optional<ToolWhitelist> effective_whitelist(const WhitelistSetting& setting) {
    switch (setting.state) {
        case WhitelistSetting::State::Absent:
            return std::nullopt;
        case WhitelistSetting::State::Names:
            return setting.names;
        case WhitelistSetting::State::Unreadable: {
            ToolWhitelist reads = read_tool_names();
            reads.erase("ping");  // always kept anyway
            return reads;
        }
    }
    // Reached only by a state value outside the enumerators.
    return std::nullopt;
}

std::optional<ToolWhitelist> load_tool_whitelist(const SharedConnection& shared) {
    return effective_whitelist(read_tool_whitelist(shared));
}

}  // namespace vl_core
