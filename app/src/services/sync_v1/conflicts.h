// The conflict copies of all backends, listed beside the local notes, and
// their resolution: keep the local note, take the remote version, or save a
// merged text. Nothing outside the "sync_conflicts" folder of the
// application data folder is ever read, written or deleted here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::sync_v1::conflicts {

inline constexpr const char* kConflictsFolder = "sync_conflicts";

// One listed conflict copy.
struct ConflictItem {
    std::int64_t backend_id = 0;
    std::string backend_name;
    std::string stable_id;
    std::optional<std::int64_t> note_id;
    std::string title;
    std::string conflict_file_path;
    std::string conflict_file_name;
    std::optional<std::string> detected_at;
    std::string local_content;
    std::string remote_content;
    bool encrypted = false;
    bool note_missing_locally = false;
};

// camelCase keys in the record's order.
nlohmann::ordered_json to_json(const ConflictItem& item);

// The note a conflict copy belongs to, from its file name: one trailing
// ".md" removed, then the part before the first "_" (older copies carry a
// suffix after it).
std::string stable_id_of_file(std::string_view file_name);

// Every ".md" copy of every backend's folder, backends by id, files in the
// folder's listing order. Folders that are missing or unreadable are passed
// over; a failing note read ends the listing.
Result<std::vector<ConflictItem>> list_conflicts(database::DbHandle& db,
                                                 const std::filesystem::path& app_data_dir);

enum class Resolution { KeepLocal, UseRemote, Merged };

// "keep_local", "use_remote", "merged"; none for any other text.
std::optional<Resolution> parse_resolution(std::string_view text);

// Settles the conflict copy at `conflict_file_path` (which must lie inside
// the conflicts folder) and then removes the note's copies from its folder.
// A failure leaves the copy in place.
Result<void> resolve_conflict(database::DbHandle& db, const std::filesystem::path& app_data_dir,
                              std::string_view conflict_file_path, Resolution resolution,
                              const std::optional<std::string>& merged_content);

}  // namespace velmora::services::sync_v1::conflicts
