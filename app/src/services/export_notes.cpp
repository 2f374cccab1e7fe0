// The single-note export and the export of a tree of notes to Markdown files.
#include "services/export_notes.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "database/folders.h"
#include "database/in_list.h"
#include "services/export.h"
#include "state/app_state.h"
#include "util/file_write.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::export_ {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A path's bytes need not be valid UTF-8, but these strings end up in JSON and the log. The lossy
// form is for reporting only; file work keeps using the fs::path itself.
std::string path_text(const fs::path& path) {
    return vl_core::utf8_lossy(path.native());
}

}  // namespace

Json to_json(const SingleExportResult& r) {
    // The library reads a brace list as an object only because every element is a pair starting
    // with a string; otherwise it would become an array.
    return Json{
        {"root_dir", r.root_dir}, {"file_path", r.file_path}, {"assets_copied", r.assets_copied}};
}

Json to_json(const ExportProgress& p) {
    return Json{{"current", p.current}, {"total", p.total}, {"file_name", p.file_name}};
}

Json to_json(const ExportResult& r) {
    return Json{{"exported", r.exported},
                {"errors", r.errors},
                {"output_dir", r.output_dir},
                {"root_dir", r.root_dir},
                {"assets_copied", r.assets_copied}};
}

// ---- one note --------------------------------------------------------------

namespace {

struct TitledText {
    std::string title;
    std::string content;
};

// Once the statement is prepared, a failed bind, step or column read gives the same NotFound as an
// absent or trashed note; only lock and prepare errors come out as themselves. The guard ends with
// this function, so the caller's file work runs without the lock.
Result<TitledText> read_live_note(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    auto stmt =
        TRY(guard->prepare("SELECT title, content FROM notes WHERE id = ?1 AND is_deleted = 0"));
    const auto missing = [id] {
        return fail(AppError::not_found(fmt::format("笔记 {} 不存在", id)));
    };
    if (!stmt.bind(1, id)) return missing();
    auto row = stmt.step();
    if (!row || !*row) return missing();
    auto title = stmt.get<std::string>(0);
    auto content = stmt.get<std::string>(1);
    if (!title || !content) return missing();
    return TitledText{std::move(*title), std::move(*content)};
}

}  // namespace

Result<SingleExportResult> export_single_note(state::AppState& state, std::int64_t id,
                                              const fs::path& parent_dir, bool single_file) {
    TitledText note = TRY(read_live_note(*state.db, id));
    std::error_code ec;
    fs::create_directories(parent_dir, ec);
    if (ec) return fail(AppError::io(ec));
    const std::string stem = sanitize_name(note.title);
    const fs::path data_dir = export_data_dir(state.data_dir);

    SingleExportResult result;
    if (single_file) {
        Rewritten rewritten = inline_assets_as_data_urls(note.content, data_dir);
        const fs::path file = parent_dir / unique_child_file_name(parent_dir, stem, ".md");
        // A folder of the user's, where the name may be one of theirs.
        TRY(write_export_file(file, rewritten.text));
        result.root_dir = path_text(parent_dir);
        result.file_path = path_text(file);
        result.assets_copied = rewritten.files;
        return result;
    }
    // Only the folder takes the suffix. With "Trip" taken, the note goes to "Trip_1/Trip.md"; the
    // folder is new, so the plain stem is free inside it.
    const fs::path folder = parent_dir / unique_child_name(parent_dir, stem);
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::io(ec));
    const fs::path file = folder / (stem + ".md");
    // Runs before the write because the text to be written is its result, with links pointing at
    // the copies in "assets".
    Rewritten rewritten = copy_assets_and_rewrite(note.content, folder, "assets", data_dir);
    TRY(util::write_file(file, rewritten.text));
    result.root_dir = path_text(folder);
    result.file_path = path_text(file);
    result.assets_copied = rewritten.files;
    return result;
}

// ---- a tree of notes -------------------------------------------------------

namespace {

struct ExportNote {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::optional<std::int64_t> folder_id;
    bool is_daily = false;
    std::optional<std::string> daily_date;
};

// The folder table held in memory, so that paths can be built after the connection lock is
// released. A top-level folder has an empty parent.
struct FolderTables {
    std::unordered_map<std::int64_t, std::string> name;
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parent;
};

// Ends inside the WHERE clause so that read_selection can append another AND. The column order
// must match the indexes 0 to 5 read there.
constexpr const char* kNoteColumns =
    "SELECT id, title, content, folder_id, is_daily, daily_date FROM notes WHERE is_deleted = 0";

Result<std::pair<FolderTables, std::vector<ExportNote>>> read_selection(
    database::DbHandle& db, const ExportNotesOptions& options) {
    // Held for both queries, so the notes and the folder names come from the same hold of the
    // lock.
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    FolderTables folders;
    // All folders are read, even when one is selected, since a note's path also names the
    // ancestors above the selected folder.
    auto rows = TRY((conn.query_rows<std::int64_t, std::string, std::optional<std::int64_t>>(
        "SELECT id, name, parent_id FROM folders")));
    for (auto& [id, name, parent] : rows) {
        folders.name.emplace(id, std::move(name));
        folders.parent.emplace(id, parent);
    }

    std::vector<std::int64_t> folder_ids;
    std::string sql = kNoteColumns;
    if (options.folder_id) {
        folder_ids = options.recursive
                         ? TRY(database::folders::subtree_ids(conn, *options.folder_id))
                         : std::vector<std::int64_t>{*options.folder_id};
        sql += " AND folder_id IN (" + database::in_list_markers(folder_ids.size()) + ")";
    }
    // The order also settles names: of two notes with the same title in one folder, the more
    // recently updated one is handled first and gets the plain name.
    sql += " ORDER BY updated_at DESC";
    auto stmt = TRY(conn.prepare(sql));
    // Parameters count from 1 and the vector from 0: ids {4, 7, 9} bind at 1, 2 and 3. Without a
    // folder id the vector is empty and nothing is bound.
    for (std::size_t i = 0; i < folder_ids.size(); ++i)
        TRY(stmt.bind(static_cast<int>(i + 1), folder_ids[i]));
    std::vector<ExportNote> notes;
    while (TRY(stmt.step())) {
        ExportNote n;
        n.id = TRY(stmt.get<std::int64_t>(0));
        n.title = TRY(stmt.get<std::string>(1));
        n.content = TRY(stmt.get<std::string>(2));
        n.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(3));
        n.is_daily = TRY(stmt.get<bool>(4));
        n.daily_date = TRY(stmt.get<std::optional<std::string>>(5));
        notes.push_back(std::move(n));
    }
    return std::pair{std::move(folders), std::move(notes)};
}

// A folder name "." or ".." would name the folder itself or its parent: its
// dots become "_", so nothing is written outside the export's root.
std::string folder_component(std::string_view name) {
    std::string out = sanitize_name(name);
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

// A daily date is used as stored; one holding "/" or ".." has those written
// as "_", so the file stays in the 日记 folder.
std::string daily_stem(const std::optional<std::string>& date) {
    if (!date) return "unknown";
    std::string out = *date;
    if (out.find('/') == std::string::npos && out.find("..") == std::string::npos) return out;
    // Only slashes and runs of two or more dots change, so "2024/05..06" becomes "2024_05__06"
    // while "2024.05" stays as it is.
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '/') {
            out[i++] = '_';
            continue;
        }
        std::size_t run = 0;
        while (i + run < out.size() && out[i + run] == '.') ++run;
        // The replacement is as long as the run, so the step below still lands just past it.
        if (run >= 2) out.replace(i, run, run, '_');
        i += run == 0 ? 1 : run;
    }
    return out;
}

// The folder of a note below the root, as its components.
std::vector<std::string> relative_folder(const ExportNote& note, const FolderTables& folders) {
    // The daily flag wins over folder_id, so a daily note stored in a folder still goes here.
    if (note.is_daily) return {"日记"};
    std::vector<std::string> names;
    std::unordered_set<std::int64_t> visited;
    std::optional<std::int64_t> current = note.folder_id;
    // The insert fails on a folder already seen, which ends the walk if parents form a loop: with
    // 3 under 5 and 5 under 3, each is named once.
    while (current && visited.insert(*current).second) {
        auto name = folders.name.find(*current);
        // A parent id without a row ends the path, keeping the names gathered so far.
        if (name == folders.name.end()) break;
        names.push_back(folder_component(name->second));
        auto parent = folders.parent.find(*current);
        current = parent == folders.parent.end() ? std::nullopt : parent->second;
    }
    if (names.empty()) return {"未分类"};
    // The walk went upwards, gathering C, B, A for a note in A/B/C, so the names are returned
    // reversed.
    return {names.rbegin(), names.rend()};
}

// The run's own root folder under `output_dir`. An export started in the
// same second by another run may take a name between the look and the
// mkdir; the next free name is then taken.
Result<fs::path> make_root(const fs::path& output_dir) {
    const std::string base = fmt::format("Velmora导出_{}", util::local_time_text("%Y%m%d_%H%M%S"));
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
        fs::path root = output_dir / unique_child_name(output_dir, base);
        if (fs::create_directory(root, ec) || attempt == 2) {
            if (ec) return fail(AppError::io(ec));
            return root;
        }
        // Here create_directory made nothing. A set ec is a real failure; a clear one means the
        // directory already exists, and the loop looks for a free name again.
        if (ec) return fail(AppError::io(ec));
    }
}

}  // namespace

Result<ExportResult> export_notes(state::AppState& state, const ExportNotesOptions& options,
                                  state::EventSink* events) {
    const fs::path output_dir(options.output_dir);
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return fail(AppError::io(ec));
    // Made before the notes are read, so an empty selection still leaves a root folder and a
    // result with zero counts.
    const fs::path root = TRY(make_root(output_dir));

    auto [folders, notes] = TRY(read_selection(*state.db, options));
    const fs::path data_dir = export_data_dir(state.data_dir);

    ExportResult result;
    result.output_dir = options.output_dir;
    result.root_dir = path_text(root);
    const std::size_t total = notes.size();
    for (std::size_t k = 0; k < total; ++k) {
        const ExportNote& note = notes[k];
        fs::path note_dir = root;
        for (const std::string& part : relative_folder(note, folders)) note_dir /= part;
        fs::create_directories(note_dir, ec);
        if (ec) {
            result.errors.push_back(fmt::format("{}: 创建目录失败 - {}", note.title, ec.message()));
            // Skips the progress event too, so `current` can jump, say from 4 to 6.
            continue;
        }
        const std::string wanted =
            note.is_daily ? daily_stem(note.daily_date) : sanitize_name(note.title);
        // Checked against the disk on each turn, so it relies on earlier notes having been written
        // already.
        const std::string file_name = unique_child_file_name(note_dir, wanted, ".md");
        // Drops the three characters of ".md". Taking the stem from the final name gives
        // "Plan_1.md" its own "Plan_1.assets", apart from the files of "Plan.md".
        const std::string stem = file_name.substr(0, file_name.size() - 3);
        const fs::path file = note_dir / file_name;
        if (events)
            events->emit("export:progress", to_json(ExportProgress{k + 1, total, file_name}));

        Rewritten rewritten =
            copy_assets_and_rewrite(note.content, note_dir, stem + ".assets", data_dir);
        if (auto written = util::write_file(file, rewritten.text); !written) {
            result.errors.push_back(
                fmt::format("{}: 写入失败 - {}", note.title, written.error().message()));
        } else {
            ++result.exported;
        }
        vl_core::log::debug(kLogTarget, "导出笔记 #{}: {} -> {} (拷贝资产 {})", note.id, note.title,
                            path_text(file), rewritten.files);
        // Counted even when the note's own write failed, since the copying came before it.
        result.assets_copied += rewritten.files;
    }
    // Follows the last progress event. An early return on a folder or database error sends no
    // "export:done", so a listener must learn of that from the returned error.
    if (events) events->emit("export:done", to_json(result));
    return result;
}

}  // namespace velmora::services::export_
