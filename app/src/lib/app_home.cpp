/*
 * Finds the program's data folder from the environment and appends the application identifier; it
 * only computes the path and creates nothing.
 */
#include "lib/app_home.h"

#include <cstdlib>
#include <optional>

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

// The variable's value when it names an absolute folder.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

fs::path data_home() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    // With XDG_DATA_HOME unset, empty or relative, HOME=/home/a gives /home/a/.local/share.
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    if (const char* tmp = std::getenv("TMPDIR")) return fs::path(tmp);
    return fs::path("/tmp");
}

}  // namespace

fs::path app_home_dir() {
    return data_home() / kAppIdentifier;
}

}  // namespace velmora::lib
