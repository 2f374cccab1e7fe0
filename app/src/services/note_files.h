// The files a note carries in the asset tree: its images, videos and
// attachments, each kind in a folder of its own named by the note's id
// (vl_assets/images/<id>, vl_assets/videos/<id>, vl_assets/attachments/<id>).
// Names from outside are sanitised and made unique (services/attachment.h),
// so a stored file never replaces another and never lands outside its
// folder. Images of an encrypted note are sealed with the vault key and get
// ".enc" after their whole name; videos and attachments stay plain, as
// encrypting a note leaves them, and attachments refuse the extensions that
// can run code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::note_files {

enum class Kind { Image, Video, Attachment };

// Content of each kind that is held in memory (sent by the page, or read
// to be sealed) is at most this large.
inline constexpr std::uint64_t kMaxImageBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxAttachmentBytes = 100ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxVideoBytes = 200ull * 1024 * 1024;
// A local file copied as it is (never held in memory) is at most this large.
inline constexpr std::uint64_t kMaxCopyBytes = 4ull * 1024 * 1024 * 1024;

std::uint64_t max_bytes(Kind kind);

// "图片", "视频" or "附件", as the messages name the kind.
std::string_view kind_name(Kind kind);

// The note's folder of that kind; path arithmetic only.
std::filesystem::path note_folder(const std::filesystem::path& data_dir, Kind kind,
                                  std::int64_t note_id);

// Stores `bytes` as a file of the note named after `file_name` and answers
// its absolute path. NotFound "笔记 {id} 不存在" when no live note has the
// id; InvalidInput for content over max_bytes(kind); Custom for a blocked
// attachment extension and for a note folder that leads out of the data
// directory through a symbolic link; the vault's error when a file of an
// encrypted note's image cannot be sealed (the vault is locked).
Result<std::filesystem::path> store_bytes(database::DbHandle& db, const state::VaultKeySlot& slot,
                                          const std::filesystem::path& data_dir, Kind kind,
                                          std::int64_t note_id, std::string_view file_name,
                                          std::span<const std::uint8_t> bytes);

// Stores a copy of the local file `source` (read, links followed; never
// written) under its own name, as store_bytes does. NotFound when it does
// not exist, InvalidInput when it is no regular file or too large: a file to
// seal is read whole and bound by max_bytes(kind), a plain copy by
// kMaxCopyBytes.
Result<std::filesystem::path> store_copy(database::DbHandle& db, const state::VaultKeySlot& slot,
                                         const std::filesystem::path& data_dir, Kind kind,
                                         std::int64_t note_id, const std::filesystem::path& source);

// store_copy for a note that the caller is creating inside its own open
// transaction: the row is not visible to the note check yet and a new note
// is never encrypted, so the copy is plain and no lock is taken. The same
// name, folder, size and extension rules apply.
Result<std::filesystem::path> store_copy_for_new_note(const std::filesystem::path& data_dir,
                                                      Kind kind, std::int64_t note_id,
                                                      const std::filesystem::path& source);

}  // namespace velmora::services::note_files
