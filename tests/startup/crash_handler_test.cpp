// The crash handler. Every fatal error is raised in a child process (gtest's
// death tests fork one); the crash log it leaves is read afterwards.
#include "crash_handler/crash_handler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crash_handler/backtrace.h"
#include "crash_handler/record.h"
#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ch = velmora::crash_handler;
using startup_test::count_of;
using startup_test::read_file;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

// Looked for in the child's standard error, whereas the separator below is looked for in the crash
// log. Each record opens with the separator, so counting separators counts records; its leading
// line break is part of the match.
constexpr const char* kBanner = "===== Velmora 崩溃 =====";
constexpr const char* kSeparator = "\n---------- 崩溃记录 ----------\n";

// ---- the failing code, with the lines the records must name --------------

constexpr int kThrowLine = __LINE__ + 2;
[[noreturn]] __attribute__((noinline)) void throw_boom() {
    throw std::runtime_error("boom");
}

// Volatile, so the compiler must read the address at run time and cannot reason about the invalid
// write. The value 16 comes back in the signal record as 0x10.
volatile std::uintptr_t g_bad_address = 16;
// The failing statement must stay exactly two lines below its constant, here and in the other
// pairs of constant and function. A line put between them, even a comment, shifts the statement
// away from the number the tests expect. The functions are not inlined, so that they keep their
// own frames in the backtrace.
constexpr int kFaultLine = __LINE__ + 2;
__attribute__((noinline)) void write_bad_address() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

constexpr int kThrowIntLine = __LINE__ + 2;
[[noreturn]] __attribute__((noinline)) void throw_int() {
    throw 42;
}
// The exception meets a noexcept boundary: terminate on this very thread,
// even where a caller further out would catch it.
__attribute__((noinline)) void through_noexcept(void (*f)()) noexcept {
    f();
}

// Here the expected line is that of the call to fatal_error, because the record names the caller
// and not the inside of the handler.
constexpr int kRaiseLine = __LINE__ + 2;
[[noreturn]] __attribute__((noinline)) void raise_setup_failure() {
    ch::fatal_error("error while running the application: setup failed");
}

// The thread names itself before it fails, so the handler can find the name. Linux takes at most
// 15 bytes for a thread name and refuses a longer one. An exception that leaves f also leaves the
// thread function, which ends in std::terminate on the worker.
void on_named_thread(const char* name, void (*f)()) {
    std::thread worker([name, f] {
        pthread_setname_np(pthread_self(), name);
        f();
    });
    // Waiting here keeps the main thread from ending the process before the worker has failed.
    worker.join();
}

void two_threads_fail_together() {
    // The barrier lets neither thread go on until both have arrived, which brings the two throws
    // as close together as possible. Both lambdas hold it by reference; it outlives them because
    // the threads are joined in this function.
    std::barrier start(2);
    auto fail = [&start] {
        start.arrive_and_wait();
        throw_boom();
    };
    std::thread a(fail);
    std::thread b(fail);
    a.join();
    b.join();
}

// ---- reading what the child left -------------------------------------------

std::vector<fs::path> crash_logs(const fs::path& folder) {
    // A folder that does not exist sets the error code and gives an empty list, so callers cannot
    // tell "no folder" from "no log in it". The error code overloads keep the iteration from
    // throwing.
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// Uses local time, since a log belongs to a local calendar day. Working the name out anew checks
// that the handler files its record under the current day.
std::string today_log_name() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return ch::crash_log_file_name(local);
}

// The one crash log of `folder`, named for today.
std::string only_log(const fs::path& folder) {
    auto logs = crash_logs(folder);
    EXPECT_EQ(logs.size(), 1u);
    // The expectation above does not stop the function, so this return keeps logs[0] from being
    // read in an empty list. The caller then gets an empty text and its own checks fail with it.
    if (logs.empty()) return {};
    EXPECT_EQ(logs[0].filename().string(), today_log_name());
    return read_file(logs[0]);
}

// Gives the rest of the line after the first place where head occurs: for "线程: main\n" and the
// head "线程: " that is "main". A missing head yields a marker text that shows up in the failure
// message. On a last line without a line break, substr stops at the end of the text.
std::string line_after(const std::string& text, const std::string& head) {
    auto pos = text.find(head);
    if (pos == std::string::npos) return "<missing " + head + ">";
    pos += head.size();
    return text.substr(pos, text.find('\n', pos) - pos);
}

// Whether this program carries line tables. A build without them (Release)
// cannot name the line that failed: its records say "<未知位置>".
bool has_line_tables() {
    // The running program's own ELF file is read in three steps: the header, the section table it
    // points to, then the string table with the section names. A section called .debug_line means
    // that line tables are present.
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    Elf64_Ehdr header{};
    // The table is read as an array of Elf64_Shdr, so the entry size must match that struct. The
    // index of the name section must lie below the section count, which also rules out a file with
    // no sections.
    if (::pread(fd, &header, sizeof header, 0) == sizeof header &&
        header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shstrndx < header.e_shnum) {
        std::vector<Elf64_Shdr> sections(header.e_shnum);
        const auto table_size = static_cast<ssize_t>(sections.size() * sizeof(Elf64_Shdr));
        if (::pread(fd, sections.data(), table_size, static_cast<off_t>(header.e_shoff)) ==
            table_size) {
            // A section header holds its name as an offset into this one string table, not as
            // text.
            const Elf64_Shdr& names = sections[header.e_shstrndx];
            std::string strings(names.sh_size, '\0');
            if (::pread(fd, strings.data(), strings.size(), static_cast<off_t>(names.sh_offset)) ==
                static_cast<ssize_t>(strings.size())) {
                // The offset is checked before it is added to the pointer. The string's own
                // terminating zero bounds the last name even if the table lacks one.
                for (const Elf64_Shdr& section : sections)
                    if (section.sh_name < strings.size() &&
                        std::string_view(strings.c_str() + section.sh_name) == ".debug_line")
                        found = true;
            }
        }
    }
    ::close(fd);
    // A failed or short read also ends here with false, and expect_location then expects the text
    // for an unknown position.
    return found;
}

// The location line of a failure at `line` of this file.
void expect_location(const std::string& location, int line) {
    // Just the end of the path is compared, because the part before the file name depends on how
    // the program was built.
    if (has_line_tables()) {
        EXPECT_TRUE(location.ends_with("crash_handler_test.cpp:" + std::to_string(line)))
            << location;
    } else {
        EXPECT_EQ(location, "<未知位置>");
    }
}

const std::regex kTimeLine(R"(时间: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}\n)");

// The temporary folder is made before the child is forked, so both processes use the same paths. A
// child killed by a signal runs no destructors and leaves the folder for the parent to read and
// later remove.
class CrashHandlerTest : public ::testing::Test {
  protected:
    fs::path crash_dir() const { return dir_.path() / "crash"; }
    fs::path log_file() const { return dir_.path() / "log.txt"; }

    test_support::TempDir dir_;
};

TEST_F(CrashHandlerTest, UncaughtExceptionOnNamedThreadLeavesOneRecord) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            on_named_thread("vl-worker", throw_boom);
        },
        // The banner, then the previous handler: the runtime's own report.
        KilledBySignal(SIGABRT),
        ::testing::AllOf(HasSubstr(kBanner), HasSubstr("terminate called after throwing")));

    // The child has ended by now, so the log is complete and no longer written to.
    std::string log = only_log(crash_dir());
    EXPECT_TRUE(log.starts_with(kSeparator));
    EXPECT_EQ(count_of(log, kSeparator), 1u);
    EXPECT_TRUE(std::regex_search(log, kTimeLine)) << log;
    EXPECT_EQ(line_after(log, "版本: "), "3.5.3");
    EXPECT_EQ(line_after(log, "线程: "), "vl-worker");
    EXPECT_EQ(line_after(log, "信息: "), "boom");
    std::string location = line_after(log, "位置: ");
    expect_location(location, kThrowLine);
    // Cut at the heading of the call stack, so that the function name must be found among the
    // frames and not in an earlier line of the record.
    std::string backtrace = log.substr(log.find("调用栈:\n"));
    EXPECT_THAT(backtrace, HasSubstr("throw_boom"));
    // The frame of the throw must name the same file and line as the location line above it.
    if (has_line_tables()) {
        EXPECT_THAT(backtrace, HasSubstr("at " + location));
    }
    EXPECT_TRUE(log.ends_with("\n\n")) << "record text, then its own line end";
}

// The handler records the signal and the process still dies of SIGSEGV, so whoever started it sees
// the true cause.
TEST_F(CrashHandlerTest, FatalSignalOnNamedThreadLeavesOneRecord) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            on_named_thread("vl-segv", write_bad_address);
        },
        KilledBySignal(SIGSEGV), HasSubstr(kBanner));

    std::string log = only_log(crash_dir());
    EXPECT_EQ(count_of(log, kSeparator), 1u);
    EXPECT_EQ(line_after(log, "线程: "), "vl-segv");
    // The address is g_bad_address, 16 in decimal.
    EXPECT_EQ(line_after(log, "信息: "), "致命信号 SIGSEGV（非法内存访问），地址 0x10");
    expect_location(line_after(log, "位置: "), kFaultLine);
    EXPECT_THAT(log, HasSubstr("write_bad_address"));
}

// A thrown int has no what() text, so the record carries a placeholder instead of a message. The
// failure happens on the child's first thread, which is reported as "main" without having been
// named.
TEST_F(CrashHandlerTest, MainThreadAndPayloadWithoutText) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            through_noexcept(throw_int);
        },
        KilledBySignal(SIGABRT), HasSubstr(kBanner));
    std::string log = only_log(crash_dir());
    EXPECT_EQ(line_after(log, "线程: "), "main");
    EXPECT_EQ(line_after(log, "信息: "), "<无法识别的错误载荷>");
    expect_location(line_after(log, "位置: "), kThrowIntLine);
}

TEST_F(CrashHandlerTest, RaisedFatalErrorNamesItsCaller) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            raise_setup_failure();
        },
        KilledBySignal(SIGABRT), HasSubstr(kBanner));
    std::string log = only_log(crash_dir());
    EXPECT_EQ(line_after(log, "信息: "), "error while running the application: setup failed");
    EXPECT_EQ(line_after(log, "线程: "), "main");
    // Unlike the locations taken from line tables, this one ends with a column after the line. It
    // is expected in every build, without asking has_line_tables().
    EXPECT_THAT(line_after(log, "位置: "),
                ::testing::MatchesRegex(".*crash_handler_test\\.cpp:" + std::to_string(kRaiseLine) +
                                        ":[0-9]+"));
}

// On Linux a new thread starts with the name of the thread that created it. The record must say
// that this one was never named, not pass on the inherited name.
TEST_F(CrashHandlerTest, UnnamedWorkerThread) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            std::thread([] { throw_boom(); }).join();
        },
        KilledBySignal(SIGABRT), HasSubstr(kBanner));
    EXPECT_EQ(line_after(only_log(crash_dir()), "线程: "), "<unnamed>");
}

// Inside a recoverable scope a failure still ends the process with the same signal, but there is
// neither a banner nor a crash log. For the exception a single warning is looked for in the
// program's log.
TEST_F(CrashHandlerTest, RecoverableScopeOnlyWarns) {
    EXPECT_EXIT(
        {
            startup_test::log_to_file(log_file());
            ch::install(crash_dir());
            ch::RecoverableScope scope;
            through_noexcept(throw_boom);
        },
        KilledBySignal(SIGABRT), Not(HasSubstr(kBanner)));
    EXPECT_TRUE(crash_logs(crash_dir()).empty());
    std::string log = read_file(log_file());
    // The head runs up to the "@", so what is left of the line is the location alone.
    expect_location(line_after(log,
                               "WARN velmora_lib::crash_handler: "
                               "捕获到可恢复的致命错误（不视为崩溃）: boom @ "),
                    kThrowLine);

    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            std::thread([] {
                // The scope is opened on the worker itself, because the mark belongs to one
                // thread; a scope on the main thread would not cover this write.
                ch::RecoverableScope scope;
                write_bad_address();
            }).join();
        },
        KilledBySignal(SIGSEGV), Not(HasSubstr(kBanner)));
    EXPECT_TRUE(crash_logs(crash_dir()).empty());
}

TEST_F(CrashHandlerTest, RecoverableScopeIsPerThreadAndRestored) {
    EXPECT_FALSE(ch::IN_RECOVERABLE_SCOPE);
    {
        ch::RecoverableScope outer;
        {
            // The end of the inner scope must put back the value it found, which is true here, and
            // not simply clear the mark.
            ch::RecoverableScope inner;
            EXPECT_TRUE(ch::IN_RECOVERABLE_SCOPE);
        }
        EXPECT_TRUE(ch::IN_RECOVERABLE_SCOPE);
        // Starts as true so that the check below passes only if the other thread really read
        // false.
        bool other_thread = true;
        std::thread([&] { other_thread = ch::IN_RECOVERABLE_SCOPE; }).join();
        EXPECT_FALSE(other_thread);
    }
    EXPECT_FALSE(ch::IN_RECOVERABLE_SCOPE);
}

// Once the user has been told of a failed start, a later crash writes no record and skips the
// previous handler too, yet still ends with SIGABRT. The flag is set in the child, so the tests
// that follow in the parent do not see it.
TEST_F(CrashHandlerTest, AfterAReportedStartFailureOnlyTheInfoLine) {
    EXPECT_EXIT(
        {
            startup_test::log_to_file(log_file());
            ch::install(crash_dir());
            ch::STARTUP_FAILURE_REPORTED.store(true);
            on_named_thread("vl-worker", throw_boom);
        },
        // Neither the banner nor the runtime's own report (the previous handler).
        KilledBySignal(SIGABRT), Not(HasSubstr("terminate called")));
    EXPECT_TRUE(crash_logs(crash_dir()).empty());
    // The whole file is compared, so any further line would fail the test.
    EXPECT_EQ(read_file(log_file()),
              "INFO velmora_lib::crash_handler: "
              "启动失败原因已通过提示对话框告知用户，跳过崩溃弹窗\n");
}

// The faulty terminate handler is set before install, which makes it the previous handler that
// runs after the record is written. The exception is recorded first, then the bad write raises
// SIGSEGV, and that second failure must add neither a record nor a banner line.
TEST_F(CrashHandlerTest, FailureInsideThePreviousHandlerAddsNothing) {
    EXPECT_EXIT(
        {
            startup_test::log_to_file(log_file());
            std::set_terminate([] { write_bad_address(); });
            ch::install(crash_dir());
            on_named_thread("vl-worker", throw_boom);
        },
        KilledBySignal(SIGSEGV), Not(HasSubstr("SIGSEGV")));
    std::string log = only_log(crash_dir());
    EXPECT_EQ(count_of(log, kSeparator), 1u);
    EXPECT_EQ(line_after(log, "信息: "), "boom");
    // Not even a log line was written, since the file would have been created by it.
    EXPECT_FALSE(fs::exists(log_file()));
}

// Either thread may be the one that gets to write. Both throw the same exception from the same
// line, so the expectations hold whichever it is.
TEST_F(CrashHandlerTest, TwoThreadsFailingTogetherLeaveOneRecord) {
    EXPECT_EXIT(
        {
            ch::install(crash_dir());
            two_threads_fail_together();
        },
        KilledBySignal(SIGABRT), HasSubstr(kBanner));
    std::string log = only_log(crash_dir());
    EXPECT_EQ(count_of(log, kSeparator), 1u);
    // The other thread's failure did not end the process in the middle of it.
    EXPECT_THAT(log, HasSubstr("调用栈:\n"));
    EXPECT_THAT(log, HasSubstr("throw_boom"));
    EXPECT_TRUE(log.ends_with("\n\n"));
}

// The variables are changed in the child alone and the parent's environment stays as it was. With
// neither XDG_DATA_HOME nor HOME set, install() without a folder has to fall back on TMPDIR.
TEST_F(CrashHandlerTest, WithoutDataHomesTheLogLiesUnderTheTemporaryFolder) {
    EXPECT_EXIT(
        {
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("HOME");
            ::setenv("TMPDIR", dir_.path().c_str(), 1);
            ch::install();
            through_noexcept(throw_boom);
        },
        KilledBySignal(SIGABRT), HasSubstr(kBanner));
    EXPECT_EQ(count_of(only_log(dir_.path() / "com.orvane.vl" / "crash"), kSeparator), 1u);
}

// Where the program has no line table of its own, the first frame with a
// source file is one of a system library (the C library's thread start, with
// its debug information installed): never a location.
TEST(CrashLocation, OnlyFramesOfTheProgramItselfAreLocations) {
    namespace bt = velmora::crash_handler;
    bt::init_backtrace();
    // One address inside a system library and, below, one inside this program: frames are told
    // apart by where their address lies, not by their names or paths.
    const auto libc_pc = reinterpret_cast<std::uintptr_t>(::dlsym(RTLD_NEXT, "pthread_create"));
    ASSERT_NE(libc_pc, 0u);
    const auto own_pc = reinterpret_cast<std::uintptr_t>(&throw_boom);
    // The frame of __cxa_throw stands where a real trace has it, ahead of the frame that threw.
    const bt::Frame thrower{0, "__cxa_throw", nullptr, 0};
    const bt::Frame own_without_lines{own_pc, "throw_boom", nullptr, 0};
    const bt::Frame thread_start{libc_pc, "start_thread", "./nptl/pthread_create.c", 442};
    const bt::Frame own_with_lines{own_pc, "throw_boom", "app/src/x.cpp", 7};

    // Builds a trace from the given frames in order and returns the location found in it. The text
    // is copied out because storage lives no longer than the call.
    auto throw_location = [](std::vector<bt::Frame> frames) {
        auto trace = std::make_unique<bt::Backtrace>();
        for (const bt::Frame& f : frames) trace->frames[trace->count++] = f;
        char storage[256];
        bt::FixedText out(storage, sizeof storage);
        return bt::append_throw_location(out, *trace) ? std::string(out.view()) : "<none>";
    };
    // The program's own frame has no source file and the one frame that has a file belongs to a
    // library, so there is no location.
    EXPECT_EQ(throw_location({thrower, own_without_lines, thread_start}), "<none>");
    EXPECT_EQ(throw_location({thrower, thread_start, own_with_lines}), "app/src/x.cpp:7");

    auto trace = std::make_unique<bt::Backtrace>();
    trace->frames[trace->count++] = thread_start;
    char storage[256];
    bt::FixedText out(storage, sizeof storage);
    // The same rule for signals: the fault address and the single frame both lie in the library.
    EXPECT_FALSE(bt::append_signal_location(out, *trace, libc_pc));
}

TEST(CrashRecord, RecordsOfOneDayGoIntoOneFileInOrder) {
    test_support::TempDir dir;
    // Neither level of this path exists yet, so the first write must create both.
    fs::path folder = dir.path() / "a" / "crash";
    auto first = ch::write_crash_record(folder, "first\n");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto second = ch::write_crash_record(folder, "second\n");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->parent_path(), folder);
    // The second record is appended and each one gets a separator of its own.
    EXPECT_EQ(read_file(*first), std::string(kSeparator) + "first\n" + kSeparator + "second\n");
}

// A record names the notes and paths the program was working on: the
// folder and the log are the owner's alone, whatever the umask.
TEST(CrashRecord, FolderAndLogAreUnreadableByAnotherUser) {
    test_support::ScopedUmask umask;
    test_support::SharedTempDir dir;
    const fs::path folder = dir.path() / "com.orvane.vl" / "crash";
    auto log = ch::write_crash_record(folder, "record\n");
    ASSERT_TRUE(log.has_value()) << log.error().display();
    EXPECT_EQ(test_support::mode_of(folder), 0700u);
    EXPECT_EQ(test_support::mode_of(*log), 0600u);
    // Even in a crash folder other users may enter.
    ::chmod(folder.c_str(), 0755);
    ::chmod(folder.parent_path().c_str(), 0755);
    // With both folders opened to 0755, the file's own mode of 0600 is all that keeps other users
    // out.
    EXPECT_FALSE(test_support::readable_by_another_user(*log));
}

TEST(CrashRecord, UnwritableFolderIsAnIoError) {
    test_support::TempDir dir;
    // A regular file stands where a folder is needed. That fails for root as well, which a folder
    // without write permission would not.
    startup_test::write_file(dir.path() / "plain", "");
    auto written = ch::write_crash_record(dir.path() / "plain" / "crash", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), velmora::ErrorKind::Io);
}

TEST(CrashRecord, OneFilePerLocalDay) {
    std::tm day{};
    // tm counts years from 1900 and months from 0, so 11 is December. The next day, 1 January
    // 2025, shows the change of year and the padding to two digits.
    day.tm_year = 2024 - 1900;
    day.tm_mon = 11;
    day.tm_mday = 31;
    EXPECT_EQ(ch::crash_log_file_name(day), "crash-20241231.log");
    day.tm_year = 2025 - 1900;
    day.tm_mon = 0;
    day.tm_mday = 1;
    EXPECT_EQ(ch::crash_log_file_name(day), "crash-20250101.log");
}

TEST(StartFailure, BannerAndRecordInTheHomeFolderCrashLog) {
    test_support::TempDir dir;
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    std::string restore = saved != nullptr ? saved : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);

    ::testing::internal::CaptureStderr();
    ch::report_start_failure("Shell 运行 / 初始化失败，应用无法启动：no display");
    std::string err = ::testing::internal::GetCapturedStderr();
    // An unset variable is not the same as an empty one, so it is removed again instead of being
    // set to "".
    if (saved != nullptr) {
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }

    std::string log = only_log(dir.path() / "com.orvane.vl" / "crash");
    // The pattern must match the whole log, so nothing may follow the message line; a start
    // failure has no thread, location or call stack.
    std::regex record(std::string(kSeparator) +
                      R"(时间: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}\n)"
                      "版本: 3\\.5\\.3\n类型: 启动/运行致命错误\n"
                      "信息: Shell 运行 / 初始化失败，应用无法启动：no display\n");
    EXPECT_TRUE(std::regex_match(log, record)) << log;
    std::string text = log.substr(std::string(kSeparator).size());
    // Standard error shows the very text of the record, time included, without the separator. The
    // text already ends with a line break, so the one before the closing rule leaves an empty
    // line.
    EXPECT_EQ(err, "\n===== Velmora 启动失败 =====\n" + text + "\n===========================\n");
}

// report_start_failure returns to its caller, so the child has to end itself with exit(1).
TEST(StartFailure, AlreadyReportedLeavesOnlyTheInfoLine) {
    test_support::TempDir dir;
    EXPECT_EXIT(
        {
            startup_test::log_to_file(dir.path() / "log.txt");
            ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
            ch::STARTUP_FAILURE_REPORTED.store(true);
            ch::report_start_failure("boom");
            std::exit(1);
        },
        ::testing::ExitedWithCode(1), Not(HasSubstr("启动失败 =====")));
    // The folder is not created at all when the report is skipped.
    EXPECT_FALSE(fs::exists(dir.path() / "com.orvane.vl"));
    EXPECT_EQ(read_file(dir.path() / "log.txt"),
              "INFO velmora_lib::crash_handler: "
              "[crash] 启动失败原因已通过提示对话框告知用户，跳过崩溃上报: boom\n");
}

}  // namespace
