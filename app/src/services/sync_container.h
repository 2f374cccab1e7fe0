// The encrypted container of a snapshot package: the magic "VLSNCv1\0", a
// 16-byte salt, then the AES-256-GCM nonce, ciphertext and tag of the whole
// archive under an Argon2id key of the backup password (crypto/crypto.h).
// A container is always 52 bytes longer than the archive it seals. Packages
// of any size are sealed file to file in pieces of a fixed size, so memory
// does not grow with the package; a sealed file is opened with its tag
// checked in one pass before any of its archive is given out, from a private
// copy of the ciphertext that pass made, and no deciphered copy is ever
// written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/sync_package_reader.h"

namespace velmora::services::sync {

inline constexpr std::array<std::uint8_t, 8> kContainerMagic = {'V', 'L', 'S', 'N',
                                                                'C', 'v', '1', 0};
inline constexpr std::size_t kContainerOverhead = 8 + 16 + 12 + 16;

// Seals `archive` with `password` (salt and nonce from snapshot_seams()).
// Empty password: "备份密码不能为空"; derivation failure: "密钥派生失败: {}";
// the cipher's failures "AES 初始化失败: {}" and "加密失败: {}".
Result<std::vector<std::uint8_t>> encrypt_snapshot(std::span<const std::uint8_t> archive,
                                                   std::string_view password);

// Opens a container: at most 51 bytes "加密快照文件太短或已损坏"; no magic
// "不是合法的加密快照（魔数不匹配；可能是明文 ZIP 或损坏文件）"; any failure
// of the tag check (wrong password, altered data) "备份密码错误，或文件已损坏".
Result<std::vector<std::uint8_t>> decrypt_snapshot(std::span<const std::uint8_t> container,
                                                   std::string_view password);

class PreparedSeal;

// encrypt_snapshot from the archive file to the new file `container`
// (created or truncated, flushed to disk); an Io error for the files.
// `container` is removed on every failure.
Result<void> seal_snapshot_file(const std::filesystem::path& archive,
                                const std::filesystem::path& container, PreparedSeal seal);
// The same with the password: it is checked before anything is read or written.
Result<void> seal_snapshot_file(const std::filesystem::path& archive,
                                const std::filesystem::path& container, std::string_view password);

// The salt, nonce and key of one new container, derived from the password
// ahead of the sealing. The derivation takes 19 MiB for a moment; a builder
// derives before it builds the archive, so that this comes at a time it
// holds little else rather than on top of the build. The failures of
// encrypt_snapshot's password and derivation.
class PreparedSeal {
  public:
    static Result<PreparedSeal> begin(std::string_view password);
    PreparedSeal(PreparedSeal&&) noexcept;
    PreparedSeal& operator=(PreparedSeal&&) noexcept;
    ~PreparedSeal();

  private:
    friend Result<void> seal_snapshot_file(const std::filesystem::path&,
                                           const std::filesystem::path&, PreparedSeal);
    struct State;
    explicit PreparedSeal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The archive sealed in the container file `container`, opened with
// `password`. The whole file is read once for its tag, its ciphertext
// copied meanwhile into a file of `copy_dir` that has no name (on the data
// directory's disk: it takes the container's size for as long as the
// archive is open); only when the tag is good are the archive's bytes given,
// read from that copy and deciphered where they are read, so that nothing
// the tag did not cover is ever used. A container written to while it was
// read fails as a damaged one. The failure texts of decrypt_snapshot, an Io
// error for the files. No deciphered byte is written.
Result<std::unique_ptr<ArchiveBytes>> open_sealed_archive(const std::filesystem::path& container,
                                                          std::string_view password,
                                                          const std::filesystem::path& copy_dir);

// For tests: while one lives, every open_sealed_archive runs `hook` once its
// tag pass has accepted the container, before the archive is given out.
class ScopedTagCheckedHook {
  public:
    explicit ScopedTagCheckedHook(std::function<void()> hook);
    ~ScopedTagCheckedHook();
    ScopedTagCheckedHook(const ScopedTagCheckedHook&) = delete;
    ScopedTagCheckedHook& operator=(const ScopedTagCheckedHook&) = delete;
};

// True when the bytes begin with the magic (8 bytes or more).
bool has_container_magic(std::span<const std::uint8_t> bytes);

// Reads up to 8 bytes of the file: true when they are the magic. Open or read failure: Io.
Result<bool> is_encrypted_snapshot(const std::filesystem::path& path);

}  // namespace velmora::services::sync
