// Whole-database copies: the pre-upgrade backup of the start-up open and the
// snapshot backups copy the database with VACUUM INTO through a temporary
// name, so a copy is either absent or whole.
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "database/mod.h"

namespace velmora::database {

namespace {

// Flushes a file (or folder) to disk; failures are ignored, the copy itself
// has already succeeded.
void sync_path(const std::filesystem::path& p, bool directory) {
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void> vacuum_into(Connection& conn, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    fs::path tmp = target;
    tmp += ".tmp";
    std::error_code ec;
    fs::remove(tmp, ec);  // a leftover of an interrupted copy
    // The copy holds every note: the owner's alone. SQLite would make it
    // 0644 less the umask; it writes into an empty file as into a new one.
    if (int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd >= 0)
        ::close(fd);

    auto vacuum = conn.execute("VACUUM INTO ?1", tmp.string());
    if (!vacuum) {
        fs::remove(tmp, ec);
        return fail(AppError(vacuum.error()));
    }
    sync_path(tmp, false);
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(AppError::io(ec));
    }
    sync_path(target.has_parent_path() ? target.parent_path() : fs::path("."), true);
    return {};
}

}  // namespace velmora::database
