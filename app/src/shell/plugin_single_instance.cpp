// The abstract-socket listener and sender of the single-instance plugin.
#include "shell/plugin_single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/context.h"
#include "vl_core/hash.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace single_instance {
namespace {

// Lets the first process that binds a socket name take over later launches.
// SingleInstancePlugin::on_ready tries Listener::listen first; when the name is taken it sends its
// own command line and folder there and exits once they are acknowledged. One connection carries
// one message: the sender writes JSON and shuts its writing side, the listener reads to that end
// and answers one byte. Messages are read on the listener's thread, and launches go from there to
// the main thread. Both ends share the address, timeout and user check below.
constexpr const char* kLogTarget = "velmora_lib::shell::single_instance";
// The limit is 1048576 bytes: a message of exactly that size is accepted, one byte more is
// refused.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Applies to each single wait, so a slow exchange that keeps moving may take longer in total.
constexpr int kIoTimeoutMs = 2000;
constexpr char kAck = '1';
// The message of instance_answers: no launch, only the question.
constexpr std::string_view kProbe = R"({"probe":true})";

// Reads errno, so it must be called before any other call that may overwrite it, close() included.
std::string errno_text() {
    return std::strerror(errno);
}

// The abstract address: a NUL byte, then the name (not NUL-terminated).
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the leading NUL, so a longer name is cut, in the same way
    // at both ends.
    std::size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), len);
    // Every byte counted here is part of an abstract name, trailing zeros too, so the length must
    // stop at the name's end: a 5-byte name gives 2 + 1 + 5 = 8, not sizeof addr.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// The kernel records these credentials itself, so the peer cannot state them. A failed query
// counts as another user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

// Waits up to the I/O timeout for `events` on `fd`.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    do r = poll(&p, 1, kIoTimeoutMs);
    while (r < 0 && errno == EINTR);
    // Also true when the peer hung up or the socket failed; the send or recv that follows then
    // reports it.
    return r > 0;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT)) return false;
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would
        // end the process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // send may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side; none on error, timeout or excess.
std::optional<std::string> read_all(int fd) {
    std::string data;
    char buffer[4096];
    while (true) {
        if (!wait_for(fd, POLLIN)) return std::nullopt;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // Zero bytes means the peer shut its writing side. That is the only end mark of a message,
        // since no length is sent ahead.
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessageBytes) return std::nullopt;
    }
}

}  // namespace

std::string socket_name(std::string_view identifier, uid_t uid,
                        const std::optional<std::filesystem::path>& home) {
    std::string name = fmt::format("{}.single-instance.{}", identifier, uid);
    // 16 hexadecimal digits keep 64 bits of the hash: enough to tell home folders apart while the
    // name stays short.
    if (home) name += "." + vl_core::sha256_hex(home->native()).substr(0, 16);
    return name;
}

std::string encode(const LaunchInfo& launch) {
    nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
    // Arguments and folders are arbitrary bytes on Linux. With the default handler, dump would
    // throw on invalid UTF-8; this one puts the replacement character there.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the message whole or not at all: one argument that is not a string refuses it. Members
// other than "args" and "cwd" are ignored.
std::optional<LaunchInfo> decode(std::string_view message) {
    auto read = vl_core::read_json_input(message);
    if (!read || !read->is_object()) return std::nullopt;
    const nlohmann::json& parsed = *read;
    auto args = parsed.find("args");
    auto cwd = parsed.find("cwd");
    if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string())
        return std::nullopt;
    LaunchInfo launch;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

LaunchInfo current_launch() {
    LaunchInfo launch;
    // The kernel ends each argument with a NUL, so splitting there keeps spaces and empty
    // arguments: "app\0\0x\0" gives "app", "" and "x".
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) launch.args.push_back(arg);
    std::error_code ec;
    // If the folder cannot be determined, for example because it was deleted, cwd is left empty
    // instead of an exception being thrown.
    launch.cwd = std::filesystem::current_path(ec).string();
    return launch;
}

// ---- Listener ------------------------------------------------------------------

Listener::Listener(int fd, int wake_fd, std::function<void(LaunchInfo)> on_launch)
    : fd_(fd), wake_fd_(wake_fd), on_launch_(std::move(on_launch)) {
    // Started in the body, when the descriptors and the callback that serve() uses are already
    // set.
    thread_ = std::thread([this] { serve(); });
}

// The order matters: wake the thread, join it, then close. Closing first could leave serve()
// polling a descriptor number that has been reused. A connection being served is finished before
// the join returns.
Listener::~Listener() {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(wake_fd_);
}

std::expected<std::unique_ptr<Listener>, Listener::Error> Listener::listen(
    const std::string& name, std::function<void(LaunchInfo)> on_launch) {
    // SOCK_CLOEXEC keeps the socket out of programs started later; one that inherited it would
    // hold the name after this process ended.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error{Failure::Other, "socket: " + errno_text()});
    sockaddr_un addr;
    socklen_t len = abstract_address(name, addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // Built before close(), which may change errno. NameTaken is the one failure that makes
        // on_ready contact the other process.
        Error error{errno == EADDRINUSE ? Failure::NameTaken : Failure::Other,
                    "bind: " + errno_text()};
        close(fd);
        return std::unexpected(error);
    }
    if (::listen(fd, 8) != 0) {
        Error error{Failure::Other, "listen: " + errno_text()};
        close(fd);
        return std::unexpected(error);
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        Error error{Failure::Other, "eventfd: " + errno_text()};
        close(fd);
        return std::unexpected(error);
    }
    // From here the Listener owns both descriptors. The constructor is private, so make_unique
    // cannot be used.
    return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(on_launch)));
}

void Listener::serve() {
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // No timeout: the thread sleeps until a connection arrives or the destructor writes to the
        // eventfd.
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so that waiting connections do not delay the shutdown.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // Connections are served one after another, so on_launch_ is not called for two
            // launches at once.
            serve_connection(conn);
            close(conn);
        }
    }
}

void Listener::serve_connection(int conn) {
    if (!peer_is_same_user(conn)) {
        vl_core::log::warn(kLogTarget, "[single-instance] 拒绝了其他用户的连接");
        return;
    }
    auto message = read_all(conn);
    if (!message) return;
    // Compared before decode, which would refuse the probe for having no "args".
    if (*message == kProbe) {
        write_all(conn, std::string_view(&kAck, 1));
        return;
    }
    auto launch = decode(*message);
    if (!launch) {
        vl_core::log::warn(kLogTarget, "[single-instance] 收到无法识别的消息");
        return;
    }
    // Acknowledged before the callback runs, so the sender can exit without waiting for what the
    // launch sets off.
    write_all(conn, std::string_view(&kAck, 1));
    on_launch_(std::move(*launch));
}

// ---- sender ----------------------------------------------------------------------

namespace {

// Sends one message to the instance listening on `name` and waits for its
// acknowledgement.
std::expected<void, std::string> send_message(const std::string& name, std::string_view message) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + errno_text());
    // The message argument is built before this runs, so errno_text() still sees the error of the
    // failed call, not that of close().
    auto fail = [fd](std::string text) -> std::expected<void, std::string> {
        close(fd);
        return std::unexpected(std::move(text));
    };
    sockaddr_un addr;
    socklen_t len = abstract_address(name, addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return fail("connect: " + errno_text());
    // The launch's arguments may name private files: they go only to our own user.
    if (!peer_is_same_user(fd)) return fail("the socket belongs to another user");
    if (!write_all(fd, message)) return fail("send: " + errno_text());
    // Closes only the writing side: read_all at the other end returns now, and the acknowledgement
    // can still come back.
    shutdown(fd, SHUT_WR);
    char ack = 0;
    // A listener that refuses the message closes without writing; recv then gives 0 and the send
    // counts as failed.
    if (!wait_for(fd, POLLIN) || recv(fd, &ack, 1, 0) != 1 || ack != kAck)
        return fail("the running instance did not answer");
    close(fd);
    return {};
}

}  // namespace

std::expected<void, std::string> send_to_running(const std::string& name,
                                                 const LaunchInfo& launch) {
    return send_message(name, encode(launch));
}

bool instance_answers(const std::string& name) {
    return send_message(name, kProbe).has_value();
}

}  // namespace single_instance

void SingleInstancePlugin::on_ready(App& app) {
    using namespace single_instance;
    auto home = app.handle().app_data_dir();
    std::string name =
        socket_name(app.context().identifier, getuid(), home ? std::optional(*home) : std::nullopt);
    App* app_ptr = &app;
    auto callback = callback_;
    // Runs on the listener's thread, so it only queues the callback for the main thread. It holds
    // its own copy of the callback and does not refer to the plugin.
    auto on_launch = [app_ptr, callback](LaunchInfo launch) {
        if (!callback) return;
        App::run_on_main([app_ptr, callback, launch = std::move(launch)]() mutable {
            callback(*app_ptr, std::move(launch.args), std::move(launch.cwd));
        });
    };
    // Passed by copy, because the second attempt below needs on_launch again.
    auto listener = Listener::listen(name, on_launch);
    if (listener) {
        listener_ = std::move(*listener);
        return;
    }
    if (listener.error().kind == Listener::Failure::NameTaken) {
        auto sent = send_to_running(name, current_launch());
        if (sent) {
            vl_core::log::info(kLogTarget,
                               "[single-instance] 已有实例在运行，本次启动交给它后退出");
            // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered
            // output is written out first.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        vl_core::log::warn(kLogTarget, "[single-instance] 无法联系正在运行的实例: {}",
                           sent.error());
        // The name's owner did not answer: most likely a process that was
        // ending, whose name is free by now.
        listener = Listener::listen(name, on_launch);
        if (listener) {
            listener_ = std::move(*listener);
            return;
        }
    }
    // Reached with the error of the last attempt. The program carries on, but later launches
    // cannot hand over to it.
    vl_core::log::warn(kLogTarget, "[single-instance] 单实例监听失败: {}", listener.error().text);
}

}  // namespace velmora::shell
