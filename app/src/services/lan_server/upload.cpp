/*
 * Collects a request body in pending_ and moves it by spill into a temporary file that is hashed
 * as it grows. The body then leaves either through bytes, as one string, or through complete_file
 * followed by move_into, as a file in its final place. The object owns the descriptor and the file
 * name: discard closes the one and unlinks the other, and clearing file_ is what gives the file
 * up.
 */
#include "services/lan_server/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/hash.h"
#include "vl_core/try.h"

namespace velmora::services::lan_server {

namespace fs = std::filesystem;

Upload::Upload() = default;

Upload::Upload(Upload&& other) noexcept
    : pending_(std::move(other.pending_)),
      written_(std::exchange(other.written_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      hash_(std::move(other.hash_)) {
    // A moved-from path has an unspecified value, so it is cleared; otherwise the destructor of
    // the source could unlink the file that now belongs here.
    other.file_.clear();
}

Upload& Upload::operator=(Upload&& other) noexcept {
    if (this != &other) {
        discard();
        pending_ = std::move(other.pending_);
        written_ = std::exchange(other.written_, 0);
        fd_ = std::exchange(other.fd_, -1);
        file_ = std::move(other.file_);
        other.file_.clear();
        hash_ = std::move(other.hash_);
    }
    return *this;
}

Upload::~Upload() {
    discard();
}

void Upload::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!file_.empty()) ::unlink(file_.c_str());
    file_.clear();
}

Result<void> Upload::spill(const fs::path& staging) {
    if (fd_ < 0) {
        static std::atomic<unsigned> counter{0};
        // O_EXCL makes an existing name fail with EEXIST, and only that error is worth another
        // name. After eight tries, or on any other error, errno still tells why.
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            fs::path name = staging / fmt::format("upload-{}-{}-{}", ::getpid(),
                                                  counter.fetch_add(1), vl_core::new_uuid_v4());
            fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         util::kPrivateFileMode);
            if (fd_ >= 0) file_ = std::move(name);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) return fail(AppError::io_errno(errno));
        hash_ = std::make_unique<vl_core::Sha256>();
    }
    // Tested after the file is made, so an empty body still gets an empty file and a hash for
    // complete_file.
    if (pending_.empty()) return {};
    if (!util::write_all(fd_, pending_)) return fail(AppError::io_errno(errno ? errno : EIO));
    hash_->update(pending_);
    written_ += pending_.size();
    pending_.clear();
    return {};
}

Result<std::string> Upload::bytes() {
    if (fd_ < 0) return std::move(pending_);
    // The file holds the first written_ bytes and pending_ the rest, so the order of joining
    // matters: 1,000 bytes spilled and 24 pending give 1,024.
    std::string out(static_cast<std::size_t>(written_), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::io_errno(errno));
        if (n == 0) return fail(AppError::io_errno(EIO));  // the file was cut short
        got += static_cast<std::size_t>(n);
    }
    out += pending_;
    pending_.clear();
    discard();  // read back whole: the file is of no more use
    written_ = 0;
    return out;
}

Result<std::string> Upload::complete_file(const fs::path& staging) {
    TRY(spill(staging));
    return hash_->hex();
}

Result<void> Upload::move_into(const util::BeneathRoot& root, std::string_view rel_path) {
    if (fd_ < 0) return fail(AppError::io_errno(EBADF));
    // For "a/b/c.bin" the folders "a/b" are made; a name without a slash needs none.
    auto slash = rel_path.rfind('/');
    if (slash != std::string_view::npos) TRY(root.create_dirs(rel_path.substr(0, slash)));
    ::close(fd_);
    fd_ = -1;
    TRY(root.move_into(file_, rel_path, util::BeneathRoot::Flush::NowIfReplacing));
    // Cleared only after the move succeeded. On an earlier error the name stays, and the
    // destructor removes the temporary file.
    file_.clear();
    return {};
}

// Must run before uploads begin, since files of live uploads carry the same prefix. A file that
// cannot be removed is skipped, but failing to create or list the folder is an error.
Result<void> prepare_staging(const fs::path& staging) {
    std::error_code ec;
    util::create_private_dirs(staging, ec);
    if (ec) return fail(AppError::io(ec));
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        if (it->is_regular_file(gone) && it->path().filename().string().starts_with("upload-"))
            fs::remove(it->path(), gone);
    }
    if (ec) return fail(AppError::io(ec));
    return {};
}

}  // namespace velmora::services::lan_server
