// One document made of the notes of a folder (or of all notes): a title, a
// table of contents, and every note under a heading below the headings of
// its folders, the note's own headings shifted below its title. Written as
// Markdown with the local files embedded as data URLs, as a standalone HTML
// page or as a Word document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/markdown.h"

namespace velmora::services::export_merge {

struct MergedNote {
    std::string title;    // a dated daily note's date, else the title
    std::string content;  // the Markdown as stored
    // Folder names from just below the export root down to the note's
    // folder; ["日记"] for a daily note, ["未分类"] for a note without one.
    std::vector<std::string> path;
};

enum class MergeFormat { Markdown, Html, Word };

// "markdown", "html" or "word"; the serde-style failure text otherwise.
std::expected<MergeFormat, std::string> parse_merge_format(std::string_view text);

struct MergeExportResult {
    std::string file_path;
    std::uint64_t notes_merged = 0;
    std::uint64_t images_inlined = 0;
    std::uint64_t images_missing = 0;
    nlohmann::ordered_json to_json() const;
};

// The live notes of the folder (with its descendants when `recursive`), or
// all live notes without a folder id, sorted by path and then title (bytes;
// equal notes in the database's order). Custom "该范围下没有可导出的笔记
// （回收站中的笔记不计入）" when there are none.
Result<std::vector<MergedNote>> select_notes(database::DbHandle& db,
                                             std::optional<std::int64_t> folder_id, bool recursive);

// A note's lines with its ATX headings moved `level` levels down (capped at
// 6), lines in fenced code blocks left alone, carriage returns at line ends
// dropped; every line ends with "\n".
std::string shift_headings(std::string_view text, int level);

// The whole Markdown document of the sorted notes.
std::string build_document(std::string_view root_title, const std::vector<MergedNote>& notes);

// The command's work: select, build, write to `target` in the format (the
// fonts serve the HTML page and the Word document). `data_dir` is the
// application's data directory; only files inside it are embedded.
Result<MergeExportResult> export_folder_merged(database::DbHandle& db,
                                               const std::filesystem::path& data_dir,
                                               std::optional<std::int64_t> folder_id,
                                               bool recursive, std::string_view root_title,
                                               const std::filesystem::path& target,
                                               MergeFormat format,
                                               const std::optional<markdown::ExportFonts>& fonts);

}  // namespace velmora::services::export_merge
