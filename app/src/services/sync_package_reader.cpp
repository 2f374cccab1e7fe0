/*
 * Opens a ZIP archive from a file, from memory or from another ArchiveBytes and hands out its
 * entries, inflated piece by piece under byte limits. The three ways in meet in
 * PackageReader::open, where libzip pulls the archive's bytes through archive_source out of the
 * ArchiveBytes kept in the Handle. Before a reader exists, the entry count is bounded and the
 * central directory is parsed a second time, to recover names that libzip shows changed. Reads
 * then go through inflate_entry, whose sink appends to a string or writes to a descriptor. The
 * Handle owns the bytes, the read position and the libzip archive, so it must outlive every libzip
 * call.
 */
#include "services/sync_package_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>

#include "vl_core/utf8.h"

namespace velmora::services::sync {

// libzip keeps the raw address of this object as the userdata of its source, so it lives on the
// heap and stays put when the PackageReader that owns it is moved.
struct PackageReader::Handle {
    std::unique_ptr<ArchiveBytes> bytes;
    // The read position of the ZIP library's source, and its last failure.
    std::uint64_t offset = 0;
    // Set by archive_source when a command fails; libzip collects it afterwards through
    // ZIP_SOURCE_ERROR.
    zip_error_t error;
    zip_t* zip = nullptr;
    // The names that hold a NUL or another control character, as stored,
    // by entry index (the library shows them changed).
    std::unordered_map<std::size_t, std::string> stored_names;

    Handle() { zip_error_init(&error); }
    // Discarding the archive calls archive_source again, which asks `bytes` for its size and may
    // set `error`. The archive therefore goes first, then the error; `bytes` is destroyed only
    // after this body ends.
    ~Handle() {
        if (zip) zip_discard(zip);
        zip_error_fini(&error);
    }
};

namespace {

// The text returned by zip_error_strerror belongs to the error object, so it is copied before the
// object is finished.
AppError zip_failure(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return AppError::zip(std::move(text));
}

// Copies the text and leaves the error to the caller, who still has to finish it.
AppError zip_failure(zip_error_t* error) {
    return AppError::zip(zip_error_strerror(error));
}

// Runs before the directory is walked, so the walk and the count comparison in match_directory
// deal with at most kMaxPackageEntries entries.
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
    // Counts bytes that really came out of the decompressor; the declared size plays no part in
    // the limit.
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
        // The limit is tested before the sink runs, so the piece that crosses it is counted but
        // not delivered. With a limit of 100000 and full pieces of 65536, the second piece makes
        // the total 131072: the result is 131072 while the sink has received 65536.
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
        // A sink failure ends the loop with the sink's own error, so a full disk shows up as an Io
        // error and not as a Zip error.
        if (auto wrote = sink(buffer.data(), static_cast<std::size_t>(n)); !wrote) {
            outcome = std::unexpected(wrote.error());
            break;
        }
    }
    // Each way out of the loop is a break, so the entry is closed here whatever the outcome.
    zip_fclose(file);
    return outcome;
}

// Inflates the entry into the open file `fd`.
Result<std::uint64_t> write_entry(zip_t* zip, std::size_t index, int fd, std::uint64_t limit,
                                  bool* exceeded) {
    return inflate_entry(
        zip, index, limit,
        [&](const char* data, std::size_t n) -> Result<void> {
            // write may take fewer bytes than offered; the loop moves on by what was taken and
            // repeats a call that a signal interrupted.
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

FileBytes::~FileBytes() {
    ::close(fd_);
}

// pread takes its own offset and leaves the descriptor's file position alone. Short reads are
// continued until `out` is full; an empty `out` succeeds without a system call.
Result<void> FileBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(AppError::io_errno(errno));
        // The size was fixed when the object was made, so reaching the end early means the file is
        // now shorter than that. Without this test the loop would never finish.
        if (n == 0)
            return std::unexpected(AppError::io_text("文件在读完之前结束（读取期间被改动？）"));
        out = out.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// `at` must lie inside `text`. The cast matters where char is signed: a byte such as 0xE4 would
// otherwise be negative and pass as less than 0x20.
std::optional<ControlCharacter> control_character_at(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) return ControlCharacter{c, 1};
    // U+0080 to U+009F are encoded as 0xC2 followed by a byte equal to the code point: C2 85 gives
    // code 0x85 and length 2. A lone 0xC2 at the end of the text is no match.
    if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) return ControlCharacter{next, 2};
    }
    return std::nullopt;
}

bool has_control_character(std::string_view text) {
    // Testing every byte, even inside a character, gives no false hits in valid UTF-8: 0xC2 occurs
    // there only as a lead byte, and continuation bytes start at 0x80.
    for (std::size_t at = 0; at < text.size(); ++at)
        if (control_character_at(text, at)) return true;
    return false;
}

// The special members are defined in this file because unique_ptr needs the complete Handle to
// destroy it. A moved-from reader has no Handle, so its other methods must not be called.
PackageReader::PackageReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

namespace {

// An archive held in memory.
template <class Bytes>
class MemoryBytes final : public ArchiveBytes {
  public:
    explicit MemoryBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // No bounds check here: the caller keeps offset plus out.size() within size(). The cast
        // lets one class serve both std::string and a byte vector.
        const auto* from = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + offset;
        std::copy(from, from + out.size(), out.data());
        return {};
    }

  private:
    Bytes bytes_;
};

// The ZIP library's view of an ArchiveBytes: a seekable source.
zip_int64_t archive_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* h = static_cast<PackageReader::Handle*>(userdata);
    const std::uint64_t size = h->bytes->size();
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            h->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // The inner min keeps the subtraction from wrapping if the offset lies past the end.
            // With size 100, offset 90 and len 64, n is 10; at offset 100 it is 0, which libzip
            // takes as end of data.
            const std::uint64_t n = std::min<std::uint64_t>(len, size - std::min(size, h->offset));
            if (n == 0) return 0;
            if (!h->bytes->read_at(h->offset, std::span(static_cast<std::uint8_t*>(data),
                                                        static_cast<std::size_t>(n)))) {
                // libzip can carry only its own error codes, so the text of the failed read is
                // dropped here and the caller sees a Zip read error with EIO.
                zip_error_set(&h->error, ZIP_ER_READ, EIO);
                return -1;
            }
            h->offset += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        // Only the size is marked valid; the answer to this command is the number of bytes filled
        // in.
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &h->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&h->error, data, len);
        // Nothing to release: the Handle belongs to the reader, or to open while that is still
        // running, and not to the source.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            // The helper decodes the seek request and rejects a target outside 0 to size, setting
            // the error itself.
            zip_int64_t to = zip_source_seek_compute_offset(h->offset, size, data, len, &h->error);
            if (to < 0) return -1;
            h->offset = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(h->offset);
        case ZIP_SOURCE_SUPPORTS:
            // libzip reads from this set of commands what the source can do; seeking must be in
            // it, since the directory sits at the end of the archive. No write command is listed,
            // which fits ZIP_RDONLY. The -1 ends the argument list.
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&h->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// ZIP numbers are little-endian. The bytes 50 4B 05 06 read as 0x4B50 and 0x0605 here, and u32_at
// joins them to 0x06054B50. The caller must make sure that all the bytes exist.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2))
                                                           << 16;
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4))
                                                           << 32;
}

// Reads the central directory in a row, through a buffer of some pieces.
class Cursor {
  public:
    // `at` must not exceed `end`, since take subtracts them unsigned; match_directory checks its
    // range first.
    Cursor(ArchiveBytes& bytes, std::uint64_t at, std::uint64_t end)
        : bytes_(bytes), at_(at), end_(end) {}
    // The next `n` bytes; false past the end.
    Result<bool> take(std::size_t n, std::vector<std::uint8_t>& out) {
        if (n > end_ - at_) return false;
        // Refills from the current position when the request is not wholly held. With 65536 bytes
        // held from 0 and the position at 65500, a request for 46 ends at 65546, so the buffer is
        // read anew from 65500.
        if (at_ < held_at_ || at_ + n > held_at_ + held_.size()) {
            const std::uint64_t want = std::max<std::uint64_t>(n, 64 * 1024);
            held_.resize(static_cast<std::size_t>(std::min(want, end_ - at_)));
            TRY(bytes_.read_at(at_, held_));
            held_at_ = at_;
        }
        const auto from = held_.begin() + static_cast<std::ptrdiff_t>(at_ - held_at_);
        // Copies the bytes out, so header, name and extra stay valid when a later call refills the
        // buffer.
        out.assign(from, from + static_cast<std::ptrdiff_t>(n));
        at_ += n;
        return true;
    }

  private:
    ArchiveBytes& bytes_;
    std::uint64_t at_, end_;
    std::vector<std::uint8_t> held_;
    std::uint64_t held_at_ = 0;
};

AppError listing_differs() {
    return AppError::zip("the archive's central directory does not match its listing");
}

// The most names with a control character a listing may hold (an import
// refuses the first of them).
constexpr std::size_t kMaxStoredNames = 64;

// Walks the central directory of the end record at `eocd` and compares
// every stored name with the name the library lists for that entry: the
// stored bytes, a NUL shown as a space, or the UTF-8 name of the Info-ZIP
// Unicode path field. False when the directory is not the one the library
// read; the names with control characters go into `stored`.
Result<bool> match_directory(ArchiveBytes& bytes, zip_t* zip, std::uint64_t eocd,
                             std::unordered_map<std::size_t, std::string>& stored) {
    const std::uint64_t size = bytes.size();
    std::array<std::uint8_t, 22> end{};
    // The caller guarantees 22 bytes from `eocd` on. The fields read next are the total entry
    // count, the directory's size and its offset.
    TRY(bytes.read_at(eocd, end));
    std::uint64_t count = u16_at(end, 10);
    std::uint64_t cd_size = u32_at(end, 12);
    std::uint64_t cd_offset = u32_at(end, 16);
    // In a ZIP64 archive a 20-byte locator stands right before the end record and points to a
    // larger record, whose 64-bit values replace the three above.
    if (eocd >= 20) {
        std::array<std::uint8_t, 20> locator{};
        TRY(bytes.read_at(eocd - 20, locator));
        if (u32_at(locator, 0) == 0x07064b50) {
            const std::uint64_t at = u64_at(locator, 8);
            std::array<std::uint8_t, 56> end64{};
            // Testing `at > size` first keeps `size - at` from wrapping; the directory range below
            // is checked in the same order.
            if (at > size || size - at < end64.size()) return false;
            TRY(bytes.read_at(at, end64));
            if (u32_at(end64, 0) != 0x06064b50) return false;
            count = u64_at(end64, 32);
            cd_size = u64_at(end64, 40);
            cd_offset = u64_at(end64, 48);
        }
    }
    const zip_int64_t listed = zip_get_num_entries(zip, 0);
    // A different count means this is not the directory libzip used. False sends the caller on to
    // the next candidate, whereas an error ends the whole search.
    if (listed < 0 || count != static_cast<std::uint64_t>(listed)) return false;
    if (cd_offset > size || cd_size > size - cd_offset) return false;
    Cursor cursor(bytes, cd_offset, cd_offset + cd_size);
    std::vector<std::uint8_t> header, name, extra, comment;
    std::unordered_map<std::size_t, std::string> found;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each record has 46 fixed bytes, then the name, extra field and comment, whose lengths
        // stand at offsets 28, 30 and 32. The comment is taken only to move the cursor to the next
        // record.
        if (!TRY(cursor.take(46, header)) || u32_at(header, 0) != 0x02014b50) return false;
        if (!TRY(cursor.take(u16_at(header, 28), name)) ||
            !TRY(cursor.take(u16_at(header, 30), extra)) ||
            !TRY(cursor.take(u16_at(header, 32), comment)))
            return false;
        // Raw asks for the name without conversion to UTF-8, so that it can be compared byte for
        // byte.
        const char* shown = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
        if (shown == nullptr) return false;
        const std::string_view listed_name(shown);
        std::string raw(name.begin(), name.end());
        std::string spaced = raw;
        std::replace(spaced.begin(), spaced.end(), '\0', ' ');
        std::optional<std::string> unicode;
        // The extra field is a row of blocks: a 2-byte id, a 2-byte length, then the data. A block
        // whose length runs past the end stops the scan without failing the archive.
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = u16_at(extra, at);
            const std::size_t len = u16_at(extra, at + 2);
            if (len > extra.size() - at - 4) break;
            // The data of this block starts with a version byte and a 4-byte checksum, so the name
            // begins at at + 4 + 5. A length of 8 leaves a name of 3 bytes, from at + 9 up to at +
            // 12.
            if (id == 0x7075 && len >= 5)
                unicode.emplace(extra.begin() + static_cast<std::ptrdiff_t>(at + 9),
                                extra.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
            at += 4 + len;
        }
        // The stored bytes first: a Unicode path field that merely repeats
        // the listed name must not hide a NUL in them.
        const std::string* actual = nullptr;
        if (spaced == listed_name)
            actual = &raw;
        else if (unicode && *unicode == listed_name)
            actual = &*unicode;
        else
            return false;
        if (has_control_character(*actual)) {
            // Tested before inserting, so 64 such names are accepted and the 65th is an error.
            if (found.size() == kMaxStoredNames) {
                return std::unexpected(AppError::zip(fmt::format(
                    "more than {} entry names hold control characters", kMaxStoredNames)));
            }
            found.emplace(static_cast<std::size_t>(i), *actual);
        }
    }
    // Handed over only once every record has matched; a rejected candidate leaves `stored`
    // untouched.
    stored = std::move(found);
    return true;
}

// The stored names of the archive the library opened, read from its own
// central directory: the end record is looked for from the end of the
// archive (a few candidates, the comment may hold the signature too).
Result<void> read_stored_names(PackageReader::Handle& h) {
    ArchiveBytes& bytes = *h.bytes;
    const std::uint64_t size = bytes.size();
    constexpr std::uint64_t kEndRecord = 22;
    if (size < kEndRecord) return std::unexpected(listing_differs());
    // The archive comment is at most 0xFFFF bytes, so the end record starts within the last 65557
    // bytes, or anywhere in a shorter archive.
    const std::uint64_t tail_start = size - std::min<std::uint64_t>(size, kEndRecord + 0xFFFF);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - tail_start));
    TRY(bytes.read_at(tail_start, tail));
    int tried = 0;
    // Starts one above the last place where a whole record fits, because the condition lowers `at`
    // before the body runs. A tail of exactly 22 bytes gives one pass, with `at` 0.
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0 && tried < 4;) {
        if (u32_at(tail, at) != 0x06054b50) continue;
        ++tried;
        if (TRY(match_directory(bytes, h.zip, tail_start + at, h.stored_names))) return {};
    }
    return std::unexpected(listing_differs());
}

}  // namespace

// `bytes` must not be null, as archive_source asks it for its size on every command.
Result<PackageReader> PackageReader::open(std::unique_ptr<ArchiveBytes> bytes) {
    auto handle = std::make_unique<Handle>();
    handle->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(archive_source, handle.get(), &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (zip == nullptr) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it. Freeing it calls archive_source, so `handle` must still be alive here.
        if (source) zip_source_free(source);
        AppError failure = zip_failure(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    // Stored before the two checks, so that if either fails the Handle's destructor discards the
    // archive.
    handle->zip = zip;
    TRY(check_count(zip));
    TRY(read_stored_names(*handle));
    return PackageReader(std::move(handle));
}

Result<PackageReader> PackageReader::open_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        // close may overwrite errno, and the reason fstat failed is what the error below reports.
        const int e = errno;
        ::close(fd);
        fd = -1;
        errno = e;
    }
    if (fd < 0) {
        zip_error_t error;
        zip_error_init(&error);
        zip_error_set(&error, ZIP_ER_OPEN, errno);
        AppError failure = zip_failure(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(failure));
    }
    // Directories, devices and pipes have no usable st_size, so they are reported as not being a
    // ZIP archive.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(zip_failure(ZIP_ER_NOZIP));
    }
    // From here the FileBytes owns the descriptor and closes it, also when open fails.
    return open(std::make_unique<FileBytes>(fd, static_cast<std::uint64_t>(st.st_size)));
}

Result<PackageReader> PackageReader::open_bytes(std::vector<std::uint8_t> bytes) {
    return open(std::make_unique<MemoryBytes<std::vector<std::uint8_t>>>(std::move(bytes)));
}

Result<PackageReader> PackageReader::open_bytes(std::string bytes) {
    return open(std::make_unique<MemoryBytes<std::string>>(std::move(bytes)));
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
    // Only names with control characters are in this map; for the others the library's name is
    // used.
    auto stored = handle_->stored_names.find(index);
    std::string_view name =
        stored != handle_->stored_names.end() ? std::string_view(stored->second) : st.name;
    if (name.size() > kMaxEntryNameBytes)
        return std::unexpected(AppError::zip(
            fmt::format("entry name of {} bytes exceeds {}", name.size(), kMaxEntryNameBytes)));
    PackageEntry e;
    e.name = std::string(name);
    e.is_directory = e.name.ends_with('/');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // On Unix entries the upper 16 bits of the attributes are the file mode: 0xA1FF0000 gives
    // 0xA1FF, whose type bits 0xA000 mark a symbolic link. For other systems, or if the call
    // fails, is_link stays false.
    if (zip_file_get_external_attributes(handle_->zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
        e.is_link = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    e.size_known = (st.valid & ZIP_STAT_SIZE) != 0;
    e.declared_size = e.size_known ? st.size : 0;
    return e;
}

std::optional<std::size_t> PackageReader::find(std::string_view name) const {
    // The view may lack a terminating NUL, which the C function needs, hence the copy.
    zip_int64_t index = zip_name_locate(handle_->zip, std::string(name).c_str(), 0);
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

// Opens and closes the entry without inflating it, so a true answer does not promise that its data
// can be read to the end.
bool PackageReader::can_open(std::size_t index) const {
    zip_file_t* file = zip_fopen_index(handle_->zip, index, 0);
    if (file == nullptr) return false;
    zip_fclose(file);
    return true;
}

// An entry of exactly `max_bytes` is accepted. On failure the bytes gathered so far are dropped
// with the string.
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
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    // The limit is inclusive, hence the -1: 4294967295 bytes pass and 4294967296 fail.
    auto written = write_entry(handle_->zip, index, fd, kMaxEntryBytes - 1, nullptr);
    // close can report a write error that was delayed until then. An earlier failure is kept,
    // since it names the first cause.
    if (::close(fd) != 0 && written) return std::unexpected(AppError::io_errno(errno));
    return written;
}

// The descriptor stays open and belongs to the caller; writing starts at its current position.
// Exceeding `limit` is a success with `exceeded` set, and `bytes` then includes the last piece,
// which was not written.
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
        // A Zip failure while reading becomes an Io error with the same text, so callers can tell
        // a broken manifest entry from an archive that could not be opened.
        if (text.error().kind() == ErrorKind::Zip)
            return std::unexpected(AppError::io_text(text.error().source().value_or("")));
        return std::unexpected(text.error());
    }
    if (!vl_core::utf8::is_valid(*text))
        return std::unexpected(AppError::io_text("stream did not contain valid UTF-8"));
    return read_manifest(*text);
}

}  // namespace velmora::services::sync
