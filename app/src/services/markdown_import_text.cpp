// The text side of the Markdown import: front matter, the title, and the
// references to local files. Hand-written scanners over bytes, linear in the
// text; YAML goes to yaml-cpp only after its size and nesting are checked.
#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

#include "services/asset_path.h"
#include "services/markdown_import.h"
#include "vl_core/forward_search.h"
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
std::size_t scan_label_end(std::string_view text, std::size_t open) {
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
std::size_t scan_destination_end(std::string_view text, std::size_t open) {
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

// scan_label_end and scan_destination_end for every opening of one text, in one walk
// over it. Each of the two searches on its own reads up to its bound past
// its opening, and a text of openings that never close (200 KB of "[a](")
// would be read that many times over. The walk visits the characters the
// searches visit (a backslash passes over the character after it) and
// keeps, per bracket or parenthesis still open, the depth it opened at: the
// first closer that takes the depth below it is its answer. What came
// before the latest label asked for is forgotten, and the walk goes at most
// one bound past the latest question, so it holds a few bounds' worth of
// places at any time. A question it cannot answer that way (a place the
// walk passed over, or one before what it forgot) is answered by the search
// itself.
class LinkClosers {
  public:
    explicit LinkClosers(std::string_view text) : text_(text) {}

    // The same as scan_label_end(text, open), asked for rising openings.
    std::size_t label_end(std::size_t open) {
        if (open < front_ || text_[open] != '[') return scan_label_end(text_, open);
        forget_before(open);
        walk_to(open + 1);
        if (!brackets_.known(open)) return scan_label_end(text_, open);
        while (brackets_.pending(open) && walk_ < text_.size() && walk_ - open < kMaxLabelBytes)
            step();
        return within(open, brackets_.answer(open), kMaxLabelBytes);
    }

    // The same as scan_destination_end(text, open), for openings at or after the
    // latest label.
    std::size_t destination_end(std::size_t open) {
        if (open < front_ || open + 1 >= text_.size() || text_[open] != '(')
            return scan_destination_end(text_, open);
        walk_to(open + 2);
        if (!parens_.known(open)) return scan_destination_end(text_, open);
        std::size_t from = open;
        if (text_[open + 1] == '<') {
            // The target in angle brackets ends at the first ">", and the
            // parentheses count from there on.
            auto stop = std::lower_bound(stops_.begin(), stops_.end(), open + 2);
            while (stop == stops_.end() && walk_ < text_.size() &&
                   walk_ - open < kMaxLinkTargetBytes) {
                step();
                stop = std::lower_bound(stops_.begin(), stops_.end(), open + 2);
            }
            if (stop == stops_.end() || text_[*stop] != '>') return npos;
            from = *stop;
        }
        while (parens_.pending(from) && walk_ < text_.size() && walk_ - open < kMaxLinkTargetBytes)
            step();
        return within(open, parens_.answer(from), kMaxLinkTargetBytes);
    }

  private:
    static constexpr std::size_t npos = std::string_view::npos;

    // Places waiting for the closer that takes the depth below the one they
    // were entered at, and the answers found: a stack in text order whose
    // depths never fall from bottom to top.
    class Openings {
      public:
        void open(std::size_t at, long depth) { waiting_.push_back({at, depth}); }
        void closed_to(long depth, std::size_t at) {
            while (!waiting_.empty() && waiting_.back().second > depth) {
                answers_[waiting_.back().first] = at;
                waiting_.pop_back();
            }
        }
        void reset() {
            for (const auto& w : waiting_) answers_[w.first] = npos;
            waiting_.clear();
        }
        void forget_before(std::size_t at) {
            while (!waiting_.empty() && waiting_.front().first < at) waiting_.pop_front();
            answers_.erase(answers_.begin(), answers_.lower_bound(at));
        }
        bool pending(std::size_t at) const {
            auto it = std::lower_bound(waiting_.begin(), waiting_.end(), at,
                                       [](const auto& w, std::size_t a) { return w.first < a; });
            return it != waiting_.end() && it->first == at;
        }
        bool known(std::size_t at) const { return pending(at) || answers_.count(at) > 0; }
        std::size_t answer(std::size_t at) const {
            auto it = answers_.find(at);
            return it == answers_.end() ? npos : it->second;
        }

      private:
        std::deque<std::pair<std::size_t, long>> waiting_;
        std::map<std::size_t, std::size_t> answers_;
    };

    static std::size_t within(std::size_t open, std::size_t close, std::size_t bound) {
        return close != npos && close - open < bound ? close : npos;
    }

    void forget_before(std::size_t at) {
        front_ = at;
        brackets_.forget_before(at);
        parens_.forget_before(at);
        while (!stops_.empty() && stops_.front() < at) stops_.pop_front();
    }

    void walk_to(std::size_t end) {
        while (walk_ < end && walk_ < text_.size()) step();
    }

    // Visits the character at walk_.
    void step() {
        const std::size_t i = walk_;
        const char c = text_[i];
        walk_ = i + 1;
        switch (c) {
            case '\\':
                ++walk_;
                break;
            case '[':
                brackets_.open(i, ++bracket_depth_);
                break;
            case ']':
                brackets_.closed_to(--bracket_depth_, i);
                break;
            case '(':
                parens_.open(i, ++paren_depth_);
                break;
            case ')':
                parens_.closed_to(--paren_depth_, i);
                break;
            case '>':
                // Where a target in angle brackets ends: from the next
                // character on, the first ")" below this depth closes it.
                stops_.push_back(i);
                parens_.open(i, paren_depth_);
                break;
            case '\n':
            case '\r':
                // A destination does not cross a line end, a label not a
                // blank line.
                stops_.push_back(i);
                parens_.reset();
                paren_depth_ = 0;
                if (c == '\n' && i + 1 < text_.size() && text_[i + 1] == '\n') {
                    brackets_.reset();
                    bracket_depth_ = 0;
                }
                break;
            default:
                break;
        }
    }

    std::string_view text_;
    std::size_t walk_ = 0;   // the next character the walk visits
    std::size_t front_ = 0;  // nothing before it is kept
    long bracket_depth_ = 0, paren_depth_ = 0;
    Openings brackets_, parens_;
    std::deque<std::size_t> stops_;  // ">" and line ends visited, in text order
};

// Where the code span opened by a run of backticks closes: where the same
// number of backticks next occurs, within the paragraph. A search that finds
// none has read the rest of the paragraph; the longest run of backticks from
// each place on is kept then (a short list: the longest runs seen from the
// paragraph's end backwards), so a later run that nothing in the paragraph
// can close costs no second reading.
class CodeSpanCloser {
  public:
    explicit CodeSpanCloser(std::string_view text) : text_(text) {}

    // The start of the run closing [at, at + n), or npos. Asked for runs in
    // text order.
    std::size_t close(std::size_t at, std::size_t n, std::size_t paragraph_end) {
        const std::size_t from = at + n;
        if (known_ && known_end_ == paragraph_end && longest_from(from) < n) return npos;
        const std::size_t close = text_.substr(0, paragraph_end).find(text_.substr(at, n), from);
        if (close == npos && !(known_ && known_end_ == paragraph_end)) learn(from, paragraph_end);
        return close;
    }

  private:
    static constexpr std::size_t npos = std::string_view::npos;

    void learn(std::size_t from, std::size_t end) {
        known_ = true;
        known_end_ = end;
        longest_.clear();
        std::size_t j = std::min(end, text_.size()), longest = 0;
        while (j > from) {
            if (text_[j - 1] != '`') {
                --j;
                continue;
            }
            std::size_t start = j - 1;
            while (start > from && text_[start - 1] == '`') --start;
            if (j - start > longest) {
                longest = j - start;
                longest_.push_back({start, longest});
            }
            j = start;
        }
    }

    // The longest run that starts at `from` or later: runs are listed with
    // their starts falling and their lengths rising.
    std::size_t longest_from(std::size_t from) const {
        auto past = std::partition_point(longest_.begin(), longest_.end(),
                                         [from](const auto& r) { return r.first >= from; });
        return past == longest_.begin() ? 0 : std::prev(past)->second;
    }

    std::string_view text_;
    bool known_ = false;
    std::size_t known_end_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> longest_;
};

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
    // The scan never goes back, so each closer is searched once for all the
    // openings that share it (a text of "[[" that never close is one pass).
    vl_core::ForwardSearch wiki_close([text](std::size_t from) { return text.find("]]", from); });
    vl_core::ForwardSearch paragraph_end(
        [text](std::size_t from) { return text.find("\n\n", from); });
    CodeSpanCloser code_span(text);
    LinkClosers closers(text);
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
            const std::size_t close = code_span.close(i, n, paragraph_end(i + n));
            if (close == std::string_view::npos) {
                i += n;
            } else {
                i = close + n;
            }
        } else if (c == '[') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // A wiki link stays as written.
                std::size_t close = wiki_close(i + 2);
                i = close == std::string_view::npos ? i + 2 : close + 2;
                continue;
            }
            const bool image = i > 0 && text[i - 1] == '!';
            std::size_t end = closers.label_end(i);
            if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != '(') {
                ++i;
                continue;
            }
            std::size_t open = end + 1;
            std::size_t close = closers.destination_end(open);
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
