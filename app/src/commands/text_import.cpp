// The text and PDF import commands and the commands of a note's source
// file: an attachment's text for the preview, PDFs made into notes, the
// stored PDF or source file as an absolute path, a file copied in as the
// note's source, and any local file as Base64. Each runs as a task on the
// blocking pool.
#include "services/text_import.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/ocr.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "database/notes.h"
#include "services/asset_path.h"
#include "services/ocr.h"
#include "services/pdf_import.h"
#include "services/pdf_text.h"
#include "services/source_files.h"
#include "state/app_state.h"
#include "util/byte_view.h"
#include "util/file_write.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;

// The preview shows at most this many characters of an attachment.
constexpr std::size_t kPreviewChars = 200000;
// One import_pdfs call takes at most this many files.
constexpr std::size_t kMaxPdfPaths = 500;
// read_file_as_base64 reads files of at most this size.
constexpr std::uint64_t kMaxBase64FileBytes = 64ull * 1024 * 1024;

// `text` cut after `limit` characters, with a note of what was left out.
std::string cut_preview(std::string text, std::size_t limit) {
    // chars counts characters while pos counts bytes. With the text "a中b" and a limit of 2, pos
    // goes from 0 to 1 to 4, so the cut falls after 中 and one character is left over.
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < text.size() && chars < limit) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // The lead byte tells how long a UTF-8 character is: 中 starts with 0xE4, which is below
        // 0xF0, so pos moves by 3. This holds only while pos stands on a lead byte. A sequence
        // broken off at the end of the text can push pos past the size, which the next check takes
        // as "nothing to cut".
        pos += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        ++chars;
    }
    if (pos >= text.size()) return text;
    std::size_t rest = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so this counts characters and not
    // bytes, in the same unit as the limit shown beside it.
    for (std::size_t i = pos; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++rest;
    text.resize(pos);
    // The notice is added after the cut, so the result is longer than the limit by the length of
    // the notice.
    text += fmt::format("\n\n…（后续 {} 字符已省略，预览上限 {} 字符）", rest, limit);
    return text;
}

// The path has to pass each check before the file is read, and a refused path comes back as
// invalid input with the checker's own message. Only the text sent back is limited here; the read
// itself happens before the cut.
CommandResult preview_text_attachment(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rel = TRY(arg_text(inv, "rel"));
    const fs::path data_dir(st->data_dir);
    // System calls end a path at the first NUL, so a name holding one could be checked as one path
    // and opened as another.
    if (rel.find('\0') != std::string::npos)
        return fail(AppError::invalid_input("路径中含有 NUL 字符: rel"));
    auto joined = services::asset_path::safe_join_relative(rel, data_dir);
    if (!joined) return fail(AppError::invalid_input(joined.error()));
    if (auto inside = services::asset_path::resolve_within(*joined, data_dir); !inside)
        return fail(AppError::invalid_input(inside.error()));
    std::string text = TRY(services::import::read_text_file(*joined));
    return Json(cut_preview(std::move(text), kPreviewChars));
}

// The guard lives until this function returns, so the connection is free again before import_pdfs
// hands the same database handle to the import.
Result<void> check_folder(database::DbHandle& db, std::int64_t folder_id) {
    auto guard = TRY(database::lock_conn(db));
    // SELECT EXISTS gives one row in either case, so an unknown folder reads as false and not as a
    // query without a result.
    if (!TRY(guard->query_value<bool>("SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1)",
                                      folder_id)))
        return fail(AppError::not_found(fmt::format("文件夹 {} 不存在", folder_id)));
    return {};
}

// Bad arguments, too many files or an unknown folder fail the whole call before the first import.
// After that a PDF that fails is only recorded, and the loop goes on with the next one, so the
// answer can hold notes and failures side by side.
CommandResult import_pdfs(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto paths = TRY(arg_text_list(inv, "paths"));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    auto enable_ocr = TRY(opt_bool(inv, "enableOcr")).value_or(false);
    if (paths.size() > kMaxPdfPaths)
        return fail(AppError::invalid_input(
            fmt::format("一次最多导入 {} 个 PDF（收到 {} 个）", kMaxPdfPaths, paths.size())));
    if (folder_id) TRY(check_folder(*st->db, *folder_id));
    std::optional<fs::path> engine;
    // The engine stays empty both when OCR was not asked for and when it is not available. The
    // import runs in either case; the loop tells the two apart by enable_ocr when it words the
    // error.
    if (enable_ocr && ocr::ocr_engine_available()) engine = ocr::ocr_engine_path();

    Json notes = Json::array();
    Json failures = Json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& text = paths[i];
        const fs::path file(text);
        // The result starts out as the NUL error, so a path that skips the import below is already
        // a failure with the right message.
        Result<database::notes::Note> note = fail(AppError::invalid_input("路径中含有 NUL 字符"));
        if (text.find('\0') == std::string::npos)
            note = services::pdf_import::import_pdf(*st->db, st->data_dir, file, folder_id, engine);
        // A PDF without a text layer gets the longer message only if OCR was wanted and no engine
        // was found. The match is on the displayed text, so the import's error has to display
        // exactly as kNoTextLayer for this to apply.
        if (!note && enable_ocr && !engine && note.error().display() == services::pdf::kNoTextLayer)
            note = fail(AppError::custom(fmt::format("{}（{}）", services::pdf::kNoTextLayer,
                                                     services::ocr::kEngineUnavailable)));
        if (note) {
            notes.push_back(database::notes::to_json(*note));
        } else {
            // A path need not be valid UTF-8, but JSON text must be, so the path goes through
            // utf8_lossy first.
            failures.push_back(
                Json{{"path", vl_core::utf8_lossy(text)}, {"error", note.error().display()}});
        }
        // Sent after each file whether it was imported or not. For three paths current runs 1, 2,
        // 3 and ends equal to total; an empty list sends no event and answers two empty arrays.
        if (inv.events != nullptr)
            inv.events->emit("pdf:import-progress",
                             Json{{"current", i + 1},
                                  {"total", paths.size()},
                                  {"file_name", vl_core::utf8_lossy(file.filename().native())}});
    }
    return Json{{"notes", std::move(notes)}, {"failures", std::move(failures)}};
}

// The note's stored file of `kind` (any kind when none), resolved.
Result<std::optional<fs::path>> stored_file(const state::AppState& st, std::int64_t note_id,
                                            std::optional<std::string_view> kind) {
    auto note = TRY(database::notes::get_note(*st.db, note_id));
    // An unknown note is an error, while a known note without a matching file is an empty result,
    // which the callers turn into null.
    if (!note) return fail(database::notes::note_not_found(note_id));
    if (!note->source_file_path) return std::optional<fs::path>();
    // A note without a recorded type counts as "", so it does not match "pdf". The comparison is
    // exact, including upper and lower case.
    if (kind && note->source_file_type.value_or("") != *kind) return std::optional<fs::path>();
    return services::source_files::resolve_stored_file(st.data_dir, *note->source_file_path);
}

Json optional_path(const std::optional<fs::path>& path) {
    return path ? media::path_json(*path) : Json(nullptr);
}

CommandResult get_pdf_absolute_path(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return optional_path(TRY(stored_file(*st, note_id, "pdf")));
}

// Passes no kind, so a stored PDF is found here as well as by get_pdf_absolute_path.
CommandResult get_source_file_absolute_path(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return optional_path(TRY(stored_file(*st, note_id, std::nullopt)));
}

CommandResult attach_source_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto source = TRY(media::arg_path(inv, "sourcePath"));
    auto kind = TRY(arg_text(inv, "fileType"));
    // A type made up only of white space counts as empty and is refused before the service is
    // called.
    if (vl_core::trim_white_space(kind).empty())
        return fail(AppError::invalid_input("文件类型不能为空"));
    return Json(TRY(
        services::source_files::attach_source_file(*st->db, st->data_dir, note_id, source, kind)));
}

CommandResult read_file_as_base64(Invocation& inv) {
    auto path = TRY(media::arg_path(inv, "path"));
    // With an error code these calls do not throw. If the path cannot be looked up, exists gives
    // false and the caller sees "not found".
    std::error_code ec;
    if (!fs::exists(path, ec))
        return fail(AppError::not_found(fmt::format("文件不存在: {}", path.string())));
    // Folders, pipes and devices stop here; reading a pipe or a device might block or never reach
    // an end.
    if (!fs::is_regular_file(path, ec))
        return fail(AppError::invalid_input(fmt::format("不是普通文件: {}", path.string())));
    auto bytes = TRY(util::read_file_at_most(path, kMaxBase64FileBytes));
    // An empty result means the file is over the limit, while a failed read has already left
    // through TRY. The shift turns 67108864 bytes into the 64 shown in the message. Base64 writes
    // 4 characters for every 3 bytes, so the answer can be a third larger than the file.
    if (!bytes)
        return fail(AppError::invalid_input(
            fmt::format("文件过大，上限 {} MB: {}", kMaxBase64FileBytes >> 20, path.string())));
    return Json(crypto::base64_encode(util::byte_view(*bytes)));
}

}  // namespace

void register_text_import_commands(std::vector<CommandEntry>& table) {
    table.push_back({"preview_text_attachment", Mode::Async, preview_text_attachment});
    table.push_back({"import_pdfs", Mode::Async, import_pdfs});
    table.push_back({"get_pdf_absolute_path", Mode::Async, get_pdf_absolute_path});
    table.push_back({"attach_source_file", Mode::Async, attach_source_file});
    table.push_back({"get_source_file_absolute_path", Mode::Async, get_source_file_absolute_path});
    table.push_back({"read_file_as_base64", Mode::Async, read_file_as_base64});
}

}  // namespace velmora::commands
