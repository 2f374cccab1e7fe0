#include "lib/command_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace velmora::lib {

namespace {

// Starts the program; its process id, or none.
std::optional<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Descriptors of ours (the single-instance lock among them) must not
    // live on in a browser that outlasts this process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

// The child's exit code; -1 when its end cannot be observed.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class SystemRunner final : public CommandRunner {
  public:
    std::optional<int> run_and_wait(const std::vector<std::string>& argv) override {
        auto pid = start(argv);
        if (!pid) return std::nullopt;
        return wait_for(*pid);
    }

    bool spawn(const std::vector<std::string>& argv) override {
        auto pid = start(argv);
        if (!pid) return false;
        // Reaped in the background, so no defunct entry stays behind while we run.
        std::thread([p = *pid] { wait_for(p); }).detach();
        return true;
    }
};

}  // namespace

CommandRunner& system_runner() {
    static SystemRunner runner;
    return runner;
}

}  // namespace velmora::lib
