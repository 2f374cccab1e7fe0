// Files attached to tasks: one folder per task under
// vl_assets/task_files/<task id>/ and one row of task_attachments per
// attachment. Rows of one task may name the same stored file (identical
// content is stored once); the file goes with its last row.
//
// Adds and deletes of one task are serialised by a lock per task folder,
// taken before the connection lock and held from the choice of the stored
// file to the row insert, and from the row removal to the file removal, so
// a delete never removes a file that a concurrent add has just taken for
// its new row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::task_attachment {

inline constexpr const char* kLogTarget = "velmora_lib::services::task_attachment";

// Every read of task_attachments selects these, in the record's order.
inline constexpr const char* ATTACHMENT_COLUMNS =
    "id, task_id, rel_path, file_name, mime, size, sort_order, created_at";

struct TaskAttachment {
    std::int64_t id = 0;
    std::int64_t task_id = 0;
    std::string rel_path;   // "/"-separated, relative to the data directory
    std::string file_name;  // the name as it came in
    std::string mime;
    std::int64_t size = 0;
    std::int32_t sort_order = 0;
    std::string created_at;
};

// The eight keys in record order.
nlohmann::ordered_json attachment_to_json(const TaskAttachment& attachment);

// Maps a row of ATTACHMENT_COLUMNS by position.
vl_core::sql::Result<TaskAttachment> row_to_attachment(const vl_core::sql::Statement& row);

// <data_dir>/vl_assets/task_files; creates nothing.
std::filesystem::path task_files_dir(const std::filesystem::path& data_dir);
// task_files_dir joined with the task id in decimal; creates nothing.
std::filesystem::path task_dir(const std::filesystem::path& data_dir, std::int64_t task_id);

struct FileNameParts {
    std::string stem;
    std::string extension;  // lower case, never empty ("bin" for none)
};

// The stem and lower-cased extension of the last component of `file_name`
// (folder parts are dropped), or Custom for a blocked extension. Control
// characters in the extension become "_", so the name on disk is the name
// that was checked.
Result<FileNameParts> check_file_name(std::string_view file_name);

// The task attachment MIME table: image and text kinds, then the general
// attachment table.
std::string_view mime_for_extension(std::string_view extension);

// The name a downloaded or pasted image is stored under:
// "pasted-{milliseconds since 1970}.{extension}".
std::string pasted_file_name(std::string_view extension);

// Nothing, or NotFound "任务 {} 不存在" when no live task has the id.
Result<void> ensure_task_exists(database::DbHandle& db, std::int64_t task_id);

// Stores `bytes` as an attachment of the task named `file_name` (kept as
// given in the row).
Result<TaskAttachment> save_bytes(database::DbHandle& db, const std::filesystem::path& data_dir,
                                  std::int64_t task_id, std::string_view file_name,
                                  std::span<const std::uint8_t> bytes);

// Inserts the row of a stored file, last in the task's order, and reads it
// back. The stored file stays when this fails.
Result<TaskAttachment> insert_row(database::DbHandle& db, const std::filesystem::path& data_dir,
                                  std::int64_t task_id, std::string_view file_name,
                                  std::string_view extension,
                                  const std::filesystem::path& stored_path, std::int64_t size);

// Stores a copy of the local file `source` (a regular file, links followed)
// as an attachment of the task.
Result<TaskAttachment> add_from_path(database::DbHandle& db, const std::filesystem::path& data_dir,
                                     std::int64_t task_id, const std::string& source);

// The task's rows by sort_order, then id; no task lookup.
Result<std::vector<TaskAttachment>> list_attachments(database::DbHandle& db, std::int64_t task_id);

// Removes the row and, when no other row names its file, the file. False
// when no row has the id. Problems with the file are only logged.
Result<bool> delete_attachment(database::DbHandle& db, const std::filesystem::path& data_dir,
                               std::int64_t id);

// Gives the listed rows of the task the positions 0, 1, ... in one
// transaction; other ids change nothing.
Result<void> reorder_attachments(database::DbHandle& db, std::int64_t task_id,
                                 const std::vector<std::int64_t>& ids);

}  // namespace velmora::services::task_attachment
