// One running instance per application home folder. The running instance
// holds an exclusive lock on "default.lock"; a later launch finds it taken,
// appends the Markdown and text files of its command line to
// "deliver-md.txt" for the running instance's watcher (deliver_watcher.h)
// and exits before any window is built.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::lib {

inline constexpr std::string_view kInstanceLockName = "default.lock";
inline constexpr std::string_view kDeliverFileName = "deliver-md.txt";

// Brings the main window to the front, with the reason for the log.
using ShowMainWindow = std::function<void(std::string_view reason)>;

// Opens (creating, 0666 before the umask, and truncating) the lock file and
// takes an exclusive flock without waiting. The open descriptor while this
// caller holds the lock; -1 when another open file holds it or the file
// cannot be opened. Closing the descriptor releases the lock.
int try_instance_lock(const std::filesystem::path& lock_path);

// What a launch does after probing the instance lock.
enum class LaunchRole {
    Start,     // no other instance: build the shell (the lock was released again)
    HandOver,  // hand the files to the running instance and end
};

// How long a launch waits for a lock whose holder does not answer.
inline constexpr std::chrono::milliseconds kSilentHolderWait{5000};

// The process entry's probe. A free lock: this launch starts (the probe
// releases the lock at once; the set-up step takes it for good). A lock held
// by an instance that answers `instance_answers`: the hand-over. A killed
// instance keeps its files, and so its lock, until the kernel has torn the
// process down, which under load takes most of a second, and it never
// answers: without an answer the probe tries the lock again until
// `silent_holder_wait` has passed and starts as soon as it comes free. Only
// a lock still held after that belongs to a live instance, which gets the
// hand-over. A lock file that cannot be opened counts as held, as always.
LaunchRole probe_instance(const std::filesystem::path& lock_path,
                          const std::function<bool()>& instance_answers,
                          std::chrono::milliseconds silent_holder_wait = kSilentHolderWait);

// True when a launch argument names a file to open: it does not start with
// "-" and its full Unicode lower-case form ends with ".md", ".markdown" or
// ".txt".
bool is_md_launch_arg(std::string_view arg);

// The first qualifying argument, unchanged (not lower-cased).
std::optional<std::string> next_md_launch_arg(std::span<const std::string> args);

// Every qualifying argument, unchanged, in command-line order.
std::vector<std::string> md_launch_args(std::span<const std::string> args);
// The same over this process's own command line.
std::vector<std::string> md_launch_args();

// This process's arguments after the program name.
std::vector<std::string> process_launch_args();

// A second launch's hand-over: appends each of `md_args` and "\n" (a single
// "\n" when there is none) to "deliver-md.txt" in `home`. Every error is
// ignored. The append holds an exclusive flock on the file and checks that
// the file it holds is still the one named "deliver-md.txt"; the watcher
// reads and empties the file under the same lock, so it never erases a line
// it has not read.
void deliver_md_to_running_instance(const std::filesystem::path& home,
                                    std::span<const std::string> md_args);
// The same with this process's own qualifying arguments.
void deliver_md_to_running_instance(const std::filesystem::path& home);

// The single-instance mechanism's callback in the running instance, for a
// launch that got past the lock probe before the set-up step took the lock:
// it only brings the main window forward; that launch's files are not opened.
void single_instance_callback(const ShowMainWindow& show_main_window,
                              std::span<const std::string> args, std::string_view cwd);

}  // namespace velmora::lib
