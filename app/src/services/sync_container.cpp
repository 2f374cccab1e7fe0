#include "services/sync_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>

#include "crypto/crypto.h"
#include "crypto/gcm_stream.h"
#include "crypto/wipe.h"
#include "services/sync_package.h"
#include "util/posix.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltOffset = 8;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceOffset = kSaltOffset + kSaltLen;
constexpr std::size_t kHeaderLen = kNonceOffset + crypto::kGcmNonceLen;
// The piece a file is sealed or opened in.
constexpr std::size_t kPiece = std::size_t{1} << 20;

using Salt = std::array<std::uint8_t, kSaltLen>;
using Nonce = std::array<std::uint8_t, crypto::kGcmNonceLen>;
using Tag = std::array<std::uint8_t, crypto::kGcmTagLen>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

AppError wrong_password() {
    return AppError::custom("备份密码错误，或文件已损坏");
}

// The container's first 36 bytes for a salt and nonce.
std::array<std::uint8_t, kHeaderLen> header_of(const Salt& salt, const Nonce& nonce) {
    std::array<std::uint8_t, kHeaderLen> header{};
    std::copy(kContainerMagic.begin(), kContainerMagic.end(), header.begin());
    std::copy(salt.begin(), salt.end(), header.begin() + kSaltOffset);
    std::copy(nonce.begin(), nonce.end(), header.begin() + kNonceOffset);
    return header;
}

// The cipher of a new container: the key of the password with a fresh salt,
// and a fresh nonce.
struct SealStart {
    std::array<std::uint8_t, kHeaderLen> header;
    crypto::GcmStream cipher;
};

Result<SealStart> begin_seal(std::string_view password) {
    if (password.empty()) return fail(AppError::custom("备份密码不能为空"));
    const auto& seams = snapshot_seams();
    const Salt salt = seams.salt();
    const Nonce nonce = seams.nonce();
    crypto::Key key = TRY(crypto::derive_password_key(bytes_of(password), salt));
    crypto::WipeOnExit guard(key);
    auto cipher = TRY(crypto::GcmStream::begin(key, nonce, crypto::GcmStream::Direction::Seal));
    return SealStart{header_of(salt, nonce), std::move(cipher)};
}

// The key that opens a container of `length` bytes whose first 36 bytes are
// `header`, with the container's own failure texts.
Result<crypto::Key> open_key(std::span<const std::uint8_t> header, std::uint64_t length,
                             std::string_view password) {
    if (length < kContainerOverhead) return fail(AppError::custom("加密快照文件太短或已损坏"));
    if (!has_container_magic(header)) {
        return fail(
            AppError::custom("不是合法的加密快照（魔数不匹配；可能是明文 ZIP 或损坏文件）"));
    }
    return crypto::derive_password_key(bytes_of(password), header.subspan(kSaltOffset, kSaltLen));
}

std::span<const std::uint8_t, crypto::kGcmNonceLen> nonce_of(std::span<const std::uint8_t> header) {
    return header.subspan(kNonceOffset).first<crypto::kGcmNonceLen>();
}

// The cipher that opens a container of `length` bytes whose first 36 bytes
// are `header`.
Result<crypto::GcmStream> begin_open(std::span<const std::uint8_t> header, std::uint64_t length,
                                     std::string_view password) {
    crypto::Key key = TRY(open_key(header, length, password));
    crypto::WipeOnExit guard(key);
    return crypto::GcmStream::begin(key, nonce_of(header), crypto::GcmStream::Direction::Open);
}

using util::Fd;

Result<void> write_bytes(int fd, std::span<const std::uint8_t> bytes) {
    if (!util::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return fail(AppError::io_errno(errno ? errno : EIO));
    return {};
}

// A new output file that is removed again unless kept.
class Output {
  public:
    explicit Output(fs::path path)
        : path_(std::move(path)),
          fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~Output() {
        if (!kept_) {
            fd_.close();
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    Result<void> opened() const {
        if (!fd_.ok()) return fail(AppError::io_errno(errno));
        return {};
    }
    int fd() const { return fd_.get(); }
    // Flushes and closes the file and keeps it.
    Result<void> keep(bool flush) {
        if (flush && ::fsync(fd_.get()) != 0) return fail(AppError::io_errno(errno));
        if (fd_.close() != 0) return fail(AppError::io_errno(errno));
        kept_ = true;
        return {};
    }

  private:
    fs::path path_;
    Fd fd_;
    bool kept_ = false;
};

// The regular file at `path` opened for reading, with its state now.
Result<std::unique_ptr<FileBytes>> open_for_reading(const fs::path& path, struct stat& st) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return fail(AppError::io_errno(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(AppError::io_errno(EINVAL));
    return std::make_unique<FileBytes>(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

bool has_container_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kContainerMagic.size() &&
           std::equal(kContainerMagic.begin(), kContainerMagic.end(), bytes.begin());
}

Result<std::vector<std::uint8_t>> encrypt_snapshot(std::span<const std::uint8_t> archive,
                                                   std::string_view password) {
    SealStart start = TRY(begin_seal(password));
    std::vector<std::uint8_t> out(kHeaderLen + archive.size() + crypto::kGcmTagLen);
    std::copy(start.header.begin(), start.header.end(), out.begin());
    TRY(start.cipher.update(archive, out.data() + kHeaderLen));
    const Tag tag = TRY(start.cipher.finish_seal());
    std::copy(tag.begin(), tag.end(), out.end() - crypto::kGcmTagLen);
    return out;
}

Result<std::vector<std::uint8_t>> decrypt_snapshot(std::span<const std::uint8_t> container,
                                                   std::string_view password) {
    auto cipher = TRY(begin_open(container.first(std::min(container.size(), kHeaderLen)),
                                 container.size(), password));
    auto body = container.subspan(kHeaderLen, container.size() - kContainerOverhead);
    std::vector<std::uint8_t> plain(body.size());
    if (!cipher.update(body, plain.data())) return fail(wrong_password());
    if (!cipher.finish_open(container.last<crypto::kGcmTagLen>())) {
        crypto::wipe(plain);
        return fail(wrong_password());
    }
    return plain;
}

struct PreparedSeal::State {
    SealStart start;
};

PreparedSeal::PreparedSeal(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedSeal::PreparedSeal(PreparedSeal&&) noexcept = default;
PreparedSeal& PreparedSeal::operator=(PreparedSeal&&) noexcept = default;
PreparedSeal::~PreparedSeal() = default;

Result<PreparedSeal> PreparedSeal::begin(std::string_view password) {
    return PreparedSeal(std::make_unique<State>(State{TRY(begin_seal(password))}));
}

Result<void> seal_snapshot_file(const fs::path& archive, const fs::path& container,
                                std::string_view password) {
    return seal_snapshot_file(archive, container, TRY(PreparedSeal::begin(password)));
}

Result<void> seal_snapshot_file(const fs::path& archive, const fs::path& container,
                                PreparedSeal seal) {
    SealStart& start = seal.state_->start;
    struct stat st {};
    auto in = TRY(open_for_reading(archive, st));
    const std::uint64_t length = in->size();
    Output out(container);
    TRY(out.opened());
    TRY(write_bytes(out.fd(), start.header));
    std::vector<std::uint8_t> piece(kPiece);
    for (std::uint64_t at = 0; at < length;) {
        const std::span<std::uint8_t> bytes(
            piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(length - at, kPiece)));
        TRY(in->read_at(at, bytes));
        TRY(start.cipher.update(bytes, bytes.data()));
        TRY(write_bytes(out.fd(), bytes));
        at += bytes.size();
    }
    const Tag tag = TRY(start.cipher.finish_seal());
    TRY(write_bytes(out.fd(), tag));
    return out.keep(/*flush=*/true);
}

namespace {

// The archive of an opened container: the bytes of the private copy of its
// ciphertext, deciphered where they are read.
class SealedBytes final : public ArchiveBytes {
  public:
    SealedBytes(std::unique_ptr<ArchiveBytes> ciphertext, crypto::GcmRandomAccess cipher)
        : ciphertext_(std::move(ciphertext)), cipher_(std::move(cipher)) {}
    std::uint64_t size() const override { return ciphertext_->size(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        TRY(ciphertext_->read_at(offset, out));
        return cipher_.open_at(offset, out, out.data());
    }

  private:
    std::unique_ptr<ArchiveBytes> ciphertext_;
    crypto::GcmRandomAccess cipher_;
};

// A new file in `dir` that has no name, so that it goes with its last
// descriptor and nobody else can open it. Where the file system has no
// unnamed files, a name of our own that is taken away at once (a kill in
// between leaves a ".sync-tmp-" file, which the next start removes).
Result<Fd> unnamed_file(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600));
    if (fd.ok()) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR) return fail(AppError::io_errno(errno));
    std::string name = (dir / ".sync-tmp-sealed-XXXXXX").string();
    fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.ok()) return fail(AppError::io_errno(errno));
    if (::unlink(name.c_str()) != 0) {
        const int e = errno;
        std::error_code ignored;
        fs::remove(name, ignored);
        return fail(AppError::io_errno(e));
    }
    return fd;
}

// Whether the open file was written to between the two looks: its length
// or its time of last change differs. (Its name may have gone meanwhile, as
// when another file is moved over it: what is read stays what it was.)
bool written_between(const struct stat& before, const struct stat& after) {
    return before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
           before.st_mtim.tv_nsec != after.st_mtim.tv_nsec;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& tag_checked_hook() {
    static std::function<void()> hook;
    return hook;
}

void run_tag_checked_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = tag_checked_hook();
    }
    if (hook) hook();
}

}  // namespace

ScopedTagCheckedHook::ScopedTagCheckedHook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex());
    tag_checked_hook() = std::move(hook);
}

ScopedTagCheckedHook::~ScopedTagCheckedHook() {
    std::lock_guard lock(hook_mutex());
    tag_checked_hook() = nullptr;
}

Result<std::unique_ptr<ArchiveBytes>> open_sealed_archive(const fs::path& container,
                                                          std::string_view password,
                                                          const fs::path& copy_dir) {
    struct stat opened {};
    auto in = TRY(open_for_reading(container, opened));
    const std::uint64_t length = in->size();
    std::array<std::uint8_t, kHeaderLen> header{};
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeaderLen));
    TRY(in->read_at(0, std::span(header.data(), head)));
    crypto::Key key = TRY(open_key(std::span(header.data(), head), length, password));
    crypto::WipeOnExit guard(key);
    auto check =
        TRY(crypto::GcmStream::begin(key, nonce_of(header), crypto::GcmStream::Direction::Open));
    auto reader = TRY(crypto::GcmRandomAccess::begin(key, nonce_of(header)));

    // One pass over the whole container: each piece of ciphertext goes into
    // the private copy as it was read and then into the tag check, so the
    // tag covers exactly the bytes of the copy, whatever happens to the file
    // meanwhile. What the check deciphers is dropped.
    const std::uint64_t body = length - kContainerOverhead;
    auto copy = std::make_unique<FileBytes>(TRY(unnamed_file(copy_dir)).release(), body);
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(body, kPiece)));
    Result<void> read;
    for (std::uint64_t at = 0; at < body && read;) {
        const std::span<std::uint8_t> bytes(
            piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(body - at, kPiece)));
        read = in->read_at(kHeaderLen + at, bytes);
        if (read) read = write_bytes(copy->fd(), bytes);
        if (read && !check.update(bytes, bytes.data())) read = fail(wrong_password());
        at += bytes.size();
    }
    crypto::wipe(piece);
    Tag tag{};
    if (read) read = in->read_at(kHeaderLen + body, tag);
    if (read && !check.finish_open(tag)) read = fail(wrong_password());
    if (read) run_tag_checked_hook();
    // A file written to while it was read (cut short, say) is damaged as far
    // as the import goes, even where the copy holds bytes the tag covers.
    struct stat now {};
    if (::fstat(in->fd(), &now) != 0) return fail(AppError::io_errno(errno));
    if (written_between(opened, now)) return fail(wrong_password());
    TRY(read);
    return std::unique_ptr<ArchiveBytes>(
        std::make_unique<SealedBytes>(std::move(copy), std::move(reader)));
}

Result<bool> is_encrypted_snapshot(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AppError::io_errno(errno));
    std::array<char, 8> head{};
    in.read(head.data(), head.size());
    if (in.bad()) return std::unexpected(AppError::io_errno(errno));
    if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
    return has_container_magic(bytes_of(std::string_view(head.data(), head.size())));
}

}  // namespace velmora::services::sync
