// Note content to bare words: the plain-text conversion used by search and
// excerpts, and the word count that the note triggers store in word_count.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl_core/sqlite.h"

namespace vl_core::plain_text {

// Tags removed, each line stripped of Markdown markup, kept lines joined by
// "\n" (keep_lines) or by one space.
std::string to_plain_text(std::string_view text, bool keep_lines);

// One line without its Markdown markup; none when the line is to be dropped.
std::optional<std::string> strip_markdown(std::string_view line);

// Hiragana, Katakana, CJK Unified Ideographs and Extension A.
bool is_cjk(char32_t c);

// The word count of a note's text: CJK characters one each plus the runs of
// other non-white-space characters.
std::int64_t count_words(std::string_view text);

}  // namespace vl_core::plain_text

namespace vl_core {

// Body of the SQL function vl_word_count(content, flag).
void word_count_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv);

// Registers vl_word_count (2 arguments, UTF-8, deterministic) on the connection.
sql::Result<void> register_word_count_function(sql::Connection& conn);

}  // namespace vl_core
