// Whiteboard notes: a note whose content is a drawing scene as compact JSON.
// On the way in, pasted images move out of the scene into files of the note,
// text elements that name a note through a wiki link point at it, the
// scene's words are kept for search and an automatic version is taken; on
// the way out the images go back into the scene as data URLs, so the editor
// never reads files itself. Also the versions of a whiteboard and the
// editor's shape library, one file in the data directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::whiteboard {

using Scene = nlohmann::ordered_json;

inline constexpr const char* kLogTarget = "velmora_lib::services::whiteboard";
inline constexpr std::string_view kLibraryFileName = "whiteboard-library.excalidrawlib";
inline constexpr std::string_view kStoredImagePrefix = "vl-asset://";
inline constexpr std::string_view kNoteLinkPrefix = "#/notes/";

// The scene of a new whiteboard, and of any stored text that is blank.
Scene default_scene();

// Compact JSON text; Json when a string of the scene cannot be written.
Result<std::string> scene_text(const Scene& scene);

// Moves every inline base64 image of `files` into a file of the note and
// points the entry at it ("vl-asset://" and the path below the data
// directory). An image that cannot be stored stays inline; never fails.
void externalize_data_url_files(Scene& scene, database::DbHandle& db,
                                const state::VaultKeySlot& slot,
                                const std::filesystem::path& data_dir, std::int64_t note_id);

// Puts stored images back inline as data URLs. Only files inside
// `image_dir` (a note's own image folder) are read: a scene cannot name
// another note's or the program's own files. A reference that is refused or
// cannot be read stays as it is; never fails.
void inline_asset_files(Scene& scene, const state::VaultKeySlot& slot,
                        const std::filesystem::path& data_dir,
                        const std::filesystem::path& image_dir);

// Whether `path` may be read or written as a file of the note folder `dir`:
// it lies below `dir` as written and, with symbolic links resolved, below
// `dir` resolved, which itself lies inside the data directory resolved. The
// refusal text otherwise.
std::expected<void, std::string> check_inside_note_folder(const std::filesystem::path& path,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& data_dir);

// Stores a whiteboard note's scene: check, images out, element links,
// automatic version, the update of content and search text, then the note's
// links. NotFound when the note is not a whiteboard.
Result<void> save_scene(database::DbHandle& db, const state::VaultKeySlot& slot,
                        const std::filesystem::path& data_dir, std::int64_t note_id,
                        std::string_view scene_text);

// A new whiteboard note with the empty scene, last in its folder. A title
// that is absent or blank becomes "白板 <local date and minute>".
Result<database::notes::Note> create_whiteboard(database::DbHandle& db,
                                                std::optional<std::string> title,
                                                std::optional<std::int64_t> folder_id);

// The stored scene of a note with its images inline.
Result<std::string> get_whiteboard_scene(database::DbHandle& db, const state::VaultKeySlot& slot,
                                         const std::filesystem::path& data_dir, std::int64_t id);

// The scene a version holds, with its images (files of the version's note)
// inline; blank content gives the empty scene.
Result<std::string> get_snapshot_scene(database::DbHandle& db, const state::VaultKeySlot& slot,
                                       const std::filesystem::path& data_dir,
                                       std::int64_t snapshot_id);

// Keeps the current scene as a "before_restore" version and saves the
// version's scene in its place.
Result<void> restore_whiteboard_snapshot(database::DbHandle& db, const state::VaultKeySlot& slot,
                                         const std::filesystem::path& data_dir,
                                         std::int64_t note_id, std::int64_t snapshot_id);

// The library file's text, or "" before the first save.
Result<std::string> get_library(const std::filesystem::path& data_dir);
// Checks that the text is a JSON object with a libraryItems array and
// stores it unchanged.
Result<void> save_library(const std::filesystem::path& data_dir, std::string_view content);

}  // namespace velmora::services::whiteboard
