#include "services/sync_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Fills `out` from the file; Io on a read failure or when the file ends first.
Result<void> read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, out, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        if (got == 0) return fail(AppError::io_text("文件在读完之前结束（读取期间被改动？）"));
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

// Fills `out` from the file at `offset`; Io on a read failure or when the file ends first.
Result<void> read_exact_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        if (got == 0) return fail(AppError::io_text("文件在读完之前结束（读取期间被改动？）"));
        out += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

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

Result<std::uint64_t> size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(AppError::io_errno(EINVAL));
    return static_cast<std::uint64_t>(st.st_size);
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
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return fail(AppError::io_errno(errno));
    const std::uint64_t length = TRY(size_of(in.get()));
    Output out(container);
    TRY(out.opened());
    TRY(write_bytes(out.fd(), start.header));
    std::vector<std::uint8_t> piece(kPiece);
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        TRY(read_exact(in.get(), piece.data(), n));
        TRY(start.cipher.update(std::span(piece.data(), n), piece.data()));
        TRY(write_bytes(out.fd(), std::span(piece.data(), n)));
        left -= n;
    }
    const Tag tag = TRY(start.cipher.finish_seal());
    TRY(write_bytes(out.fd(), tag));
    return out.keep(/*flush=*/true);
}

namespace {

// The archive of an opened container, deciphered where it is read.
class SealedBytes final : public ArchiveBytes {
  public:
    SealedBytes(Fd fd, std::uint64_t length, crypto::GcmRandomAccess cipher)
        : fd_(std::move(fd)), length_(length), cipher_(std::move(cipher)) {}
    std::uint64_t size() const override { return length_; }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        TRY(read_exact_at(fd_.get(), kHeaderLen + offset, out.data(), out.size()));
        return cipher_.open_at(offset, out, out.data());
    }

  private:
    Fd fd_;
    std::uint64_t length_;
    crypto::GcmRandomAccess cipher_;
};

}  // namespace

Result<std::unique_ptr<ArchiveBytes>> open_sealed_archive(const fs::path& container,
                                                          std::string_view password) {
    Fd in(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return fail(AppError::io_errno(errno));
    const std::uint64_t length = TRY(size_of(in.get()));
    std::array<std::uint8_t, kHeaderLen> header{};
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeaderLen));
    TRY(read_exact_at(in.get(), 0, header.data(), head));
    crypto::Key key = TRY(open_key(std::span(header.data(), head), length, password));
    crypto::WipeOnExit guard(key);
    auto check =
        TRY(crypto::GcmStream::begin(key, nonce_of(header), crypto::GcmStream::Direction::Open));
    auto reader = TRY(crypto::GcmRandomAccess::begin(key, nonce_of(header)));

    // One pass over the whole container for its tag; what it deciphers is dropped.
    const std::uint64_t body = length - kContainerOverhead;
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(body, kPiece)));
    Result<void> read;
    for (std::uint64_t at = 0; at < body && read;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(body - at, kPiece));
        read = read_exact_at(in.get(), kHeaderLen + at, piece.data(), n);
        if (read && !check.update(std::span(piece.data(), n), piece.data()))
            read = fail(wrong_password());
        at += n;
    }
    crypto::wipe(piece);
    TRY(read);
    Tag tag{};
    TRY(read_exact_at(in.get(), kHeaderLen + body, tag.data(), tag.size()));
    if (!check.finish_open(tag)) return fail(wrong_password());
    return std::unique_ptr<ArchiveBytes>(
        std::make_unique<SealedBytes>(std::move(in), body, std::move(reader)));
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
