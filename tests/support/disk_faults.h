// Writes that fail as they do on a small or failing disk, below one folder
// only: SQLite's writes through the unix VFS's own system-call override
// (the one SQLite's fault tests use, so every connection of the process and
// every file of theirs, the write-ahead log included, sees it), and the
// program's file writers through util's write fault hook. A test runs on a
// machine of any size, without root and without a file system of its own.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/file_write.h"

namespace test_support {

class DiskFaults {
  public:
    // `folder` as a file system of `capacity` bytes: a write that would make
    // the regular files below it hold more writes what fits, then fails with
    // ENOSPC, as a full disk does.
    static DiskFaults small_disk(const std::filesystem::path& folder, std::uint64_t capacity) {
        return DiskFaults(folder, capacity, 0);
    }
    // Every write below `folder` fails with `err` (EIO, ENOSPC): SQLite's
    // before any of its bytes is written, the program's file writers' once
    // half of the file is.
    static DiskFaults failing(const std::filesystem::path& folder, int err) {
        return DiskFaults(folder, std::nullopt, err);
    }

    DiskFaults(DiskFaults&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    DiskFaults(const DiskFaults&) = delete;
    DiskFaults& operator=(const DiskFaults&) = delete;
    ~DiskFaults() {
        if (!active_) return;
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs->xSetSystemCall(vfs, "pwrite64", nullptr);  // back to the system's
        velmora::util::set_write_fault_hook(nullptr);
        config() = {};
    }

    // What the regular files below a folder hold, in bytes.
    static std::uint64_t used_bytes(const std::filesystem::path& folder) {
        std::uint64_t used = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                used += static_cast<std::uint64_t>(st.st_size);
        }
        return used;
    }

    // What a small disk has left.
    std::uint64_t free_bytes() const {
        const Config& c = config();
        if (!c.capacity) return 0;
        const std::uint64_t used = used_bytes(c.folder);
        return used >= *c.capacity ? 0 : *c.capacity - used;
    }

  private:
    struct Config {
        std::filesystem::path folder;  // canonical
        std::optional<std::uint64_t> capacity;
        int err = 0;
    };
    static Config& config() {
        static Config c;
        return c;
    }

    static bool below_folder(const std::filesystem::path& file) {
        const std::string base = config().folder.string() + "/";
        return file.string().starts_with(base);
    }
    static bool fd_below_folder(int fd) {
        std::error_code ec;
        auto file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        return !ec && below_folder(file);
    }

    using PwriteFn = ssize_t (*)(int, const void*, std::size_t, off_t);
    static PwriteFn& system_pwrite() {
        static PwriteFn fn = nullptr;
        return fn;
    }

    // SQLite's pwrite64: the bytes a small disk has room for, then ENOSPC.
    static ssize_t pwrite64(int fd, const void* buf, std::size_t n, off_t offset) {
        const Config& c = config();
        if (fd_below_folder(fd)) {
            if (c.err != 0) {
                errno = c.err;
                return -1;
            }
            struct stat st {};
            if (c.capacity && ::fstat(fd, &st) == 0) {
                const auto end = static_cast<std::uint64_t>(offset) + n;
                const auto size = static_cast<std::uint64_t>(st.st_size);
                const std::uint64_t growth = end > size ? end - size : 0;
                const std::uint64_t used = used_bytes(c.folder);
                const std::uint64_t room = used >= *c.capacity ? 0 : *c.capacity - used;
                if (growth > room) {
                    const std::uint64_t cut = growth - room;
                    if (cut >= n) {
                        errno = ENOSPC;
                        return -1;
                    }
                    n -= static_cast<std::size_t>(cut);
                }
            }
        }
        return system_pwrite()(fd, buf, n, offset);
    }

    DiskFaults(const std::filesystem::path& folder, std::optional<std::uint64_t> capacity,
               int err) {
        config() = {std::filesystem::canonical(folder), capacity, err};
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!system_pwrite())
            system_pwrite() = reinterpret_cast<PwriteFn>(vfs->xGetSystemCall(vfs, "pwrite64"));
        vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64));
        // The program's writers call the hook once half of a file is
        // written: a small disk refuses the rest when that half is already
        // more than it holds.
        velmora::util::set_write_fault_hook([](const std::filesystem::path& file) {
            const Config& c = config();
            std::error_code ec;
            const auto real = std::filesystem::weakly_canonical(file, ec);
            if (ec || !below_folder(real)) return 0;
            if (c.err != 0) return c.err;
            return c.capacity && used_bytes(c.folder) > *c.capacity ? ENOSPC : 0;
        });
        active_ = true;
    }

    bool active_ = false;
};

// A real small disk: a tmpfs of its own size mounted on a fresh folder, so
// that every file below it counts (the write-ahead log's index too), space
// a file gives back is free at once, and a write past the last page fails
// with ENOSPC from the kernel itself. Mounting needs root, as the tests have
// in CI; elsewhere mount() answers why it could not.
class SmallFileSystem {
  public:
    static std::expected<SmallFileSystem, std::string> mount(std::uint64_t capacity) {
        std::string folder = (std::filesystem::temp_directory_path() / "vl-disk.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(std::strerror(errno));
        const std::string options = "size=" + std::to_string(capacity) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            const std::string why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            ::rmdir(folder.c_str());
            return std::unexpected(why);
        }
        return SmallFileSystem(folder);
    }

    SmallFileSystem(SmallFileSystem&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() {
        if (path_.empty()) return;
        ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    std::uint64_t free_bytes() const {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0) return 0;
        return std::uint64_t{st.f_bavail} * st.f_frsize;
    }

    // Another program's file grows until at most `left` bytes are free (in
    // whole pages; 0: to the last byte).
    void fill_to(std::uint64_t left) const {
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return;
        std::vector<char> chunk(std::size_t{1} << 20, 'f');
        for (std::uint64_t free = free_bytes(); free > left; free = free_bytes()) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), free - left));
            if (::write(fd, chunk.data(), n) <= 0) break;
        }
        ::close(fd);
    }

  private:
    explicit SmallFileSystem(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace test_support
