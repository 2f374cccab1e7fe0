#include "services/sync_package_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "vl_core/utf8.h"

namespace velmora::services::sync {

struct PackageReader::Handle {
    zip_t* zip = nullptr;
    // The archive, when it is read from memory.
    std::vector<std::uint8_t> bytes;
    std::string text;

    ~Handle() {
        if (zip) zip_discard(zip);
    }
};

namespace {

AppError zip_failure(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return AppError::zip(std::move(text));
}

AppError zip_failure(zip_error_t* error) {
    return AppError::zip(zip_error_strerror(error));
}

Result<void> check_count(zip_t* zip) {
    zip_int64_t n = zip_get_num_entries(zip, 0);
    if (n < 0) return std::unexpected(AppError::zip(zip_strerror(zip)));
    if (static_cast<std::uint64_t>(n) > kMaxPackageEntries)
        return std::unexpected(AppError::zip(
            fmt::format("archive lists {} entries, more than {}", n, kMaxPackageEntries)));
    return {};
}

// Reads the entry piece by piece into `sink`, stopping at `limit` bytes:
// a Zip error, or only `exceeded` set when the caller asks for it.
template <class Sink>
Result<std::uint64_t> inflate_entry(zip_t* zip, std::size_t index, std::uint64_t limit, Sink&& sink,
                                    bool* exceeded = nullptr) {
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (file == nullptr) return std::unexpected(AppError::zip(zip_strerror(zip)));
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    Result<std::uint64_t> outcome = 0;
    while (true) {
        zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) {
            outcome = std::unexpected(AppError::zip(zip_file_strerror(file)));
            break;
        }
        if (n == 0) {
            outcome = total;
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit && exceeded != nullptr) {
            *exceeded = true;
            outcome = total;
            break;
        }
        if (total > limit) {
            outcome = std::unexpected(
                AppError::zip(fmt::format("entry inflates to more than {} bytes", limit)));
            break;
        }
        if (auto wrote = sink(buffer.data(), static_cast<std::size_t>(n)); !wrote) {
            outcome = std::unexpected(wrote.error());
            break;
        }
    }
    zip_fclose(file);
    return outcome;
}

// Inflates the entry into the open file `fd`.
Result<std::uint64_t> write_entry(zip_t* zip, std::size_t index, int fd, std::uint64_t limit,
                                  bool* exceeded) {
    return inflate_entry(
        zip, index, limit,
        [&](const char* data, std::size_t n) -> Result<void> {
            while (n > 0) {
                ssize_t w = ::write(fd, data, n);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(AppError::io_errno(errno));
                }
                data += w;
                n -= static_cast<std::size_t>(w);
            }
            return {};
        },
        exceeded);
}

}  // namespace

PackageReader::PackageReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

Result<PackageReader> PackageReader::open_file(const std::filesystem::path& path) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) return std::unexpected(zip_failure(code));
    auto handle = std::make_unique<Handle>();
    handle->zip = zip;
    TRY(check_count(zip));
    return PackageReader(std::move(handle));
}

namespace {

Result<zip_t*> open_buffer(const void* data, std::size_t size) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (zip == nullptr) {
        if (source) zip_source_free(source);
        AppError failure = zip_failure(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    if (auto counted = check_count(zip); !counted) {
        zip_discard(zip);
        return std::unexpected(counted.error());
    }
    return zip;
}

}  // namespace

Result<PackageReader> PackageReader::open_bytes(std::vector<std::uint8_t> bytes) {
    auto handle = std::make_unique<Handle>();
    handle->bytes = std::move(bytes);
    handle->zip = TRY(open_buffer(handle->bytes.data(), handle->bytes.size()));
    return PackageReader(std::move(handle));
}

Result<PackageReader> PackageReader::open_bytes(std::string bytes) {
    auto handle = std::make_unique<Handle>();
    handle->text = std::move(bytes);
    handle->zip = TRY(open_buffer(handle->text.data(), handle->text.size()));
    return PackageReader(std::move(handle));
}

std::size_t PackageReader::entry_count() const {
    zip_int64_t n = zip_get_num_entries(handle_->zip, 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Result<PackageEntry> PackageReader::entry(std::size_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(handle_->zip, index, 0, &st) != 0)
        return std::unexpected(AppError::zip(zip_strerror(handle_->zip)));
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr)
        return std::unexpected(AppError::zip("entry without a name"));
    std::string_view name(st.name);
    if (name.size() > kMaxEntryNameBytes)
        return std::unexpected(AppError::zip(
            fmt::format("entry name of {} bytes exceeds {}", name.size(), kMaxEntryNameBytes)));
    PackageEntry e;
    e.name = std::string(name);
    e.is_directory = e.name.ends_with('/');
    e.size_known = (st.valid & ZIP_STAT_SIZE) != 0;
    e.declared_size = e.size_known ? st.size : 0;
    return e;
}

std::optional<std::size_t> PackageReader::find(std::string_view name) const {
    zip_int64_t index = zip_name_locate(handle_->zip, std::string(name).c_str(), 0);
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

bool PackageReader::can_open(std::size_t index) const {
    zip_file_t* file = zip_fopen_index(handle_->zip, index, 0);
    if (file == nullptr) return false;
    zip_fclose(file);
    return true;
}

Result<std::string> PackageReader::read_bytes(std::size_t index, std::size_t max_bytes) {
    std::string out;
    TRY(inflate_entry(handle_->zip, index, max_bytes,
                      [&](const char* data, std::size_t n) -> Result<void> {
                          out.append(data, n);
                          return {};
                      }));
    return out;
}

Result<std::uint64_t> PackageReader::extract_to(std::size_t index,
                                                const std::filesystem::path& target) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    auto written = write_entry(handle_->zip, index, fd, kMaxEntryBytes - 1, nullptr);
    if (::close(fd) != 0 && written) return std::unexpected(AppError::io_errno(errno));
    return written;
}

Result<PackageReader::Inflated> PackageReader::extract_to_fd(std::size_t index, int fd,
                                                             std::uint64_t limit) {
    Inflated out;
    out.bytes = TRY(write_entry(handle_->zip, index, fd, limit, &out.exceeded));
    return out;
}

Result<SyncManifest> read_package_manifest(PackageReader& reader, std::string_view missing_text) {
    auto index = reader.find(kManifestEntry);
    // An entry that cannot be opened counts as missing; one that breaks off
    // or is too long while it is read is a read failure.
    if (!index || !reader.can_open(*index))
        return std::unexpected(AppError::custom(std::string(missing_text)));
    auto text = reader.read_bytes(*index, kMaxManifestBytes);
    if (!text) {
        if (text.error().kind() == ErrorKind::Zip)
            return std::unexpected(AppError::io_text(text.error().source().value_or("")));
        return std::unexpected(text.error());
    }
    if (!vl_core::utf8::is_valid(*text))
        return std::unexpected(AppError::io_text("stream did not contain valid UTF-8"));
    return read_manifest(*text);
}

}  // namespace velmora::services::sync
