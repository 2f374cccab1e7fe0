// Markdown text helpers of the exports: the front matter block at the head
// of a note, which the merged and rendered documents leave out.
#pragma once

#include <string_view>

namespace velmora::services::markdown {

// A front matter key line: a first character that is neither white space nor
// '#', '-' or ':', a ':' somewhere, and white space or the line's end right
// after the first ':' ("title: Note", "tags:", "time: 10:30"; not "a:b: c").
bool is_front_matter_key_line(std::string_view line);

// The text after a leading front matter block ("---", a key line, then key
// lines, indented, blank, "#" or "- " lines up to "---" or "..."); the whole
// text when its head is no such block. Never fails.
std::string_view strip_front_matter(std::string_view text);

}  // namespace velmora::services::markdown
