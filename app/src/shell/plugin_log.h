// The logging plugin: every line of the program (vl_core::log, with its
// target) and every line a page sends with "plugin:log|log" goes to standard
// output and to "velmora.log" in the application's log folder. The file is
// rotated before it would grow past 40000 bytes; a few older files are kept
// beside it ("velmora.1.log" the newest of them).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"
#include "vl_core/log.h"

namespace spdlog {
class logger;
}

namespace velmora::shell {

inline constexpr std::string_view kLogFileName = "velmora.log";
inline constexpr std::size_t kMaxLogFileBytes = 40000;
inline constexpr std::size_t kKeptLogFiles = 3;

// The two outputs, registered as a vl_core::log sink while the object lives.
class LogOutput {
  public:
    struct Options {
        bool to_stdout = true;
        std::size_t max_file_bytes = kMaxLogFileBytes;
    };
    // Creates the folder and opens the file; without a usable folder the
    // error text (the caller may still log to standard output).
    static std::expected<std::unique_ptr<LogOutput>, std::string> open(
        const std::filesystem::path& log_dir, Options options);
    static std::unique_ptr<LogOutput> stdout_only();
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    void write(vl_core::log::Level level, std::string_view target, std::string_view message);
    void flush();

  private:
    explicit LogOutput(std::shared_ptr<spdlog::logger> logger);
    std::shared_ptr<spdlog::logger> logger_;
    int sink_id_ = 0;
};

// A page's level number (1 trace, 2 debug, 3 info, 4 warn, 5 error) or name.
std::optional<vl_core::log::Level> page_log_level(const nlohmann::json& value);

class LogPlugin : public Plugin {
  public:
    std::string_view name() const override { return "log"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
    // Opens the log file in the app's log folder and installs the sink; the
    // program's level is Info.
    void on_ready(App& app) override;

  private:
    std::unique_ptr<LogOutput> output_;
};

}  // namespace velmora::shell
