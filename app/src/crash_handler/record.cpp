#include "crash_handler/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crash_handler/backtrace.h"
#include "util/posix.h"
#include "util/private_files.h"

namespace velmora::crash_handler {

void FixedText::append(std::string_view text) {
    std::size_t room = capacity_ > size_ + 1 ? capacity_ - size_ - 1 : 0;
    std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
}

void FixedText::append_char(char c) {
    append(std::string_view(&c, 1));
}

void FixedText::append_uint(std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    for (int pad = width - n; pad > 0; --pad) append_char('0');
    while (n > 0) append_char(digits[--n]);
}

void FixedText::append_hex(std::uintptr_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xf];
        value >>= 4;
    } while (value != 0);
    append("0x");
    while (n > 0) append_char(digits[--n]);
}

const char* FixedText::c_str() {
    data_[size_] = '\0';
    return data_;
}

RecordTime record_time_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    RecordTime t;
    time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &t.local);
    t.millis = now.tv_nsec / 1000000;
    return t;
}

void append_record_time(FixedText& out, const RecordTime& time) {
    const std::tm& tm = time.local;
    out.append_uint(static_cast<std::uint64_t>(tm.tm_year + 1900), 4);
    out.append_char('-');
    out.append_uint(static_cast<std::uint64_t>(tm.tm_mon + 1), 2);
    out.append_char('-');
    out.append_uint(static_cast<std::uint64_t>(tm.tm_mday), 2);
    out.append_char(' ');
    out.append_uint(static_cast<std::uint64_t>(tm.tm_hour), 2);
    out.append_char(':');
    out.append_uint(static_cast<std::uint64_t>(tm.tm_min), 2);
    out.append_char(':');
    out.append_uint(static_cast<std::uint64_t>(tm.tm_sec), 2);
    out.append_char('.');
    out.append_uint(static_cast<std::uint64_t>(time.millis), 3);
    out.append_char(' ');
    long offset = tm.tm_gmtoff;
    out.append_char(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    out.append_uint(static_cast<std::uint64_t>(offset / 3600), 2);
    out.append_uint(static_cast<std::uint64_t>(offset % 3600 / 60), 2);
}

void append_crash_log_name(FixedText& out, const std::tm& day) {
    out.append("crash-");
    out.append_uint(static_cast<std::uint64_t>(day.tm_year + 1900), 4);
    out.append_uint(static_cast<std::uint64_t>(day.tm_mon + 1), 2);
    out.append_uint(static_cast<std::uint64_t>(day.tm_mday), 2);
    out.append(".log");
}

void append_crash_record(FixedText& out, const RecordTime& time, std::string_view thread,
                         std::string_view location, std::string_view message,
                         const Backtrace* backtrace) {
    out.append("时间: ");
    append_record_time(out, time);
    out.append("\n版本: ");
    out.append(kProgramVersion);
    out.append("\n线程: ");
    out.append(thread);
    out.append("\n位置: ");
    out.append(location);
    out.append("\n信息: ");
    out.append(message);
    out.append("\n调用栈:\n");
    if (backtrace != nullptr) append_backtrace(out, *backtrace);
    out.append("\n");
}

void append_start_failure_record(FixedText& out, const RecordTime& time, std::string_view message) {
    out.append("时间: ");
    append_record_time(out, time);
    out.append("\n版本: ");
    out.append(kProgramVersion);
    out.append("\n类型: 启动/运行致命错误\n信息: ");
    out.append(message);
    out.append("\n");
}

using util::write_all;

namespace {

// mkdir for every prefix of `folder`; existing folders are fine. What it
// makes is the owner's alone, as are the logs: a record names the notes
// and paths the program was working on.
void create_folders(const char* folder) {
    char path[4096];
    std::size_t len = std::strlen(folder);
    if (len == 0 || len >= sizeof path) return;
    std::memcpy(path, folder, len + 1);
    for (std::size_t i = 1; i <= len; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            char saved = path[i];
            path[i] = '\0';
            (void)::mkdir(path, util::kPrivateFolderMode);
            path[i] = saved;
        }
    }
}

}  // namespace

int append_to_crash_log(const char* folder, const std::tm& day, std::string_view record,
                        FixedText& path_out) {
    create_folders(folder);
    path_out.clear();
    path_out.append(folder);
    path_out.append("/");
    append_crash_log_name(path_out, day);
    int fd =
        ::open(path_out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return errno;
    int err = 0;
    if (!write_all(fd, kRecordSeparator) || !write_all(fd, record)) err = errno;
    ::close(fd);
    return err;
}

void write_stderr(std::string_view text) {
    (void)write_all(STDERR_FILENO, text);
}

}  // namespace velmora::crash_handler
