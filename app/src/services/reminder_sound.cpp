// Importing, listing, resolving and deleting custom reminder sounds.
#include "services/reminder_sound.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "services/attachment.h"
#include "services/data_dir.h"
#include "util/local_time.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::reminder_sound {

namespace fs = std::filesystem;

namespace {

// Counters tried after the plain name before the time stamp takes over.
constexpr int kLastCounter = 998;

// The list holds lower-case names without a dot, so the argument has to come from lower_extension;
// the empty string that stands for no extension matches nothing and is refused.
bool is_audio_extension(std::string_view lower_extension) {
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), lower_extension) !=
           kAudioExtensions.end();
}

// The lower-cased extension of a file name; empty when it has none or the
// name is not valid UTF-8.
std::string lower_extension(const std::string& file_name) {
    if (!vl_core::utf8::is_valid(file_name)) return {};
    auto split = attachment::split_extension(file_name);
    return split.extension ? vl_core::to_lower(*split.extension) : std::string();
}

// Tries bell.mp3, then bell-1.mp3 and so on up to bell-998.mp3, and at last a name with the
// current milliseconds. The name is free when it is looked up, but nothing reserves it;
// import_sound leaves the creation of the file to copy_to_new_file.
fs::path free_name(const fs::path& folder, const std::string& stem, const std::string& ext) {
    fs::path path = folder / fmt::format("{}.{}", stem, ext);
    for (int n = 1; n <= kLastCounter && util::entry_exists(path); ++n)
        path = folder / fmt::format("{}-{}.{}", stem, n, ext);
    // The loop tests the name built in the round before, so when it runs out, the name with
    // counter 998 exists but has not been tested yet. This check covers it.
    if (util::entry_exists(path))
        path = folder / fmt::format("{}-{}.{}", stem, util::now_millis(), ext);
    return path;
}

}  // namespace

nlohmann::ordered_json to_json(const CustomSound& sound) {
    nlohmann::ordered_json j;
    j["file_name"] = sound.file_name;
    j["display_name"] = sound.display_name;
    j["path"] = sound.path;
    j["size"] = sound.size;
    return j;
}

Result<fs::path> sound_path(const fs::path& app_data_dir, std::string_view name) {
    std::string_view trimmed = vl_core::trim_white_space(name);
    // The name must stay a single component directly below the sound folder, because resolve_sound
    // and delete_sound reach the disk through it. The explicit length 3 keeps the NUL in the set;
    // without it the view would end before that character.
    if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
        trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return fail(AppError::invalid_input(fmt::format("非法的提示音文件名: {}", name)));
    }
    return app_data_dir / kSoundFolder / std::string(trimmed);
}

// bell.old.mp3 gives bell.old, while .mp3 comes back whole.
std::string display_name_of(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

Result<CustomSound> import_sound(const fs::path& app_data_dir, const std::string& source) {
    std::error_code ec;
    // With ec passed in, a file that cannot be examined gives false instead of an exception and is
    // reported as not found too.
    if (!fs::is_regular_file(source, ec))
        return fail(AppError::not_found(fmt::format("源文件不存在: {}", source)));
    std::string source_name = fs::path(source).filename().string();
    std::string ext = lower_extension(source_name);
    if (!is_audio_extension(ext)) {
        return fail(AppError::invalid_input(fmt::format("不支持的音频格式 .{}（支持 {}）", ext,
                                                        fmt::join(kAudioExtensions, " / "))));
    }
    auto size = fs::file_size(source, ec);
    if (ec) return fail(AppError::io(ec));
    // The limit itself is allowed: 8388608 bytes pass, one more is refused. The message divides by
    // 1048576, so 9437184 bytes show as 9.0 MB.
    if (size > kMaxSoundBytes) {
        return fail(AppError::invalid_input(fmt::format("音频文件过大（{:.1f} MB），上限 {} MB",
                                                        static_cast<double>(size) / 1048576.0,
                                                        kMaxSoundBytes / 1048576)));
    }
    if (size == 0) return fail(AppError::invalid_input("音频文件是空的"));

    fs::path folder = app_data_dir / kSoundFolder;
    util::create_private_dirs(folder, ec);
    if (ec) return fail(AppError::io(ec));
    std::string stem(attachment::split_extension(source_name).stem);
    if (!vl_core::utf8::is_valid(stem)) stem = "提示音";
    stem = attachment::sanitize_file_name(stem);
    fs::path target = free_name(folder, stem, ext);
    TRY(attachment::copy_to_new_file(source, target));

    CustomSound sound;
    // The names are read back from target because free_name may have added a counter: a second
    // bell.mp3 is stored as bell-1.mp3 and shown as bell-1.
    sound.file_name = target.filename().string();
    sound.display_name = display_name_of(sound.file_name);
    sound.path = data_dir::display_path(target);
    sound.size = size;
    return sound;
}

Result<std::vector<CustomSound>> list_sounds(const fs::path& app_data_dir) {
    fs::path folder = app_data_dir / kSoundFolder;
    std::error_code ec;
    std::vector<CustomSound> sounds;
    if (!fs::is_directory(folder, ec)) return sounds;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(AppError::io(ec));
    // An error while reading on ends the walk without failing the call; the sounds gathered so far
    // are still sorted and returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        std::string name = entry.path().filename().string();
        if (!vl_core::utf8::is_valid(name) || !is_audio_extension(lower_extension(name))) continue;
        CustomSound sound;
        sound.file_name = name;
        sound.display_name = display_name_of(name);
        sound.path = data_dir::display_path(entry.path());
        auto size = entry.file_size(entry_ec);
        // On an error file_size returns the largest value of its type, which must not reach the
        // caller; the sound stays in the list with size 0.
        sound.size = entry_ec ? 0 : size;
        sounds.push_back(std::move(sound));
    }
    // bell.mp3 and bell.wav share the display name bell; the stable sort leaves such pairs in the
    // order the directory gave them, which is unspecified.
    std::stable_sort(sounds.begin(), sounds.end(), [](const CustomSound& a, const CustomSound& b) {
        return a.display_name < b.display_name;
    });
    return sounds;
}

Result<std::string> resolve_sound(const fs::path& app_data_dir, std::string_view file_name) {
    fs::path path = TRY(sound_path(app_data_dir, file_name));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return fail(AppError::not_found(fmt::format("提示音文件已不存在: {}", file_name)));
    return data_dir::display_path(path);
}

Result<void> delete_sound(const fs::path& app_data_dir, std::string_view file_name) {
    fs::path path = TRY(sound_path(app_data_dir, file_name));
    // unlink removes a symbolic link itself, not the file it points to. ENOENT is let through, so
    // deleting the same sound twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_errno(errno));
    return {};
}

}  // namespace velmora::services::reminder_sound
