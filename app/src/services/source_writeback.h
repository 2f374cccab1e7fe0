// The link between a note and the outside file it came from (an imported
// Markdown file, a PDF): the file's path and kind on the note, the asset
// references that replaced the file's own links, and the modification time
// of the file as this program last wrote or read it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/export.h"

namespace velmora::services::source_writeback {

// A file's modification time as kept here: whole seconds since 1970, 0 for
// a time before 1970.
std::int64_t mtime_seconds(const struct stat& st);

// ---- write-back -------------------------------------------------------------

struct WriteBackOk {
    std::uint64_t assets_copied = 0;
    std::string file_path;
};
// The outside file changed since the last write-back; nothing was written.
struct WriteBackConflict {
    std::int64_t external_mtime = 0;
    std::optional<std::int64_t> last_known_mtime;
    std::string file_path;
};
struct WriteBackMissing {
    std::string file_path;
};
struct WriteBackSkipped {
    std::string reason;
};
using WriteBackResult =
    std::variant<WriteBackOk, WriteBackConflict, WriteBackMissing, WriteBackSkipped>;

// {"kind": "ok" | "conflict" | "missing" | "skipped", fields...}
nlohmann::ordered_json to_json(const WriteBackResult& result);

// True for "http://asset.localhost/..." and "asset://..." (ASCII case
// ignored).
bool is_asset_url(std::string_view text);

// The quoted values of the attribute `name`: the scanner the exports share.
inline std::vector<export_::AssetRef> find_attribute_value_spans(std::string_view text,
                                                                 std::string_view name) {
    return export_::find_attr_values(text, name);
}

// Saves the note's Markdown over its outside .md file. References to files
// inside `data_dir` (asset and file:// URLs) are copied into "<stem>.assets"
// beside the file and pointed there; references the import rewrote get
// their original text back. Unless `force`, a file changed since the last
// write-back is reported as a conflict and left alone; a change that is this
// program's own write, which a kill kept from storing its time, is none. The
// file is written as the user's file (util::replace_user_file): the same
// file, with its owner, mode, attributes and links; a symbolic link is
// written through to its target. NotFound "笔记 {id} 不存在" for a missing or
// deleted note, Io when the file cannot be written (no time is stored then).
Result<WriteBackResult> write_back_source_md(database::DbHandle& db,
                                             const std::filesystem::path& data_dir,
                                             std::int64_t note_id, bool force);

// Forgets the note's outside file: source path and kind, URL mappings and
// write-back time. NotFound "笔记 {id} 不存在" when no row has the id.
Result<void> clear_source_md_link(database::DbHandle& db, std::int64_t note_id);

// ---- the link's rows ----------------------------------------------------------

// Sets the note's source_file_path and source_file_type (none stores NULL),
// deleted or not. NotFound "笔记 {id} 不存在" when no row has the id.
Result<void> set_note_source_file(database::DbHandle& db, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind);

// Deletes every note_url_mapping row of the note; none is a success.
Result<void> clear_url_mapping(database::DbHandle& db, std::int64_t note_id);

// Records that `internal_url` in the note stands for `original_url` of the
// source file; a pair already recorded for the note is kept as it is.
Result<void> add_url_mapping(database::DbHandle& db, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url);

// last_writeback_mtime of the note in seconds; none for a missing note, a
// NULL value or a failure while the query runs. Only a statement that cannot
// be prepared (Database) or a poisoned lock is an error.
Result<std::optional<std::int64_t>> get_last_writeback_mtime(database::DbHandle& db,
                                                             std::int64_t note_id);

// Stores `seconds` in the note's last_writeback_mtime.
Result<void> set_last_writeback_mtime(database::DbHandle& db, std::int64_t note_id,
                                      std::int64_t seconds);

// The three writes above on a connection the caller holds, so that an
// importer can store a note, its links and its source in one transaction.
Result<void> set_note_source_file(database::Connection& conn, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind);
Result<void> clear_url_mapping(database::Connection& conn, std::int64_t note_id);
Result<void> add_url_mapping(database::Connection& conn, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url);
Result<void> set_last_writeback_mtime(database::Connection& conn, std::int64_t note_id,
                                      std::int64_t seconds);

}  // namespace velmora::services::source_writeback
