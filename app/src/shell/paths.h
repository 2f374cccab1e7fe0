// The shell's path service: the per-user folders of the XDG base directory
// rules (an empty or relative variable counts as unset), the application's
// own folders under them, and the desktop's special folders. Each call reads
// the environment afresh, so a change of XDG_DATA_HOME is seen at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/app_handle.h"

namespace velmora::shell {

using PathResult = std::expected<std::filesystem::path, std::string>;

namespace paths {

PathResult home_dir();
PathResult data_home();    // XDG_DATA_HOME, else ~/.local/share
PathResult config_home();  // XDG_CONFIG_HOME, else ~/.config
PathResult cache_home();   // XDG_CACHE_HOME, else ~/.cache
PathResult temp_dir();
PathResult runtime_dir();  // XDG_RUNTIME_DIR (no fallback)
PathResult executable_dir();

// A folder by its id, as the `path` plugin's resolve_directory names them:
// "home", "data", "localData", "config", "cache", "temp", "runtime",
// "desktop", "document", "download", "picture", "video", "audio", "public",
// "template", "font", "executable", "resource", "appData", "appLocalData",
// "appConfig", "appCache", "appLog".
PathResult resolve_directory(std::string_view id, std::string_view identifier);

}  // namespace paths

// The application handle the shell gives to commands.
class ShellAppHandle final : public state::AppHandle {
  public:
    ShellAppHandle(std::string version, std::string identifier)
        : version_(std::move(version)), identifier_(std::move(identifier)) {}

    std::string app_version() const override { return version_; }
    PathResult app_data_dir() const override;
    PathResult app_log_dir() const override;
    PathResult desktop_dir() const override;
    PathResult download_dir() const override;

    PathResult app_config_dir() const;
    PathResult app_cache_dir() const;
    const std::string& identifier() const { return identifier_; }

  private:
    std::string version_;
    std::string identifier_;
};

}  // namespace velmora::shell
