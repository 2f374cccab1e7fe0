// Custom reminder sounds: plain audio files in the folder "reminder-sounds"
// of the application data folder (never the relocatable notes data
// directory). There is no index: every file there with an accepted audio
// extension is one sound, named by its file name. Nothing here touches the
// database or takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velmora::services::reminder_sound {

inline constexpr std::string_view kSoundFolder = "reminder-sounds";
// Accepted extensions after lower-casing, in the order messages list them.
inline constexpr std::array<std::string_view, 7> kAudioExtensions = {"mp3", "wav",  "ogg", "m4a",
                                                                     "aac", "webm", "oga"};
inline constexpr std::uint64_t kMaxSoundBytes = 8ull * 1024 * 1024;

struct CustomSound {
    std::string file_name;     // with extension
    std::string display_name;  // display_name_of(file_name)
    std::string path;          // absolute, invalid UTF-8 replaced
    std::uint64_t size = 0;
};

// {file_name, display_name, path, size}.
nlohmann::ordered_json to_json(const CustomSound& sound);

// <app_data_dir>/reminder-sounds/<name trimmed>, or InvalidInput
// "非法的提示音文件名: {}" (the name as passed) for a name that is empty
// after trimming, "." or "..", or holds "/", "\" or NUL. The file need not
// exist.
Result<std::filesystem::path> sound_path(const std::filesystem::path& app_data_dir,
                                         std::string_view name);

// The file name before its last "."; the whole name without a "." or when
// the only "." that counts is its first character.
std::string display_name_of(std::string_view file_name);

// Copies the audio file `source` into the folder under a free name built
// from its stem and lower-cased extension. All checks come before anything
// is written; an existing file is never replaced.
Result<CustomSound> import_sound(const std::filesystem::path& app_data_dir,
                                 const std::string& source);

// The sounds in the folder, by display name (byte order); empty when the
// folder does not exist.
Result<std::vector<CustomSound>> list_sounds(const std::filesystem::path& app_data_dir);

// The absolute path of an existing sound, or NotFound "提示音文件已不存在: {}".
Result<std::string> resolve_sound(const std::filesystem::path& app_data_dir,
                                  std::string_view file_name);

// Removes the sound; a missing file counts as removed.
Result<void> delete_sound(const std::filesystem::path& app_data_dir, std::string_view file_name);

}  // namespace velmora::services::reminder_sound
