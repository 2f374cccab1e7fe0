// One image file of a note: stored in the note's image folder (sealed with
// the vault key, with ".enc" appended, while the note is encrypted) and read
// back (unsealed when its name ends in ".enc").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::database::notes {

// Whether the live note with that id is encrypted; NotFound "笔记 {id} 不存在"
// for a missing or trashed note and for any failed read.
Result<bool> is_note_encrypted(DbHandle& db, std::int64_t id);

}  // namespace velmora::database::notes

namespace velmora::services::image {

// <data_dir>/vl_assets/images/<note id>.
std::filesystem::path note_images_dir(const std::filesystem::path& data_dir, std::int64_t note_id);

// The file's bytes; a name ending in ".enc" is unsealed with the vault key.
Result<std::string> read_image_bytes(const state::VaultKeySlot& slot,
                                     const std::filesystem::path& path);

// As read_image_bytes for a regular file of at most `limit` bytes (sealed
// size); none for a larger one, which is not read past the limit.
Result<std::optional<std::string>> read_image_bytes_at_most(const state::VaultKeySlot& slot,
                                                            const std::filesystem::path& path,
                                                            std::uint64_t limit);

// Writes the bytes into the note's image folder under `file_name` made safe
// (services::attachment::sanitize_file_name: no separators, NUL or device
// names, at most 200 bytes), or under "<stem>-<n>.<ext>" when that name is
// taken by other content, and answers the absolute path; a file there that
// already holds these bytes is answered as it is. For an encrypted note the
// bytes are sealed and ".enc" is appended. A note folder that leads out of
// the data directory through a symbolic link is refused; see
// services::note_files::store_bytes for the other failures.
Result<std::filesystem::path> save_note_image(database::DbHandle& db,
                                              const state::VaultKeySlot& slot,
                                              const std::filesystem::path& data_dir,
                                              std::int64_t note_id, std::string_view file_name,
                                              std::string_view bytes);

}  // namespace velmora::services::image
