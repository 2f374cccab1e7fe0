// The single-instance plugin. The instance lock of the process entry keeps a
// second launch out once the set-up step holds it; this plugin covers the
// moment before that. The first instance listens on an abstract Unix socket
// named from the application identifier, the user id and the application
// home folder (one instance runs per home folder, like the instance lock); a
// later launch that finds the name taken sends its arguments and working
// folder there and ends with exit code 0 before any window appears. The
// running instance hands them to its callback on the main thread.
//
// Abstract sockets have no file permissions, so both ends check that the
// other runs as the same user (SO_PEERCRED) before they trust it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/plugin.h"

namespace velmora::shell {

// What a second launch hands over: its whole command line (program name
// first) and its working folder.
struct LaunchInfo {
    std::vector<std::string> args;
    std::string cwd;
};

namespace single_instance {

// "<identifier>.single-instance.<uid>.<h>", used as an abstract socket name,
// where <h> is the first 16 hexadecimal digits of the SHA-256 of the home
// folder's path. Without a home folder (the path service failed) the name
// ends after the user id.
std::string socket_name(std::string_view identifier, uid_t uid,
                        const std::optional<std::filesystem::path>& home);

std::string encode(const LaunchInfo& launch);
std::optional<LaunchInfo> decode(std::string_view message);

// This process's command line and working folder.
LaunchInfo current_launch();

// The first instance's end. Connections are served on a thread of the
// listener; `on_launch` runs there (the plugin moves it to the main thread).
class Listener {
  public:
    enum class Failure { NameTaken, Other };
    struct Error {
        Failure kind;
        std::string text;
    };
    static std::expected<std::unique_ptr<Listener>, Error> listen(
        const std::string& name, std::function<void(LaunchInfo)> on_launch);
    ~Listener();  // stops serving and joins the thread
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    Listener(int fd, int wake_fd, std::function<void(LaunchInfo)> on_launch);
    void serve();
    void serve_connection(int fd);

    int fd_;
    int wake_fd_;
    std::function<void(LaunchInfo)> on_launch_;
    std::thread thread_;
};

// A later launch's end: sends `launch` to the instance listening on `name`.
// Succeeds once that instance has acknowledged it; the error text otherwise
// (nobody listening, another user's socket, no answer).
std::expected<void, std::string> send_to_running(const std::string& name, const LaunchInfo& launch);

// Whether an instance of our own user listens on `name` and answers: a
// probe the listener acknowledges without calling anyone back, so that a
// launch can tell a running instance from one that is dying before it
// hands its files over.
bool instance_answers(const std::string& name);

}  // namespace single_instance

using SingleInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlugin : public Plugin {
  public:
    explicit SingleInstancePlugin(SingleInstanceCallback callback)
        : callback_(std::move(callback)) {}
    std::string_view name() const override { return "single-instance"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override { return {}; }
    // Listens, or hands this launch to the instance that already listens and
    // ends the process.
    void on_ready(App& app) override;

  private:
    SingleInstanceCallback callback_;
    std::unique_ptr<single_instance::Listener> listener_;
};

}  // namespace velmora::shell
