// Start at login: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) named after the
// product, whose Exec line runs this program with the configured arguments.
// The plugin answers the pages; the free functions serve native code (the
// tray's "开机自启" item asks is_enabled at start).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace velmora::shell::autostart {

// The autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute
// path, else $HOME/.config/autostart; an error when neither is usable.
std::expected<std::filesystem::path, std::string> autostart_dir();

// "<app_name>.desktop" in the autostart folder.
std::expected<std::filesystem::path, std::string> entry_path(std::string_view app_name);

// The Exec value that runs `program` with `arguments`, quoted and escaped as
// desktop entries require.
std::string exec_line(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

// The whole desktop entry.
std::string desktop_entry(std::string_view app_name, const std::filesystem::path& program,
                          const std::vector<std::string>& arguments);

// This process's executable.
std::expected<std::filesystem::path, std::string> current_executable();

std::expected<void, std::string> enable(std::string_view app_name,
                                        const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments);
std::expected<void, std::string> disable(std::string_view app_name);
std::expected<bool, std::string> is_enabled(std::string_view app_name);

}  // namespace velmora::shell::autostart

namespace velmora::shell {

// The entry is named after the product (the context's product name); the
// program is this process's executable.
class AutostartPlugin : public Plugin {
  public:
    explicit AutostartPlugin(std::vector<std::string> arguments)
        : arguments_(std::move(arguments)) {}
    std::string_view name() const override { return "autostart"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;

  private:
    std::vector<std::string> arguments_;
};

}  // namespace velmora::shell
