#include "util/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/posix.h"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = 077;
constexpr int kMaxDepth = 256;

// The names in the folder open at `dir` (which stays open); none when it
// cannot be listed.
std::optional<std::vector<std::string>> names_in(int dir) {
    int copy = ::dup(dir);
    if (copy < 0) return std::nullopt;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

struct Tightened {
    std::uint64_t changed = 0;
    // Nothing at or below the entry is left open to group and others that
    // the walk could have changed: only then may a folder become private,
    // since a later start does not look inside a private folder again.
    bool whole = true;
};

// The mode without the bits of group and others: never more than it was.
mode_t tightened(mode_t mode) {
    return mode & 07777 & ~kOthersBits;
}

Tightened tighten_folder(int dir, const struct stat& st, int depth);

// `name` in the folder open at `parent`. The entry is opened without
// following a link, and what is changed is the file or folder that
// descriptor holds, with the mode read from it: an entry swapped for a link
// (or for another file) after it was looked at is never the one changed.
Tightened tighten_at(int parent, const std::string& name, int depth) {
    Fd entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry.ok() || ::fstat(entry.get(), &st) != 0) return {};
    // Links are never followed; what others own, and what is neither file
    // nor folder, is not the program's to change.
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return {};
    if ((st.st_mode & kOthersBits) == 0) return {};
    if (S_ISDIR(st.st_mode)) {
        entry.close();  // one descriptor per level of a deep tree
        Fd dir(depth < kMaxDepth
                   ? ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                   : -1);
        struct stat opened {};
        if (!dir.ok() || ::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino)
            return {0, false};
        return tighten_folder(dir.get(), opened, depth);
    }
    if (!S_ISREG(st.st_mode)) return {};
    // A descriptor of a file opened only for its path takes no fchmod; the
    // system's own name for it does, and names that file whatever becomes of
    // `name`. Without /proc, the file opened for reading serves.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(entry.get());
    if (::chmod(by_fd.c_str(), tightened(st.st_mode)) == 0) return {1, true};
    if (errno != ENOENT) return {0, false};
    Fd file(
        ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.ok() || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || ::fchmod(file.get(), tightened(opened.st_mode)) != 0)
        return {0, false};
    return {1, true};
}

// Everything open in the folder open at `dir` (`st` its status, open to
// group or others), then the folder itself.
Tightened tighten_folder(int dir, const struct stat& st, int depth) {
    Tightened result;
    auto names = names_in(dir);
    if (!names) return {0, false};
    for (const std::string& child : *names) {
        Tightened below = tighten_at(dir, child, depth + 1);
        result.changed += below.changed;
        result.whole = result.whole && below.whole;
    }
    if (!result.whole) return result;
    if (::fchmod(dir, tightened(st.st_mode)) == 0)
        ++result.changed;
    else
        result.whole = false;
    return result;
}

// The folder a symbolic link the user made at the top names: the link
// followed once, to a folder (no link itself) of the user's. -1 when it is
// not such a link.
int linked_top_folder(int parent, const std::string& name, const fs::path& parent_path) {
    struct stat link {};
    if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid())
        return -1;
    std::error_code ec;
    fs::path target = fs::read_symlink(parent_path / name, ec);
    if (ec || target.empty()) return -1;
    if (target.is_relative()) target = parent_path / target;
    Fd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return -1;
    return dir.release();
}

}  // namespace

bool create_private_dirs(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    // The missing folders, deepest first.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code st;
        const fs::file_status status = fs::status(p, st);
        if (fs::is_directory(status)) break;
        if (fs::exists(status)) {
            ec = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
        if (p.has_filename()) missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        made = false;
        if (::mkdir(it->c_str(), kPrivateFolderMode) == 0) {
            made = true;
            continue;
        }
        const int err = errno;
        // Made meanwhile by someone else: fine when it is a folder.
        std::error_code st;
        if (err == EEXIST && fs::is_directory(*it, st)) continue;
        ec = std::error_code(err, std::generic_category());
        return false;
    }
    return made;
}

std::uint64_t make_private(const fs::path& given) {
    const fs::path path = given.has_filename() ? given : given.parent_path();
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !path.has_filename()) return 0;
    const std::string name = path.filename().string();
    // A folder the user moved elsewhere and linked back in its place.
    if (Fd linked(linked_top_folder(dir.get(), name, parent)); linked.ok()) {
        struct stat st {};
        if (::fstat(linked.get(), &st) != 0 || (st.st_mode & kOthersBits) == 0) return 0;
        return tighten_folder(linked.get(), st, 0).changed;
    }
    return tighten_at(dir.get(), name, 0).changed;
}

}  // namespace velmora::util
