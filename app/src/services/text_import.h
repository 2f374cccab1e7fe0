// Reading a text file of unknown encoding as UTF-8: the importers, the
// attachment preview and the chat's file reader all take text through here.
// Content never makes a read fail: what does not decode becomes U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::import {

// The largest text file read; a larger one is refused unread.
inline constexpr std::uint64_t kMaxTextFileBytes = 128ull * 1024 * 1024;

// The detector sees at most this much of a file, from a little before its
// first byte that is not ASCII: enough to tell the legacy encodings apart,
// and it keeps detection cheap beside the decoding of a large file.
inline constexpr std::size_t kDetectBytes = 256 * 1024;

// The whole file as UTF-8:
// - valid UTF-8 as it is, without a leading byte-order mark (a file that
//   starts with the UTF-8 mark is taken as UTF-8 whatever follows);
// - UTF-16 little or big endian by its byte-order mark;
// - anything else in the character set uchardet detects, decoded with
//   iconv; when nothing is detected, or the detected set is unknown to
//   iconv, as UTF-8.
// Undecodable bytes become U+FFFD. Io when the file cannot be read (missing,
// no regular file, a read error); Custom "文本文件过大（… MB），上限 128 MB"
// for a file over kMaxTextFileBytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

// The decoding of read_text_file over bytes already in memory.
std::string decode_text(std::string_view bytes);

// The character set uchardet names for the bytes ("" when it names none),
// from a window of at most kDetectBytes.
std::string detect_charset(std::string_view bytes);

// `bytes` in the iconv character set `charset` as UTF-8, each undecodable
// sequence replaced by U+FFFD; none when iconv does not know the set.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset);

}  // namespace velmora::services::import
