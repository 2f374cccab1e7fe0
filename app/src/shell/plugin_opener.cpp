// The "opener" plugin's commands on GIO: the default handler of a URI, and
// the file manager's D-Bus interface for showing a file in its folder.
#include "shell/plugin_opener.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugin_args.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {

// Opens URLs, files and folders with the programs the desktop has registered for them. The two
// open commands test their value against the call's scope list, launch at once and reply before
// returning. Revealing instead asks the file manager over D-Bus and replies from a later callback;
// its request is one heap object passed along the callbacks, freed by the one that replies, and a
// failed D-Bus step falls back to opening a folder. hand_to_desktop stands apart from the
// commands: it starts a child process and waits a bounded time for its exit status.
constexpr const char* kLogTarget = "velmora_lib::shell::opener";
using OJson = nlohmann::ordered_json;

// Access has to be granted by an entry: an empty list refuses everything. Entries that are no
// objects, or lack `member` as a string, are skipped, so a "path" entry grants nothing to a URL.
// The first match decides.
bool in_scope(std::string_view value, const std::vector<nlohmann::json>& scope_allow,
              const char* member, bool is_path) {
    for (const auto& allowed : scope_allow) {
        if (!allowed.is_object()) continue;
        auto it = allowed.find(member);
        if (it == allowed.end() || !it->is_string()) continue;
        if (scope_pattern_matches(it->get_ref<const std::string&>(), value, is_path)) return true;
    }
    return false;
}

// Success means that a handler was found and started, not that it managed to show the content.
std::expected<void, std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(fmt::format("无法打开 {}: {}", uri, text));
    }
    return {};
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "invalid path";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

// The paths of a "reveal" call: "path" (one) or "paths" (a list).
std::expected<std::vector<std::string>, std::string> reveal_paths(const PluginCall& call) {
    std::vector<std::string> paths;
    // A "paths" list wins over "path"; if "paths" is not a list, "path" is read instead. One
    // element that is not a string fails the whole call.
    if (const auto* list = args::find(call, "paths"); list && list->is_array()) {
        for (const auto& p : *list) {
            if (!p.is_string())
                return std::unexpected(args::invalid(call, "paths", "expected strings"));
            paths.push_back(p.get<std::string>());
        }
    } else {
        auto one = args::text(call, "path");
        if (!one) return std::unexpected(one.error());
        paths.push_back(*one);
    }
    // Callers may count on at least one path, which reveal_fallback needs when it takes the first.
    if (paths.empty()) return std::unexpected(args::invalid(call, "paths", "no path given"));
    return paths;
}

// `uris` has one entry for each of `paths`, in the same order: the file manager is sent the URIs,
// and the fallback works from the paths.
struct RevealRequest {
    std::vector<std::string> paths;
    std::vector<std::string> uris;
    std::function<void(PluginAnswer)> reply;
};

// The file manager could not be asked: open the first item's folder instead.
void reveal_fallback(RevealRequest& request, const char* why) {
    vl_core::log::info(kLogTarget, "[opener] 文件管理器未响应 ({}), 改为打开所在文件夹", why);
    // Only the first path counts here, so items in other folders are not shown. "/home/u/a.txt"
    // opens "/home/u", without selecting the file.
    fs::path parent = fs::path(request.paths.front()).parent_path();
    auto uri = file_uri(parent.empty() ? std::string("/") : parent.string());
    if (!uri) return request.reply(std::unexpected(uri.error()));
    auto opened = launch_default(*uri);
    if (!opened) return request.reply(std::unexpected(opened.error()));
    request.reply(OJson(nullptr));
}

void reveal_call_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // No answer covers a missing file manager service, an error it returned and the timeout of
    // five seconds alike; each leads to the folder being opened.
    if (!answer) {
        std::string why = error ? error->message : "no answer";
        g_clear_error(&error);
        return reveal_fallback(*request, why.c_str());
    }
    g_variant_unref(answer);
    request->reply(OJson(nullptr));
}

void reveal_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        // Only this failing branch becomes the owner; otherwise the request stays raw and
        // reveal_call_done frees it.
        std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
        std::string why = error ? error->message : "no session bus";
        g_clear_error(&error);
        return reveal_fallback(*request, why.c_str());
    }
    auto* request = static_cast<RevealRequest*>(data);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& uri : request->uris) g_variant_builder_add(&uris, "s", uri.c_str());
    // The argument type is a list of strings followed by a single string. g_variant_new consumes
    // the builder and copies the URIs, but the request must still outlive the call for its reply
    // and the fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, reveal_call_done, request);
    // Gives up this function's reference only; the call in progress keeps the connection alive.
    g_object_unref(bus);
}

}  // namespace

// The last argument tells the pattern matcher that the value is a URL and not a path;
// path_in_scope passes the opposite.
bool url_in_scope(std::string_view url, const std::vector<nlohmann::json>& scope_allow) {
    return in_scope(url, scope_allow, "url", false);
}

bool path_in_scope(std::string_view path, const std::vector<nlohmann::json>& scope_allow) {
    return in_scope(path, scope_allow, "path", true);
}

std::string url_refusal(std::string_view url) {
    return fmt::format("不允许打开该链接（不在允许的范围内）: {}", url);
}

std::string path_refusal(std::string_view path) {
    return fmt::format("不允许打开该路径（不在允许的范围内）: {}", path);
}

// Blocks the calling thread for up to `verdict_wait`. A child still running by then counts as
// success, so a later failure goes unreported. With a wait of 500 ms, an exit with code 3 after
// 100 ms is an error, but the same exit after 900 ms is not.
std::expected<void, std::string> hand_to_desktop(const fs::path& file,
                                                 std::chrono::milliseconds verdict_wait) {
    std::error_code ec;
    // The error_code overload does not throw: a missing file, a folder or an unreadable parent all
    // give false and the same message.
    if (!fs::is_regular_file(file, ec))
        return std::unexpected(fmt::format("文件不存在：{}", file.string()));
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets a session of its own, so signals from this program's terminal, such as
    // Ctrl+C, do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string program = "xdg-open";
    std::string path = file.string();
    // argv wants writable char pointers, hence the two local strings in place of a literal and a
    // temporary.
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so the text comes from `rc` and not from
    // errno.
    if (rc != 0) return std::unexpected(fmt::format("无法启动 xdg-open：{}", std::strerror(rc)));
    // Reaped on a thread of its own, so that a slow handler leaves no zombie.
    auto status = std::make_shared<std::promise<int>>();
    auto verdict = status->get_future();
    // The thread shares ownership of the promise, because this function may return on the timeout
    // long before the child ends and the status is set.
    std::thread([pid, status] {
        int wstatus = 0;
        // A signal can interrupt waitpid before the child has ended; the wait is then repeated.
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        status->set_value(wstatus);
    }).detach();
    if (verdict.wait_for(verdict_wait) != std::future_status::ready) return {};
    int wstatus = verdict.get();
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {};
    if (WIFEXITED(wstatus))
        return std::unexpected(fmt::format("xdg-open 未能打开 {}（退出码 {}）",
                                           file.filename().string(), WEXITSTATUS(wstatus)));
    // Without extra flags waitpid reports only ended children, so one that did not exit was killed
    // by a signal.
    return std::unexpected(fmt::format("xdg-open 异常结束（信号 {}）", WTERMSIG(wstatus)));
}

std::vector<std::pair<std::string, PluginHandler>> OpenerPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("open_url", [](App&, PluginCall call) {
        auto url = args::text(call, "url");
        if (!url) return call.reply(std::unexpected(url.error()));
        if (!url_in_scope(*url, call.scope_allow))
            return call.reply(std::unexpected(url_refusal(*url)));
        auto opened = launch_default(*url);
        if (!opened) return call.reply(std::unexpected(opened.error()));
        call.reply(OJson(nullptr));
    });
    out.emplace_back("open_path", [](App&, PluginCall call) {
        auto path = args::text(call, "path");
        if (!path) return call.reply(std::unexpected(path.error()));
        if (!path_in_scope(*path, call.scope_allow))
            return call.reply(std::unexpected(path_refusal(*path)));
        // The scope test above sees the path exactly as the page gave it. A relative path that
        // passes it is still refused here, as it has no file URI.
        auto uri = file_uri(*path);
        if (!uri)
            return call.reply(std::unexpected(fmt::format("无法打开 {}: {}", *path, uri.error())));
        auto opened = launch_default(*uri);
        if (!opened) return call.reply(std::unexpected(opened.error()));
        call.reply(OJson(nullptr));
    });
    out.emplace_back("reveal_item_in_dir", [](App&, PluginCall call) {
        auto paths = reveal_paths(call);
        if (!paths) return call.reply(std::unexpected(paths.error()));
        // Owned by a smart pointer while the paths are checked, so that each early return frees
        // it.
        auto request = std::make_unique<RevealRequest>();
        for (const auto& p : *paths) {
            std::error_code ec;
            // One missing path refuses the whole call before the file manager is asked for
            // anything.
            if (!fs::exists(p, ec))
                return call.reply(std::unexpected(fmt::format("路径不存在: {}", p)));
            // Relative paths are resolved against the working directory of the process, since
            // file_uri needs an absolute one.
            auto uri = file_uri(fs::absolute(p, ec).string());
            if (!uri) return call.reply(std::unexpected(uri.error()));
            request->uris.push_back(*uri);
        }
        request->paths = std::move(*paths);
        // Moved only after the loop, because the error returns inside it still use call.reply.
        request->reply = std::move(call.reply);
        // From here on the callbacks own the request, and exactly one of them replies and frees
        // it.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, reveal_bus_ready, request.release());
    });
    return out;
}

}  // namespace velmora::shell
