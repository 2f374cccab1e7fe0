// Unicode text helpers shared by both programs: the normal form of note
// titles (stored in notes.title_normalized and compared when wiki links are
// resolved, so both programs must produce it identically), White_Space
// trimming and lossy UTF-8 decoding.
#pragma once

#include <string>
#include <string_view>

namespace vl_core {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Markdown escapes removed, white space collapsed to single spaces and
// trimmed, full Unicode lower-case mapping (final sigma included).
std::string normalize_title(std::string_view title);

// Removes a backslash before every character that is not alphanumeric.
std::string remove_markdown_escapes(std::string_view text);

// Trims Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence (maximal subpart)
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vl_core
