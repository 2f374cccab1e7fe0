// A real WebDAV server for the benchmarks, started by its peer script in
// tests/peers (webdav_rclone.py, webdav_apache.py, webdav_nginx.py) on
// 127.0.0.1 and stopped with the object, and the password form that
// rclone's own client takes on its command line.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

inline constexpr const char* kWebDavUser = "u";
inline constexpr const char* kWebDavPassword = "p";

// One server started by its peer script; stopped (by closing its standard
// input, then waiting for its pid) with the object.
class WebDavServer {
  public:
    // No access log when `log` is empty.
    WebDavServer(const std::string& script, const std::filesystem::path& root,
                 const std::filesystem::path& log = {}) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {"python3",   "-u",          script,
                                         "--root",    root.string(), "--user",
                                         kWebDavUser, "--pass",      kWebDavPassword};
        if (!log.empty()) {
            argv.push_back("--access-log");
            argv.push_back(log.string());
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        stdin_ = in[1];
        std::string seen;
        char chunk[512];
        pollfd p{out[0], POLLIN, 0};
        while (seen.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        close(out[0]);
        auto at = seen.find(" port ");
        if (seen.starts_with("Serving WebDAV on") && at != std::string::npos)
            port_ = std::atoi(seen.c_str() + at + 6);
    }
    ~WebDavServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    bool running() const { return port_ > 0; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/dav", port_); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// The password in the form rclone's command line takes.
inline std::string obscured(const std::string& password) {
    std::string command = "rclone obscure '" + password + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("rclone obscure failed");
    char buffer[256] = {};
    std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace bench_support
