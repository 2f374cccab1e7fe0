// Whiteboards embedded in ordinary notes: a scene kept in a file of the
// note's image folder ("wb-<uuid>.excalidraw", sealed as ".excalidraw.enc"
// while the note is encrypted) with a PNG preview beside it. The note's text
// refers to the file by its path below the data directory; that path, as the
// UI passes it, names the file's version series in the note's history.
// Files are only ever read from and written to the owning note's image
// folder, and only where that folder stays inside the data directory once
// symbolic links are followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::whiteboard {

struct EmbeddedWhiteboardSaved {
    std::string scene_path;    // below the data directory, "/" separators
    std::string preview_path;  // the same form
};

nlohmann::ordered_json to_json(const EmbeddedWhiteboardSaved& saved);

// The scene of an embedded file with its images inline. The file must be a
// scene file (".excalidraw" or ".excalidraw.enc") in a note's image folder.
Result<std::string> load_embedded_scene(const state::VaultKeySlot& slot,
                                        const std::filesystem::path& data_dir,
                                        std::string_view rel_path);

// Writes the scene (images moved out first) and its preview (standard
// base64) into the note's image folder: into a new "wb-<uuid>" pair without
// `rel_path`, over the named file with it, after keeping the file's previous
// text as an automatic version.
Result<EmbeddedWhiteboardSaved> save_embedded_whiteboard(
    database::DbHandle& db, const state::VaultKeySlot& slot, const std::filesystem::path& data_dir,
    std::int64_t note_id, std::optional<std::string> rel_path, std::string_view scene,
    std::string_view preview);

// Keeps the file's current text as a "before_restore" version, writes the
// version's scene over the file and answers it as loaded again.
Result<std::string> restore_embedded_whiteboard_snapshot(
    database::DbHandle& db, const state::VaultKeySlot& slot, const std::filesystem::path& data_dir,
    std::int64_t note_id, std::string_view rel_path, std::int64_t snapshot_id);

}  // namespace velmora::services::whiteboard
