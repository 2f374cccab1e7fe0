// The note file reader and the front-matter form the push writes.
//
// Reading, in this order: a front matter opened by "---" and closed by a
// line "---" gives the title from its first non-empty "title:" value (a JSON
// string literal when it begins with a quote) and the body after the closing
// fence, with one leading line break removed; otherwise a first line "# "
// gives the title, and the following lines without the leading blank ones,
// joined by "\n", are the body; otherwise the fallback title and the whole
// text.
#include "services/sync_v1/note_md.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "util/json_text.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1::note_md {

namespace {

std::string_view drop_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// A front-matter value: one JSON string literal when it begins with a quote
// and is exactly that, else the value without its outer quotes.
std::string title_value(std::string_view value) {
    if (!value.starts_with('"')) return std::string(value);
    try {
        auto parsed = nlohmann::json::parse(value);
        if (parsed.is_string()) return parsed.get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
}

std::optional<NoteParts> parse_front_matter(std::string_view text,
                                            std::string_view fallback_title) {
    std::string_view rest;
    if (text.starts_with("---\n"))
        rest = text.substr(4);
    else if (text.starts_with("---\r\n"))
        rest = text.substr(5);
    else
        return std::nullopt;

    // Lines keep their "\n" so the body starts right after the fence's.
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t nl = rest.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
        std::string_view line = rest.substr(pos, end - pos);
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (drop_cr(line) == "---") {
            std::string_view block = rest.substr(0, pos);
            std::string_view body = rest.substr(end);
            if (body.starts_with("\r\n"))
                body.remove_prefix(2);
            else if (body.starts_with('\n'))
                body.remove_prefix(1);
            NoteParts out{std::string(fallback_title), text.size() - body.size(), std::nullopt};
            // Walked where the lines lie, as below: no list of them.
            for (std::size_t at = 0; at <= block.size();) {
                const std::size_t line_end = std::min(block.find('\n', at), block.size());
                std::string_view raw = block.substr(at, line_end - at);
                at = line_end + 1;
                std::string_view trimmed = vl_core::trim_white_space(drop_cr(raw));
                if (!trimmed.starts_with("title:")) continue;
                std::string_view value = vl_core::trim_white_space(trimmed.substr(6));
                if (value.empty()) continue;
                out.title = title_value(value);
                break;
            }
            return out;
        }
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

NoteParts note_parts(std::string_view text, std::string_view fallback_title) {
    if (auto fm = parse_front_matter(text, fallback_title)) return std::move(*fm);

    // Only a heading needs the lines: the first one says whether it is one.
    const std::size_t first_end = text.find('\n');
    std::string_view first = vl_core::trim_white_space(drop_cr(text.substr(0, first_end)));
    if (!first.starts_with("# ")) return NoteParts{std::string(fallback_title), 0, std::nullopt};

    // The lines after the heading, walked where they lie: a text of many
    // short lines costs no list of them. A line break at the very end ends
    // the last line; it starts no new one.
    NoteParts out{std::string(vl_core::trim_white_space(first.substr(2))), 0, std::string()};
    std::string& body = *out.rewritten_body;
    if (first_end == std::string_view::npos) return out;
    std::string_view rest = text.substr(first_end + 1);
    auto take_line = [&rest] {
        const std::size_t nl = rest.find('\n');
        std::string_view line = drop_cr(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return line;
    };
    while (!rest.empty()) {
        const std::string_view before = rest;
        if (!vl_core::trim_white_space(take_line()).empty()) {
            rest = before;
            break;
        }
    }
    const std::string_view kept = rest;
    std::size_t size = 0;
    for (bool later = false; !rest.empty(); later = true) size += later + take_line().size();
    body.reserve(size);
    rest = kept;
    for (bool later = false; !rest.empty(); later = true) {
        if (later) body += '\n';
        body += take_line();
    }
    return out;
}

ParsedNote parse_note_md(std::string_view text, std::string_view fallback_title) {
    NoteParts parts = note_parts(text, fallback_title);
    std::string body = parts.rewritten_body ? std::move(*parts.rewritten_body)
                                            : std::string(text.substr(parts.body_at));
    return ParsedNote{std::move(parts.title), std::move(body)};
}

std::string title_literal(std::string_view title) {
    // The escapes of the program's JSON text; a title that is not UTF-8 is
    // written with U+FFFD, as every JSON text of the program is.
    util::JsonText literal;
    literal.value(title);
    return literal.take();
}

std::string note_file_text(std::string_view title, std::string_view content) {
    std::string out = "---\ntitle: ";
    out += title_literal(title);
    out += "\n---\n\n";
    out += content;
    return out;
}

}  // namespace velmora::services::sync_v1::note_md
