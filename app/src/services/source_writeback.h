// The link between a note and the outside file it came from (an imported
// Markdown file, a PDF): the file's path and kind on the note, the asset
// references that replaced the file's own links, and the modification time
// of the file as this program last wrote or read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::source_writeback {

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
