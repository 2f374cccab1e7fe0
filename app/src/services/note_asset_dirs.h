// Removing the asset folders of one note: its images folder inside
// vl_assets/images, its attachments folder inside vl_assets/attachments and
// its videos folder inside vl_assets/videos, each named by the note's
// decimal id. A folder that is a symbolic link is removed itself, never
// followed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"

namespace velmora::services::image {

// Removes <data_dir>/vl_assets/images/<id> with everything in it and logs
// "已删除笔记 {id} 的所有图片"; a missing folder is success without a line.
Result<void> delete_note_images_dir(const std::filesystem::path& data_dir, std::int64_t note_id);

}  // namespace velmora::services::image

namespace velmora::services::attachment {

// The same for <data_dir>/vl_assets/attachments/<id>, logging
// "已删除笔记 {id} 的所有附件".
Result<void> delete_note_attachments_dir(const std::filesystem::path& data_dir,
                                         std::int64_t note_id);

}  // namespace velmora::services::attachment

namespace velmora::services::video {

// The same for <data_dir>/vl_assets/videos/<id>, logging
// "已删除笔记 {id} 的所有视频".
Result<void> delete_note_videos_dir(const std::filesystem::path& data_dir, std::int64_t note_id);

}  // namespace velmora::services::video
