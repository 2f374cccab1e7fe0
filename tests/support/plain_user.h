// Runs a step of a test as a user whom the permission bits hold: the test
// process itself, or, when the tests run as root (whom they do not hold), a
// child that gives up root and its groups for uid and gid 65534 first. For
// the cases of a file the user protected (read-only, another user's).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "env_guard.h"
#include "util/posix.h"

namespace test_support {

inline constexpr uid_t kPlainUser = 65534;

// Runs `step` as that user, with an application home of its own in `home`
// (XDG_DATA_HOME), which every user has; as root, `home` is made the
// user's. What the step answers, or a text in angle brackets when the child
// could not run it.
inline std::string as_plain_user(const std::filesystem::path& home,
                                 const std::function<std::string()>& step) {
    std::filesystem::create_directories(home);
    if (::geteuid() != 0) {
        EnvGuard env;
        env.set("XDG_DATA_HOME", home.string());
        return step();
    }
    (void)::chown(home.c_str(), kPlainUser, kPlainUser);
    int out[2];
    if (::pipe(out) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        const std::string answer =
            ::setgroups(0, nullptr) == 0 && ::setgid(kPlainUser) == 0 && ::setuid(kPlainUser) == 0
                ? step()
                : "<still root>";
        const bool sent = velmora::util::write_all(out[1], answer);
        ::_exit(sent ? 0 : 1);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "<the child failed>";
    return answer;
}

}  // namespace test_support
