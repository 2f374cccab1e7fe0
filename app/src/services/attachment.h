// The files users attach: where note attachments live, the extensions never
// stored, the MIME types of attachment extensions, safe file names, and the
// unique write and copy every attachment feature stores its files with.
//
// The unique write and copy never replace a file: a name is only taken when
// nothing has it yet, or when the file under it already holds exactly the
// bytes to store (then it is returned as it is, so several records may share
// one file). Callers that also delete such shared files serialise the two
// per folder themselves.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::attachment {

// Extensions (lower case) of files that can run code on some desktop; no
// attachment feature stores them.
inline constexpr std::array<std::string_view, 27> BLOCKED_EXTENSIONS = {
    "exe", "msi", "bat", "cmd", "ps1", "vbs", "vbe", "js",  "jse",
    "wsf", "wsh", "sh",  "app", "dmg", "scr", "com", "pif", "dll",
    "sys", "drv", "cpl", "hta", "jar", "apk", "ipa", "deb", "rpm"};

// True when the lower-cased extension is one of BLOCKED_EXTENSIONS.
bool is_blocked_extension(std::string_view lower_extension);

// A file name split at its last ".": no extension when the name holds no
// "." or only a leading one (".bashrc" is all stem), an empty one when it
// ends in ".". The name ".." is all stem.
struct SplitName {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
SplitName split_extension(std::string_view file_name);

// The extension of the path's file name without its dot, lower-cased
// (ASCII); "" when it has none.
std::string lower_extension(const std::filesystem::path& path);

// Content of at most this many bytes is compared with a file of the same
// size before a new name is chosen; larger content always gets a new file.
inline constexpr std::uint64_t kMaxCompareBytes = 64ull * 1024 * 1024;

// <data_dir>/vl_assets/attachments; path arithmetic only, never fails.
std::filesystem::path attachments_dir(const std::filesystem::path& data_dir);
// attachments_dir joined with the note id in decimal: one note's attachments.
std::filesystem::path note_attachments_dir(const std::filesystem::path& data_dir,
                                           std::int64_t note_id);

// Creates <data_dir>/vl_assets/attachments with its parents and returns it.
Result<std::filesystem::path> ensure_attachments_dir(const std::filesystem::path& data_dir);

// A file name from outside split for storing: the extension after the last
// "." when it is a plain one (1 to 16 ASCII letters, digits, "_", "-" or
// "+"), else none and the whole name is the stem. The stem is taken as it
// is; write_unique_file and copy_unique_file sanitise it, so "../x.png" is
// stored as ".._x.png" inside its folder.
struct StoredName {
    std::string stem;
    std::string extension;  // may be empty
};
StoredName stored_name(std::string_view file_name);

// MIME type of an attachment extension, matched exactly (callers pass it in
// lower case); application/octet-stream for any other.
std::string_view mime_for_extension(std::string_view extension);

// A file-name stem that every desktop file system holds: control characters
// and " * / : < > ? \ | become "_"; surrounding white space and trailing dots
// are trimmed until none is left; the result is cut to at most 200 bytes on
// a character boundary (and trimmed again); device names such as CON or
// LPT1 (any case) get a leading "_"; nothing left gives "untitled".
std::string sanitize_file_name(std::string_view name);

// Stores `bytes` in `folder` (created with its parents) under the first free
// name of stem.extension, stem-1.extension ... stem-999.extension, then
// stem-<process id>.extension, the stem sanitised first. A candidate that
// already holds exactly these bytes (at most kMaxCompareBytes of them) is
// returned unchanged and nothing is written. A name taken by other content
// is never overwritten: when the last candidate is taken too, Io. A failed
// write leaves no file behind. The extension must hold no "/" and no NUL.
Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                std::string_view stem, std::string_view extension,
                                                std::span<const std::uint8_t> bytes);

// As write_unique_file with a copy of the file `source` (its links
// followed): Io when its metadata cannot be read or it is no regular file,
// before anything is created. A candidate is reused when its size equals the source's (at most
// kMaxCompareBytes) and both contents are equal.
Result<std::filesystem::path> copy_unique_file(const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view extension,
                                               const std::filesystem::path& source);

// Copies `source` into `target`, which must not exist yet (Io EEXIST when it
// does, and the file there stays as it was). A failed copy removes what it
// wrote.
Result<void> copy_to_new_file(const std::filesystem::path& source,
                              const std::filesystem::path& target);

}  // namespace velmora::services::attachment
