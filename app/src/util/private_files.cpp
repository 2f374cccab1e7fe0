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

// The entry was seen to be no link; without /proc the C library cannot
// promise that for the change itself, and the entry's folder is the
// program's own, so the plain call serves then.
bool change_mode(int parent, const std::string& name, mode_t mode) {
    if (::fchmodat(parent, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOTSUP) return false;
    return ::fchmodat(parent, name.c_str(), mode, 0) == 0;
}

struct Tightened {
    std::uint64_t changed = 0;
    // Nothing at or below the entry is left open to group and others that
    // the walk could have changed: only then may a folder become private,
    // since a later start does not look inside a private folder again.
    bool whole = true;
};

// `name` in the folder open at `parent`.
Tightened tighten_at(int parent, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (st.st_uid != ::geteuid()) return {};
    const bool open = (st.st_mode & kOthersBits) != 0;
    Tightened result;
    if (S_ISDIR(st.st_mode) && open) {
        result.whole = false;
        Fd dir(depth < kMaxDepth ? ::openat(parent, name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : -1);
        if (dir.ok()) {
            if (auto names = names_in(dir.get())) {
                result.whole = true;
                for (const std::string& child : *names) {
                    Tightened below = tighten_at(dir.get(), child, depth + 1);
                    result.changed += below.changed;
                    result.whole = result.whole && below.whole;
                }
            }
        }
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return {};
    }
    if (open && result.whole) {
        if (change_mode(parent, name, st.st_mode & 07777 & ~kOthersBits))
            ++result.changed;
        else
            result.whole = false;
    }
    return result;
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
    return tighten_at(dir.get(), path.filename().string(), 0).changed;
}

}  // namespace velmora::util
