/*
 * Thin wrappers over system calls that finish partial work and report failure in the result: the
 * two write loops carry on until the view is empty, and the other helpers answer with an empty
 * optional, an errno or false.
 */
#include "util/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::util {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int pwrite_all(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // No progress and no error would otherwise repeat for ever, so it counts as an I/O
        // failure.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit out;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.error = errno;
        return out;
    }
    // Filled before the raise, so a failed setrlimit still reports the limit in force.
    out.before = out.now = limit.rlim_cur;
    out.hard = limit.rlim_max;
    if (limit.rlim_cur == limit.rlim_max) return out;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.error = errno;
        return out;
    }
    out.now = limit.rlim_max;
    return out;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target; a status that cannot be read counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace velmora::util
