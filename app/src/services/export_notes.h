// Exports of notes as Markdown files: one note as a folder with copies of
// its local files or as one self-contained file, and a whole tree of notes
// (all of them, or one folder's) under a new folder named with the export
// time. The database is read under one short hold of the connection lock;
// all file work follows after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "state/events.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::services::export_ {

// The answer of the single-note export.
struct SingleExportResult {
    std::string root_dir;   // the note's new folder, or the chosen folder in single-file mode
    std::string file_path;  // the written Markdown file
    std::size_t assets_copied = 0;
};
nlohmann::ordered_json to_json(const SingleExportResult& result);

// Writes note `id` (not in the trash) into `parent_dir`, which is created:
// as "{stem}/{stem}.md" with its files in "{stem}/assets" (the folder name
// made free with a suffix _1, _2 ...), or with `single_file` as
// "{stem}.md" (the file name made free) with every file inlined as a data
// URL. NotFound "笔记 {id} 不存在"; Io when a folder or the file cannot be
// made.
Result<SingleExportResult> export_single_note(state::AppState& state, std::int64_t id,
                                              const std::filesystem::path& parent_dir,
                                              bool single_file);

// The payload of "export:progress", sent just before a note's file is written.
struct ExportProgress {
    std::size_t current = 0;  // the note's 1-based position among all selected notes
    std::size_t total = 0;
    std::string file_name;  // without its folder
};
nlohmann::ordered_json to_json(const ExportProgress& progress);

// The answer of the tree export and the payload of "export:done".
struct ExportResult {
    std::size_t exported = 0;
    std::vector<std::string> errors;  // one per note that failed, in the order handled
    std::string output_dir;           // as given
    std::string root_dir;
    std::size_t assets_copied = 0;
};
nlohmann::ordered_json to_json(const ExportResult& result);

struct ExportNotesOptions {
    std::string output_dir;
    std::optional<std::int64_t> folder_id;  // none: every note not in the trash
    bool recursive = false;                 // with folder_id: its sub-folders too
};

// Writes the selected notes, most recently updated first, under
// output_dir/"Velmora导出_{%Y%m%d_%H%M%S}" (suffix _1, _2 ... when taken):
// a note in its folder path (folder names by the name rule), a daily note
// in "日记" under its date, a note without a folder in "未分类"; a note's
// files are copied into "{stem}.assets" beside it. A stem already taken in
// its folder during the run gets the next free name, so no note overwrites
// another. Sends "export:progress" per note and "export:done" with the
// result before returning it; `events` may be null. Io when the output or
// root folder cannot be made; Database when the notes cannot be read; a
// note that cannot be written is reported in `errors` and the run goes on.
Result<ExportResult> export_notes(state::AppState& state, const ExportNotesOptions& options,
                                  state::EventSink* events);

}  // namespace velmora::services::export_
