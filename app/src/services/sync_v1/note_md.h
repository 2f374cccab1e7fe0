// The note file of a sync store: one Markdown file per note. The push writes
// it with a front matter that holds the title as a JSON string; older files
// and files edited by hand may carry the title as a "# " heading or not at
// all. The reader turns any such text back into a title and a body and never
// fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::services::sync_v1::note_md {

struct ParsedNote {
    std::string title;
    std::string body;
};

// Title from the front matter's "title:" line, else from a first-line "# "
// heading, else `fallback_title`; the body is the rest (see note_md.cpp).
ParsedNote parse_note_md(std::string_view text, std::string_view fallback_title);

// What parse_note_md reads from a text, the body left where it lies when it
// is the text's end (a front matter's body, or the whole text): a large
// note's body is then not held twice beside its file's text.
struct NoteParts {
    std::string title;
    // From here to the end of the text is the body, unless it was rewritten.
    std::size_t body_at = 0;
    // A heading's body: its lines joined again by "\n".
    std::optional<std::string> rewritten_body;

    // The body of `text`, the text these parts were read from.
    std::string_view body(std::string_view text) const {
        return rewritten_body ? std::string_view(*rewritten_body) : text.substr(body_at);
    }
};
NoteParts note_parts(std::string_view text, std::string_view fallback_title);

// The title as the front matter writes it: a JSON string literal escaping
// only '"', '\\' and the characters below U+0020.
std::string title_literal(std::string_view title);

// "---\ntitle: {literal}\n---\n\n{content}": the file of a plain note.
std::string note_file_text(std::string_view title, std::string_view content);

}  // namespace velmora::services::sync_v1::note_md
