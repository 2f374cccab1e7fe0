// HTML to Markdown, for note content that older versions of the editor
// stored as HTML. Covers what that editor wrote: headings, paragraphs, line
// breaks, bold, italic, strike-through, inline code and code blocks, links,
// images, nested ordered, bullet and task lists, block quotes, rules and
// tables (as GFM pipe tables). Other elements keep their text; scripts and
// styles are dropped. Text that would read as Markdown syntax is escaped.
#pragma once

#include <string>
#include <string_view>

namespace velmora::services::html_to_markdown {

// Converts an HTML document or fragment. Never fails: whatever the parser
// makes of broken markup is converted. The result has no trailing newline.
std::string convert(std::string_view html);

}  // namespace velmora::services::html_to_markdown
