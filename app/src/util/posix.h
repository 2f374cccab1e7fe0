// Small POSIX helpers shared by the start-up code, the crash log, the
// shell's path service and the file helpers of util/.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vl_core/file_read.h"

namespace velmora::util {

// The environment variable's value when it names an absolute folder; an
// unset, empty or relative value counts as unset (the XDG rule).
std::optional<std::filesystem::path> absolute_env(const char* name);

// Writes all bytes to the descriptor, retrying after EINTR and short writes.
// Uses only async-signal-safe calls.
bool write_all(int fd, std::string_view bytes);

// Writes all bytes at `offset` of the descriptor (its own offset stays),
// retrying after EINTR and short writes. 0 or the errno of the failing call.
int pwrite_all(int fd, std::string_view bytes, off_t offset);

// True when anything, a dangling symbolic link included, has this name.
bool entry_exists(const std::filesystem::path& path);

// The limit on open descriptors before and after raise_descriptor_limit.
struct DescriptorLimit {
    rlim_t before = 0;  // the soft limit found
    rlim_t now = 0;     // the soft limit from now on
    rlim_t hard = 0;
    int error = 0;  // the errno of a failed getrlimit or setrlimit; 0 when none failed
};

// Raises the soft limit on open descriptors to the hard limit: a desktop
// session often starts programs at 1,024, which a server with many clients
// reaches long before the hard limit.
DescriptorLimit raise_descriptor_limit();

// The whole content of a file, or the errno of the failing call.
using vl_core::read_whole_file;

// An open file descriptor, closed when the object goes (-1: none).
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() { close(); }
    // Closes the descriptor now; the result of close(2), 0 when none was open.
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

}  // namespace velmora::util
