// Where note videos live: the videos folder of the asset tree, one folder
// per note named by its decimal id, beside the images and attachments.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"

namespace velmora::services::video {

// <data_dir>/vl_assets/videos; path arithmetic only, never fails.
std::filesystem::path videos_dir(const std::filesystem::path& data_dir);

// videos_dir joined with the note id in decimal.
std::filesystem::path note_videos_dir(const std::filesystem::path& data_dir, std::int64_t note_id);

// Creates the videos folder with its parents and returns it.
Result<std::filesystem::path> ensure_videos_dir(const std::filesystem::path& data_dir);

}  // namespace velmora::services::video
