// What the media commands share: Base64 content from the page, bound by the
// kind of file before a byte is decoded; local paths from the page, refused
// when they hold a NUL byte (the system call would name a shorter path);
// images read back, sealed or not; and paths answered as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "services/note_files.h"

namespace velmora::commands::media {

// The longest Base64 text of at most `bytes` bytes (with "=" padding).
constexpr std::uint64_t base64_length(std::uint64_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// The bytes of Base64 `text`, refused unread when the text is longer than
// that of max_bytes(kind) bytes ("{kind}过大（约 … MB），上限 … MB"), and
// with "base64 解码失败: {}" when it is not strict standard Base64.
ArgResult<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                   services::note_files::Kind kind);

// The text argument `key` as a path; "路径中含有 NUL 字符: {key}" when it holds one.
ArgResult<std::filesystem::path> arg_path(const Invocation& inv, std::string_view key);

// The image's bytes, unsealed with the vault key of the application state
// when the name ends in ".enc" (commands that take no state still reach it;
// with no state registered a sealed file fails as under a locked vault),
// bound by the image limit ("图片过大（超过 50 MB）: {path}").
ArgResult<std::string> read_image(const Invocation& inv, const std::filesystem::path& path);

// A path as the UI receives it (bytes that are not UTF-8 replaced).
Json path_json(const std::filesystem::path& path);

}  // namespace velmora::commands::media
