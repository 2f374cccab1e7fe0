// The path service on the XDG rules and GLib's special folders.
#include "shell/paths.h"
#include "util/posix.h"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

namespace velmora::shell {

namespace fs = std::filesystem;

using util::absolute_env;

namespace {

// The home folder is looked up only when the variable gives no absolute path, so an unknown home
// is no error while the variable is set. The error of home_dir is passed on unchanged.
PathResult xdg(const char* variable, const char* fallback_below_home) {
    if (auto p = absolute_env(variable)) return *p;
    auto home = paths::home_dir();
    if (!home) return home;
    return *home / fallback_below_home;
}

PathResult special(GUserDirectory which, std::string_view name) {
    // GLib owns the returned string, so it is copied into the path and not freed here. It returns
    // null for a folder that is not configured.
    const char* dir = g_get_user_special_dir(which);
    if (dir == nullptr || *dir == '\0')
        return std::unexpected("the " + std::string(name) + " folder is not known");
    return fs::path(dir);
}

// Lets calls be chained without a check after each one: the first error comes out at the end.
// `tail` must be relative, because the "/" of std::filesystem drops the base when the right side
// is absolute.
PathResult joined(PathResult base, std::string_view tail) {
    if (!base) return base;
    return *base / tail;
}

}  // namespace

namespace paths {

PathResult home_dir() {
    if (auto p = absolute_env("HOME")) return *p;
    // HOME unset or relative: the account's home from the user database.
    const char* home = g_get_home_dir();
    // The same demand for an absolute path as for HOME, so callers can append to the result
    // without depending on the working folder.
    if (home != nullptr && *home == '/') return fs::path(home);
    return std::unexpected(std::string("the home folder is not known"));
}

PathResult data_home() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
PathResult config_home() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
PathResult cache_home() {
    return xdg("XDG_CACHE_HOME", ".cache");
}

// GLib picks a default itself when the environment names no folder, so this one has no error
// branch.
PathResult temp_dir() {
    return fs::path(g_get_tmp_dir());
}

PathResult runtime_dir() {
    if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
    return std::unexpected(std::string("the runtime folder is not known"));
}

PathResult executable_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, hence the spare byte in the buffer and the zero
    // written at buf[n]. It returns -1 on failure, which the next line turns into an error.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::unexpected(std::string("the program's folder is not known"));
    buf[n] = '\0';
    return fs::path(buf).parent_path();
}

// Ids are matched exactly, including case. `identifier` matters only for the ids that start with
// "app"; an unknown id is an error that quotes it, not a default folder.
PathResult resolve_directory(std::string_view id, std::string_view identifier) {
    if (id == "home") return home_dir();
    if (id == "data" || id == "localData") return data_home();
    if (id == "config") return config_home();
    if (id == "cache") return cache_home();
    if (id == "temp") return temp_dir();
    if (id == "runtime") return runtime_dir();
    if (id == "desktop") return special(G_USER_DIRECTORY_DESKTOP, "desktop");
    if (id == "document") return special(G_USER_DIRECTORY_DOCUMENTS, "documents");
    if (id == "download") return special(G_USER_DIRECTORY_DOWNLOAD, "download");
    if (id == "picture") return special(G_USER_DIRECTORY_PICTURES, "pictures");
    if (id == "video") return special(G_USER_DIRECTORY_VIDEOS, "videos");
    if (id == "audio") return special(G_USER_DIRECTORY_MUSIC, "music");
    if (id == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
    if (id == "template") return special(G_USER_DIRECTORY_TEMPLATES, "templates");
    if (id == "font") return joined(data_home(), "fonts");
    if (id == "executable" || id == "resource") return executable_dir();
    if (id == "appData" || id == "appLocalData") return joined(data_home(), identifier);
    if (id == "appConfig") return joined(config_home(), identifier);
    if (id == "appCache") return joined(cache_home(), identifier);
    // With XDG_DATA_HOME=/d and the identifier "demo" this gives "/d/demo/logs". It has to stay
    // equal to ShellAppHandle::app_log_dir, which builds the same path separately.
    if (id == "appLog") return joined(joined(data_home(), identifier), "logs");
    return std::unexpected("unknown folder id `" + std::string(id) + "`");
}

}  // namespace paths

// The handle stores only the identifier, not the folder, so each call works out the path again.
// Nothing is created on disk; the folder may not exist yet.
PathResult ShellAppHandle::app_data_dir() const {
    return joined(paths::data_home(), identifier_);
}
// Logs sit below the data folder, so a failure to find that folder is also the error returned
// here.
PathResult ShellAppHandle::app_log_dir() const {
    return joined(app_data_dir(), "logs");
}
PathResult ShellAppHandle::app_config_dir() const {
    return joined(paths::config_home(), identifier_);
}
PathResult ShellAppHandle::app_cache_dir() const {
    return joined(paths::cache_home(), identifier_);
}
// Can fail even when the home folder is known, since it relies on the desktop's own folder
// settings.
PathResult ShellAppHandle::desktop_dir() const {
    return special(G_USER_DIRECTORY_DESKTOP, "desktop");
}
PathResult ShellAppHandle::download_dir() const {
    return special(G_USER_DIRECTORY_DOWNLOAD, "download");
}

}  // namespace velmora::shell
