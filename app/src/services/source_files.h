// The program's own copies of the files notes come from (sources/<note id>/
// for any kind, pdfs/<note id>/ for PDFs), and the way back from a note's
// stored source path to the file on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::source_files {

// The note's folder of copied source files: <data_dir>/sources/<id>.
std::filesystem::path note_sources_dir(const std::filesystem::path& data_dir, std::int64_t note_id);

// Copies `source` (read, links followed; never written) into `folder` under
// its own name, sanitised and made unique (services/attachment.h), with
// `default_extension` when the name has none, and answers the copy's path
// relative to `data_dir` ("/"-separated). `folder` must lie inside the data
// directory also through symbolic links (Custom "拒绝写入源文件: …" otherwise,
// checked before anything is created). NotFound "文件不存在: {path}",
// InvalidInput "不是普通文件: {path}" and "文件过大（… MB），上限 4096 MB".
Result<std::string> copy_into(const std::filesystem::path& data_dir,
                              const std::filesystem::path& folder,
                              const std::filesystem::path& source,
                              std::string_view default_extension);

// Copies `source` into the note's sources folder and records the copy as the
// note's source file of kind `kind`; answers the stored path. NotFound
// "笔记 {id} 不存在" for a missing or trashed note (nothing is copied).
Result<std::string> attach_source_file(database::DbHandle& db,
                                       const std::filesystem::path& data_dir, std::int64_t note_id,
                                       const std::filesystem::path& source, std::string_view kind);

// The file a stored source path names, when it is a regular file there: a
// relative path is joined to the data directory and must stay inside it,
// symbolic links followed; an absolute path (a file outside that an
// importer left where it was) is taken as it is. None for an empty path, a
// path that leads out of the data directory, and a file that is gone.
std::optional<std::filesystem::path> resolve_stored_file(const std::filesystem::path& data_dir,
                                                         std::string_view stored);

}  // namespace velmora::services::source_files
