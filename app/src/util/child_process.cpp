/*
 * Runs a child program and talks to it over its standard input and output, with a deadline on each
 * wait for data. start sets up the descriptors and spawns the child as leader of its own process
 * group; write_all and read_line then work on non-blocking ends and wait in poll when nothing
 * moves. finish gives the child a grace period, kills the group and collects the exit status. The
 * destructor does the same without grace, so a started child is not left behind when its object
 * goes.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmora::util {

namespace {

// Setting the descriptor to -1 makes a second close harmless and is what write_all and read_line
// take as closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds left until `deadline` for poll(), at least 0.
int poll_timeout(ChildProcess::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      ChildProcess::Clock::now());
    if (left.count() <= 0) return 0;
    // The cap keeps the value within an int. A longer wait takes several rounds of wait_ready: 90
    // seconds become a poll of 60 and one of about 30.
    return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits for `fd` to be ready for `events`; Ok, TimedOut or Failed.
ChildProcess::IoStatus wait_ready(int fd, short events, ChildProcess::Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int timeout = poll_timeout(deadline);
        int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return ChildProcess::IoStatus::Ok;  // ready, hung up or in error: the call says
        if (rc < 0 && errno != EINTR) return ChildProcess::IoStatus::Failed;
        // A poll that returns 0 may have hit the cap or a remainder rounded down to 0 ms, so the
        // clock decides whether time is up. Otherwise the loop polls again, as it does after a
        // signal.
        if (rc == 0 && ChildProcess::Clock::now() >= deadline)
            return ChildProcess::IoStatus::TimedOut;
    }
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. A child
// that itself exits with 137 looks the same.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir, ErrorOutput error_output) {
    Options options;
    options.working_dir = working_dir;
    options.error_output = error_output;
    return start(program, args, options);
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const Options& options) {
    // The child's input is a socket, not a pipe: writing to it after the
    // child has gone gives EPIPE with MSG_NOSIGNAL instead of a SIGPIPE that
    // would end this process.
    int input[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs this process starts meanwhile.
    // The copies made by dup2 for the child do not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    int output[2] = {-1, -1};
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // Taken before the closes, which may overwrite errno.
        std::string reason = std::strerror(errno);
        ::close(input[0]);
        ::close(input[1]);
        return std::unexpected(reason);
    }
    // Our ends never block: every wait goes through poll() with a deadline.
    ::fcntl(input[1], F_SETFL, ::fcntl(input[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
    // The child only reads; a half-closed socket tells it the input ended.
    ::shutdown(input[0], SHUT_WR);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    for (const auto& a : args) argv_text.push_back(a);
    // These pointers lead into argv_text, which must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The socket pair exists in this case too, but the child gets no end of it. Once ours of
    // input[0] is closed below, write_all reports Closed for any bytes.
    if (options.null_input)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // With any other setting the child keeps this process's standard error.
    if (options.error_output == ErrorOutput::WithOutput)
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    else if (options.error_output == ErrorOutput::Discard)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The actions run in the order they were added, so this must come after the dup2 calls: it
    // closes their sources along with everything else from 3 up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The change of directory happens before the program is loaded, so a relative program path is
    // looked up from working_dir.
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a kill reaches what it started as well;
    // signal dispositions back to the defaults whatever this process set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An empty mask, so signals blocked in the calling thread are not blocked in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;  // a new session is a new group too
    } else {
        // Group 0 means a new group whose id is the child's pid. finish relies on this when it
        // signals -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> envp;
    // A list that is given replaces the whole environment, and an empty one starts the child with
    // no variables. The pointers lead into the caller's strings, which outlive the call.
    if (options.environment) {
        envp.reserve(options.environment->size() + 1);
        for (const auto& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                           options.environment ? envp.data() : environ);
    // Our copies of the child's ends are closed next, on success and failure alike. If output[1]
    // stayed open here, read_line would not see the end of output after the child has gone.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(input[0]);
    ::close(output[1]);
    // posix_spawn returns the error number itself, so rc is read and not errno.
    if (rc != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return std::unexpected(std::string(std::strerror(rc)));
    }
    return ChildProcess(pid, input[1], output[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      input_(other.input_),
      output_(other.output_),
      reaped_(other.reaped_),
      status_(other.status_),
      pending_(std::move(other.pending_)) {
    // The source must give up the child and both descriptors, or its destructor would kill the
    // child and close what the new object now uses.
    other.pid_ = -1;
    other.input_ = -1;
    other.output_ = -1;
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
    // With no grace the group is killed at once; the destructor then blocks until the child has
    // been reaped.
    if (pid_ > 0 && !reaped_) (void)finish(std::chrono::milliseconds(0));
    close_fd(input_);
    close_fd(output_);
}

// The deadline is looked at only when the socket is full. On any result but Ok, part of the bytes
// may already have been sent, and the caller is not told how many.
ChildProcess::IoStatus ChildProcess::write_all(std::string_view bytes, Clock::time_point deadline) {
    if (input_ < 0) return IoStatus::Closed;
    while (!bytes.empty()) {
        ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto status = wait_ready(input_, POLLOUT, deadline);
            if (status != IoStatus::Ok) return status;
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return IoStatus::Closed;
        return IoStatus::Failed;
    }
    return IoStatus::Ok;
}

// Bytes after the newline stay in pending_ for the next call, and so does a partial line when the
// deadline passes, so a later call can carry on. A line that is too long is not dropped: the same
// limit gives TooLong again.
ChildProcess::IoStatus ChildProcess::read_line(std::string& line, std::size_t max_bytes,
                                               Clock::time_point deadline) {
    line.clear();
    // Marks how far pending_ has been searched. If "ab" is there and "c\nd" arrives, the search
    // resumes at 2, finds the newline at 3, returns "abc" and keeps "d".
    std::size_t searched = 0;
    char buffer[65536];
    while (true) {
        auto end = pending_.find('\n', searched);
        if (end != std::string::npos) {
            if (end > max_bytes) return IoStatus::TooLong;
            line.assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return IoStatus::Ok;
        }
        // Stops the buffer from growing without end when no newline comes; a line of exactly
        // max_bytes is still accepted.
        if (pending_.size() > max_bytes) return IoStatus::TooLong;
        searched = pending_.size();
        if (output_ < 0) return IoStatus::Closed;
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // A last line without a newline is delivered as a normal line. The call after it finds the
        // buffer empty and the descriptor closed, and reports Closed.
        if (n == 0) {
            close_fd(output_);
            if (pending_.empty()) return IoStatus::Closed;
            if (pending_.size() > max_bytes) return IoStatus::TooLong;
            line = std::move(pending_);
            pending_.clear();
            return IoStatus::Ok;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
        auto status = wait_ready(output_, POLLIN, deadline);
        if (status != IoStatus::Ok) return status;
    }
}

// A child that reads its input to the end sees the end now; later writes report Closed.
void ChildProcess::close_input() {
    close_fd(input_);
}

int ChildProcess::finish(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    // A repeated call sends no signal, as the pid may belong to another process once the child is
    // reaped.
    if (reaped_) return decode_status(status_);
    // Until it is reaped an ended child keeps its id, so the group signal
    // below can only reach its own group.
    auto until = Clock::now() + grace;
    while (Clock::now() < until) {
        siginfo_t info{};
        // WNOWAIT looks without reaping. With WNOHANG the call also returns 0 while the child
        // still runs, and si_pid, zeroed above, then tells the two cases apart.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid_) break;
        if (rc < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever it started may still hold our pipes; it goes with it.
    ::kill(-pid_, SIGKILL);
    // The kill does not change the status of a child that has already ended: an exit with 0 still
    // gives 0, while one cut off after the grace gives 137.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // The child cannot be waited for any more. Marking it as reaped keeps the destructor
            // from signalling its id again.
            reaped_ = true;
            return -1;
        }
    }
    reaped_ = true;
    status_ = status;
    return decode_status(status);
}

}  // namespace velmora::util
