/*
 * Turns a PDF into a note in three steps: text, note row, file copy. import_pdf gets the text
 * first, by OCR if needed, so an unreadable PDF is refused before a note exists. The row comes
 * before the copy because the folder is named by the note's id; when the copy or the record of it
 * then fails, undo_note is called to take row and folder back. markdown_paragraphs and pdf_title
 * work on the text and the file name alone.
 */
#include "services/pdf_import.h"

#include <fmt/format.h>

#include <system_error>

#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/pdf_ocr.h"
#include "services/pdf_text.h"
#include "services/source_files.h"
#include "services/source_writeback.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::pdf_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::services::pdf";

// Removes a note that did not get its file, and the folder made for it.
void undo_note(database::DbHandle& db, const fs::path& folder, std::int64_t id) {
    if (auto guard = database::lock_conn(db)) {
        if (auto deleted = guard->conn().execute("DELETE FROM notes WHERE id = ?1", id); !deleted)
            vl_core::log::warn(kLogTarget, "[pdf] 撤销笔记 {} 失败: {}", id,
                               AppError::database(deleted.error()).display());
    }
    std::error_code ec;
    // Not followed: a link named like the folder is no folder of ours.
    if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
}

}  // namespace

// Writes a separator only when the next non-blank line comes, so blank lines at either end vanish:
// "\na\nb\n\n\nc\n" becomes "a\nb\n\nc".
std::string markdown_paragraphs(std::string_view normalized) {
    std::string out;
    out.reserve(normalized.size());
    bool blank_pending = false;
    std::size_t start = 0;
    // `<=` because after a final newline start equals the size, which substr still accepts; that
    // last empty line then ends the loop.
    while (start <= normalized.size()) {
        std::size_t nl = normalized.find('\n', start);
        std::string_view line = normalized.substr(
            start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (vl_core::trim_white_space(line).empty()) {
            blank_pending = !out.empty();
        } else {
            if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
            blank_pending = false;
            out += line;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string pdf_title(const fs::path& file) {
    const std::string name = vl_core::utf8_lossy(file.filename().native());
    auto split = attachment::split_extension(name);
    std::string title(vl_core::trim_white_space(split.stem));
    return title.empty() ? std::string("未命名 PDF") : title;
}

Result<database::notes::Note> import_pdf(database::DbHandle& db, const fs::path& data_dir,
                                         const fs::path& file,
                                         std::optional<std::int64_t> folder_id,
                                         const std::optional<fs::path>& ocr_engine) {
    auto text = pdf::extract_text(file);
    // Told apart by its message text: only a missing text layer leads to OCR, and any other
    // failure is answered as it is.
    if (!text && ocr_engine && text.error().display() == pdf::kNoTextLayer) {
        vl_core::log::info(kLogTarget, "[pdf] 无文本层，转 OCR: {}", file.string());
        text = ocr::recognize_pdf(*ocr_engine, file, ocr::kMaxPdfPages);
        if (text && vl_core::trim_white_space(*text).empty())
            return fail(AppError::custom(fmt::format(
                "OCR 未识别出文字: {}", vl_core::utf8_lossy(file.filename().native()))));
    }
    if (!text) return fail(text.error());

    database::notes::NoteInput input{
        pdf_title(file), markdown_paragraphs(pdf::normalize_extracted_text(*text)), folder_id};
    auto note = TRY(database::notes::create_note(db, input));
    const fs::path folder = asset_path::pdfs_dir(data_dir) / std::to_string(note.id);
    auto stored = source_files::copy_into(data_dir, folder, file, "pdf");
    if (stored) {
        // A failed record is turned into a failed `stored`, so the copy and the record share the
        // one undo below.
        if (auto recorded = source_writeback::set_note_source_file(db, note.id, *stored, "pdf");
            !recorded)
            stored = fail(recorded.error());
    }
    if (!stored) {
        undo_note(db, folder, note.id);
        return fail(stored.error());
    }
    // `note` was made before the copy was recorded, so the two fields are filled in here to match
    // the row.
    note.source_file_path = *stored;
    note.source_file_type = "pdf";
    vl_core::log::info(kLogTarget, "[pdf] 已导入 {} -> 笔记 #{}", file.string(), note.id);
    return note;
}

}  // namespace velmora::services::pdf_import
