// The OCR engine's program path: found once at start-up and recorded for the
// life of the process. Availability is the recorded path's file still being
// there, so removing the engine while the program runs is noticed.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora::commands::ocr {

// Records the engine's path; only the first call takes effect. True when this
// call recorded it.
bool set_ocr_engine_path(std::filesystem::path path);

// The recorded path, none while nothing was recorded.
std::optional<std::filesystem::path> ocr_engine_path();

// True when a path was recorded and that file still exists; never fails.
bool ocr_engine_available();

}  // namespace velmora::commands::ocr
