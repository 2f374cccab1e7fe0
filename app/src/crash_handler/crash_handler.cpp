#include "crash_handler/crash_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "crash_handler/backtrace.h"
#include "crash_handler/record.h"
#include "util/app_home.h"
#include "vl_core/log.h"

namespace velmora::crash_handler {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
constexpr std::size_t kAltStackSize = 256 * 1024;

constexpr std::string_view kCrashBannerHead = "\n===== Velmora 崩溃 =====\n";
constexpr std::string_view kCrashBannerTail = "\n=======================\n";
constexpr std::string_view kNoActiveException = "std::terminate 被调用（没有活动的异常）";

// Hook state, written by install() before any handler can run.
std::atomic<bool> g_installed{false};
char g_crash_folder[4096];
char g_program_comm[32];
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[kSignalCount];

// The record being made; only the holder of CRASH_IN_PROGRESS writes here,
// so a signal handler needs no heap for it.
char g_record_storage[128 * 1024];
char g_path_storage[4096 + 64];

// The thread making the current record (0 while none).
std::atomic<pid_t> g_recording_thread{0};

// A second fatal error ends the process as soon as its hook returns, which
// would cut the record another thread is writing short: give that thread
// time to finish (its previous handler then ends the process). The hook
// entered again on the recording thread itself returns at once; that thread
// names itself before it does anything that could fail.
void wait_for_other_record(pid_t self) {
    if (g_recording_thread.load() == self) return;
    for (int waited_ms = 0; waited_ms < 5000 && CRASH_IN_PROGRESS.load(); waited_ms += 10) {
        const struct timespec pause = {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

int signal_slot(int signo) {
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kFatalSignals[i] == signo) return static_cast<int>(i);
    return -1;
}

void read_program_comm() {
    // The main thread's name; threads that were never named inherit it.
    int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, g_program_comm, sizeof g_program_comm - 1);
    ::close(fd);
    if (n <= 0) return;
    g_program_comm[n] = '\0';
    if (char* nl = std::strchr(g_program_comm, '\n')) *nl = '\0';
}

// "main" for the main thread (which has no name of its own), the thread's
// name, or "<unnamed>".
void append_thread_name(FixedText& out) {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
        out.append("main");
        return;
    }
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0' ||
        std::strcmp(name, g_program_comm) == 0) {
        out.append("<unnamed>");
        return;
    }
    out.append(name);
}

void print_banner(std::string_view record) {
    write_stderr(kCrashBannerHead);
    write_stderr(record);
    write_stderr(kCrashBannerTail);
}

// The fatal error's normal course once the hook is done with it.
[[noreturn]] void abort_with_default_action() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

// ---- uncaught exceptions ----------------------------------------------------

void call_previous_terminate(void*) {
    // The runtime's handler ends in abort(): let that signal take the course
    // it had before us instead of being reported a second time.
    int slot = signal_slot(SIGABRT);
    ::sigaction(SIGABRT, &g_previous_actions[slot], nullptr);
    if (g_previous_terminate != nullptr) g_previous_terminate();
}

std::string exception_message() {
    std::exception_ptr current = std::current_exception();
    if (!current) return std::string(kNoActiveException);
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text != nullptr ? std::string(text) : std::string(kUnknownPayload);
    } catch (...) {
    }
    return std::string(kUnknownPayload);
}

[[noreturn]] void on_terminate() {
    // Without a matching handler the runtime calls terminate before it
    // unwinds anything, so the thrower's frames are still on the stack.
    Backtrace backtrace;
    capture_backtrace(backtrace, true);
    std::string message = exception_message();

    char location_storage[1024];
    FixedText location(location_storage, sizeof location_storage);
    append_throw_location(location, backtrace);
    char thread_storage[64];
    FixedText thread(thread_storage, sizeof thread_storage);
    append_thread_name(thread);

    crash_hook(FatalError{message, location.view(), thread.view(), &backtrace},
               call_previous_terminate, nullptr);

    // Reached when no previous handler ran (or it returned): the process
    // ends as it would have without the hook.
    abort_with_default_action();
}

// ---- fatal signals ----------------------------------------------------------

struct SignalContext {
    int signo;
    bool previous_restored;
};

void call_previous_signal(void* context) {
    auto* ctx = static_cast<SignalContext*>(context);
    int slot = signal_slot(ctx->signo);
    struct sigaction previous = g_previous_actions[slot];
    // An ignored fatal signal would only fault again at once.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
        previous.sa_handler = SIG_DFL;
    ::sigaction(ctx->signo, &previous, nullptr);
    ctx->previous_restored = true;
}

void append_signal_message(FixedText& out, int signo, const siginfo_t* info) {
    out.append("致命信号 ");
    switch (signo) {
        case SIGSEGV:
            out.append("SIGSEGV（非法内存访问）");
            break;
        case SIGBUS:
            out.append("SIGBUS（总线错误）");
            break;
        case SIGFPE:
            out.append("SIGFPE（算术错误）");
            break;
        case SIGILL:
            out.append("SIGILL（非法指令）");
            break;
        case SIGABRT:
            out.append("SIGABRT（程序中止）");
            break;
        default:
            out.append_uint(static_cast<std::uint64_t>(signo));
            break;
    }
    if ((signo == SIGSEGV || signo == SIGBUS) && info != nullptr && info->si_code > 0) {
        out.append("，地址 ");
        out.append_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
}

void on_fatal_signal(int signo, siginfo_t* info, void* ucontext) {
    int saved_errno = errno;
    Backtrace backtrace;
    capture_backtrace(backtrace, false);

    std::uintptr_t pc = 0;
    if (ucontext != nullptr)
        pc = static_cast<std::uintptr_t>(
            static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);

    char message_storage[256];
    FixedText message(message_storage, sizeof message_storage);
    append_signal_message(message, signo, info);
    char location_storage[1024];
    FixedText location(location_storage, sizeof location_storage);
    append_signal_location(location, backtrace, pc);
    drop_frames_before(backtrace, pc);
    char thread_storage[64];
    FixedText thread(thread_storage, sizeof thread_storage);
    append_thread_name(thread);

    SignalContext ctx{signo, false};
    crash_hook(FatalError{message.view(), location.view(), thread.view(), &backtrace},
               call_previous_signal, &ctx);

    if (!ctx.previous_restored) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(signo, &dfl, nullptr);
    }
    // A fault of an instruction recurs when the handler returns and meets the
    // restored action; a sent signal (raise, abort, kill) has to be sent again.
    if (info == nullptr || info->si_code <= 0) ::raise(signo);
    errno = saved_errno;
}

void install_alt_stack() {
    // A stack overflow leaves no room for the handler on the thread's own
    // stack; the installing (main) thread gets a separate one.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory =
        ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alt{};
    alt.ss_sp = memory;
    alt.ss_size = kAltStackSize;
    alt.ss_flags = 0;
    if (::sigaltstack(&alt, nullptr) != 0) ::munmap(memory, kAltStackSize);
}

void set_crash_folder(const fs::path& folder) {
    const std::string& text = folder.native();
    if (text.size() >= sizeof g_crash_folder) {
        g_crash_folder[0] = '\0';  // records are lost rather than misplaced
        return;
    }
    std::memcpy(g_crash_folder, text.c_str(), text.size() + 1);
}

}  // namespace

void install() {
    install(util::app_home_dir() / "crash");
}

void install(const fs::path& crash_folder) {
    set_crash_folder(crash_folder);
    if (g_installed.exchange(true)) return;  // the hook is never installed twice
    read_program_comm();
    init_backtrace();
    g_previous_terminate = std::set_terminate(on_terminate);
    install_alt_stack();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
}

void fatal_error(std::string_view message, std::source_location where) {
    Backtrace backtrace;
    capture_backtrace(backtrace, true);
    char location_storage[1024];
    FixedText location(location_storage, sizeof location_storage);
    location.append(where.file_name());
    location.append_char(':');
    location.append_uint(where.line());
    location.append_char(':');
    location.append_uint(where.column());
    char thread_storage[64];
    FixedText thread(thread_storage, sizeof thread_storage);
    append_thread_name(thread);

    crash_hook(FatalError{message, location.view(), thread.view(), &backtrace},
               call_previous_terminate, nullptr);
    abort_with_default_action();
}

void crash_hook(const FatalError& error, PreviousHandler previous, void* context) {
    std::string_view location = error.location.empty() ? kUnknownLocation : error.location;
    if (IN_RECOVERABLE_SCOPE) {
        vl_core::log::warn(kLogTarget, "捕获到可恢复的致命错误（不视为崩溃）: {} @ {}",
                           error.message, location);
        return;
    }
    if (STARTUP_FAILURE_REPORTED.load()) {
        vl_core::log::info(kLogTarget, "启动失败原因已通过提示对话框告知用户，跳过崩溃弹窗");
        return;
    }
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (CRASH_IN_PROGRESS.exchange(true)) {
        wait_for_other_record(self);
        return;
    }
    g_recording_thread.store(self);

    RecordTime time = record_time_now();
    FixedText record(g_record_storage, sizeof g_record_storage);
    append_crash_record(record, time, error.thread_name, location, error.message, error.backtrace);
    print_banner(record.view());
    FixedText path(g_path_storage, sizeof g_path_storage);
    (void)append_to_crash_log(g_crash_folder, time.local, record.view(), path);
    if (previous != nullptr) previous(context);
    g_recording_thread.store(0);
    CRASH_IN_PROGRESS.store(false);
}

Result<fs::path> write_crash_record(const fs::path& folder, std::string_view record) {
    RecordTime time = record_time_now();
    std::string storage(folder.native().size() + 64, '\0');
    FixedText path(storage.data(), storage.size());
    int err = append_to_crash_log(folder.c_str(), time.local, record, path);
    if (err != 0) return fail(AppError::io_errno(err));
    return fs::path(std::string(path.view()));
}

void report_start_failure(std::string_view message) {
    if (STARTUP_FAILURE_REPORTED.load()) {
        vl_core::log::info(
            kLogTarget, "[crash] 启动失败原因已通过提示对话框告知用户，跳过崩溃上报: {}", message);
        return;
    }
    std::string storage(message.size() + 512, '\0');
    FixedText record(storage.data(), storage.size());
    append_start_failure_record(record, record_time_now(), message);
    write_stderr("\n===== Velmora 启动失败 =====\n");
    write_stderr(record.view());
    write_stderr("\n===========================\n");
    (void)write_crash_record(util::app_home_dir() / "crash", record.view());
}

std::string crash_log_file_name(const std::tm& local_day) {
    char storage[64];
    FixedText name(storage, sizeof storage);
    append_crash_log_name(name, local_day);
    return std::string(name.view());
}

}  // namespace velmora::crash_handler
