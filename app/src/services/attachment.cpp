// Storing attachment files under unique names. New files are created with
// O_EXCL, so a name that another writer takes between the look and the
// create is looked at again instead of being overwritten.
#include "services/attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "util/file_write.h"
#include "util/posix.h"
#include "util/private_files.h"

namespace velmora::services::attachment {

namespace fs = std::filesystem;

namespace {

constexpr int kLastCounter = 999;
constexpr std::size_t kChunkBytes = 1 << 20;

// Closes the descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the error close gives (a delayed write failure).
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Reads up to `size` bytes, fewer only at the end of the file; -1 on error.
ssize_t read_full(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the file at `path` holds exactly `expected`; a file that cannot be
// read counts as different.
bool file_holds(const fs::path& path, std::span<const std::uint8_t> expected) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::vector<std::uint8_t> buffer(std::min(kChunkBytes, expected.size() + 1));
    std::size_t at = 0;
    for (;;) {
        ssize_t n = read_full(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return false;
        auto got = static_cast<std::size_t>(n);
        if (got > expected.size() - at) return false;
        if (got > 0 && std::memcmp(buffer.data(), expected.data() + at, got) != 0) return false;
        at += got;
        if (got < buffer.size()) return at == expected.size();
    }
}

// Whether two files have equal contents; a file that cannot be read counts
// as different.
bool files_equal(const fs::path& a, const fs::path& b) {
    Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    std::vector<std::uint8_t> ba(kChunkBytes), bb(kChunkBytes);
    for (;;) {
        ssize_t na = read_full(fa.get(), ba.data(), ba.size());
        ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb) return false;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
        if (static_cast<std::size_t>(na) < kChunkBytes) return true;
    }
}

std::string candidate_name(std::string_view stem, std::string_view extension,
                           const std::string& counter) {
    std::string name(stem);
    if (!counter.empty()) name += "-" + counter;
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    return name;
}

// Creates `path` exclusively and fills it: true when written, false when
// the name was taken meanwhile. A failure removes the partial file.
using CreateFile = std::function<Result<bool>(const fs::path& path)>;
// Whether the regular file at `path` already holds the content to store.
using SameContent = std::function<bool(const fs::path& path)>;

Result<fs::path> store_unique(const fs::path& folder, std::string_view stem,
                              std::string_view extension, std::uint64_t size,
                              const SameContent& same, const CreateFile& create) {
    if (extension.find('/') != std::string_view::npos ||
        extension.find('\0') != std::string_view::npos)
        return fail(AppError::io_errno(EINVAL));
    std::error_code ec;
    util::create_private_dirs(folder, ec);
    if (ec) return fail(AppError::io(ec));
    std::string clean = sanitize_file_name(stem);
    for (int index = 0; index <= kLastCounter + 1; ++index) {
        std::string counter = index == 0              ? std::string()
                              : index <= kLastCounter ? std::to_string(index)
                                                      : std::to_string(::getpid());
        fs::path path = folder / candidate_name(clean, extension, counter);
        // A name seen free but taken before the create is looked at once more.
        for (int look = 0; look < 2; ++look) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size &&
                    size <= kMaxCompareBytes && same(path))
                    return path;
                break;
            }
            if (errno != ENOENT) return fail(AppError::io_errno(errno));
            if (TRY(create(path))) return path;
        }
    }
    return fail(AppError::io_errno(EEXIST));
}

// Opens a new file for writing; none with errno when the name is taken or
// the create fails.
int create_exclusive(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, util::kPrivateFileMode);
}

// Copies into a new file: true when copied, false when `target` exists.
Result<bool> copy_exclusive(const fs::path& source, const fs::path& target) {
    // Not blocking on open, and checked again once open: the source may have
    // been swapped for a pipe since it was looked at.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(AppError::io_errno(errno));
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(opened.st_mode)) return fail(AppError::io_errno(EINVAL));
    Fd out(create_exclusive(target));
    if (out.get() < 0) {
        if (errno == EEXIST) return false;
        return fail(AppError::io_errno(errno));
    }
    int err = util::copy_descriptor(in.get(), out.get());
    if (err == 0) err = out.close();
    if (err != 0) {
        ::unlink(target.c_str());
        return fail(AppError::io_errno(err));
    }
    return true;
}

}  // namespace

fs::path attachments_dir(const fs::path& data_dir) {
    return data_dir / "vl_assets" / "attachments";
}

fs::path note_attachments_dir(const fs::path& data_dir, std::int64_t note_id) {
    return attachments_dir(data_dir) / std::to_string(note_id);
}

Result<fs::path> ensure_attachments_dir(const fs::path& data_dir) {
    auto dir = attachments_dir(data_dir);
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

Result<fs::path> write_unique_file(const fs::path& folder, std::string_view stem,
                                   std::string_view extension,
                                   std::span<const std::uint8_t> bytes) {
    auto same = [&](const fs::path& path) { return file_holds(path, bytes); };
    auto create = [&](const fs::path& path) -> Result<bool> {
        Fd out(create_exclusive(path));
        if (out.get() < 0) {
            if (errno == EEXIST) return false;
            return fail(AppError::io_errno(errno));
        }
        std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        int err = util::write_all(out.get(), data) ? 0 : errno;
        if (err == 0) err = out.close();
        if (err != 0) {
            ::unlink(path.c_str());
            return fail(AppError::io_errno(err));
        }
        return true;
    };
    return store_unique(folder, stem, extension, bytes.size(), same, create);
}

Result<fs::path> copy_unique_file(const fs::path& folder, std::string_view stem,
                                  std::string_view extension, const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(st.st_mode))
        return fail(AppError::io_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    auto same = [&](const fs::path& path) { return files_equal(path, source); };
    auto create = [&](const fs::path& path) { return copy_exclusive(source, path); };
    return store_unique(folder, stem, extension, static_cast<std::uint64_t>(st.st_size), same,
                        create);
}

Result<void> copy_to_new_file(const fs::path& source, const fs::path& target) {
    if (!TRY(copy_exclusive(source, target))) return fail(AppError::io_errno(EEXIST));
    return {};
}

}  // namespace velmora::services::attachment
