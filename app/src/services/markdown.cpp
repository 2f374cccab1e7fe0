/*
 * Cuts a leading front matter block off a note by walking it line by line. The result is a view
 * into the caller's text, so it lives no longer than that text. Any line that does not fit the
 * block makes the whole text come back unchanged.
 */
#include "services/markdown.h"

#include "vl_core/text.h"

namespace velmora::services::markdown {

namespace {

// The line starting at `offset` with its line feed, if it has one.
std::string_view line_at(std::string_view text, std::size_t offset) {
    const auto end = text.find('\n', offset);
    return text.substr(offset,
                       end == std::string_view::npos ? std::string_view::npos : end - offset + 1);
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool starts_with_white_space(std::string_view line) {
    // Trimming moves the start of the view only when white space leads the line, so comparing the
    // two pointers is enough.
    return !line.empty() && vl_core::trim_white_space(line).data() != line.data();
}

}  // namespace

bool is_front_matter_key_line(std::string_view line) {
    if (line.empty() || starts_with_white_space(line)) return false;
    if (line.front() == '#' || line.front() == '-' || line.front() == ':') return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto after = line.substr(colon + 1);
    return after.empty() || starts_with_white_space(after);
}

std::string_view strip_front_matter(std::string_view text) {
    if (text.empty()) return text;
    auto first = line_at(text, 0);
    if (vl_core::trim_white_space(first) != "---") return text;
    std::size_t offset = first.size();
    if (offset >= text.size()) return text;
    auto line = line_at(text, offset);
    offset += line.size();
    // Requiring a key line here keeps a note that opens with a "---" rule from losing its first
    // section.
    if (!is_front_matter_key_line(without_line_end(line))) return text;
    while (offset < text.size()) {
        line = line_at(text, offset);
        offset += line.size();
        const auto bare = without_line_end(line);
        const auto trimmed = vl_core::trim_white_space(bare);
        // For "---\ntitle: A\n---\nBody" offset goes 4, 13, 17, and "Body" is returned.
        if (trimmed == "---" || trimmed == "...") return text.substr(offset);
        const bool accepted = trimmed.empty() || starts_with_white_space(bare) ||
                              bare.starts_with('#') || bare.starts_with("- ") ||
                              is_front_matter_key_line(bare);
        if (!accepted) return text;
    }
    return text;
}

}  // namespace velmora::services::markdown
