// The crash handler: installed first thing in the process, it sees every
// fatal error before the process dies (an exception nothing catches, which
// ends in std::terminate, and the fatal signals SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT), prints a crash banner to standard error and appends a
// record with thread, location and backtrace to the day's crash log in the
// application home folder. It also writes the start-failure record when the
// window shell cannot be built, and stays quiet where the failure is
// reported elsewhere: inside a RecoverableScope, and after the set-up step
// told the user why the start failed.
#pragma once

#include <atomic>
#include <ctime>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::crash_handler {

inline constexpr const char* kLogTarget = "velmora_lib::crash_handler";
inline constexpr std::string_view kUnknownLocation = "<未知位置>";
inline constexpr std::string_view kUnknownPayload = "<无法识别的错误载荷>";

// Set (never cleared) by the set-up step once it has told the user why the
// start failed; later fatal errors then leave only an info line.
inline std::atomic<bool> STARTUP_FAILURE_REPORTED{false};

// True while a crash record is being made; taken with an atomic swap so that
// of two fatal errors at once exactly one is recorded.
inline std::atomic<bool> CRASH_IN_PROGRESS{false};

// Per thread: set around work whose failures are handled by the code itself;
// a fatal error there leaves only a warning line. Volatile because a signal
// handler on the same thread reads it: the stores around a call that does
// not touch it must not be optimised away.
inline thread_local volatile bool IN_RECOVERABLE_SCOPE = false;

// Marks the current thread's recoverable scope while it lives and puts the
// previous value back afterwards (scopes nest).
class RecoverableScope {
  public:
    RecoverableScope() : previous_(IN_RECOVERABLE_SCOPE) { IN_RECOVERABLE_SCOPE = true; }
    ~RecoverableScope() { IN_RECOVERABLE_SCOPE = previous_; }
    RecoverableScope(const RecoverableScope&) = delete;
    RecoverableScope& operator=(const RecoverableScope&) = delete;

  private:
    bool previous_;
};

struct Backtrace;  // frames captured on the failing thread (backtrace.h)

// One fatal error as the hook sees it. The views must stay valid during the
// hook.
struct FatalError {
    std::string_view message;      // kUnknownPayload when the error carries no text
    std::string_view location;     // "file:line"; empty when unknown
    std::string_view thread_name;  // "main", the thread's name, or "<unnamed>"
    const Backtrace* backtrace = nullptr;
};

// What the hook calls as its previous handler (step 7 of a crash record).
using PreviousHandler = void (*)(void* context);

// Installs the hook with the crash folder "crash" of the application home
// folder: std::set_terminate and handlers of the fatal signals, each keeping
// the handler that was installed before as its previous handler.
void install();
// The same with an explicit crash folder.
void install(const std::filesystem::path& crash_folder);

// The hook for one fatal error, on the failing thread: a warning inside a
// recoverable scope; an info line once a start failure was reported;
// nothing while another record is being made; else the banner on standard
// error, the record in the crash log and the previous handler. Returns
// unless the previous handler ends the process.
void crash_hook(const FatalError& error, PreviousHandler previous, void* context);

// Raises a fatal error with `message` on the calling thread (the shell's way
// to give up, e.g. when the set-up step failed): the hook runs with the
// caller's place as the location (file:line:column), then the process aborts.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// Appends the separator and `record` to the day's crash log in `folder`
// (created with its parents; a failure there is ignored). The log's path, or
// the error of the open or a write.
Result<std::filesystem::path> write_crash_record(const std::filesystem::path& folder,
                                                 std::string_view record);

// The start-failure report of the process entry when the window shell cannot
// be built: the banner on standard error and a start-failure record in the
// crash log, or only an info line when STARTUP_FAILURE_REPORTED is set. The
// caller then ends the process with exit code 1.
void report_start_failure(std::string_view message);

// The crash log's file name for a local calendar day: "crash-YYYYMMDD.log".
std::string crash_log_file_name(const std::tm& local_day);

}  // namespace velmora::crash_handler
