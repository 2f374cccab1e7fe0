// Listing and resolving conflict copies (services/sync_v1/conflicts.h).
#include "services/sync_v1/conflicts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "database/note_sync.h"
#include "database/notes.h"
#include "services/note_image.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"
#include "util/file_write.h"
#include "util/local_time.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1::conflicts {

namespace fs = std::filesystem;

namespace {

// A conflict copy is one remote note file; anything larger is no note.
constexpr std::uint64_t kMaxCopyBytes = 64ull * 1024 * 1024;

struct BackendName {
    std::int64_t id;
    std::string name;
};

// The connection lock is released on return, before describe takes it again for the files whose
// note is found.
Result<std::vector<BackendName>> backend_names(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    auto rows = TRY(guard->query_rows<std::int64_t, std::string>(
        "SELECT id, name FROM sync_backends ORDER BY id"));
    std::vector<BackendName> out;
    out.reserve(rows.size());
    for (auto& [id, name] : rows) out.push_back({id, std::move(name)});
    return out;
}

// A copy that cannot be read and one larger than kMaxCopyBytes both come back as empty text, so
// the copy still gets its place in the list. resolve_conflict reports the same two cases as errors
// instead.
std::string read_copy_or_empty(const fs::path& path) {
    auto bytes = util::read_file_at_most(path, kMaxCopyBytes);
    if (!bytes || !*bytes) return {};
    return vl_core::utf8_lossy(**bytes);
}

// The file's last modification in local time; a failing stat gives none, which to_json turns into
// null.
std::optional<std::string> modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return util::local_time_text(st.st_mtime, "%Y-%m-%d %H:%M:%S");
}

// Whether `path` lies inside `root`, comparing whole components.
bool is_inside(const fs::path& path, const fs::path& root) {
    // For root "/d/sync_conflicts", the path "/d/sync_conflicts2/a.md" fails at the second name,
    // where a plain prefix test would accept it. Nothing is resolved here: ".." and links count as
    // ordinary names, so the caller passes canonical paths.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the trailing "" of "dir/"
        if (p == path.end() || *p != *r) return false;
    }
    // At least one component must be left over, which refuses the root folder itself.
    return p != path.end();
}

// Fills one list item in one of three ways: no local note (title and body from the copy), an
// encrypted note (title only), or a readable note (both texts side by side). A failing database
// read is returned as an error, while a failing file read is not.
Result<ConflictItem> describe(database::DbHandle& db, const BackendName& backend,
                              const fs::path& path, std::string file_name) {
    ConflictItem item;
    item.backend_id = backend.id;
    item.backend_name = backend.name;
    // Taken before file_name is moved into the item below.
    item.stable_id = stable_id_of_file(file_name);
    item.conflict_file_path = vl_core::utf8_lossy(path.native());
    item.conflict_file_name = std::move(file_name);
    item.detected_at = modified_at(path);
    const std::string text = read_copy_or_empty(path);

    item.note_id = TRY(database::notes::find_note_id_by_uuid(db, item.stable_id));
    std::optional<database::notes::Note> note;
    if (item.note_id) {
        auto guard = TRY(database::lock_conn(db));
        auto read = database::notes::get_note_on_conn(guard.conn(), *item.note_id);
        // An id whose row is not returned counts as a missing note, not as a failure. Such an item
        // keeps its note_id and still has note_missing_locally set.
        if (!read && !read.error().is_no_rows()) return fail(AppError(read.error()));
        if (read) note = std::move(*read);
    }
    if (!note) {
        auto parsed = note_md::parse_note_md(text, item.stable_id);
        item.title = std::move(parsed.title);
        item.remote_content = std::move(parsed.body);
        item.note_missing_locally = true;
    } else if (note->is_encrypted) {
        // Both content fields stay empty, so neither the stored blob nor the text of the copy
        // reaches the list.
        item.title = note->title;
        item.encrypted = true;
    } else {
        item.title = note->title;
        item.local_content = note->content;
        item.remote_content = note_md::parse_note_md(text, item.title).body;
    }
    return item;
}

}  // namespace

// Every key is present in every item: noteId and detectedAt become null when unset, and a text
// that was not filled in is an empty string.
nlohmann::ordered_json to_json(const ConflictItem& item) {
    nlohmann::ordered_json j;
    j["backendId"] = item.backend_id;
    j["backendName"] = item.backend_name;
    j["stableId"] = item.stable_id;
    j["noteId"] = item.note_id ? nlohmann::ordered_json(*item.note_id) : nlohmann::ordered_json();
    j["title"] = item.title;
    j["conflictFilePath"] = item.conflict_file_path;
    j["conflictFileName"] = item.conflict_file_name;
    j["detectedAt"] =
        item.detected_at ? nlohmann::ordered_json(*item.detected_at) : nlohmann::ordered_json();
    j["localContent"] = item.local_content;
    j["remoteContent"] = item.remote_content;
    j["encrypted"] = item.encrypted;
    j["noteMissingLocally"] = item.note_missing_locally;
    return j;
}

// "ab12.md" and "ab12_old.md" both give "ab12". Without a "_", find returns npos and substr keeps
// the whole name.
std::string stable_id_of_file(std::string_view file_name) {
    if (file_name.ends_with(".md")) file_name.remove_suffix(3);
    return std::string(file_name.substr(0, file_name.find('_')));
}

Result<std::vector<ConflictItem>> list_conflicts(database::DbHandle& db,
                                                 const fs::path& app_data_dir) {
    const auto backends = TRY(backend_names(db));
    std::vector<ConflictItem> items;
    for (const BackendName& backend : backends) {
        // Backend 3 has its copies in "sync_conflicts/backend_3". Only that folder's direct
        // entries are visited.
        const fs::path dir =
            app_data_dir / kConflictsFolder / fmt::format("backend_{}", backend.id);
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        // The error_code form of increment reports a failure without throwing; the copies found up
        // to then stay in the result.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            if (path.extension() != ".md") continue;
            std::string name = path.filename().native();
            // The name goes into the JSON unchanged, and nlohmann's default dump throws on text
            // that is not valid UTF-8.
            if (!vl_core::sql::is_valid_utf8(name)) continue;
            items.push_back(TRY(describe(db, backend, path, std::move(name))));
        }
    }
    return items;
}

std::optional<Resolution> parse_resolution(std::string_view text) {
    if (text == "keep_local") return Resolution::KeepLocal;
    if (text == "use_remote") return Resolution::UseRemote;
    if (text == "merged") return Resolution::Merged;
    return std::nullopt;
}

// Works in a fixed order: check the path, read the copy, find the note, write the note, remove the
// copies. Each failure returns before the removal. The copy is read for every resolution, so one
// that is unreadable or too large stops even KeepLocal.
Result<void> resolve_conflict(database::DbHandle& db, const fs::path& app_data_dir,
                              std::string_view conflict_file_path, Resolution resolution,
                              const std::optional<std::string>& merged_content) {
    fs::path root = app_data_dir / kConflictsFolder;
    std::error_code ec;
    // The file path is made canonical below, so the root needs the same form; otherwise an
    // application data folder reached through a symbolic link would make is_inside refuse its own
    // copies. If the root cannot be resolved, the plain path stays.
    if (fs::path canonical_root = fs::canonical(root, ec); !ec) root = std::move(canonical_root);
    // canonical needs an existing file and resolves ".." and links, so the check that follows
    // judges the place the path really leads to. It also sets ec anew, whatever the call for the
    // root left in it.
    const fs::path file = fs::canonical(fs::path(conflict_file_path), ec);
    if (ec)
        return fail(AppError::custom(fmt::format("冲突文件不存在或无法访问: {}", ec.message())));
    if (!is_inside(file, root))
        return fail(AppError::custom("非法的冲突文件路径（不在 sync_conflicts 目录内）"));
    auto bytes = util::read_file_at_most(file, kMaxCopyBytes);
    if (!bytes)
        return fail(AppError::custom(fmt::format("读取冲突文件失败: {}", bytes.error().display())));
    if (!*bytes) return fail(AppError::custom("读取冲突文件失败: 文件过大"));
    const std::string text = vl_core::utf8_lossy(**bytes);

    const std::string name = file.filename().native();
    const std::string stable_id = vl_core::sql::is_valid_utf8(name) ? stable_id_of_file(name) : "";
    const auto note_id = TRY(database::notes::find_note_id_by_uuid(db, stable_id));

    // A note in the trash is not "live" for is_note_encrypted, but its text
    // is still a blob that no resolution may replace with plain text.
    bool encrypted = note_id && database::notes::is_note_encrypted(db, *note_id).value_or(false);
    if (note_id && !encrypted) {
        auto note = database::notes::get_note(db, *note_id);
        encrypted = note && *note && (*note)->is_encrypted;
    }
    // For an encrypted note all three resolutions skip the switch: the note stays as it is, a
    // missing merged text is no error, and the copy is still removed at the end.
    if (!encrypted) {
        // Dereferences note_id, so it may be called only where note_id is set. A note that has
        // vanished since the lookup becomes an error, which keeps the copy.
        auto existing = [&]() -> Result<database::notes::Note> {
            auto note = TRY(database::notes::get_note(db, *note_id));
            if (!note) return fail(database::notes::note_not_found(*note_id));
            return std::move(*note);
        };
        switch (resolution) {
            case Resolution::KeepLocal:
                // Writes the note back with its own title, text and folder. Without a local note
                // there is nothing to write, and only the copy goes.
                if (note_id) {
                    const auto note = TRY(existing());
                    TRY(database::notes::update_note_fields(
                        db, *note_id, {note.title, note.content, note.folder_id}));
                }
                break;
            case Resolution::UseRemote: {
                auto parsed = note_md::parse_note_md(text, stable_id);
                if (note_id) {
                    const auto note = TRY(existing());
                    // Title and text come from the copy, but the note stays in its local folder.
                    TRY(database::notes::update_note_fields(
                        db, *note_id, {parsed.title, parsed.body, note.folder_id}));
                } else {
                    // The new note takes over the stable id from the file name, not an id of its
                    // own.
                    TRY(database::notes::insert_note_from_sync(
                        db, {std::nullopt, parsed.title, parsed.body, stable_id, false,
                             std::nullopt, false}));
                }
                break;
            }
            case Resolution::Merged:
                // Checked before any write, so a call without the text changes nothing and can be
                // repeated.
                if (!merged_content) return fail(AppError::custom("缺少合并结果内容"));
                if (note_id) {
                    const auto note = TRY(existing());
                    // Only the text is replaced; title and folder stay local. With no local note,
                    // the branch below takes the title from the copy instead.
                    TRY(database::notes::update_note_fields(
                        db, *note_id, {note.title, *merged_content, note.folder_id}));
                } else {
                    auto parsed = note_md::parse_note_md(text, stable_id);
                    TRY(database::notes::insert_note_from_sync(
                        db, {std::nullopt, parsed.title, *merged_content, stable_id, false,
                             std::nullopt, false}));
                }
                break;
        }
    }
    // Reached only once the note is written or needed no write. It gets this copy's own folder,
    // that is, one backend's.
    pull::remove_old_conflict_files(file.parent_path(), stable_id);
    return {};
}

}  // namespace velmora::services::sync_v1::conflicts
