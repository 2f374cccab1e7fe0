#include "util/file_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/posix.h"
#include "vl_core/hash.h"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

AppError io_error(const fs::path& path, int err) {
    return AppError::io_text(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return fail(io_error(path, ec ? ec.value() : (fs::exists(path) ? EISDIR : ENOENT)));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(io_error(path, errno ? errno : EIO));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(io_error(path, EIO));
    return bytes;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    // A name of its own per call, so two writers of one file never share
    // the temporary file.
    fs::path tmp = path;
    tmp += fmt::format(".{}.tmp", vl_core::new_uuid_v4().substr(0, 8));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(io_error(tmp, errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(io_error(path, err));
    };
    if (!util::write_all(fd, bytes)) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(io_error(path, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(io_error(path, err));
    }
    // The rename lasts a crash only once the folder entry is on disk.
    fs::path dir = path.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace velmora::util
