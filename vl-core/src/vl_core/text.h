// Unicode text helpers shared by both programs: the normal form of note
// titles (stored in notes.title_normalized and compared when wiki links are
// resolved, so both programs must produce it identically), White_Space
// trimming, lossy UTF-8 decoding, tag stripping for excerpts and the
// full-text match expression of a search query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_core {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Every run of Unicode White_Space as one U+0020, none at either end.
std::u32string collapse_white_space(std::u32string_view text);

// Markdown escapes removed, white space collapsed to single spaces and
// trimmed, full Unicode lower-case mapping (final sigma included).
std::string normalize_title(std::string_view title);

// Full Unicode lower-case mapping in the root locale (final sigma
// included); invalid UTF-8 is decoded lossily first.
std::string to_lower(std::string_view text);

// Whether `text` begins with `prefix`, ASCII letters compared without case
// (URL schemes, header names); other bytes must match exactly.
bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix);
// The same comparison over the whole of both texts.
bool ascii_equals_ignore_case(std::string_view a, std::string_view b);
// ASCII letters lower-cased, every other byte kept (no locale): host names,
// header values, tokens of wire formats.
std::string ascii_lower(std::string_view text);

// Removes a backslash before every character that is not alphanumeric.
std::string remove_markdown_escapes(std::string_view text);

// The pieces of `text` between "\n" characters, the last one after the final
// "\n" included (so "a\n" gives "a" and ""); views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Trims Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);
// The text after its leading Unicode White_Space.
std::string_view trim_white_space_start(std::string_view text);

// A signed 32-bit decimal integer: ASCII digits with one optional leading
// "+" or "-" and nothing else (no blanks); none when out of range.
std::optional<std::int32_t> parse_i32(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence (maximal subpart)
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Drops every run from "<" up to and including the next ">", every other ">"
// and everything after a "<" that is never closed. The UTF-8 and the decoded
// forms give the same characters for valid text.
std::string strip_tags(std::string_view text);
std::u32string strip_tags(std::u32string_view text);

// The full-text match expression of a query: its words (split at Unicode
// white space) without the characters " ( ) * : ^ { }, each made a prefix
// term ("word*"), joined by one space (all must occur). Empty when no word
// is left.
std::string fts_match_expression(std::string_view query);

}  // namespace vl_core
