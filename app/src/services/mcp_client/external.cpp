/*
 * Starts outside MCP servers as child processes and keeps one connected client per server id in a
 * cache that the caller owns. A connect first makes sure the login shell's PATH has been probed,
 * then builds the child's environment, finds the program in it, starts the child, wraps its pipes
 * in a line stream and runs the handshake; only a client that got through all of this is cached.
 * Closing the stream ends the child. A process-wide set of running groups backs this up, so that
 * an exit handler can kill the children whose streams were never closed.
 */
#include "services/mcp_client/external.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "util/child_process.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

extern char** environ;

namespace velmora::services::mcp_client {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::mcp_client";
constexpr std::string_view kStartMarker = "<<MCP_PATH_START>>";
constexpr std::string_view kEndMarker = "<<MCP_PATH_END>>";
// After its input closed, a server has this long to end before its group is killed.
constexpr std::chrono::milliseconds kExitGrace{500};

std::mutex timeouts_mutex;
// Process-wide, and read and written only as a whole copy under the mutex, so a reader never sees
// a mix of old and new limits.
ExternalTimeouts timeouts_value;  // GUARDED_BY(timeouts_mutex)

// The process groups of the children still running: cached clients are never
// released at exit, so their groups are ended by the exit handler.
std::mutex groups_mutex;
std::set<pid_t>& live_groups() {
    // The set is allocated once and never deleted: a static object with a destructor could be gone
    // before the exit handler walks it.
    static auto* groups = new std::set<pid_t>();  // outlives every exit handler
    return *groups;
}

void end_live_groups() {
    std::lock_guard lock(groups_mutex);
    // A negative pid makes kill address the whole process group, so helpers the server started in
    // that group go with it. This relies on each child leading its own group, which makes its pid
    // the group id.
    for (pid_t group : live_groups()) ::kill(-group, SIGKILL);
}

void track_group(pid_t group) {
    static std::once_flag registered;
    // The handler is registered with the first child and only once, however many threads connect;
    // a process that starts none never registers it.
    std::call_once(registered, [] { std::atexit(end_live_groups); });
    std::lock_guard lock(groups_mutex);
    live_groups().insert(group);
}

void untrack_group(pid_t group) {
    std::lock_guard lock(groups_mutex);
    live_groups().erase(group);
}

// A child's standard input and output as the client's stream.
class ChildStream final : public LineStream {
  public:
    explicit ChildStream(util::ChildProcess child) : child_(std::move(child)) {
        track_group(child_.pid());
    }
    // The destructor closes too, so a stream dropped on a failed handshake still ends its child.
    ~ChildStream() override { close(); }

    StreamStatus write_line(std::string_view line, Clock::time_point deadline) override {
        // Text and line break go out as one buffer under the lock, so two messages cannot
        // interleave on the pipe.
        std::string bytes(line);
        bytes.push_back('\n');
        std::lock_guard lock(input_mutex_);
        return convert(child_.write_all(bytes, deadline));
    }

    StreamStatus read_line(std::string& line, std::size_t max_bytes,
                           Clock::time_point deadline) override {
        return convert(child_.read_line(line, max_bytes, deadline));
    }

    void close() override {
        {
            // The input closes first, since its end is what tells the server to stop; the grace
            // time below counts on it. Taking the write lock means a close waits for a write in
            // progress, at most until that write's deadline.
            std::lock_guard lock(input_mutex_);
            child_.close_input();
        }
        std::lock_guard lock(finish_mutex_);
        // Callable any number of times: an explicit close followed by the destructor finishes the
        // child once. A second caller waits on the lock until the first has finished.
        if (finished_) return;
        finished_ = true;
        (void)child_.finish(kExitGrace);
        // The group stays in the set until the child has been finished, so an exit during the
        // grace time still kills it.
        untrack_group(child_.pid());
    }

  private:
    static StreamStatus convert(util::ChildProcess::IoStatus s) {
        using S = util::ChildProcess::IoStatus;
        switch (s) {
            case S::Ok:
                return StreamStatus::Ok;
            case S::Closed:
                return StreamStatus::Closed;
            case S::TimedOut:
                return StreamStatus::TimedOut;
            case S::TooLong:
                return StreamStatus::TooLong;
            case S::Failed:
                return StreamStatus::Failed;
        }
        // Reached only by a value outside the enumerators; with no default case, the compiler can
        // warn when one is added and not mapped.
        return StreamStatus::Failed;
    }

    util::ChildProcess child_;
    std::mutex input_mutex_;
    std::mutex finish_mutex_;
    bool finished_ = false;  // GUARDED_BY(finish_mutex_)
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // The regular-file test is needed because directories usually carry the execute bit too and
    // would pass access alone.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked up in the PATH the child gets, as the
// child's own exec would; a name with a slash is taken as it is.
std::optional<std::string> resolve_program(const std::string& command, const std::string& path) {
    if (command.empty()) return std::nullopt;
    if (command.find('/') != std::string::npos) return command;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last piece counts. For "/a:" the first round tries
    // /a, then start is 3, equal to the size, and the second tries the current directory. An empty
    // PATH gets that one try as well.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // An empty piece means the current directory, as in a shell's own search: "/a::/b" with
        // the command x tries /a/x, ./x and /b/x.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Our environment, then PATH from the login shell, then the server's own entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra,
                                           std::string& path_out) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        // Entries without one are dropped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        entries.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    // Replaces the value in place when the name is there and appends it otherwise, so the later
    // source wins without adding a second entry.
    auto set = [&](const std::string& name, const std::string& value) {
        for (auto& [n, v] : entries) {
            if (n == name) {
                v = value;
                return;
            }
        }
        entries.emplace_back(name, value);
    };
    // Must come before the server's own entries, so that a PATH configured for the server
    // overrides the shell's. Without a probed value the inherited PATH stays.
    if (const auto& login = login_shell_path()) set("PATH", *login);
    for (const auto& [name, value] : extra) set(name, value);
    std::vector<std::string> out;
    out.reserve(entries.size());
    path_out.clear();
    for (const auto& [n, v] : entries) {
        // Handed back so that the program is searched for in the child's PATH rather than in ours.
        if (n == "PATH") path_out = v;
        out.push_back(n + "=" + v);
    }
    return out;
}

}  // namespace

ExternalTimeouts external_timeouts() {
    std::lock_guard lock(timeouts_mutex);
    return timeouts_value;
}

void set_external_timeouts(const ExternalTimeouts& timeouts) {
    std::lock_guard lock(timeouts_mutex);
    timeouts_value = timeouts;
}

std::optional<std::string> path_between_markers(std::string_view output) {
    auto start = output.find(kStartMarker);
    auto end = output.find(kEndMarker);
    if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    auto from = start + kStartMarker.size();
    // Refuses an end marker that precedes or touches the start marker, and keeps the unsigned
    // subtraction below from wrapping. With the start marker at 0, its 18 characters make from 18,
    // so the end must be at 19 or later.
    if (end < from + 1) return std::nullopt;
    auto text = vl_core::trim_white_space(output.substr(from, end - from));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> read_login_shell_path() {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || !vl_core::utf8::is_valid(shell) || *shell == '\0') return std::nullopt;
    util::ChildProcess::Options options;
    options.null_input = true;
    options.new_session = true;  // no terminal for the rc files to wait on
    options.error_output = util::ChildProcess::ErrorOutput::Discard;
    // The markers set the value apart from whatever the rc files print. The shell that runs this
    // expands $PATH, after its start-up files have changed it.
    const std::string command = fmt::format("printf '{}%s{}' \"$PATH\"", kStartMarker, kEndMarker);
    auto child = util::ChildProcess::start(shell, {"-l", "-i", "-c", command}, options);
    if (!child) return std::nullopt;
    // One deadline covers all the reads, so a shell that keeps printing lines cannot extend it.
    auto deadline = Clock::now() + kLoginShellLimit;
    std::string output, line;
    bool finished = false;
    // Caps the collected output at about 1 MiB; leaving the loop this way keeps finished false, so
    // the output is discarded.
    while (output.size() < (1u << 20)) {
        auto status = child->read_line(line, 1u << 20, deadline);
        if (status == util::ChildProcess::IoStatus::Ok) {
            output += line;
            output += '\n';
            continue;
        }
        finished = status == util::ChildProcess::IoStatus::Closed;
        break;
    }
    // Only a shell that closed its output gets the rest of the time to exit. The remainder can
    // already be negative, hence the clamp to zero.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    (void)child->finish(finished ? std::max(left, std::chrono::milliseconds(0))
                                 : std::chrono::milliseconds(0));
    if (!finished) {
        vl_core::log::warn(kLogTarget, "[mcp-external] 登录 shell {} 在 {} 秒内没有结束，已终止",
                           shell, kLoginShellLimit.count() / 1000);
        return std::nullopt;
    }
    auto path = path_between_markers(vl_core::utf8_lossy(output));
    if (!path) return std::nullopt;
    // Entries are one more than the colons: "/a:/b:/c" has two colons and counts as 3.
    std::size_t pieces = 1;
    for (char c : *path) pieces += c == ':' ? 1 : 0;
    vl_core::log::info(kLogTarget, "[mcp-external] enriched PATH from login shell ({} entries)",
                       pieces);
    return path;
}

const std::optional<std::string>& login_shell_path() {
    // The static is initialised once even when threads race; the others wait for the result. A
    // failed probe is kept as well, so it is not repeated in this process.
    static const std::optional<std::string> path = read_login_shell_path();
    return path;
}

Result<ExternalMcpClient> connect_external_server(ExternalClientCache& cache,
                                                  const database::mcp::McpServer& server) {
    // Tested before the cache, so a disabled server is refused even while a client for it is still
    // cached.
    if (!server.enabled)
        return fail(AppError::custom(fmt::format("MCP server {} 已禁用", server.name)));
    // The probe runs before the lock: a slow shell must not hold every other connect.
    (void)login_shell_path();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.clients.find(server.id); it != cache.clients.end()) return it->second;

    std::string child_path;
    util::ChildProcess::Options options;
    // Has to run before the program lookup, because it fills child_path.
    options.environment = child_environment(server.env, child_path);
    options.error_output = util::ChildProcess::ErrorOutput::Inherit;
    auto program = resolve_program(server.command, child_path);
    if (!program) {
        return fail(AppError::custom(
            fmt::format("spawn {} 失败: {}", server.command, std::strerror(ENOENT))));
    }
    auto child = util::ChildProcess::start(*program, server.args, options);
    if (!child)
        return fail(
            AppError::custom(fmt::format("spawn {} 失败: {}", server.command, child.error())));
    auto client = McpClient::connect(std::make_unique<ChildStream>(std::move(*child)),
                                     external_timeouts().handshake);
    if (!client) return fail(AppError::custom(fmt::format("MCP 握手失败: {}", client.error())));
    // Stored only after the handshake, so a failed attempt leaves no entry and the next connect
    // starts a new child. Cache and caller now share ownership.
    cache.clients[server.id] = *client;
    vl_core::log::info(kLogTarget, "[mcp-external] spawned id={} name={} command={}", server.id,
                       server.name, server.command);
    return *client;
}

void disconnect_server(ExternalClientCache& cache, std::int64_t id) {
    // Declared outside the block so that it is destroyed after the lock is released: ending a
    // child can take the whole grace time, which would hold up other connects.
    ExternalMcpClient dropped;
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.clients.find(id);
        if (it == cache.clients.end()) return;
        dropped = std::move(it->second);
        cache.clients.erase(it);
        vl_core::log::info(kLogTarget, "[mcp-external] disconnected id={}", id);
    }
    // The child ends here, outside the lock, unless someone still uses it.
}

}  // namespace velmora::services::mcp_client
