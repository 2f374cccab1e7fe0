// A helper program run as a child process that we talk to over its standard
// input and output: lines written to it and read back, each wait bounded by
// a deadline. The child runs in a process group of its own, so ending it
// also ends whatever it started. Its error output is discarded, or read
// with its output where the caller needs what it printed there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    enum class IoStatus {
        Ok,
        Closed,    // the child closed its end (it has likely ended)
        TimedOut,  // the deadline passed first
        TooLong,   // a line longer than the caller's bound
        Failed,    // the system call failed
    };

    enum class ErrorOutput {
        Discard,     // standard error goes to /dev/null
        WithOutput,  // standard error joins the output that read_line reads
        Inherit,     // standard error is ours (the child's diagnostics join our log output)
    };

    struct Options {
        // The folder the child starts in; ours when absent.
        std::optional<std::filesystem::path> working_dir;
        ErrorOutput error_output = ErrorOutput::Discard;
        // The child's whole environment ("NAME=value" each); ours when absent.
        std::optional<std::vector<std::string>> environment;
        // Standard input from /dev/null instead of a pipe from us.
        bool null_input = false;
        // A session of its own (no controlling terminal) rather than only a
        // process group: an interactive shell then cannot wait for the
        // terminal. The session's group is ended with the child as well.
        bool new_session = false;
    };

    // Starts `program` with `args` (argv[1] on) in `working_dir`, with the
    // process's environment and no descriptor of ours but the two pipes.
    // The error text is the system's reason.
    static std::expected<ChildProcess, std::string> start(
        const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& working_dir, ErrorOutput error_output = ErrorOutput::Discard);
    static std::expected<ChildProcess, std::string> start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const Options& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends the child (and its group) when it still runs, and reaps it.
    ~ChildProcess();

    // Writes all bytes to the child's input. A child that has gone away
    // gives Closed, never a signal to us.
    IoStatus write_all(std::string_view bytes, Clock::time_point deadline);

    // Reads the next line of the child's output into `line`, without its
    // "\n"; a last line without one counts when the output ends. At most
    // `max_bytes` are taken for one line.
    IoStatus read_line(std::string& line, std::size_t max_bytes, Clock::time_point deadline);

    // Closes the child's input, which tells a line-reading child to finish.
    void close_input();

    // Waits until `grace` has passed for the child to end by itself, then
    // kills its process group and reaps it. The exit code, or 128 plus the
    // signal that ended it.
    int finish(std::chrono::milliseconds grace);

    pid_t pid() const { return pid_; }

  private:
    ChildProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string pending_;  // read past the last line handed out
};

}  // namespace velmora::util
