// Helpers shared by the files of the search module; not for other modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/search.h"

namespace velmora::database::search {

// The text escaped as HTML, with U+E000 and U+E001 turned into <mark> and
// </mark>.
std::string escape_marked_excerpt(std::string_view text);

// An excerpt cut by the full-text index: its <mark> pairs kept, Markdown and
// tags removed unless the note is a whiteboard, everything else escaped.
std::string clean_fts_excerpt(std::string_view snippet, bool whiteboard);

// Reads every row of a fallback statement with read_like_row.
vl_core::sql::Result<void> read_like_rows(vl_core::sql::Statement& stmt,
                                          std::vector<SearchResult>& hits);

// Replaces each hit's body (held in its snippet field) by its excerpt:
// whiteboards from their search text as stored, other notes from the plain
// text of their Markdown.
void finish_excerpts(std::vector<SearchResult>& hits, const std::vector<std::string>& terms);

}  // namespace velmora::database::search
