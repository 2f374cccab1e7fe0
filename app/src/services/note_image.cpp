#include "services/note_image.h"

#include <fmt/format.h>

#include <span>
#include <system_error>

#include "crypto/vault.h"
#include "database/notes.h"
#include "services/asset_path.h"
#include "services/image.h"
#include "util/byte_view.h"
#include "util/file_write.h"

namespace velmora::database::notes {

Result<bool> is_note_encrypted(DbHandle& db, std::int64_t id) {
    auto missing = [id] { return note_not_found(id); };
    auto guard = lock_conn(db);
    if (!guard) return fail(missing());
    auto flag = (*guard)->query_value<bool>(
        "SELECT is_encrypted FROM notes WHERE id = ?1 AND is_deleted = 0", id);
    if (!flag) return fail(missing());
    return *flag;
}

}  // namespace velmora::database::notes

namespace velmora::services::image {

namespace fs = std::filesystem;

namespace {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

fs::path note_images_dir(const fs::path& data_dir, std::int64_t note_id) {
    return images_dir(data_dir) / std::to_string(note_id);
}

Result<std::string> read_image_bytes(const state::VaultKeySlot& slot, const fs::path& path) {
    auto bytes = TRY(util::read_file(path));
    if (!path.filename().string().ends_with(".enc")) return bytes;
    auto plain = TRY(crypto::vault_decrypt(slot, util::byte_view(bytes)));
    return std::string(plain.begin(), plain.end());
}

Result<fs::path> save_note_image(database::DbHandle& db, const state::VaultKeySlot& slot,
                                 const fs::path& data_dir, std::int64_t note_id,
                                 std::string_view file_name, std::string_view bytes) {
    if (!is_plain_file_name(file_name)) {
        return fail(AppError::invalid_input(fmt::format("图片文件名非法: {}", file_name)));
    }
    const bool encrypted = TRY(database::notes::is_note_encrypted(db, note_id));
    std::string stored(bytes);
    std::string name(file_name);
    if (encrypted) {
        auto sealed = TRY(crypto::encrypt_with_vault_key(slot, util::byte_view(bytes)));
        stored.assign(sealed.begin(), sealed.end());
        name += ".enc";
    }

    const fs::path dir = note_images_dir(data_dir, note_id);
    // The folder may be a link (from a sync or an archive): the image goes
    // where it leads only inside the data directory. Checked before the
    // folder is created, so a refusal makes nothing outside.
    if (auto inside = asset_path::resolve_within(dir, data_dir); !inside) {
        return fail(
            AppError::custom(fmt::format("拒绝写入笔记 {} 的图片: {}", note_id, inside.error())));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));

    fs::path target = dir / name;
    // A taken name gets a counter before its extension: a-1.png, a-2.png, ...
    const fs::path plain{std::string(file_name)};
    const std::string stem = plain.stem().string();
    const std::string ext = plain.extension().string() + (encrypted ? ".enc" : "");
    for (int n = 1; fs::exists(target, ec); ++n)
        target = dir / fmt::format("{}-{}{}", stem, n, ext);
    TRY(util::replace_file(target, stored));
    return target;
}

}  // namespace velmora::services::image
