/*
 * Runs at most one MCP HTTP server per application state and keeps it in a slot with two locks.
 * The operations lock serializes start, stop, pause and resume from beginning to end; the slot's
 * mutex is held only briefly to read or change the server pointer and its token. A start binds a
 * transport and hands it a factory that opens a database connection per session, listed weakly so
 * that a pause can release it. Around a database swap, the configuration returned by the pause is
 * what the resume needs.
 */
#include "services/mcp_http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "database/app_config.h"
#include "services/mcp_http/gate.h"
#include "services/mcp_http/settings.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/tool_connection.h"

namespace velmora::services::mcp_http {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::mcp_http";
constexpr const char* kStateTarget = "velmora_lib::state";
constexpr std::chrono::seconds kPauseWait{5};

using Slot = state::McpHttpSlot;

AppError empty_token() {
    return AppError::invalid_input(
        "未设置访问 Token，拒绝启动（没有 Token 等于把Velmora对整个网络敞开）");
}

Slot& slot_of(state::AppState& state) {
    return *state.mcp_http;
}

McpHttpStatus status_of(const McpHttpServer* server) {
    if (!server) return {};
    return {true, server->addr, fmt::format("http://{}/mcp", server->addr)};
}

// Takes the server out of the slot, leaving it empty.
std::shared_ptr<McpHttpServer> take(Slot& slot) {
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.server, nullptr);
}

// The caller holds the operations lock; the slot's mutex is taken here. Cancelling closes the
// listener before it returns but does not wait for calls that are running, so the port can be
// bound again while they finish.
void stop_locked(Slot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.server) return;
    vl_core::log::info(kLogTarget, "[mcp-http] 停止服务 {}", slot.server->addr);
    slot.server->transport->cancel();
    slot.server.reset();
}

unsigned serve_threads() {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 2 threads; 16
    // cores give 4.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

// The serve task's end: a server that ended by itself leaves the slot, so
// status does not show a dead server as running.
void on_serve_end(const std::weak_ptr<Slot>& weak_slot, const McpHttpServer* server,
                  const std::optional<std::string>& error) {
    // No error means a requested stop, and whoever asked for it has already emptied the slot.
    if (!error) {
        vl_core::log::info(kLogTarget, "[mcp-http] 服务已停止");
        return;
    }
    vl_core::log::warn(kLogTarget, "[mcp-http] 服务异常退出: {}", *error);
    if (auto slot = weak_slot.lock()) {
        // Declared before the lock, so it is destroyed after it: the server is let go of with the
        // mutex released.
        std::shared_ptr<McpHttpServer> dropped;
        std::lock_guard lock(slot->mutex);
        // The pointer is only compared, never followed. A newer server in the slot stays there
        // when an older one reports its end late.
        if (slot->server.get() == server) dropped = std::exchange(slot->server, nullptr);
    }
}

// Expects the operations lock held and a token already checked. The old server goes first because
// it may hold the same port; if the bind then fails, the slot stays empty.
Result<McpHttpStatus> start_locked(McpHttpConfig config, state::AppState& state) {
    Slot& slot = slot_of(state);
    stop_locked(slot);

    std::string host = config.bind_lan ? "0.0.0.0" : "127.0.0.1";
    TransportOptions options;
    if (!config.bind_lan) options.allowed_hosts = loopback_hosts(config.port);

    auto sessions = std::make_shared<SessionConnections>();
    std::string db_path = config.db_path;
    bool writable = config.writable;
    // Captures copies, since the configuration is moved away below and the factory runs later on
    // other threads.
    SessionFactory factory = [db_path, writable, sessions] {
        return new_session_server(db_path, writable, sessions);
    };
    // One holder is shared by the transport's gate and the server record, so a replaced token
    // takes effect without a restart.
    auto token = std::make_shared<TokenHolder>(config.token);
    auto transport =
        Transport::bind(host, config.port, std::move(options), std::move(factory), token);
    if (!transport)
        return std::unexpected(AppError::custom(
            fmt::format("端口 {} 监听失败（可能已被占用）: {}", config.port, transport.error())));

    auto server = std::make_shared<McpHttpServer>();
    server->addr = (*transport)->local_address();
    server->transport = *transport;
    server->sessions = sessions;
    server->token = token;
    bool lan = config.bind_lan;
    server->config = std::move(config);

    // Weak, so that the end callback does not keep the slot alive.
    std::weak_ptr<Slot> weak_slot = state.mcp_http;
    const McpHttpServer* identity = server.get();
    server->transport->run(serve_threads(),
                           [weak_slot, identity](std::optional<std::string> error) {
                               on_serve_end(weak_slot, identity, error);
                           });
    vl_core::log::info(kLogTarget, "[mcp-http] 已启动 http://{}/mcp（{}，{}）", server->addr,
                       writable ? "读写" : "只读", lan ? "局域网可访问" : "仅本机");
    std::lock_guard lock(slot.mutex);
    slot.server = server;
    return status_of(slot.server.get());
}

}  // namespace

// All three keys are present even when stopped; the address and endpoint are then null.
nlohmann::ordered_json to_json(const McpHttpStatus& status) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["running"] = status.running;
    j["addr"] = status.addr ? nlohmann::ordered_json(*status.addr) : nullptr;
    j["endpoint"] = status.endpoint ? nlohmann::ordered_json(*status.endpoint) : nullptr;
    return j;
}

Result<McpHttpStatus> start(McpHttpConfig config, state::AppState& state) {
    // Trimming serves only this test: a token of blanks is refused, any other is kept with its
    // blanks.
    if (vl_core::trim_white_space(config.token).empty()) return std::unexpected(empty_token());
    std::lock_guard operation(slot_of(state).operations);
    return start_locked(std::move(config), state);
}

void stop(state::AppState& state) {
    Slot& slot = slot_of(state);
    std::lock_guard operation(slot.operations);
    stop_locked(slot);
}

// Takes only the slot's mutex, so it answers at once even while a pause waits for connections to
// end.
McpHttpStatus status(state::AppState& state) {
    Slot& slot = slot_of(state);
    std::lock_guard lock(slot.mutex);
    return status_of(slot.server.get());
}

std::optional<McpHttpConfig> pause_for_db_swap(state::AppState& state) {
    Slot& slot = slot_of(state);
    std::lock_guard operation(slot.operations);
    // Once out of the slot, the server shows as stopped, and replace_token can no longer change
    // its configuration, which is read below without the mutex.
    auto server = take(slot);
    if (!server) return std::nullopt;
    vl_core::log::info(kLogTarget, "[mcp-http] 暂停服务 {}（替换数据库期间）", server->addr);
    server->transport->cancel();
    if (!server->transport->wait_ended(kPauseWait)) {
        vl_core::log::warn(kLogTarget, "[mcp-http] {}s 内没有停完，强制结束", kPauseWait.count());
        server->transport->abort();
    }
    // Even after an abort, a tool call may still run on the pool and hold its connection.
    // Releasing these takes them off the file about to be replaced.
    if (auto list = server->sessions->lock()) {
        for (const auto& weak : **list) {
            auto conn = weak.lock();
            if (!conn) continue;
            if (auto r = vl_core::release_connection(conn); !r)
                vl_core::log::warn(kLogTarget, "[mcp-http] 释放会话数据库连接失败: {}",
                                   r.error().message);
        }
    }
    return std::move(server->config);
}

void resume_after_db_swap(std::optional<McpHttpConfig> config, state::AppState& state) {
    if (!config) return;
    Slot& slot = slot_of(state);
    std::lock_guard operation(slot.operations);
    database::DbHandle& db = *state.db;
    // A failed write is logged and the remaining keys are still written.
    auto write_back = [&](std::string_view key, const Result<void>& written) {
        if (!written)
            vl_core::log::warn(kStateTarget, "[mcp-http] 写回配置 {} 失败: {}", key,
                               written.error().display());
    };
    // Always "1": a configuration exists here only if a server was running at the pause.
    write_back(kEnabledKey, database::app_config::set_value(db, kEnabledKey, "1"));
    write_back(kPortKey,
               database::app_config::set_value(db, kPortKey, std::to_string(config->port)));
    write_back(kTokenKey, store_token(db, config->token));
    write_back(kWritableKey,
               database::app_config::set_value(db, kWritableKey, flag_text(config->writable)));
    write_back(kBindLanKey,
               database::app_config::set_value(db, kBindLanKey, flag_text(config->bind_lan)));
    if (vl_core::trim_white_space(config->token).empty()) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 恢复服务失败: {}", empty_token().display());
        return;
    }
    // Not start(), which would take the operations lock already held here.
    if (auto started = start_locked(std::move(*config), state); !started)
        vl_core::log::warn(kLogTarget, "[mcp-http] 恢复服务失败: {}", started.error().display());
}

void replace_token(state::AppState& state, const std::string& token) {
    Slot& slot = slot_of(state);
    std::lock_guard lock(slot.mutex);
    if (!slot.server) return;
    // Both copies change under one lock: the holder serves the gate, the configuration is what a
    // later pause returns.
    slot.server->token->set(token);
    slot.server->config.token = token;
}

std::expected<vl_core::CoreServer, std::string> new_session_server(
    const std::string& db_path, bool writable,
    const std::shared_ptr<SessionConnections>& sessions) {
    auto conn = vl_core::open_shared_connection(db_path, writable);
    if (!conn) {
        std::string text = conn.error().message;
        if (conn.error().cause) text += ": " + *conn.error().cause;
        return std::unexpected(std::move(text));
    }
    if (auto list = sessions->lock()) {
        auto& weak = **list;
        // Entries of finished sessions are dropped whenever a new one is added, so the list does
        // not grow with every session ever opened.
        std::erase_if(weak, [](const auto& w) { return w.expired(); });
        weak.push_back(*conn);
    }
    auto setting = vl_core::read_tool_whitelist(*conn);
    if (setting.state == vl_core::WhitelistSetting::State::Unreadable)
        vl_core::log::warn(kLogTarget, "[mcp-http] 读不出工具白名单设置（{}），只提供只读工具",
                           setting.problem);
    // Many sessions sit idle holding an event stream: each keeps its parsed
    // schema, not the pages it read while being set up.
    if (auto guard = (*conn)->lock()) sqlite3_db_release_memory((**guard).raw());
    return vl_core::CoreServer::create(*conn, writable, vl_core::effective_whitelist(setting),
                                       vl_core::MemberOrder::Insertion);
}

std::size_t open_session_connections(state::AppState& state) {
    std::shared_ptr<SessionConnections> sessions;
    {
        Slot& slot = slot_of(state);
        std::lock_guard lock(slot.mutex);
        if (!slot.server) return 0;
        // Only the pointer is copied under the slot's mutex; the counting needs just the list's
        // own lock.
        sessions = slot.server->sessions;
    }
    auto list = sessions->lock();
    if (!list) return 0;
    // Expired entries stay until the next session opens, so they are skipped: three entries with
    // one expired count as 2.
    return static_cast<std::size_t>(std::count_if((**list).begin(), (**list).end(),
                                                  [](const auto& w) { return !w.expired(); }));
}

}  // namespace velmora::services::mcp_http
