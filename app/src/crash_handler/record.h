// The crash log's texts and file, written without allocating so that a
// signal handler can use them: a fixed-capacity text buffer, the record
// layouts and the append to the day's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace velmora::crash_handler {

// The program's version in every record.
inline constexpr std::string_view kProgramVersion = "3.5.3";

inline constexpr std::string_view kRecordSeparator = "\n---------- 崩溃记录 ----------\n";

// Text appended into caller-owned storage; what does not fit is cut off.
class FixedText {
  public:
    FixedText(char* storage, std::size_t capacity) : data_(storage), capacity_(capacity) {}

    void append(std::string_view text);
    void append_char(char c);
    // Decimal, left-padded with zeros to `width` digits.
    void append_uint(std::uint64_t value, int width = 0);
    void append_hex(std::uintptr_t value);
    void clear() { size_ = 0; }

    std::string_view view() const { return {data_, size_}; }
    // NUL-terminated (the last byte of the storage is kept for it).
    const char* c_str();

  private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// The moment a record is made, in local time.
struct RecordTime {
    std::tm local{};
    long millis = 0;
};
RecordTime record_time_now();

// "%Y-%m-%d %H:%M:%S%.3f %z", e.g. "2024-05-01 09:03:07.042 +0800".
void append_record_time(FixedText& out, const RecordTime& time);

// "crash-%Y%m%d.log".
void append_crash_log_name(FixedText& out, const std::tm& local_day);

struct Backtrace;

void append_crash_record(FixedText& out, const RecordTime& time, std::string_view thread,
                         std::string_view location, std::string_view message,
                         const Backtrace* backtrace);

void append_start_failure_record(FixedText& out, const RecordTime& time, std::string_view message);

// Creates `folder` with its parents (failures ignored), then appends the
// separator and `record` to the crash log of `day` there. 0, or the errno of
// the open or the first failed write. `path_out` receives the log's path.
int append_to_crash_log(const char* folder, const std::tm& day, std::string_view record,
                        FixedText& path_out);

// Every byte to standard error; failures are ignored.
void write_stderr(std::string_view text);

}  // namespace velmora::crash_handler
