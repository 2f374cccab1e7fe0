/*
 * Performs file reads in a forked child and passes the outcome back through its exit status. Both
 * public functions hand a lambda to run_in_child, which forks, waits and decodes the status; the
 * parent never opens the file being read.
 */
#include "services/isolated_read.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::services {

namespace {

// Runs `child` (which must end with _exit) in a new process and returns its
// exit status, or -1 when it could not run.
template <class F>
int run_in_child(F&& child) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child must not return from this call, or two processes would carry on with the caller's
    // code.
    if (pid == 0) child();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit code and also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int read_one_byte_isolated(const std::filesystem::path& path) {
    const char* name = path.c_str();
    int status = run_in_child([name] {
        int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        // An exit status carries only eight bits, hence the mask.
        if (fd < 0) ::_exit(errno & 0xff);
        char byte;
        ssize_t n;
        do {
            n = ::read(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        ::_exit(n < 0 ? (errno & 0xff) : 0);
    });
    return status < 0 ? EIO : status;
}

bool copy_file_isolated(const std::filesystem::path& source, const std::filesystem::path& target) {
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const char* from = source.c_str();
    int status = run_in_child([from, out] {
        int in = ::open(from, O_RDONLY | O_CLOEXEC);
        if (in < 0) ::_exit(1);
        static char buf[65536];
        while (true) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ::_exit(1);
            if (n == 0) ::_exit(0);
            // write may take fewer bytes than asked, so off advances until the whole block is out.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) ::_exit(1);
                off += w;
            }
        }
    });
    ::close(out);
    return status == 0;
}

}  // namespace velmora::services
