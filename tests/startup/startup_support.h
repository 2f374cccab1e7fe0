// Helpers of the start-up tests: the paths the UI was asked to open, and
// small file helpers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "recording_events.h"
#include "test_support.h"
#include "vl_core/log.h"

namespace startup_test {

// The paths of every "open-md-file" event, in order.
inline std::vector<std::string> opened_files(const test_support::RecordingEvents& sink) {
    std::vector<std::string> out;
    for (const auto& payload : sink.named("open-md-file"))
        out.push_back(payload.get<std::string>());
    return out;
}

using test_support::read_file;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// For a child process of a death test: every log line goes to `path`
// ("LEVEL target: message"), written at once so it survives the crash.
inline void log_to_file(const std::filesystem::path& path) {
    std::string file = path.string();
    vl_core::log::add_sink(
        [file](vl_core::log::Level level, std::string_view target, std::string_view message) {
            std::string line = std::string(vl_core::log::level_name(level)) + " " +
                               std::string(target) + ": " + std::string(message) + "\n";
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return;
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        });
}

}  // namespace startup_test
