/*
 * Turns whiteboard scenes between the editor's form, with images as data URLs, and the stored
 * form, where images are files and the scene holds references to them. save_scene is the path by
 * which an edited scene reaches a note: create_whiteboard inserts only the empty scene, and a
 * restore ends in a save. The readers for a note and for a version share scene_with_images_inline.
 * Image steps log a failure and leave the entry as it was, while a scene that fails validation or
 * a missing note ends the call with an error. The shape library stands apart from notes and is
 * kept as one text file.
 */
#include "services/whiteboard_scene.h"

#include <fmt/format.h>

#include <ctime>
#include <span>
#include <system_error>

#include "crypto/crypto.h"
#include "database/links.h"
#include "database/snapshots.h"
#include "services/asset_path.h"
#include "services/note_image.h"
#include "services/snapshot.h"
#include "services/snapshot_history.h"
#include "services/snapshot_seal.h"
#include "services/whiteboard.h"
#include "util/file_write.h"
#include "util/hash.h"
#include "util/local_time.h"
#include "util/private_files.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::whiteboard {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using database::DbHandle;

// Scene keeps its keys in insertion order, so repeated calls give the same text and the same
// content hash.
Scene default_scene() {
    Scene scene = Scene::object();
    scene["type"] = "excalidraw";
    scene["version"] = 2;
    scene["source"] = "velmora";
    scene["elements"] = Scene::array();
    // The double braces matter: a list holding one string-and-value pair becomes an object, while
    // single braces would give a two-element array.
    scene["appState"] = Scene{{"viewBackgroundColor", "#ffffff"}};
    scene["files"] = Scene::object();
    return scene;
}

// dump() throws on a string that is not valid UTF-8. The catch turns that into an error result, so
// callers can pass it on with TRY.
Result<std::string> scene_text(const Scene& scene) {
    try {
        return scene.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::json(parser_message(e.what())));
    }
}

namespace {

// ---- images ------------------------------------------------------------------

std::string_view extension_for(std::string_view mime) {
    // Any other type, an empty one included, falls through to "png". The extension does not decide
    // the type on the way back: inline_asset_files takes that from the entry's mimeType.
    if (mime == "image/jpeg") return "jpg";
    if (mime == "image/gif") return "gif";
    if (mime == "image/webp") return "webp";
    if (mime == "image/svg+xml") return "svg";
    if (mime == "image/bmp") return "bmp";
    return "png";
}

// File ids come from the scene, which may have come from anywhere; only a
// plain token may become a file name.
bool is_safe_file_id(std::string_view id) {
    // Dots and slashes fail the test, so "img_1-a" passes while "../x" and "a.png" do not. The
    // length limit counts bytes.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The pointer leads into the scene itself, so callers replace an image by assigning through it.
// Null means the entry is not an object or has no string dataURL, and callers skip it.
std::string* data_url_of(Scene& entry) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find("dataURL");
    if (it == entry.end() || !it->is_string()) return nullptr;
    return it->get_ptr<std::string*>();
}

}  // namespace

// Two checks in turn: the first compares the paths as text with "." and ".." folded away, the
// second follows symbolic links. The text check alone would let through a link inside the folder
// that leads elsewhere.
std::expected<void, std::string> check_inside_note_folder(const fs::path& path, const fs::path& dir,
                                                          const fs::path& data_dir) {
    const fs::path normal_path = path.lexically_normal();
    const fs::path normal_dir = dir.lexically_normal();
    const fs::path below = normal_path.lexically_relative(normal_dir);
    // With the folder /d/7, the path /d/7/../8/a.png folds to /d/8/a.png and is refused here. The
    // folder itself is refused too, since its relative path is ".".
    if (!asset_path::path_within(normal_path, normal_dir) || below.empty() || below == ".") {
        return std::unexpected(
            fmt::format("{} 不在笔记图片目录 {} 内", path.string(), dir.string()));
    }
    auto real_dir = asset_path::resolve_within(dir, data_dir);
    if (!real_dir) return std::unexpected(real_dir.error());
    // Measured against the resolved folder, so the file must stay in this note's folder and not
    // merely somewhere in the data directory.
    auto real_path = asset_path::resolve_within(path, *real_dir);
    if (!real_path) return std::unexpected(real_path.error());
    return {};
}

void externalize_data_url_files(Scene& scene, DbHandle& db, const state::VaultKeySlot& slot,
                                const fs::path& data_dir, std::int64_t note_id) {
    if (!scene.is_object()) return;
    auto files = scene.find("files");
    if (files == scene.end() || !files->is_object()) return;
    for (auto& [file_id, entry] : files->items()) {
        std::string* url = data_url_of(entry);
        if (!url || !url->starts_with("data:")) continue;
        // For "data:image/jpeg;base64,AAAA" the rest starts after the five characters of "data:",
        // the header is "image/jpeg;base64", the payload "AAAA", and dropping the seven characters
        // of ";base64" leaves "image/jpeg". These views point into *url, so it may be reassigned
        // only once they are no longer needed.
        std::string_view rest = std::string_view(*url).substr(5);
        auto comma = rest.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view header = rest.substr(0, comma);
        std::string_view payload = rest.substr(comma + 1);
        // Data URLs in another encoding stay inline as they are.
        if (!header.ends_with(";base64")) continue;
        std::string_view mime = header.substr(0, header.size() - 7);

        auto bytes = crypto::base64_decode(payload);
        if (!bytes) {
            log::warn(kLogTarget, "白板图片 {} base64 解码失败，保留内联: {}", file_id,
                      bytes.error());
            continue;
        }
        // An id that cannot be a file name gets a random one. The key in `files` does not change,
        // so elements that refer to the image by that id still find it.
        const std::string stem =
            is_safe_file_id(file_id) ? file_id : "img-" + vl_core::new_uuid_v4();
        const std::string name = fmt::format("{}.{}", stem, extension_for(mime));
        auto written = image::save_note_image(
            db, slot, data_dir, note_id, name,
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!written) {
            log::warn(kLogTarget, "白板图片 {} 落盘失败，保留内联: {}", file_id,
                      written.error().display());
            continue;
        }
        // The reference is built from the path the store reports, not from `name`, and is
        // relative, so it does not tie the scene to the data directory's present location.
        auto relative = asset_path::relative_from_asset_marker(written->string(), data_dir);
        if (!relative) {
            log::warn(kLogTarget, "白板图片 {} 落在数据目录外，保留内联: {}", file_id,
                      written->string());
            continue;
        }
        *url = fmt::format("{}{}", kStoredImagePrefix, *relative);
    }
}

void inline_asset_files(Scene& scene, const state::VaultKeySlot& slot, const fs::path& data_dir,
                        const fs::path& image_dir) {
    if (!scene.is_object()) return;
    auto files = scene.find("files");
    if (files == scene.end() || !files->is_object()) return;
    for (auto& [file_id, entry] : files->items()) {
        std::string* url = data_url_of(entry);
        if (!url || !url->starts_with(kStoredImagePrefix)) continue;
        const std::string relative = url->substr(kStoredImagePrefix.size());
        // The reference is text from the scene, so it is first joined below the data directory and
        // then held to the note's folder. Either refusal ends up in `path` and takes the same
        // warning below.
        auto path = asset_path::safe_join_relative(relative, data_dir);
        if (path) {
            if (auto inside = check_inside_note_folder(*path, image_dir, data_dir); !inside)
                path = std::unexpected(inside.error());
        }
        if (!path) {
            log::warn(kLogTarget, "白板图片 {} 的相对路径非法({}): {}", file_id, relative,
                      path.error());
            continue;
        }
        auto bytes = image::read_image_bytes(slot, *path);
        if (!bytes) {
            log::warn(kLogTarget, "白板图片 {} 读取失败，保留引用: {}", file_id,
                      bytes.error().display());
            continue;
        }
        auto mime = entry.find("mimeType");
        const std::string type =
            (mime != entry.end() && mime->is_string()) ? mime->get<std::string>() : "image/png";
        *url =
            fmt::format("data:{};base64,{}", type,
                        crypto::base64_encode(std::span(
                            reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    }
}

namespace {

// The first wiki link of the text that names a note, as an id.
std::optional<std::int64_t> first_linked_note(DbHandle& db, std::string_view text) {
    // Links are tried in text order. One with an id wins without a lookup; a title that finds no
    // note, or whose lookup fails, is passed over for the next link.
    for (const auto& link : database::links::parse_wiki_links(text)) {
        if (link.id) return link.id;
        auto found = database::links::find_note_id_by_title(db, link.target);
        if (found && *found) return **found;
    }
    return std::nullopt;
}

// Keeps each text element's link in step with its words: a wiki link resolving to note 42 sets
// "#/notes/42", replacing whatever link was there.
void link_text_elements(Scene& scene, DbHandle& db) {
    auto elements = scene.find("elements");
    if (elements == scene.end() || !elements->is_array()) return;
    for (auto& element : *elements) {
        if (!element.is_object()) continue;
        auto type = element.find("type");
        if (type == element.end() || !type->is_string() || *type != "text") continue;
        auto text = element.find("text");
        const std::string words =
            (text != element.end() && text->is_string()) ? text->get<std::string>() : "";
        if (auto id = first_linked_note(db, words)) {
            element["link"] = fmt::format("{}{}", kNoteLinkPrefix, *id);
            continue;
        }
        // With no note named any more, only a link of the "#/notes/" form is cleared; a web
        // address set on the element stays.
        auto link = element.find("link");
        if (link != element.end() && link->is_string() &&
            link->get_ref<const std::string&>().starts_with(kNoteLinkPrefix)) {
            *link = nullptr;
        }
    }
}

Result<std::string> scene_with_images_inline(std::string_view stored,
                                             const state::VaultKeySlot& slot,
                                             const fs::path& data_dir, std::int64_t note_id) {
    if (vl_core::trim_white_space(stored).empty()) return scene_text(default_scene());
    Scene scene = TRY(validate_scene(stored));
    inline_asset_files(scene, slot, data_dir, image::note_images_dir(data_dir, note_id));
    return scene_text(scene);
}

}  // namespace

// The order matters: images leave the scene before the text is made, so neither the row nor its
// hash carries their data, and element links are set before serializing so that they are stored.
Result<void> save_scene(DbHandle& db, const state::VaultKeySlot& slot, const fs::path& data_dir,
                        std::int64_t note_id, std::string_view text) {
    Scene scene = TRY(validate_scene(text));
    externalize_data_url_files(scene, db, slot, data_dir, note_id);
    link_text_elements(scene, db);
    // It is given only the note's id, so it has to run before the UPDATE replaces the content it
    // should preserve.
    snapshot::auto_snapshot(db, note_id);

    const std::string words = scene_search_text(scene);
    const std::string content = TRY(scene_text(scene));
    const std::string hash = util::sha256_hex(content);
    {
        // The block releases the connection guard before the link update, which is handed `db` and
        // not the held connection.
        auto guard = TRY(database::lock_conn(db));
        auto changed = TRY(guard->execute(
            "UPDATE notes SET content = ?1, search_text = ?2, content_hash = ?3, "
            "updated_at = datetime('now', 'localtime') WHERE id = ?4 AND note_type = ?5",
            content, words, hash, note_id, "whiteboard"));
        if (changed == 0) {
            return fail(
                AppError::not_found(fmt::format("白板 {} 不存在，或该笔记不是白板类型", note_id)));
        }
    }
    // The scene is already stored at this point, so a failure here is logged and the save still
    // succeeds.
    if (auto linked = database::links::update_links_from_content(db, note_id, words); !linked) {
        log::warn(kLogTarget, "[whiteboard] 重建白板 {} 的双链失败: {}", note_id,
                  linked.error().display());
    }
    return {};
}

Result<database::notes::Note> create_whiteboard(DbHandle& db, std::optional<std::string> title,
                                                std::optional<std::int64_t> folder_id) {
    const std::string content = TRY(scene_text(default_scene()));
    std::string name = title ? std::string(vl_core::trim_white_space(*title)) : std::string();
    if (name.empty()) name = fmt::format("白板 {}", util::local_time_text("%Y-%m-%d %H:%M"));
    const std::string normalized = database::links::normalize_title(name);
    const std::string hash = util::sha256_hex(content);
    const std::string uuid = vl_core::new_uuid_v4();

    // The guard is held through the read at the end, so last_insert_rowid() still names this row
    // and not another caller's insert.
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    // New notes go 1000 past the highest sort_order among the folder's undeleted notes: 2000 gives
    // 3000, and an empty folder gives -1000 + 1000 = 0. COALESCE to -1 makes notes without a
    // folder compare equal, which NULL = NULL would not.
    TRY(conn.execute(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, note_type, search_text, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "COALESCE((SELECT MAX(sort_order) FROM notes WHERE COALESCE(folder_id, -1) = "
        "COALESCE(?3, -1) AND is_deleted = 0), -1000) + 1000)",
        name, content, folder_id, normalized, hash, uuid, "whiteboard", ""));
    return TRY(database::notes::get_note_on_conn(conn, conn.last_insert_rowid()));
}

Result<std::string> get_whiteboard_scene(DbHandle& db, const state::VaultKeySlot& slot,
                                         const fs::path& data_dir, std::int64_t id) {
    auto note = TRY(database::notes::get_note(db, id));
    if (!note) return fail(AppError::not_found(fmt::format("白板 {} 不存在", id)));
    return scene_with_images_inline(note->content, slot, data_dir, id);
}

Result<std::string> get_snapshot_scene(DbHandle& db, const state::VaultKeySlot& slot,
                                       const fs::path& data_dir, std::int64_t snapshot_id) {
    auto version = TRY(snapshot::read_snapshot(db, slot, snapshot_id));
    if (!version) {
        return fail(AppError::not_found(fmt::format("历史版本 {} 不存在", snapshot_id)));
    }
    // The folder comes from the version's own note, because the caller passes no note id.
    return scene_with_images_inline(version->content, slot, data_dir, version->note_id);
}

Result<void> restore_whiteboard_snapshot(DbHandle& db, const state::VaultKeySlot& slot,
                                         const fs::path& data_dir, std::int64_t note_id,
                                         std::int64_t snapshot_id) {
    auto version = TRY(database::snapshots::get_snapshot(db, snapshot_id));
    if (!version) {
        return fail(AppError::not_found(fmt::format("历史版本 {} 不存在", snapshot_id)));
    }
    if (version->note_id != note_id) {
        return fail(AppError::invalid_input("该历史版本不属于这块白板"));
    }
    // The save would write the version's scene in clear beside the sealed one.
    auto note = TRY(database::notes::get_note(db, note_id));
    if (note && note->is_encrypted) {
        return fail(AppError::invalid_input("加密笔记暂不支持恢复历史版本"));
    }
    // Opened before the current scene is kept, so a version that cannot be opened leaves no extra
    // entry in the history. Its stored image references pass through save_scene unchanged, as they
    // do not start with "data:".
    auto content = TRY(snapshot::open_version_content(slot, version->content, version->byte_size));
    snapshot::snapshot_before_restore(db, note_id);
    return save_scene(db, slot, data_dir, note_id, content);
}

namespace {

// The library file, where it stays inside the data directory once symbolic
// links are followed.
Result<fs::path> library_file(const fs::path& data_dir) {
    const fs::path file = data_dir / kLibraryFileName;
    if (auto inside = asset_path::resolve_within(file, data_dir); !inside) {
        return fail(AppError::custom(fmt::format("素材库文件位置非法: {}", inside.error())));
    }
    return file;
}

}  // namespace

Result<std::string> get_library(const fs::path& data_dir) {
    const fs::path file = TRY(library_file(data_dir));
    std::error_code ec;
    // Only a definite absence gives the empty text. If the check itself fails, the read goes ahead
    // and reports the error.
    if (!fs::exists(file, ec) && !ec) return std::string();
    return util::read_file(file);
}

Result<void> save_library(const fs::path& data_dir, std::string_view content) {
    const nlohmann::ordered_json library = TRY(read_page_json(content, "素材库"));
    // find() is used only on an object; otherwise end() fills in and the first test below refuses
    // the text.
    auto items = library.is_object() ? library.find("libraryItems") : library.end();
    if (!library.is_object() || items == library.end() || !items->is_array()) {
        return fail(AppError::invalid_input("素材库缺少 libraryItems 数组"));
    }
    std::error_code ec;
    util::create_private_dirs(data_dir, ec);
    if (ec) return fail(AppError::io(ec));
    // Writes the caller's text and not a dump of the parsed JSON, which served only for the check.
    return util::replace_file(TRY(library_file(data_dir)), content);
}

}  // namespace velmora::services::whiteboard
