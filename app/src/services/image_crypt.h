// Sealing and unsealing the image files of an encrypted note: photo.png
// becomes photo.png.enc (nonce, AES-256-GCM ciphertext, tag under the vault
// key) and back. Only the note's own image folder is walked, one level deep;
// subfolders, links and names that are not UTF-8 are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.h"
#include "state/app_state.h"

namespace velmora::services::image {

inline constexpr std::string_view kSealedImageSuffix = ".enc";

enum class CryptDirection { Encrypt, Decrypt };

// "Encrypt" or "Decrypt", as the migration's log line names it.
std::string_view to_string(CryptDirection direction);

// Migrates the files of the note's image folder in `direction` and answers
// how many were migrated; no folder answers 0. Each file is written whole
// and synced before its source is removed, so an interruption never loses
// an image. The first failure stops the walk and is answered (Io for the
// file system, the vault's errors for sealing); files migrated before it
// stay migrated.
Result<std::size_t> encrypt_note_images(const std::filesystem::path& data_dir,
                                        const state::VaultKeySlot& slot, std::int64_t note_id,
                                        CryptDirection direction);

}  // namespace velmora::services::image
