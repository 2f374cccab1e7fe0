/*
 * Converts the files of one note's image folder between plain and sealed form, one file at a time.
 * encrypt_note_images checks the folder, collects the names that still need work, and passes each
 * to migrate_file. That reads the source into memory, runs it through the vault key, writes and
 * syncs the result under the new name, and only then removes the source. Errors travel up through
 * TRY and end the run at the first failing file.
 */
#include "services/image_crypt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/vault.h"
#include "services/asset_path.h"
#include "services/image.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/utf8.h"

namespace velmora::services::image {

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::image";

// Closes a descriptor when the scope ends.
class Fd {
  public:
    // Takes ownership of the descriptor. A negative value is accepted, so the result of open can
    // be wrapped before it is tested.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the failure a deferred write may surface here.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    // Becomes -1 once close() has run, which keeps the destructor from closing a number the system
    // may have given to another file by then.
    int fd_;
};

Result<crypto::Bytes> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
    crypto::Bytes bytes;
    // The size is only a reservation. The loop below reads until end of file, so a file that
    // changes length meanwhile is still read to its actual end.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::io_errno(errno));
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

// Writes the whole file, replacing what stood under the name, and syncs it.
// A symbolic link under the name is refused, not followed: the bytes stay in
// the note's folder.
Result<void> write_file_synced(const std::filesystem::path& path, const crypto::Bytes& bytes) {
    // O_TRUNC lets a repeated run overwrite a target left half written by an interruption, since
    // the source is still there to start from. The mode applies only when the file is created.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                 util::kPrivateFileMode));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!util::write_all(fd.get(), view)) return fail(AppError::io_errno(errno));
    if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno));
    if (fd.close() != 0) return fail(AppError::io_errno(errno));
    return {};
}

// Makes the new directory entry durable before the old one goes.
Result<void> sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno));
    return {};
}

// Encrypting turns "photo.png" into "photo.png.enc"; decrypting does the reverse. The whole file
// is held in memory twice, as input and as output.
Result<void> migrate_file(const std::filesystem::path& dir, const std::string& name,
                          const state::VaultKeySlot& slot, CryptDirection direction) {
    auto source = dir / name;
    auto bytes = TRY(read_file(source));
    crypto::Bytes out;
    std::filesystem::path target;
    if (direction == CryptDirection::Encrypt) {
        out = TRY(crypto::encrypt_with_vault_key(slot, bytes));
        target = dir / (name + std::string(kSealedImageSuffix));
    } else {
        out = TRY(crypto::vault_decrypt(slot, bytes));
        // Relies on the caller having picked only names that end with the suffix; with a shorter
        // name the subtraction would wrap. "photo.png.enc" has 13 characters, and dropping 4
        // leaves "photo.png".
        target = dir / name.substr(0, name.size() - kSealedImageSuffix.size());
    }
    // The order matters: file contents, then directory entry, then removal of the source. Removing
    // earlier could leave neither version on disk after a crash.
    TRY(write_file_synced(target, out));
    TRY(sync_dir(dir));
    std::error_code ec;
    // remove also returns false when the source is already gone, but then ec is clear and the
    // migration counts as done.
    if (!std::filesystem::remove(source, ec) && ec) return fail(AppError::io(ec));
    return {};
}

}  // namespace

std::string_view to_string(CryptDirection direction) {
    return direction == CryptDirection::Encrypt ? "Encrypt" : "Decrypt";
}

Result<std::size_t> encrypt_note_images(const std::filesystem::path& data_dir,
                                        const state::VaultKeySlot& slot, std::int64_t note_id,
                                        CryptDirection direction) {
    auto dir = images_dir(data_dir) / std::to_string(note_id);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        if (ec) return fail(AppError::io(ec));
        return std::size_t{0};
    }
    // A link in place of the note's folder must not lead the walk to seal or
    // remove files elsewhere.
    if (auto inside = asset_path::resolve_within(dir, data_dir); !inside) {
        return fail(AppError::custom(
            fmt::format("笔记 {} 的图片目录不在数据目录内: {}", note_id, inside.error())));
    }
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::io(ec));

    // The names are taken first: the walk must not see the files it writes.
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Looks at the entry itself without following it, so a link to a regular file is not taken
        // for one.
        auto status = it->symlink_status(ec);
        if (ec) return fail(AppError::io(ec));
        if (!std::filesystem::is_regular_file(status)) continue;
        std::string name = it->path().filename().string();
        if (!vl_core::utf8::is_valid(name)) continue;
        bool sealed = name.ends_with(kSealedImageSuffix);
        // Encrypt takes names without the suffix, Decrypt those with it. A second run therefore
        // skips finished files and takes up the ones an earlier failure left behind.
        if (sealed == (direction == CryptDirection::Decrypt)) names.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends as if
    // complete; only this check tells a broken walk from a full one.
    if (ec) return fail(AppError::io(ec));

    std::size_t migrated = 0;
    for (const auto& name : names) {
        TRY(migrate_file(dir, name, slot, direction));
        ++migrated;
    }

    vl_core::log::info(kLogTarget, "笔记 {} 图片迁移完成（{}）：{} 个", note_id,
                       to_string(direction), migrated);
    return migrated;
}

}  // namespace velmora::services::image
