// The log outputs on spdlog and the "log" plugin's command.
#include "shell/plugin_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "util/private_files.h"

namespace velmora::shell {
namespace fs = std::filesystem;
using vl_core::log::Level;

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::log";
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S]%v";

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// A line longer than a whole file could never be kept within the file limit:
// the message is cut (at a character boundary) well below it.
std::string_view bounded(std::string_view message, std::size_t limit, bool& cut) {
    cut = message.size() > limit;
    if (!cut) return message;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return message.substr(0, end);
}

// The log names notes, folders and paths: each file is the owner's alone,
// made so before spdlog opens it and kept so when it was not.
spdlog::file_event_handlers private_log_files() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
        if (fd >= 0) ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr) (void)::fchmod(::fileno(file), util::kPrivateFileMode);
    };
    return handlers;
}

}  // namespace

LogOutput::LogOutput(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
    logger_->set_pattern(kPattern);
    logger_->set_level(spdlog::level::trace);  // the facade's level filters before the sink
    logger_->flush_on(spdlog::level::trace);   // a crash must not swallow the last lines
    sink_id_ =
        vl_core::log::add_sink([this](Level level, std::string_view target,
                                      std::string_view message) { write(level, target, message); });
}

LogOutput::~LogOutput() {
    vl_core::log::remove_sink(sink_id_);
    logger_->flush();
}

std::expected<std::unique_ptr<LogOutput>, std::string> LogOutput::open(const fs::path& log_dir,
                                                                       Options options) {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    try {
        std::error_code ec;
        util::create_private_dirs(log_dir, ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", log_dir.string(), ec.message()));
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (log_dir / kLogFileName).string(), options.max_file_bytes, kKeptLogFiles, false,
            private_log_files()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    auto logger = std::make_shared<spdlog::logger>("velmora", sinks.begin(), sinks.end());
    return std::unique_ptr<LogOutput>(new LogOutput(std::move(logger)));
}

std::unique_ptr<LogOutput> LogOutput::stdout_only() {
    auto logger = std::make_shared<spdlog::logger>(
        "velmora", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return std::unique_ptr<LogOutput>(new LogOutput(std::move(logger)));
}

void LogOutput::write(Level level, std::string_view target, std::string_view message) {
    bool cut = false;
    std::string_view text = bounded(message, kMaxLogFileBytes / 2, cut);
    try {
        logger_->log(to_spdlog(level), "[{}][{}] {}{}", target, vl_core::log::level_name(level),
                     text, cut ? " …" : "");
    } catch (...) {
        // A failing output must not take the caller down; spdlog reports its
        // own errors on standard error.
    }
}

void LogOutput::flush() {
    logger_->flush();
}

std::optional<Level> page_log_level(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        switch (value.get<std::int64_t>()) {
            case 1:
                return Level::Trace;
            case 2:
                return Level::Debug;
            case 3:
                return Level::Info;
            case 4:
                return Level::Warn;
            case 5:
                return Level::Error;
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string name = value.get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "trace") return Level::Trace;
        if (name == "debug") return Level::Debug;
        if (name == "info") return Level::Info;
        if (name == "warn" || name == "warning") return Level::Warn;
        if (name == "error") return Level::Error;
    }
    return std::nullopt;
}

void LogPlugin::on_ready(App& app) {
    vl_core::log::set_level(Level::Info);
    auto dir = app.handle().app_log_dir();
    if (dir) {
        auto output = LogOutput::open(*dir, {});
        if (output) {
            output_ = std::move(*output);
            return;
        }
        output_ = LogOutput::stdout_only();
        vl_core::log::warn(kLogTarget, "[log] 日志文件无法打开: {}", output.error());
        return;
    }
    output_ = LogOutput::stdout_only();
    vl_core::log::warn(kLogTarget, "[log] 日志目录不可用: {}", dir.error());
}

std::vector<std::pair<std::string, PluginHandler>> LogPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("log", [](App&, PluginCall call) {
        auto level_arg = args::required(call, "level");
        if (!level_arg) return call.reply(std::unexpected(level_arg.error()));
        auto level = page_log_level(**level_arg);
        if (!level)
            return call.reply(
                std::unexpected(args::invalid(call, "level", "expected a log level (1 to 5)")));
        auto message = args::text(call, "message");
        if (!message) return call.reply(std::unexpected(message.error()));
        auto location = args::opt_text(call, "location");
        if (!location) return call.reply(std::unexpected(location.error()));
        std::string target = location->has_value() && !(*location)->empty()
                                 ? fmt::format("webview:{}", **location)
                                 : std::string("webview");
        vl_core::log::write(*level, target, *message);
        call.reply(nlohmann::ordered_json(nullptr));
    });
    return out;
}

}  // namespace velmora::shell
