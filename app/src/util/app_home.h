// The application home folder: the per-user folder of the program's own
// files that do not depend on the data directory (the instance lock, the
// hand-over file, the crash folder, the data-directory pointer). Computed
// afresh at every use from the environment, so a test or a caller that
// changes XDG_DATA_HOME sees the new folder at once.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::util {

// The application identifier: the home folder's name under the data home.
inline constexpr std::string_view kAppIdentifier = "com.orvane.vl";

// `com.orvane.vl` under the data home: XDG_DATA_HOME, else ".local/share"
// under HOME, else the temporary folder (TMPDIR, else "/tmp"). An empty or
// relative XDG_DATA_HOME or HOME counts as unset, as the XDG base directory
// rules say; otherwise the folder would depend on the working directory and
// differ from the one the shell's path service reports.
std::filesystem::path app_home_dir();

}  // namespace velmora::util
