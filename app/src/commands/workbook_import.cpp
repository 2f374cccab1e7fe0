// The workbook commands: the preview of a spreadsheet a note carries as an
// attachment, and the import of spreadsheet files as notes, each note the
// workbook's Markdown with the workbook itself attached and linked. Each
// runs as a task on the blocking pool.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "database/trash.h"
#include "services/asset_path.h"
#include "services/excel_parser.h"
#include "services/note_files.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
namespace asset_path = services::asset_path;
namespace excel = services::excel_parser;
namespace notes = database::notes;

// One call imports at most this many files.
constexpr std::size_t kMaxImportFiles = 200;

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The workbook as the preview shows it: each sheet's name with its counts,
// the Markdown, the names of the cut sheets and the row total.
Json workbook_json(const excel::Workbook& book) {
    Json sheets = Json::array();
    for (const auto& sheet : book.sheets) {
        sheets.push_back({{"name", sheet.name},
                          {"rowCount", sheet.rows.size()},
                          {"columnCount", sheet.headers.size()}});
    }
    return Json{{"sheets", std::move(sheets)},
                {"markdown", book.markdown},
                {"truncatedSheets", book.truncated_sheets},
                {"totalRows", book.total_rows}};
}

CommandResult preview_excel_attachment(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rel = TRY(arg_text(inv, "rel"));
    if (has_nul(rel)) return std::unexpected(CommandError("路径中含有 NUL 字符: rel"));
    auto joined = asset_path::safe_join_relative(rel, st->data_dir);
    if (!joined) return std::unexpected(CommandError(joined.error()));
    auto inside = asset_path::resolve_within(*joined, st->data_dir);
    if (!inside) return std::unexpected(CommandError(inside.error()));
    return workbook_json(TRY(excel::parse_workbook_file(*inside)));
}

// The target of a Markdown link to a stored file: the portable form of its
// place below the data directory, with the characters that would end or
// break the link percent-encoded.
std::string portable_link(const fs::path& stored, const fs::path& data_dir) {
    const auto relative =
        asset_path::relative_from_asset_marker(stored.string(), data_dir).value_or(stored.string());
    return asset_path::portable_link(relative);
}

// A file name as Markdown link text.
std::string link_text(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Result<bool> folder_exists(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    return TRY(guard->query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1)", id)) != 0;
}

// Takes back a note whose import failed after it was created, so that no
// half note stays behind: into the trash, then out of it for good.
void discard_note(database::DbHandle& db, std::int64_t id) {
    if (auto trashed = notes::soft_delete_note(db, id); trashed && *trashed) {
        (void)database::trash::delete_trashed_note(db, id);
    }
}

// One file as one note; the note's id or the failure's text.
Result<std::int64_t> import_one(state::AppState& st, const fs::path& path,
                                std::optional<std::int64_t> folder_id) {
    const auto book = TRY(excel::parse_workbook_file(path));
    const auto note =
        TRY(notes::create_note(*st.db, notes::NoteInput{vl_core::utf8_lossy(path.stem().string()),
                                                        book.markdown, folder_id}));
    auto stored = services::note_files::store_copy(
        *st.db, st.vault_key, st.data_dir, services::note_files::Kind::Attachment, note.id, path);
    if (!stored) {
        discard_note(*st.db, note.id);
        return fail(stored.error());
    }
    const std::string content =
        fmt::format("[{}]({})\n{}", link_text(vl_core::utf8_lossy(stored->filename().string())),
                    portable_link(*stored, st.data_dir), book.markdown);
    if (auto linked = notes::update_note_content(*st.db, note.id, content); !linked) {
        std::error_code ec;
        fs::remove(*stored, ec);
        discard_note(*st.db, note.id);
        return fail(linked.error());
    }
    return note.id;
}

CommandResult import_excel_files(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto paths = TRY(arg_text_list(inv, "paths"));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    if (paths.size() > kMaxImportFiles) {
        return std::unexpected(CommandError(fmt::format("一次最多导入 {} 个表格文件（收到 {} 个）",
                                                        kMaxImportFiles, paths.size())));
    }
    if (folder_id && !TRY(folder_exists(*st->db, *folder_id))) {
        return std::unexpected(CommandError(fmt::format("文件夹 {} 不存在", *folder_id)));
    }
    Json note_ids = Json::array();
    Json failures = Json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i];
        if (inv.events != nullptr) {
            inv.events->emit(
                "excel:import-progress",
                Json{{"current", i + 1},
                     {"total", paths.size()},
                     {"fileName", vl_core::utf8_lossy(fs::path(path).filename().string())}});
        }
        if (has_nul(path)) {
            failures.push_back(
                {{"path", vl_core::utf8_lossy(path)}, {"error", "路径中含有 NUL 字符"}});
            continue;
        }
        auto id = import_one(*st, path, folder_id);
        if (id) {
            note_ids.push_back(*id);
        } else {
            failures.push_back(
                {{"path", vl_core::utf8_lossy(path)}, {"error", id.error().display()}});
        }
    }
    return Json{{"noteIds", std::move(note_ids)}, {"failures", std::move(failures)}};
}

}  // namespace

void register_workbook_import_commands(std::vector<CommandEntry>& table) {
    table.push_back({"preview_excel_attachment", Mode::Async, preview_excel_attachment});
    table.push_back({"import_excel_files", Mode::Async, import_excel_files});
}

}  // namespace velmora::commands
