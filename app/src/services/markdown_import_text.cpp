// The text side of the Markdown import: front matter, the title, and the
// references to local files. Hand-written scanners over bytes, linear in the
// text; YAML goes to yaml-cpp only after its size and nesting are checked.
#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "services/asset_path.h"
#include "services/markdown_import.h"
#include "vl_core/text.h"

namespace velmora::services::markdown_import {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLinkTargetBytes = 4096;
constexpr std::size_t kMaxLabelBytes = 4096;
constexpr std::size_t kMaxTagBytes = 100;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The line starting at `pos` without its line break, and the start of the next.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, nl == std::string_view::npos ? text.size() : nl + 1};
}

// "---" alone on a line, trailing blanks allowed (and "..." to close).
bool is_fence_line(std::string_view line, bool closing) {
    line = trim_ascii(line);
    return line == "---" || (closing && line == "...");
}

// Deepest bracket nesting and widest indentation of a YAML block: yaml-cpp
// recurses on both, so a hostile block is refused before it is parsed.
bool nesting_within_bounds(std::string_view block) {
    int depth = 0;
    std::size_t indent = 0;
    bool line_start = true;
    for (char c : block) {
        if (line_start) {
            if (c == ' ') {
                if (++indent > static_cast<std::size_t>(kMaxFrontMatterNesting) * 4) return false;
                continue;
            }
            line_start = false;
        }
        if (c == '\n') {
            line_start = true;
            indent = 0;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxFrontMatterNesting) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// "YYYY-MM-DD" with an optional time "HH:MM[:SS]" after "T" or a blank; a
// fraction or zone after it is dropped. None for anything else.
std::optional<std::string> normalize_date(std::string_view raw) {
    raw = trim_ascii(raw);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string text(raw.substr(0, 64));
    int n = 0;
    if (std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &n) != 3 || n != 10)
        return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(mo),
                                    std::chrono::day(d)};
    if (!ymd.ok() || y < 1970) return std::nullopt;
    if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) {
        int m = 0;
        const char* rest = text.c_str() + 11;
        if (std::sscanf(rest, "%2u:%2u%n", &h, &mi, &m) == 2) {
            if (rest[m] == ':') std::sscanf(rest + m + 1, "%2u", &s);
        }
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

std::optional<std::string> scalar_of(const YAML::Node& map,
                                     std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        YAML::Node node = map[key];
        if (node && node.IsScalar()) return node.Scalar();
    }
    return std::nullopt;
}

void add_tag(std::vector<std::string>& tags, std::string_view raw) {
    std::string_view tag = vl_core::trim_white_space(raw);
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    tag = vl_core::trim_white_space(tag);
    if (tag.empty() || tag.size() > kMaxTagBytes || tags.size() >= kMaxTags) return;
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
}

std::vector<std::string> read_tags(const YAML::Node& map) {
    std::vector<std::string> tags;
    // A missing key gives an invalid node, which must not be assigned to.
    const YAML::Node node = map["tags"] ? map["tags"] : map["tag"];
    if (!node) return tags;
    if (node.IsSequence()) {
        for (std::size_t i = 0; i < node.size() && tags.size() < kMaxTags; ++i) {
            if (node[i].IsScalar()) add_tag(tags, node[i].Scalar());
        }
    } else if (node.IsScalar()) {
        // "a, b" or "a b"
        const std::string& text = node.Scalar();
        const char sep = text.find(',') != std::string::npos ? ',' : ' ';
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(sep, start);
            if (end == std::string::npos) end = text.size();
            add_tag(tags, std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
    }
    return tags;
}

// Fenced code blocks, line by line: a fence is up to three blanks and then
// at least three ``` or ~~~; the block ends at a fence of the same character
// at least as long.
class CodeFences {
  public:
    // True when the line is a fence or lies inside a code block.
    bool consume(std::string_view line) {
        std::size_t i = 0;
        while (i < line.size() && i < 3 && line[i] == ' ') ++i;
        std::size_t n = 0;
        const char c = i < line.size() ? line[i] : '\0';
        if (c == '`' || c == '~') {
            while (i + n < line.size() && line[i + n] == c) ++n;
        }
        if (n >= 3) {
            if (open_ == '\0') {
                open_ = c;
                length_ = n;
            } else if (c == open_ && n >= length_) {
                open_ = '\0';
            }
            return true;
        }
        return open_ != '\0';
    }

  private:
    char open_ = '\0';
    std::size_t length_ = 0;
};

bool has_url_scheme(std::string_view target) {
    // A scheme is a letter and then letters, digits, "+", "-", "." up to ":".
    // One letter is a drive ("C:"), which names nothing on this system either.
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (std::size_t i = 1; i < target.size() && i < 40; ++i) {
        char c = target[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

bool is_local_target(std::string_view target) {
    if (target.empty() || target.size() > kMaxLinkTargetBytes) return false;
    if (target.front() == '#' || target.starts_with("//")) return false;
    return !has_url_scheme(target);
}

// Splits the text between a link's parentheses into the path and what
// follows it (a title with the blanks before it).
std::pair<std::string, std::string> split_destination(std::string_view inner) {
    std::string_view s = inner;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    if (!s.empty() && s.front() == '<') {
        std::size_t close = s.find('>');
        if (close == std::string_view::npos) return {"", ""};
        return {std::string(s.substr(1, close - 1)), std::string(s.substr(close + 1))};
    }
    std::string_view t = s;
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    if (!t.empty() && (t.back() == '"' || t.back() == '\'')) {
        // The title opens at the last matching quote that follows a blank.
        const char q = t.back();
        for (std::size_t p = t.size() - 1; p-- > 0;) {
            if (t[p] == q && p > 0 && is_blank(t[p - 1])) {
                std::size_t path_end = p;
                while (path_end > 0 && is_blank(t[path_end - 1])) --path_end;
                return {std::string(t.substr(0, path_end)), std::string(s.substr(path_end))};
            }
        }
    }
    return {std::string(t), std::string(s.substr(t.size()))};
}

// The index of the "]" closing the label that opens at `open` ("["), on
// balanced brackets and within kMaxLabelBytes; npos when there is none.
std::size_t label_end(std::string_view text, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < text.size() && i - open < kMaxLabelBytes; ++i) {
        char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth == 0) return i;
        } else if (c == '\n' && i + 1 < text.size() && text[i + 1] == '\n') {
            return std::string_view::npos;  // a label does not cross a blank line
        }
    }
    return std::string_view::npos;
}

// The ")" closing the destination that opens after `open` ("("), on
// balanced parentheses and on one line; npos when there is none.
std::size_t destination_end(std::string_view text, std::size_t open) {
    int depth = 0;
    bool angle = false;
    for (std::size_t i = open + 1; i < text.size() && i - open < kMaxLinkTargetBytes; ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') return std::string_view::npos;
        if (c == '\\') {
            ++i;
        } else if (c == '<' && !angle && i == open + 1) {
            angle = true;
        } else if (c == '>' && angle) {
            angle = false;
        } else if (!angle && c == '(') {
            ++depth;
        } else if (!angle && c == ')') {
            if (depth-- == 0) return i;
        }
    }
    return std::string_view::npos;
}

bool iequals_prefix(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
    }
    return true;
}

// The src value of the <img> tag opening at `pos`, if any, and where the tag ends.
std::optional<LinkRef> img_src(std::string_view text, std::size_t pos, std::size_t& tag_end) {
    std::size_t close = text.find('>', pos);
    tag_end = close == std::string_view::npos ? text.size() : close;
    std::string_view tag = text.substr(pos, tag_end - pos);
    for (std::size_t i = 4; i + 4 < tag.size(); ++i) {
        if (!iequals_prefix(tag, i, "src") || !std::isspace(static_cast<unsigned char>(tag[i - 1])))
            continue;
        std::size_t j = i + 3;
        while (j < tag.size() && is_blank(tag[j])) ++j;
        if (j >= tag.size() || tag[j] != '=') continue;
        ++j;
        while (j < tag.size() && is_blank(tag[j])) ++j;
        if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) continue;
        std::size_t value_end = tag.find(tag[j], j + 1);
        if (value_end == std::string_view::npos) return std::nullopt;
        LinkRef ref;
        ref.start = pos + j + 1;
        ref.end = pos + value_end;
        ref.target = std::string(tag.substr(j + 1, value_end - j - 1));
        ref.image = true;
        ref.attribute = true;
        return ref;
    }
    return std::nullopt;
}

}  // namespace

FrontMatter read_front_matter(std::string_view text) {
    FrontMatter fm;
    std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    auto [first, after_open] = line_at(text, pos);
    if (!is_fence_line(first, false)) return fm;
    std::size_t cursor = after_open;
    while (cursor < text.size()) {
        if (cursor - after_open > kMaxFrontMatterBytes) return fm;
        auto [line, next] = line_at(text, cursor);
        if (is_fence_line(line, true)) {
            std::string_view block = text.substr(after_open, cursor - after_open);
            if (!nesting_within_bounds(block)) return fm;
            try {
                YAML::Node root = YAML::Load(std::string(block));
                if (!root.IsMap()) return fm;
                fm.present = true;
                fm.body_offset = next;
                if (auto title = scalar_of(root, {"title"})) {
                    std::string_view t = vl_core::trim_white_space(*title);
                    if (!t.empty()) fm.title = std::string(t);
                }
                fm.tags = read_tags(root);
                if (auto c = scalar_of(root, {"created", "date", "created_at"}))
                    fm.created = normalize_date(*c);
                if (auto u = scalar_of(root, {"updated", "modified", "updated_at", "lastmod"}))
                    fm.updated = normalize_date(*u);
            } catch (const std::exception&) {
                return FrontMatter{};
            }
            return fm;
        }
        cursor = next;
    }
    return fm;
}

std::string note_title(const FrontMatter& fm, std::string_view text, const fs::path& file) {
    if (fm.title) return *fm.title;
    CodeFences fences;
    for (std::size_t pos = fm.present ? fm.body_offset : 0; pos < text.size();) {
        auto [line, next] = line_at(text, pos);
        pos = next;
        if (fences.consume(line)) continue;
        std::string_view l = line;
        std::size_t lead = 0;
        while (lead < l.size() && lead < 3 && l[lead] == ' ') ++lead;
        l.remove_prefix(lead);
        if (!l.starts_with("# ") && !l.starts_with("#\t")) continue;
        l.remove_prefix(2);
        l = trim_ascii(l);
        // A closing run of "#" after a blank is not part of the heading.
        std::size_t hashes = l.size();
        while (hashes > 0 && l[hashes - 1] == '#') --hashes;
        if (hashes < l.size() && (hashes == 0 || is_blank(l[hashes - 1])))
            l = trim_ascii(l.substr(0, hashes));
        std::string_view title = vl_core::trim_white_space(l);
        if (!title.empty()) return std::string(title);
    }
    return vl_core::utf8_lossy(file.stem().native());
}

std::vector<LinkRef> find_local_links(std::string_view text) {
    std::vector<LinkRef> links;
    CodeFences fences;
    std::size_t i = 0;
    bool line_start = true;
    std::size_t jump_from = std::string_view::npos, jump_to = 0;
    while (i < text.size() && links.size() < kMaxLinksPerFile) {
        if (i >= jump_from) {
            i = std::max(i, jump_to);
            jump_from = std::string_view::npos;
            continue;
        }
        if (line_start) {
            line_start = false;
            auto [line, next] = line_at(text, i);
            if (fences.consume(line)) {
                i = next;
                line_start = true;
                continue;
            }
        }
        const char c = text[i];
        if (c == '\n') {
            line_start = true;
            ++i;
        } else if (c == '\\') {
            i += (i + 1 < text.size() && text[i + 1] != '\n') ? 2 : 1;
        } else if (c == '`') {
            // A code span: the same run of backticks closes it, within the paragraph.
            std::size_t n = 0;
            while (i + n < text.size() && text[i + n] == '`') ++n;
            std::string_view run = text.substr(i, n);
            std::size_t close = text.find(run, i + n);
            std::size_t paragraph_end = text.find("\n\n", i + n);
            if (close == std::string_view::npos || close > paragraph_end) {
                i += n;
            } else {
                i = close + n;
            }
        } else if (c == '[') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // A wiki link stays as written.
                std::size_t close = text.find("]]", i + 2);
                i = close == std::string_view::npos ? i + 2 : close + 2;
                continue;
            }
            const bool image = i > 0 && text[i - 1] == '!';
            std::size_t end = label_end(text, i);
            if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != '(') {
                ++i;
                continue;
            }
            std::size_t open = end + 1;
            std::size_t close = destination_end(text, open);
            if (close == std::string_view::npos) {
                i = open + 1;
                continue;
            }
            auto [target, rest] = split_destination(text.substr(open + 1, close - open - 1));
            if (is_local_target(target)) {
                links.push_back(
                    LinkRef{open + 1, close, std::move(target), std::move(rest), image, false});
            }
            // The label is scanned on (it may hold an image, as in
            // [![x](a.png)](b.pdf)); its destination is passed over.
            jump_from = end;
            jump_to = close + 1;
            ++i;
        } else if (c == '<' && iequals_prefix(text, i + 1, "img") && i + 4 < text.size() &&
                   std::isspace(static_cast<unsigned char>(text[i + 4]))) {
            std::size_t tag_end = 0;
            if (auto ref = img_src(text, i, tag_end); ref && is_local_target(ref->target)) {
                links.push_back(std::move(*ref));
            }
            i = tag_end;
        } else {
            ++i;
        }
    }
    return links;
}

std::optional<fs::path> resolve_link_target(std::string_view target, const fs::path& file_dir,
                                            const fs::path& root) {
    auto candidate = [&](std::string_view written) -> std::optional<fs::path> {
        std::string decoded = asset_path::percent_decode_or_keep(written);
        if (decoded.empty() || decoded.find('\0') != std::string::npos) return std::nullopt;
        fs::path p = decoded.front() == '/' ? fs::path(decoded) : file_dir / decoded;
        auto inside = asset_path::resolve_within(p.lexically_normal(), root);
        if (!inside) return std::nullopt;
        struct stat st {};
        if (::stat(inside->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return *inside;
    };
    if (auto found = candidate(target)) return found;
    std::size_t cut = target.find_first_of("?#");
    if (cut != std::string_view::npos && cut > 0) return candidate(target.substr(0, cut));
    return std::nullopt;
}

}  // namespace velmora::services::markdown_import
