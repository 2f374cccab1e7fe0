// The autostart desktop entry and the "autostart" plugin's commands.
#include "shell/plugin_autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugin_store.h"

namespace velmora::shell::autostart {
namespace fs = std::filesystem;

std::expected<fs::path, std::string> autostart_dir() {
    // The base directory rules: a relative value does not count.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config) / "autostart";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".config" / "autostart";
    return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME names a folder"));
}

std::expected<fs::path, std::string> entry_path(std::string_view app_name) {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / (std::string(app_name) + ".desktop");
}

namespace {

// One argument of an Exec line: quoted when it holds a reserved character,
// with the characters that stay special inside quotes escaped; "%" doubled
// (field codes). The value is then escaped again as a desktop-entry string,
// which doubles every backslash.
std::string exec_argument(std::string_view arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    std::string escaped;
    for (char c : out) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

std::string exec_line(const fs::path& program, const std::vector<std::string>& arguments) {
    std::string line = exec_argument(program.string());
    for (const auto& a : arguments) line += " " + exec_argument(a);
    return line;
}

std::string desktop_entry(std::string_view app_name, const fs::path& program,
                          const std::vector<std::string>& arguments) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={} startup script\n"
        "Exec={}\n"
        "StartupNotify=false\n"
        "Terminal=false\n",
        app_name, app_name, exec_line(program, arguments));
}

std::expected<fs::path, std::string> current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(fmt::format("cannot find the program's own path: {}", ec.message()));
    return exe;
}

std::expected<void, std::string> enable(std::string_view app_name, const fs::path& program,
                                        const std::vector<std::string>& arguments) {
    auto path = entry_path(app_name);
    if (!path) return std::unexpected(path.error());
    return write_file_atomically(*path, desktop_entry(app_name, program, arguments));
}

std::expected<void, std::string> disable(std::string_view app_name) {
    auto path = entry_path(app_name);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
    return {};
}

std::expected<bool, std::string> is_enabled(std::string_view app_name) {
    auto path = entry_path(app_name);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    bool exists = fs::exists(*path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
    return exists;
}

}  // namespace velmora::shell::autostart

namespace velmora::shell {

std::vector<std::pair<std::string, PluginHandler>> AutostartPlugin::commands() {
    using OJson = nlohmann::ordered_json;
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("enable", [this](App& app, PluginCall call) {
        auto exe = autostart::current_executable();
        if (!exe) return call.reply(std::unexpected(exe.error()));
        auto r = autostart::enable(app.context().product_name, *exe, arguments_);
        if (!r) return call.reply(std::unexpected(r.error()));
        call.reply(OJson(nullptr));
    });
    out.emplace_back("disable", [](App& app, PluginCall call) {
        auto r = autostart::disable(app.context().product_name);
        if (!r) return call.reply(std::unexpected(r.error()));
        call.reply(OJson(nullptr));
    });
    out.emplace_back("is_enabled", [](App& app, PluginCall call) {
        auto r = autostart::is_enabled(app.context().product_name);
        if (!r) return call.reply(std::unexpected(r.error()));
        call.reply(OJson(*r));
    });
    return out;
}

}  // namespace velmora::shell
