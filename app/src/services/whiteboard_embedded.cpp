/*
 * Loads, saves and restores whiteboards that live as files in a note's image folder, each scene
 * saved with a PNG preview beside it. A path from the caller is first joined to the data
 * directory, then matched to its note by the folder's name, and last checked with links followed,
 * before the scene file is read or written. Saving seals both files when the note is encrypted and
 * otherwise keeps the old scene as a version; restoring puts such a version back and hands over
 * the scene as loading does. The database and the vault key slot are passed in, and nothing is
 * held between calls.
 */
#include "services/whiteboard_embedded.h"

#include <fmt/format.h>

#include <charconv>
#include <span>
#include <system_error>

#include "crypto/crypto.h"
#include "crypto/vault.h"
#include "database/snapshots.h"
#include "services/asset_path.h"
#include "services/image.h"
#include "services/note_image.h"
#include "services/snapshot.h"
#include "services/snapshot_history.h"
#include "services/snapshot_seal.h"
#include "services/whiteboard.h"
#include "services/whiteboard_scene.h"
#include "util/byte_view.h"
#include "util/file_write.h"
#include "util/private_files.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::whiteboard {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using database::DbHandle;

nlohmann::ordered_json to_json(const EmbeddedWhiteboardSaved& saved) {
    nlohmann::ordered_json j;
    j["scene_path"] = saved.scene_path;
    j["preview_path"] = saved.preview_path;
    return j;
}

namespace {

constexpr std::string_view kSceneSuffix = ".excalidraw";
constexpr std::string_view kSealedSuffix = ".enc";

AppError bad_path(std::string_view message) {
    return AppError::invalid_input(fmt::format("白板路径非法: {}", message));
}

// Gives the joined path only; whose folder it is in and where links lead are for owning_note and
// check_file to settle.
Result<fs::path> resolve(std::string_view rel_path, const fs::path& data_dir) {
    auto joined = asset_path::safe_join_relative(rel_path, data_dir);
    if (!joined) return fail(bad_path(joined.error()));
    return *joined;
}

// The note whose image folder (vl_assets/images/<id>) holds the file
// directly as written, or none. Links are not looked at here.
std::optional<std::int64_t> owning_note(const fs::path& file, const fs::path& data_dir) {
    const fs::path folder = file.lexically_normal().parent_path();
    // The parent must be the image folder itself: vl_assets/images/42/a.excalidraw belongs to note
    // 42, while a file in images/42/sub/ has no owner.
    if (folder.parent_path() != image::images_dir(data_dir).lexically_normal()) return std::nullopt;
    const std::string name = folder.filename().string();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    // The whole name has to be the number: "42a" stops early, and a number too large for 64 bits
    // sets `ec`.
    if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
    // The number written back must equal the name, so a note has just one folder spelling.
    if (std::to_string(id) != name) return std::nullopt;  // "007", "+7"
    return id;
}

AppError outside_note_folder(std::int64_t note_id, std::string_view rel_path) {
    return bad_path(fmt::format("{} 不在笔记 {} 的图片目录内", rel_path, note_id));
}

// Every file of an embedded whiteboard is read and written only where it
// stays in its note's folder, and that folder in the data directory, once
// symbolic links are followed.
Result<void> check_file(const fs::path& file, const fs::path& data_dir) {
    auto inside = check_inside_note_folder(file, file.lexically_normal().parent_path(), data_dir);
    if (!inside) return fail(bad_path(inside.error()));
    return {};
}

// The file's stem when its name is "<stem>.excalidraw" or
// "<stem>.excalidraw.enc" with a non-empty stem.
std::optional<std::string> scene_stem(std::string_view rel_path) {
    std::string_view name = rel_path;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // The sealed suffix goes first, as it is the outer one: "images/42/wb-1.excalidraw.enc" gives
    // "wb-1", the same stem as the plain file.
    if (name.ends_with(kSealedSuffix)) name.remove_suffix(kSealedSuffix.size());
    // Equal sizes mean the name is the bare suffix, which leaves no stem.
    if (!name.ends_with(kSceneSuffix) || name.size() == kSceneSuffix.size()) return std::nullopt;
    name.remove_suffix(kSceneSuffix.size());
    return std::string(name);
}

Result<std::string> relative_path(const fs::path& path, const fs::path& data_dir) {
    auto rel = asset_path::relative_from_asset_marker(path.string(), data_dir);
    if (!rel) return fail(AppError::custom(fmt::format("{} 不在数据目录下", path.string())));
    return *rel;
}

// The file's current text for a version, or none when it is missing,
// unreadable (logged when asked), too large or blank.
std::optional<std::string> keepable_text(const fs::path& file, bool log_failure) {
    std::error_code ec;
    // A file known to be missing is the normal case of a first save and is not logged. When the
    // test itself fails, the read below is tried and reports the reason.
    if (!fs::exists(file, ec) && !ec) return std::nullopt;
    auto text = util::read_file(file);
    if (!text) {
        if (log_failure) {
            log::warn(kLogTarget, "[whiteboard] 读旧内嵌白板失败，跳过留底: {}",
                      text.error().display());
        }
        return std::nullopt;
    }
    if (text->size() > snapshot::kMaxSnapshotBytes) return std::nullopt;
    if (vl_core::trim_white_space(*text).empty()) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Both path checks come before the read, so a path that is not a whiteboard of some note is
// refused without its contents being touched.
Result<std::string> load_embedded_scene(const state::VaultKeySlot& slot, const fs::path& data_dir,
                                        std::string_view rel_path) {
    const fs::path file = TRY(resolve(rel_path, data_dir));
    auto owner = owning_note(file, data_dir);
    if (!owner || !scene_stem(rel_path)) {
        return fail(bad_path(fmt::format("{} 不是笔记图片目录中的白板文件", rel_path)));
    }
    TRY(check_file(file, data_dir));
    const std::string bytes = TRY(image::read_image_bytes(slot, file));
    // Checked ahead of the JSON reader, so bytes that are no text get a message of their own.
    if (!vl_core::utf8::is_valid(bytes)) {
        return fail(AppError::custom("白板文件不是合法 UTF-8: invalid utf-8 sequence"));
    }
    Scene scene = TRY(validate_scene(bytes));
    inline_asset_files(scene, slot, data_dir, file.lexically_normal().parent_path());
    return scene_text(scene);
}

// With `rel_path` an existing whiteboard is saved under its stem; without it a new one is made in
// the note's folder. The paths returned are the ones to use from then on, since the suffix follows
// the note's present encryption and may differ from the path passed in.
Result<EmbeddedWhiteboardSaved> save_embedded_whiteboard(
    DbHandle& db, const state::VaultKeySlot& slot, const fs::path& data_dir, std::int64_t note_id,
    std::optional<std::string> rel_path, std::string_view scene_in, std::string_view preview) {
    // A malformed scene ends the save here, before any file or version is written.
    Scene scene = TRY(validate_scene(scene_in));
    // Works on the parsed scene and has to precede scene_text, so that the text stored below is
    // the changed one.
    externalize_data_url_files(scene, db, slot, data_dir, note_id);
    const std::string text = TRY(scene_text(scene));

    // The note decides on the suffix, not the path: "a.excalidraw" in an encrypted note is written
    // as "a.excalidraw.enc".
    const bool encrypted = TRY(database::notes::is_note_encrypted(db, note_id));
    const std::string_view suffix = encrypted ? kSealedSuffix : std::string_view();

    fs::path folder;
    std::string stem;
    if (rel_path) {
        auto named = scene_stem(*rel_path);
        if (!named) {
            return fail(
                AppError::invalid_input(fmt::format("无法从白板路径解析出文件名: {}", *rel_path)));
        }
        stem = std::move(*named);
        const fs::path file = TRY(resolve(*rel_path, data_dir));
        folder = file.lexically_normal().parent_path();
        if (folder.empty()) return fail(AppError::invalid_input("白板路径没有父目录"));
        // An empty optional is unequal to every id, so a path outside all note folders is refused
        // along with one in another note's folder.
        if (owning_note(file, data_dir) != note_id) {
            return fail(outside_note_folder(note_id, *rel_path));
        }
    } else {
        // The fresh UUID gives each new whiteboard a name of its own, so it does not land on an
        // existing file.
        stem = fmt::format("wb-{}", vl_core::new_uuid_v4());
        folder = image::note_images_dir(data_dir, note_id);
    }
    // Scene and preview share the stem: "wb-1.excalidraw" goes with "wb-1.png", and both take
    // ".enc" when sealed.
    const fs::path scene_file = folder / fmt::format("{}.{}{}", stem, "excalidraw", suffix);
    const fs::path preview_file = folder / fmt::format("{}.png{}", stem, suffix);
    // Checked before the folder is created: nothing may be made outside.
    TRY(check_file(scene_file, data_dir));
    TRY(check_file(preview_file, data_dir));

    std::error_code ec;
    util::create_private_dirs(folder, ec);
    if (ec) return fail(AppError::io(ec));

    std::string scene_bytes = text;
    // Sealed in memory before the file is replaced; if sealing fails, the scene on disk stays as
    // it was.
    if (encrypted) {
        auto sealed = TRY(crypto::encrypt_with_vault_key(slot, util::byte_view(text)));
        scene_bytes.assign(sealed.begin(), sealed.end());
    }

    // Has to run before replace_file, which overwrites the text to be kept. A new whiteboard has
    // no earlier text, and encrypted notes keep no version here.
    if (rel_path && !encrypted) {
        if (auto previous = keepable_text(scene_file, true)) {
            snapshot::auto_snapshot_embedded(db, note_id, *rel_path, *previous);
        }
    }
    TRY(util::replace_file(scene_file, scene_bytes));

    auto decoded = crypto::base64_decode(preview);
    if (!decoded) {
        return fail(
            AppError::invalid_input(fmt::format("预览图 base64 解码失败: {}", decoded.error())));
    }
    std::string preview_bytes(decoded->begin(), decoded->end());
    // The preview shows the scene's content, so it is sealed by the same rule as the scene.
    if (encrypted) {
        auto sealed = TRY(crypto::encrypt_with_vault_key(slot, util::byte_view(preview_bytes)));
        preview_bytes.assign(sealed.begin(), sealed.end());
    }
    TRY(util::replace_file(preview_file, preview_bytes));

    return EmbeddedWhiteboardSaved{TRY(relative_path(scene_file, data_dir)),
                                   TRY(relative_path(preview_file, data_dir))};
}

// Refuses in turn a version that does not exist, one of another note, an encrypted note and an
// unfit target; only after that is the current text kept and the file replaced.
Result<std::string> restore_embedded_whiteboard_snapshot(
    DbHandle& db, const state::VaultKeySlot& slot, const fs::path& data_dir, std::int64_t note_id,
    std::string_view rel_path, std::int64_t snapshot_id) {
    auto version = TRY(database::snapshots::get_snapshot(db, snapshot_id));
    if (!version) {
        return fail(AppError::not_found(fmt::format("历史版本 {} 不存在", snapshot_id)));
    }
    // The snapshot id alone could name any note's version, so its owner is compared with the note
    // being restored.
    if (version->note_id != note_id) {
        return fail(AppError::invalid_input("该历史版本不属于这条笔记"));
    }
    if (TRY(database::notes::is_note_encrypted(db, note_id))) {
        return fail(AppError::invalid_input("加密笔记的内嵌白板暂不支持恢复历史版本"));
    }
    const fs::path file = TRY(resolve(rel_path, data_dir));
    // The restore writes plain scene text, so only a plain scene file of the
    // note's own folder may be its target.
    if (owning_note(file, data_dir) != note_id || !scene_stem(rel_path) ||
        std::string_view(rel_path).ends_with(kSealedSuffix)) {
        return fail(outside_note_folder(note_id, rel_path));
    }
    TRY(check_file(file, data_dir));

    // Opened before anything is changed, so a version that cannot be opened leaves both the file
    // and the history as they were.
    auto content = TRY(snapshot::open_version_content(slot, version->content, version->byte_size));
    // The text about to be replaced becomes a version itself, so the restore can be undone. A
    // missing or blank file adds none.
    if (auto current = keepable_text(file, false)) {
        snapshot::insert_snapshot(db, note_id, *current, "before_restore", rel_path);
    }
    // Only the verdict is used. The version's own text is written, not the parsed scene turned
    // back into text.
    TRY(validate_scene(content));
    TRY(util::replace_file(file, content));
    // Read back through the normal load, so the caller gets the scene in the same form as when it
    // is opened.
    return load_embedded_scene(slot, data_dir, rel_path);
}

}  // namespace velmora::services::whiteboard
