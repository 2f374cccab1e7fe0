// Reading a pasted local image for the page.
#pragma once

#include <string>

#include "error.h"
#include "services/paste_image.h"

namespace velmora::commands::task_attachment {

// Local images up to this size are handed to the page: 50 MiB.
inline constexpr std::uint64_t kMaxPasteImageBytes = 50ull * 1024 * 1024;

// The image file at `path` (links followed) as Base64: Custom "不是图片文件:
// {}" for a name without one of the eight image extensions, NotFound
// "图片不存在: {}" when it cannot be looked up, Custom "图片不可读或超过
// 50MB: {}" for anything but a regular file of at most 50 MiB, Io when the
// read fails. Blocking file work.
Result<services::task_attachment::PasteImage> read_local_image(const std::string& path);

}  // namespace velmora::commands::task_attachment
