#include "services/sync_container.h"

#include <fstream>

#include "crypto/crypto.h"
#include "crypto/wipe.h"
#include "services/sync_package.h"

namespace velmora::services::sync {

namespace {

constexpr std::size_t kSaltOffset = 8;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kBlobOffset = kSaltOffset + kSaltLen;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool has_container_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kContainerMagic.size() &&
           std::equal(kContainerMagic.begin(), kContainerMagic.end(), bytes.begin());
}

Result<std::vector<std::uint8_t>> encrypt_snapshot(std::span<const std::uint8_t> archive,
                                                   std::string_view password) {
    if (password.empty()) return std::unexpected(AppError::custom("备份密码不能为空"));
    const auto& seams = snapshot_seams();
    std::array<std::uint8_t, kSaltLen> salt = seams.salt();
    crypto::Key key = TRY(crypto::derive_password_key(bytes_of(password), salt));
    crypto::WipeOnExit guard(key);
    auto out = TRY(crypto::encrypt_bytes_with_nonce(key, seams.nonce(), archive, kBlobOffset));
    std::copy(kContainerMagic.begin(), kContainerMagic.end(), out.begin());
    std::copy(salt.begin(), salt.end(), out.begin() + kSaltOffset);
    return out;
}

Result<std::vector<std::uint8_t>> decrypt_snapshot(std::span<const std::uint8_t> container,
                                                   std::string_view password) {
    if (container.size() < kContainerOverhead)
        return std::unexpected(AppError::custom("加密快照文件太短或已损坏"));
    if (!has_container_magic(container))
        return std::unexpected(
            AppError::custom("不是合法的加密快照（魔数不匹配；可能是明文 ZIP 或损坏文件）"));
    crypto::Key key = TRY(
        crypto::derive_password_key(bytes_of(password), container.subspan(kSaltOffset, kSaltLen)));
    crypto::WipeOnExit guard(key);
    auto plain = crypto::decrypt_with_key(key, container.subspan(kBlobOffset));
    if (!plain) return std::unexpected(AppError::custom("备份密码错误，或文件已损坏"));
    return std::move(*plain);
}

Result<bool> is_encrypted_snapshot(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AppError::io_errno(errno));
    std::array<char, 8> head{};
    in.read(head.data(), head.size());
    if (in.bad()) return std::unexpected(AppError::io_errno(errno));
    if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
    return has_container_magic(bytes_of(std::string_view(head.data(), head.size())));
}

}  // namespace velmora::services::sync
