/*
 * Works out where a note's videos go and creates the folder they share; both other functions build
 * on videos_dir, and a note's own folder is only named here, not created.
 */
#include "services/video.h"

#include <string>
#include <system_error>

#include "util/private_files.h"

namespace velmora::services::video {

namespace fs = std::filesystem;

fs::path videos_dir(const fs::path& data_dir) {
    return data_dir / "vl_assets" / "videos";
}

fs::path note_videos_dir(const fs::path& data_dir, std::int64_t note_id) {
    return videos_dir(data_dir) / std::to_string(note_id);
}

Result<fs::path> ensure_videos_dir(const fs::path& data_dir) {
    auto dir = videos_dir(data_dir);
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return dir;
}

}  // namespace velmora::services::video
