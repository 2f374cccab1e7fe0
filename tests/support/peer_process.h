// A peer program a test starts (an HTTP server on 127.0.0.1), waits for
// until it prints its readiness line, and stops with the object. The peer
// dies with the test program as well: it gets SIGKILL when its parent ends,
// and its standard input closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace test_support {

class PeerProcess {
  public:
    // Starts `argv` and waits until a line of its standard output contains
    // `ready`; null when it did not start or printed no such line in time.
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv,
                                              std::string_view ready,
                                              std::chrono::milliseconds limit = kEventDeadline) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return nullptr;
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        auto peer = std::unique_ptr<PeerProcess>(new PeerProcess(pid, out[0], in[1]));
        if (pid < 0 || !peer->wait_for_line(ready, limit)) return nullptr;
        return peer;
    }

    ~PeerProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // A peer that does not end within its stop time is killed, so a
            // peer's own fault cannot hold the test.
            if (!test_support::wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) != 0; },
                                          std::chrono::seconds(15))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& ready_line() const { return ready_line_; }
    // The started program's process id (a script's, not its server's).
    pid_t pid() const { return pid_; }

    // The number after `word ` in the readiness line ("port 43121"), the
    // `nth` such number counting from 0; 0 when there is none.
    int number_after(std::string_view word, int nth = 0) const {
        std::string key = std::string(word) + " ";
        std::size_t pos = 0;
        for (int i = 0;; ++i) {
            pos = ready_line_.find(key, pos);
            if (pos == std::string::npos) return 0;
            pos += key.size();
            if (i == nth) return std::atoi(ready_line_.c_str() + pos);
        }
    }

    // Waits for a further line of standard output containing `ready` (kept
    // in ready_line()); false when the peer ended or the time ran out.
    bool wait_for_line(std::string_view ready, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string& buffer = pending_;
        while (true) {
            std::size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                if (line.find(ready) != std::string::npos) {
                    ready_line_ = line;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return false;  // the peer ended without the line
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    PeerProcess(pid_t pid, int out, int in) : pid_(pid), stdout_(out), stdin_(in) {}

    pid_t pid_;
    int stdout_;
    int stdin_;
    std::string ready_line_;
    std::string pending_;  // read but not yet looked at
};

// python3's file server on 127.0.0.1 over `folder`, on a port the system
// picks; null when it did not start.
inline std::unique_ptr<PeerProcess> start_file_server(const std::string& folder) {
    return PeerProcess::start(
        {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder},
        "Serving HTTP on");
}

// The address of `name` on a server started by start_file_server.
inline std::string file_server_url(const PeerProcess& server, const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(server.number_after("port")) + "/" + name;
}

}  // namespace test_support
