// Starting helper programs (dialog programs, the opener of web pages) by
// argument vector, looked up on PATH, with no shell in between. An interface,
// so that callers can be tested with a runner of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::lib {

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;

    // Starts argv[0] with the arguments and waits until it ends. The exit
    // code; none when the program could not be started. A program ended by a
    // signal gives 128 plus the signal's number; one whose end cannot be
    // observed gives -1.
    virtual std::optional<int> run_and_wait(const std::vector<std::string>& argv) = 0;

    // Starts argv[0] with the arguments and leaves it running; false when it
    // could not be started.
    virtual bool spawn(const std::vector<std::string>& argv) = 0;
};

// The runner of the real system (posix_spawnp with the process's environment).
// The children inherit standard input, output and error only.
CommandRunner& system_runner();

}  // namespace velmora::lib
