// Quick capture into the daily note: a short text filed under today's daily
// note as one paragraph that starts with the time of capture,
// "<p><strong>[HH:MM]</strong> line<br>line</p>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::services::quick_capture {

// The lines of a capture: split at "\n" (a "\r" before it belongs to the
// break), trailing white space removed, empty lines dropped, and "&", "<",
// ">" escaped in that order. Quotes are left as they are.
std::vector<std::string> escape_text(std::string_view text);

// The content of a note made from captured text: one paragraph
// "<p>item</p>" per item, without anything between them. The items are the
// lines of escape_text, each trimmed at its start and stripped of one
// leading list bullet (- * + followed by white space or nothing; • ○ ● ■ □ ▪
// ▫ ▸ ▶ · with or without it) and then of one numbering (digits followed by
// ")" or "）", or by a "." that no digit follows, so "3.14" stays), and
// trimmed again; items left empty are dropped. Empty for a text without
// items; never fails.
std::string parse_capture_lines(std::string_view text);

// The paragraph of one capture at `time` ("HH:MM").
std::string capture_paragraph(std::string_view time, std::string_view text);

// `content` with `paragraph` after it: directly after a blank line, after
// one more "\n" when the content ends with a single one, after "\n\n"
// otherwise; the paragraph alone for an empty content.
std::string append_paragraph(std::string_view content, std::string_view paragraph);

// Appends the capture to the daily note of `day` (found, claimed or created)
// and answers its id. InvalidInput "内容不能为空" for a text that is empty
// after trimming (nothing is created); an encrypted daily note is refused
// rather than given plain text beside its sealed body. The append reads the
// note's content under the same lock hold as the write, so an edit saved
// between the look-up and the append is kept.
Result<std::int64_t> append_capture(database::DbHandle& db, std::string_view text,
                                    std::string_view day, std::string_view time);

// append_capture with the local date ("%Y-%m-%d") and time ("%H:%M") of now.
Result<std::int64_t> append_quick_capture(database::DbHandle& db, std::string_view text);

// The title of a note captured from the clipboard at `time` ("%Y-%m-%d
// %H:%M"): the time, then a blank and the first non-blank line of the text
// cut before its first 。！？!?.；; or tab, kept to 30 characters and
// trimmed, when anything is left of it.
std::string clipboard_note_title(std::string_view text, std::string_view time);

// Makes a note of clipboard text: titled by clipboard_note_title, its
// content parse_capture_lines of the text, outside any folder.
// InvalidInput "剪贴板内容为空" for a text that is empty after trimming.
Result<database::notes::Note> create_clipboard_note(database::DbHandle& db, std::string_view text,
                                                    std::string_view time);

}  // namespace velmora::services::quick_capture
