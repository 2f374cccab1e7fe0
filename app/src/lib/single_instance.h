// One running instance per application home folder. The running instance
// holds an exclusive lock on "default.lock"; a later launch finds it taken,
// appends the Markdown and text files of its command line to
// "deliver-md.txt" for the running instance's watcher (deliver_watcher.h)
// and exits before any window is built.
#pragma once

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
