/*
 * Merges the notes of a folder, or of the whole library, into one Markdown document and writes it
 * as Markdown, HTML or Word. The notes are read under the database lock, given a path of group
 * names and sorted by path and title; a table of contents and the body are then built from that
 * one list. Both passes compare a note's path with the one before it to decide which group entries
 * to emit, so they depend on the sort order. The finished text goes to the writer for the chosen
 * format after the lock is released.
 */
#include "services/export_merge.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "database/folders.h"
#include "services/export.h"
#include "services/export_word.h"
#include "services/markdown.h"
#include "util/file_write.h"
#include "vl_core/text.h"

namespace velmora::services::export_merge {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNothingToExport = "该范围下没有可导出的笔记（回收站中的笔记不计入）";
// This and the next group name stand in a note's path like folder names. A top-level folder of the
// same name therefore shares the group, since paths are compared by name.
constexpr std::string_view kDailyGroup = "日记";
constexpr std::string_view kUnfiledGroup = "未分类";
constexpr std::string_view kDefaultRootTitle = "Velmora导出";
constexpr std::string_view kUntitled = "（无标题）";

// A row of the folder table; the id is the map's key. A missing parent marks a top-level folder,
// and a missing name ends the path walk.
struct Folder {
    std::optional<std::string> name;
    std::optional<std::int64_t> parent;
};

// Keeps NULL apart from empty text. The bytes are copied because SQLite's column memory does not
// survive the next step.
std::optional<std::string> text_column(const vl_core::sql::Statement& stmt, int index) {
    if (stmt.column_type(index) == SQLITE_NULL) return std::nullopt;
    return std::string(stmt.column_bytes(index));
}

// The folder names from below the export root down to `folder`. The walk
// stops at the root, at a folder met before (a cycle), at a folder that is
// not in the table and after a top-level folder.
std::vector<std::string> folder_path(const std::map<std::int64_t, Folder>& folders,
                                     std::int64_t folder, std::optional<std::int64_t> root) {
    std::vector<std::string> names;
    std::set<std::int64_t> seen;
    std::optional<std::int64_t> at = folder;
    while (at) {
        // Tested before the name is taken, so the root's own name stays out and a note directly in
        // it gets an empty path. With A > B > C and root A, a note in C gets B, C.
        if (root && *at == *root) break;
        if (!seen.insert(*at).second) break;
        auto found = folders.find(*at);
        if (found == folders.end() || !found->second.name) break;
        names.push_back(*found->second.name);
        at = found->second.parent;
    }
    // The walk climbs from the folder to its ancestors, while the path is needed from the
    // outermost down.
    std::reverse(names.begin(), names.end());
    return names;
}

// Length of the run of `c` at the start of `s`.
std::size_t run_of(std::string_view s, char c) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    return n;
}

std::size_t leading_blanks(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    return n;
}

// True for an empty string as well, so a fence marker with nothing after it counts.
bool all_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
}

std::string display_title(std::string_view title) {
    auto trimmed = vl_core::trim_white_space(title);
    return std::string(trimmed.empty() ? kUntitled : trimmed);
}

// Walks the levels at which `path` leaves `previous` and calls `emit` with
// each level and name; `previous` ends as `path`.
template <class Emit>
void descend(std::vector<std::string>& previous, const std::vector<std::string>& path,
             Emit&& emit) {
    for (std::size_t j = 0; j < path.size(); ++j) {
        if (j < previous.size() && previous[j] == path[j]) continue;
        emit(j, path[j]);
        // Cutting the deeper levels makes a folder of the same name under another parent count as
        // new. Going from A/X to B/X emits B and then X, although X stood at the same depth
        // before.
        previous.resize(j);
        previous.push_back(path[j]);
    }
    // Drops leftover levels when the new path is a prefix of the old one.
    previous.resize(path.size());
}

}  // namespace

// The match is exact and case-sensitive; anything else comes back as a message naming the accepted
// values.
std::expected<MergeFormat, std::string> parse_merge_format(std::string_view text) {
    if (text == "markdown") return MergeFormat::Markdown;
    if (text == "html") return MergeFormat::Html;
    if (text == "word") return MergeFormat::Word;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `markdown`, `html`, `word`", text));
}

nlohmann::ordered_json MergeExportResult::to_json() const {
    nlohmann::ordered_json out;
    out["filePath"] = file_path;
    out["notesMerged"] = notes_merged;
    out["imagesInlined"] = images_inlined;
    out["imagesMissing"] = images_missing;
    return out;
}

// Without a folder the whole library is read and `recursive` has no effect. With one, notes that
// have no folder drop out, because NULL matches no id in the list.
Result<std::vector<MergedNote>> select_notes(database::DbHandle& db,
                                             std::optional<std::int64_t> folder_id,
                                             bool recursive) {
    // The inner block limits the lock to reading and sorting, so rendering and file writing don't
    // hold up other users of the connection.
    std::vector<MergedNote> notes;
    {
        auto guard = TRY(database::lock_conn(db));
        auto& conn = guard.conn();
        std::map<std::int64_t, Folder> folders;
        {
            // Loading the folder table once lets each path be resolved in memory, without a query
            // per note.
            auto stmt = TRY(conn.prepare("SELECT id, name, parent_id FROM folders"));
            while (TRY(stmt.step())) {
                folders[TRY(stmt.get<std::int64_t>(0))] =
                    Folder{text_column(stmt, 1), TRY(stmt.get<std::optional<std::int64_t>>(2))};
            }
        }
        constexpr std::string_view kColumns =
            "SELECT title, content, folder_id, is_daily, daily_date FROM notes WHERE is_deleted = "
            "0";
        std::vector<std::int64_t> ids;
        std::string sql(kColumns);
        if (folder_id) {
            if (recursive)
                ids = TRY(database::folders::subtree_ids(conn, *folder_id));
            else
                ids = {*folder_id};
            std::string marks;
            // Builds numbered placeholders, "?1,?2,?3" for three ids, so the ids are bound and not
            // pasted into the SQL. The bind loop below must use the same order, counting from 1.
            for (std::size_t i = 0; i < ids.size(); ++i)
                marks += fmt::format("{}?{}", i ? "," : "", i + 1);
            sql += fmt::format(" AND folder_id IN ({})", marks);
        }
        auto stmt = TRY(conn.prepare(sql));
        for (std::size_t i = 0; i < ids.size(); ++i)
            TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
        while (TRY(stmt.step())) {
            MergedNote note;
            auto title = text_column(stmt, 0).value_or("");
            note.content = text_column(stmt, 1).value_or("");
            auto folder = TRY(stmt.get<std::optional<std::int64_t>>(2));
            const bool daily = stmt.column_type(3) != SQLITE_NULL && stmt.column_int64(3) != 0;
            if (daily) {
                // Daily notes go under one group whatever folder they are in, titled by their
                // date, or by their own title when the date is NULL.
                note.path = {std::string(kDailyGroup)};
                note.title = text_column(stmt, 4).value_or(std::move(title));
            } else {
                note.title = std::move(title);
                // The chosen folder is passed as the root, so paths start below it. A folder id
                // absent from the table gives an empty path, not the unfiled group.
                note.path = folder ? folder_path(folders, *folder, folder_id)
                                   : std::vector<std::string>{std::string(kUnfiledGroup)};
            }
            notes.push_back(std::move(note));
        }
        // std::string and vectors of it compare bytewise and element by
        // element, a prefix first: the order the document needs.
        std::stable_sort(notes.begin(), notes.end(), [](const MergedNote& a, const MergedNote& b) {
            // Path first keeps a group's notes together, and places those directly in a folder
            // before its subfolders: {}, {A}, {A, B}, {B}. Otherwise a note of A could land under
            // the heading of B. Equal notes keep the query's order.
            if (a.path != b.path) return a.path < b.path;
            return a.title < b.title;
        });
    }
    // An empty selection is an error, so the export stops before the target file is touched.
    if (notes.empty()) return fail(AppError::custom(std::string(kNothingToExport)));
    return notes;
}

// Moves the "#" headings of a note down by `level`, line by line, leaving fenced code alone. Lines
// come out ending in "\n" without a carriage return, the last one included, so the result can be
// one line feed longer than the input; build_document trims it.
std::string shift_headings(std::string_view text, int level) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    // The character that opened the current fence, or 0 outside one.
    char fence = 0;
    std::size_t fence_run = 0;
    std::size_t pos = 0;
    // Using <= lets the final piece after the last line feed through, even when empty; pos is then
    // set past the size to end the loop.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        auto line = text.substr(pos, last ? std::string_view::npos : end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = last ? text.size() + 1 : end + 1;

        const auto indent = leading_blanks(line);
        const auto rest = line.substr(indent);
        if (fence) {
            // Fenced lines are copied as they are, so a shell comment such as "# build" does not
            // turn into a deeper heading. A shorter run does not close the fence: three backticks
            // inside a block opened with four are content.
            out.append(line);
            const auto run = run_of(rest, fence);
            if (run >= 3 && run >= fence_run && all_blank(rest.substr(fence_run))) fence = 0;
        } else if (run_of(rest, '`') >= 3) {
            fence = '`';
            fence_run = run_of(rest, '`');
            out.append(line);
        } else if (run_of(rest, '~') >= 3) {
            fence = '~';
            fence_run = run_of(rest, '~');
            out.append(line);
        } else if (const auto k = run_of(rest, '#');
                   indent < 4 && k >= 1 && k <= 6 &&
                   (rest.size() == k || rest[k] == ' ' || rest[k] == '\t')) {
            out.append(indent, ' ');
            // Six is the deepest Markdown heading. With level 3, "##" becomes "#####", and "####"
            // would need seven and stops at six.
            out.append(std::min<std::size_t>(k + level, 6), '#');
            out.append(rest.substr(k));
        } else {
            out.append(line);
        }
        out.push_back('\n');
    }
    return out;
}

namespace {

// The root title trimmed, "Velmora导出" when nothing is left.
std::string_view display_root_title(std::string_view root_title) {
    // Returns a view of the argument or of the constant, so the caller's text must stay alive
    // while it is used.
    auto title = vl_core::trim_white_space(root_title);
    return title.empty() ? kDefaultRootTitle : title;
}

}  // namespace

std::string build_document(std::string_view root_title, const std::vector<MergedNote>& notes) {
    std::string out = fmt::format("# {}\n\n## 目录\n\n", display_root_title(root_title));

    std::vector<std::string> previous;
    for (const auto& note : notes) {
        descend(previous, note.path, [&](std::size_t j, const std::string& name) {
            // Two spaces per level nest the list; a note's own entry sits one level below its
            // innermost group.
            out += fmt::format("{}- **{}**\n", std::string(2 * j, ' '), name);
        });
        out += fmt::format("{}- {}\n", std::string(2 * note.path.size(), ' '),
                           display_title(note.title));
    }
    out += "\n";

    // The body starts afresh; without this, its first groups would be compared with the last path
    // of the contents and could lose their headings.
    previous.clear();
    for (const auto& note : notes) {
        descend(previous, note.path, [&](std::size_t j, const std::string& name) {
            out +=
                fmt::format("{} {}\n\n", std::string(std::min<std::size_t>(j, 4) + 2, '#'), name);
        });
        // A note's heading is one deeper than its innermost group, up to the limit: an empty path
        // gives 2, one group gives 3, four or more give 6.
        const int level = static_cast<int>(std::min<std::size_t>(note.path.size(), 4)) + 2;
        out += fmt::format("{} {}\n\n", std::string(level, '#'), display_title(note.title));
        auto body = vl_core::trim_white_space(note.content);
        // The second trim removes blank space left between the front matter and the text.
        body = vl_core::trim_white_space(markdown::strip_front_matter(body));
        if (!body.empty()) {
            // Shifting by the note's own level puts the body's headings beneath its title: at
            // level 3 a "#" becomes "####".
            const auto shifted = shift_headings(body, level);
            const auto kept = vl_core::trim_white_space(shifted);
            if (!kept.empty()) {
                out.append(kept);
                out += "\n\n";
            }
        }
        // The blank line before the rule matters: directly below a line of text, "---" would turn
        // that text into a heading.
        out += "---\n\n";
    }
    return out;
}

Result<MergeExportResult> export_folder_merged(database::DbHandle& db, const fs::path& data_dir,
                                               std::optional<std::int64_t> folder_id,
                                               bool recursive, std::string_view root_title,
                                               const fs::path& target, MergeFormat format,
                                               const std::optional<markdown::ExportFonts>& fonts) {
    auto notes = TRY(select_notes(db, folder_id, recursive));
    const std::string document = build_document(root_title, notes);
    MergeExportResult result;
    result.notes_merged = notes.size();
    switch (format) {
        case MergeFormat::Markdown: {
            // The data directory is made canonical first, because references are served by
            // comparing resolved paths with it. Those that can't be served stay in the text
            // unchanged.
            auto inlined =
                export_::inline_assets_as_data_urls(document, export_::export_data_dir(data_dir));
            TRY(export_::write_export_file(target, inlined.text));
            // The path need not be valid UTF-8, but the JSON result must be.
            result.file_path = vl_core::utf8_lossy(target.string());
            // Counts distinct files, so an image used twice adds one. The rewriter reports no
            // missing files, so that field is left alone here.
            result.images_inlined = inlined.files;
            break;
        }
        case MergeFormat::Html: {
            // The title is passed separately although the document already begins with it as a
            // heading; both come from the same function and so agree.
            auto page = TRY(markdown::export_markdown_html_file(display_root_title(root_title),
                                                                document, target, data_dir, fonts));
            result.file_path = std::move(page.file_path);
            result.images_inlined = page.images_inlined;
            result.images_missing = page.images_missing;
            break;
        }
        case MergeFormat::Word: {
            // Word output starts from the same Markdown document as the other formats, and its
            // counts of embedded and missing images are carried over.
            auto docx = TRY(export_word::export_docx(display_root_title(root_title), document,
                                                     target, data_dir, std::nullopt, fonts));
            result.file_path = std::move(docx.file_path);
            result.images_inlined = docx.images_embedded;
            result.images_missing = docx.images_missing;
            break;
        }
    }
    return result;
}

}  // namespace velmora::services::export_merge
