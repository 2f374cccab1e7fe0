// Reading snapshot packages: the entries of the ZIP archive (from a file, from
// bytes in memory or from any other source of its bytes, such as an opened
// sealed container), each entry inflated as a stream into a file or, for
// small texts, into memory, and the package's manifest. The archive is outside
// input: every bound below is checked on the bytes actually inflated, never
// on the sizes the archive declares, and entry names are taken as the
// archive stores them (the ZIP library shows a NUL in a name as a space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/sync_package.h"

namespace velmora::services::sync {

// Most entries a package may list.
inline constexpr std::size_t kMaxPackageEntries = 1'000'000;
// Longest entry name, in bytes.
inline constexpr std::size_t kMaxEntryNameBytes = 4096;
// An entry inflates to less than this (the writer refuses such entries: no ZIP64).
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{4} << 30;

// The control character (C0, DEL or C1: U+0000-U+001F, U+007F-U+009F)
// whose UTF-8 form begins at byte `at` of `text`, with its length in bytes.
struct ControlCharacter {
    unsigned code;
    std::size_t length;
};
std::optional<ControlCharacter> control_character_at(std::string_view text, std::size_t at);
// Whether an entry name holds a control character: the names an import
// refuses, and those the ZIP library may show changed.
bool has_control_character(std::string_view text);

struct PackageEntry {
    // As stored; a name that holds a NUL or another control character keeps it.
    std::string name;
    bool is_directory = false;  // the name ends with "/"
    bool is_link = false;       // Unix attributes that mark a symbolic link
    std::uint64_t declared_size = 0;
    bool size_known = false;  // declared_size comes from the archive's listing
};

// The bytes of an archive, read at any offset.
class ArchiveBytes {
  public:
    virtual ~ArchiveBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset` (within size()); an Io error
    // when they cannot be read.
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// An open file's bytes, read at offsets with pread; the object owns the
// descriptor.
class FileBytes final : public ArchiveBytes {
  public:
    // The file open at `fd`, read as `size` bytes.
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileBytes() override;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const override { return size_; }
    // An Io error when the read fails or the file ends first.
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

  private:
    int fd_;
    std::uint64_t size_;
};

// Every failure of the ZIP layer is a Zip error whose source() is the ZIP
// library's text (callers word it: "解析 ZIP 失败: {}", "读取 ZIP 条目失败: {}");
// failures to write a target file are Io errors.
class PackageReader {
  public:
    static Result<PackageReader> open_file(const std::filesystem::path& path);
    // Reads the archive from `bytes`, which the reader keeps.
    static Result<PackageReader> open_bytes(std::vector<std::uint8_t> bytes);
    static Result<PackageReader> open_bytes(std::string bytes);
    static Result<PackageReader> open(std::unique_ptr<ArchiveBytes> bytes);

    PackageReader(PackageReader&&) noexcept;
    PackageReader& operator=(PackageReader&&) noexcept;
    ~PackageReader();

    std::size_t entry_count() const;
    // The entry at `index` (archive order); a name over kMaxEntryNameBytes is
    // a Zip error.
    Result<PackageEntry> entry(std::size_t index) const;
    // The index of the entry named exactly `name`.
    std::optional<std::size_t> find(std::string_view name) const;

    // Whether the entry can be opened for reading (its compression and
    // encryption are ones the reader handles).
    bool can_open(std::size_t index) const;
    // The entry's bytes; more than `max_bytes` is a Zip error.
    Result<std::string> read_bytes(std::size_t index, std::size_t max_bytes);
    // Streams the entry into `target`, created or truncated (mode 0644 after
    // umask), and answers the bytes written. The file is closed on every
    // path; on failure it holds what was written so far.
    Result<std::uint64_t> extract_to(std::size_t index, const std::filesystem::path& target);
    // Streams the entry into the open file `fd`, stopping as soon as it
    // inflates to more than `limit` bytes (`exceeded` is then set, and the
    // file holds what came until then).
    struct Inflated {
        std::uint64_t bytes = 0;
        bool exceeded = false;
    };
    Result<Inflated> extract_to_fd(std::size_t index, int fd, std::uint64_t limit);

    // The library's state (sync_package_reader.cpp).
    struct Handle;

  private:
    explicit PackageReader(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// The package's manifest: `missing_text` (a Custom error) when the archive
// has no "manifest.json" or the entry cannot be opened; an Io error when it is
// not UTF-8; the Json error of read_manifest when it does not parse.
Result<SyncManifest> read_package_manifest(PackageReader& reader, std::string_view missing_text);

}  // namespace velmora::services::sync
