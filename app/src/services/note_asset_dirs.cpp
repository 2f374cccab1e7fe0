#include "services/note_asset_dirs.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>

#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/image.h"
#include "services/video.h"
#include "vl_core/log.h"

namespace velmora::services {

namespace {

namespace fs = std::filesystem;

// Removes `dir` with its contents when it exists (a symbolic link is removed
// itself, never followed); true when something was removed. The folders on
// the way to it must stay inside the data directory with their links
// resolved, so a linked vl_assets never leads the removal elsewhere.
Result<bool> remove_folder(const fs::path& data_dir, const fs::path& dir) {
    if (auto inside = asset_path::resolve_within(dir.parent_path(), data_dir); !inside)
        return fail(AppError::custom(fmt::format("拒绝删除 {}: {}", dir.string(), inside.error())));
    std::error_code ec;
    auto status = fs::symlink_status(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return false;
        return fail(AppError::io(ec));
    }
    if (!fs::exists(status)) return false;
    fs::remove_all(dir, ec);
    if (ec) return fail(AppError::io(ec));
    return true;
}

}  // namespace

namespace image {

Result<void> delete_note_images_dir(const fs::path& data_dir, std::int64_t note_id) {
    if (TRY(remove_folder(data_dir, images_dir(data_dir) / std::to_string(note_id))))
        vl_core::log::info("velmora_lib::services::image", "已删除笔记 {} 的所有图片", note_id);
    return {};
}

}  // namespace image

namespace attachment {

Result<void> delete_note_attachments_dir(const fs::path& data_dir, std::int64_t note_id) {
    if (TRY(remove_folder(data_dir, note_attachments_dir(data_dir, note_id))))
        vl_core::log::info("velmora_lib::services::attachment", "已删除笔记 {} 的所有附件",
                           note_id);
    return {};
}

}  // namespace attachment

namespace video {

Result<void> delete_note_videos_dir(const fs::path& data_dir, std::int64_t note_id) {
    if (TRY(remove_folder(data_dir, note_videos_dir(data_dir, note_id))))
        vl_core::log::info("velmora_lib::services::video", "已删除笔记 {} 的所有视频", note_id);
    return {};
}

}  // namespace video

}  // namespace velmora::services
