// The attachment index and the references it is built from.
//
// extract_attachment_refs finds the attachment references of a note's
// Markdown: every file of the data directory's asset trees the text points
// at, as a path relative to the data directory. Four written forms count: an
// asset URL ("vl-asset://" followed by the path), a Markdown image, a
// Markdown link and a wiki embed. A pure text function.
//
// scan_attachments keeps the table note_attachments: one row per live note
// and referenced file, with the file's SHA-256, size and MIME type. Each
// note remembers in notes.attachment_scan_at the updated_at it was scanned
// at, so an incremental scan reads only notes edited since. The scan never
// deletes a row; rows go with their note row (the foreign key's cascade).
// The connection lock is held per statement or per note's transaction, never
// while a file is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::sync_v1::attachment_scan {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::attachment_scan";

// The beginnings a reference must have, compared byte for byte.
inline constexpr std::string_view kAssetRelPrefixes[] = {
    "vl_assets/", "dev-vl_assets/", "pdfs/",        "dev-pdfs/",
    "sources/",   "dev-sources/",   "attachments/", "dev-attachments/"};

// Whether a decoded reference is a plain relative path inside an asset tree:
// no "..", no scheme, no absolute or drive-letter path, and one of the
// prefixes above.
bool is_asset_rel_path(std::string_view path);

// Each accepted reference once, percent-decoded (kept as written when the
// decoded bytes are not UTF-8), in order of discovery: all asset URLs first,
// then Markdown images, Markdown links and wiki embeds, each form left to
// right.
std::vector<std::string> extract_attachment_refs(std::string_view content);

// One hashed reference of the note being scanned.
struct ScannedAttachment {
    std::string local_rel_path;
    std::string sha256_hex;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    std::optional<std::string> mime;
};

// The MIME type of a path by its extension (the text after the last "." of
// the final component, ASCII lower-cased): the known types, else
// "application/octet-stream"; none without an extension (a final component
// without ".", or whose only "." is its first character).
std::optional<std::string> mime_for_path(std::string_view rel_path);

// The reference's file under `data_dir`, hashed. Nothing, with a warning in
// the log, when it cannot be read or is a symbolic link that leads out of
// the data directory (and out of the asset tree's own folder).
std::optional<ScannedAttachment> read_scanned_attachment(std::string_view rel_path,
                                                         const std::filesystem::path& data_dir);

// The whole file of an indexed path and the SHA-256 of exactly those bytes,
// for the upload, which must send bytes that hash to their name. An Io error
// when the file cannot be read or is a link that leads out of the data
// directory, as above; a path outside the asset trees is refused
// with InvalidInput before anything is opened.
struct AttachmentFile {
    std::string bytes;
    std::string sha256_hex;
};
Result<AttachmentFile> read_attachment_file(const std::filesystem::path& data_dir,
                                            std::string_view rel_path);

// Visits the live notes due for scanning (all live notes when `force_full`)
// and upserts the rows of their current references. Returns the number of
// rows written. Ends with an error only when the connection cannot be locked
// or the selection fails; a note whose rows cannot be written is logged,
// left unmarked and passed over.
Result<std::uint64_t> scan_attachments(database::DbHandle& db,
                                       const std::filesystem::path& data_dir, bool force_full);

// Makes every note that has a row for `rel_path` due again (its
// attachment_scan_at NULL), so the next scan rewrites the row from the file
// as it is now. For a file whose bytes no longer match its row. Returns the
// number of notes marked.
Result<std::uint64_t> mark_path_for_rescan(database::DbHandle& db, std::string_view rel_path);

}  // namespace velmora::services::sync_v1::attachment_scan
