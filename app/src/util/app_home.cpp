/*
 * Works out the path of the program's home folder from the environment; nothing here creates the
 * folder, so callers must make sure it exists before writing.
 */
#include "util/app_home.h"
#include "util/posix.h"

#include <cstdlib>
#include <optional>

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

fs::path data_home() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    if (const char* tmp = std::getenv("TMPDIR")) return fs::path(tmp);
    return fs::path("/tmp");
}

}  // namespace

fs::path app_home_dir() {
    return data_home() / kAppIdentifier;
}

}  // namespace velmora::util
