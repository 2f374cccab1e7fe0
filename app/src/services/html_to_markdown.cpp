/*
 * Turns HTML into Markdown by parsing it with gumbo and walking the tree on two levels.
 * render_blocks gathers inline content in the open paragraph of a Blocks and closes it when a
 * block element begins; render_inline writes text, emphasis, links and code into an Inline. An
 * Inline holds blanks back until more content follows, so that those at the edges can be moved
 * outside emphasis and link marks. Quotes and list items render into a Blocks of their own, join
 * it to one text and prefix its lines. The tree must live until the last block is built, since
 * attributes and texts are read from it in place.
 */
#include "services/html_to_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "services/gumbo_tree.h"
#include "vl_core/forward_search.h"
#include "vl_core/text.h"

namespace velmora::services::html_to_markdown {

namespace {

// Deeper nesting than this is flattened to its text, so hostile or broken
// markup cannot exhaust the stack.
constexpr int kMaxDepth = 200;

// ---------------------------------------------------------------------------
// Tree helpers

using gumbo_tree::children_of;
using gumbo_tree::is_element;
using gumbo_tree::is_text;
using gumbo_tree::tag_of;

// Visits the direct children in document order. The node must be an element or the document,
// because children_of reads every other kind as an element; callers test is_element or the tag
// first.
template <class F>
void for_each_child(const GumboNode* n, F&& f) {
    const GumboVector& kids = children_of(n);
    for (unsigned i = 0; i < kids.length; ++i) f(static_cast<const GumboNode*>(kids.data[i]));
}

// The view points into the parse tree and is valid only as long as that. An attribute written
// without a value gives an empty text and not none, which is how task_state recognises a bare
// "checked".
std::optional<std::string_view> attr(const GumboNode* n, const char* name) {
    if (!is_element(n)) return std::nullopt;
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    if (!a) return std::nullopt;
    return std::string_view(a->value);
}

// Elements whose content is not part of the note's text.
bool is_dropped(GumboTag t) {
    // Checkboxes are inputs and so are dropped as content; task_state looks them up itself and
    // their state is written behind the item's marker. Template must be listed because is_element
    // counts template nodes as elements.
    switch (t) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_META:
        case GUMBO_TAG_LINK:
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_CANVAS:
        case GUMBO_TAG_INPUT:
            return true;
        default:
            return false;
    }
}

bool is_heading(GumboTag t) {
    return t == GUMBO_TAG_H1 || t == GUMBO_TAG_H2 || t == GUMBO_TAG_H3 || t == GUMBO_TAG_H4 ||
           t == GUMBO_TAG_H5 || t == GUMBO_TAG_H6;
}

// The answer is used as the number of "#" signs. H6 falls under the default, so only tags that
// passed is_heading belong here.
int heading_level(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_H1:
            return 1;
        case GUMBO_TAG_H2:
            return 2;
        case GUMBO_TAG_H3:
            return 3;
        case GUMBO_TAG_H4:
            return 4;
        case GUMBO_TAG_H5:
            return 5;
        default:
            return 6;
    }
}

// Elements that start a block of their own in the Markdown.
bool is_block(GumboTag t) {
    // This set steers three places at once: render_blocks starts a new block for these tags,
    // has_block_descendant searches for them, and render_inline puts blanks around them. A tag
    // missing here counts as inline, and its text can run into the words beside it.
    if (is_heading(t)) return true;
    switch (t) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_CENTER:
            return true;
        default:
            return false;
    }
}

// Tells render_blocks whether an inline wrapper must be looked through. Past the depth limit the
// search gives up with false, and the element then goes to render_inline, which has the same
// limit.
bool has_block_descendant(const GumboNode* n, int depth) {
    if (!is_element(n) || depth > kMaxDepth) return false;
    bool found = false;
    for_each_child(n, [&](const GumboNode* c) {
        // for_each_child cannot be stopped early, so after a hit the remaining children are merely
        // passed over.
        if (found || !is_element(c) || is_dropped(tag_of(c))) return;
        found = is_block(tag_of(c)) || has_block_descendant(c, depth + 1);
    });
    return found;
}

// The text of a subtree as written, <br> as a line break; for code.
void raw_text(const GumboNode* root, std::string& out) {
    // A stack on the heap instead of recursion, so deep nesting does not use up the call stack.
    // That is why render_flat_text can fall back on this function beyond kMaxDepth.
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (is_text(n)) {
            out += n->v.text.text;
        } else if (is_element(n) && !is_dropped(tag_of(n))) {
            if (tag_of(n) == GUMBO_TAG_BR) out += '\n';
            const GumboVector& kids = n->v.element.children;
            // Pushed from last to first, so that the first child is popped next and the text comes
            // out in document order.
            for (unsigned i = kids.length; i > 0; --i) {
                stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Text escaping

bool is_html_space(char c) {
    // The no-break space is not one of these, so collapse_spaces keeps it as a character of its
    // own.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Runs of HTML white space become one blank, as a browser shows them.
std::string collapse_spaces(std::string_view text) {
    // Blanks at the edges are reduced to one but not removed. Inline::text and render_code_span
    // read from them that the text was separated from its neighbours.
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    for (char c : text) {
        if (is_html_space(c)) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

bool is_ascii_punct(char c) {
    // Four ASCII ranges, together the characters that a backslash can escape in Markdown. Before
    // anything else a backslash is literal.
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

bool is_ascii_alpha(char c) {
    // Fixed ranges do not depend on the locale, and a byte above 0x7F, negative where char is
    // signed, is simply no letter.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Letters and digits of any script (every byte of a multi-byte character).
bool is_word_byte(char c) {
    // UTF-8 is judged byte by byte without decoding. The '\0' that escape_text uses for a missing
    // neighbour is no word byte.
    return is_ascii_alpha(c) || is_ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80;
}

// "&name;" or "&#123;" / "&#x1F;", which Markdown would turn into a character.
bool looks_like_entity(std::string_view text, std::size_t amp) {
    // Tests the form alone, not whether the name exists: "&copy;" and "&abc;" both count, "& b"
    // and "&;" do not. An escape too many changes nothing, since an escaped "&" is still shown as
    // "&".
    std::size_t i = amp + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) ++i;
    }
    std::size_t start = i;
    while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]))) ++i;
    return i > start && i < text.size() && text[i] == ';';
}

// Where a text at the start of a line must be escaped so it does not begin a
// heading, quote, list item, rule or setext underline: the index before which
// a backslash goes, or none.
std::optional<std::size_t> line_start_escape(std::string_view t) {
    if (t.empty()) return std::nullopt;
    // Most markers count only before a blank or at the end of the text, so "#tag" and "-5" stay as
    // written.
    auto ends_marker = [&](std::size_t i) { return i >= t.size() || t[i] == ' '; };
    char c = t[0];
    if (c == '#') {
        std::size_t n = 0;
        while (n < t.size() && t[n] == '#') ++n;
        // Seven or more signs make no heading and need no backslash.
        if (n <= 6 && ends_marker(n)) return 0;
        return std::nullopt;
    }
    if (c == '>') return 0;
    if (c == '+' && ends_marker(1)) return 0;
    // "--" covers rules and underlines such as "---", where no blank follows the first sign. A
    // leading "*" is not tested here: Inline::text passes its text without a leading blank, and
    // escape_text then escapes that star anyway.
    if (c == '-' && (ends_marker(1) || t.starts_with("--"))) return 0;
    // A line of "=" alone would turn the line above it into a heading; "= b" would not.
    if (c == '=' && t.find_first_not_of("= ") == std::string_view::npos) return 0;
    if (is_ascii_digit(c)) {
        std::size_t n = 0;
        while (n < t.size() && is_ascii_digit(t[n])) ++n;
        // The backslash must go before the dot or bracket, as one before a digit would be shown
        // itself: "12. May" answers 2 and becomes "12\. May". A number of ten or more digits
        // starts no list.
        if (n <= 9 && n < t.size() && (t[n] == '.' || t[n] == ')') && ends_marker(n + 1)) return n;
    }
    return std::nullopt;
}

// Escapes the characters of collapsed text that Markdown would read as
// syntax, leaving those that cannot start any (a "*" between blanks, a "_"
// inside a word, a "<" before a blank) and wiki links "[[...]]" as written,
// so links between notes keep working. `line_start`: the text begins a line.
std::string escape_text(std::string_view t, bool line_start) {
    std::string out;
    out.reserve(t.size() + 8);
    std::optional<std::size_t> start_escape;
    // A text of "[[" that never close searches for "]]" once, not once each.
    vl_core::ForwardSearch next_close([t](std::size_t from) { return t.find("]]", from); });
    std::size_t lead = 0;
    if (line_start) {
        while (lead < t.size() && t[lead] == ' ') ++lead;
        // line_start_escape counts from the first character that is not blank, so the skipped
        // blanks are added to get an index into `t`.
        if (auto at = line_start_escape(t.substr(lead))) start_escape = lead + *at;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        // Only this text is known, and '\0' stands for its edges. What is written next to it may
        // be markup, so a star or backslash at an edge is escaped.
        const char prev = i > 0 ? t[i - 1] : '\0';
        const char next = i + 1 < t.size() ? t[i + 1] : '\0';
        // Handled ahead of the switch and then skipped there, so that the character cannot get a
        // second backslash.
        if (start_escape && *start_escape == i) {
            out += '\\';
            out += c;
            continue;
        }
        switch (c) {
            case '\\':
                // Doubled only where it would act on the next character: the path "C:\dir" keeps
                // its single backslash, while one before a "*" becomes two.
                out += (next == '\0' || is_ascii_punct(next)) ? "\\\\" : "\\";
                break;
            case '*':
                // "2 * 3" keeps its star, "2*3" becomes "2\*3".
                out += (prev == ' ' && next == ' ') ? "*" : "\\*";
                break;
            case '_':
                // "snake_case" stays as it is, "_x_" becomes "\_x\_".
                if ((is_word_byte(prev) && is_word_byte(next)) || (prev == ' ' && next == ' '))
                    out += '_';
                else
                    out += "\\_";
                break;
            case '`':
            case '~':
                out += '\\';
                out += c;
                break;
            case '<':
                if (is_ascii_alpha(next) || next == '/' || next == '!' || next == '?')
                    out += "\\<";
                else
                    out += '<';
                break;
            case '&':
                out += looks_like_entity(t, i) ? "\\&" : "&";
                break;
            case '[': {
                if (next == '[') {
                    auto close = next_close(i + 2);
                    if (close != std::string_view::npos) {
                        out += "[[";
                        // The inside ends at the first "]]", so it cannot contain another closed
                        // wiki link, and this call goes no deeper than one level.
                        out += escape_text(t.substr(i + 2, close - i - 2), false);
                        out += "]]";
                        // Now at the second closing bracket; the loop's own step moves past it.
                        i = close + 1;
                        break;
                    }
                }
                out += "\\[";
                break;
            }
            case ']':
                out += "\\]";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A link or image destination: blanks, parentheses, angle brackets and
// control characters percent-encoded, so the destination needs no brackets
// and later link scanners see it whole.
std::string encode_destination(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // "a b(1)" becomes "a%20b%281%29". The percent sign is left alone, so an address that is
        // already encoded is not encoded twice, and bytes from 0x80 up pass unchanged.
        if (u <= 0x20 || u == 0x7f || c == '(' || c == ')' || c == '<' || c == '>') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The result begins with the blank that separates it from the destination, so callers just append
// it. Collapsing keeps line breaks out of the title, and quotes inside it are escaped because they
// would end it.
std::string quote_title(std::string_view title) {
    std::string out = " \"";
    for (char c : collapse_spaces(title)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Callers make their fence one backtick longer than the longest run in the code, so nothing inside
// can close it.
std::size_t longest_run(std::string_view text, char c) {
    std::size_t best = 0, run = 0;
    for (char x : text) {
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// ---------------------------------------------------------------------------
// Inline content

constexpr std::string_view kHardBreak = "\\\n";

// Inline Markdown of one paragraph (or of the inside of an emphasis or link),
// with HTML's white-space rules: blanks between words are kept once, blanks
// at the edges are reported to the caller instead of written.
class Inline {
  public:
    // `at_line_start`: the text written here begins a line of the document.
    // `single_line`: line breaks become blanks (headings, table cells).
    Inline(bool at_line_start, bool single_line)
        : at_line_start_(at_line_start), single_line_(single_line) {}

    bool single_line() const { return single_line_; }
    // Relies on a line feed reaching s_ only through a hard break: in text, code, titles and
    // destinations it is collapsed or encoded beforehand. While nothing is written, the
    // constructor's answer holds.
    bool at_line_start() const { return s_.empty() ? at_line_start_ : s_.back() == '\n'; }

    // Only notes the blank, so several calls in a row still give one.
    void space() { pending_space_ = true; }

    // Markup or escaped text, written after a pending blank.
    void raw(std::string_view text) {
        // Must come before the pending blank is handled, or an empty piece would use it up.
        if (text.empty()) return;
        // At the very start the blank is only recorded, for the caller that embeds this content.
        // After a hard break it is dropped, since the new line should not begin with one.
        if (pending_space_) {
            if (s_.empty())
                leading_space_ = true;
            else if (s_.back() != '\n')
                s_ += ' ';
            pending_space_ = false;
        }
        s_ += text;
    }

    // Turns the edge blanks of a text node into pending ones, so that those of neighbouring nodes
    // merge: "a " followed by " b" gives "a b".
    void text(std::string_view html_text) {
        std::string t = collapse_spaces(html_text);
        if (t.empty()) return;
        std::string_view v(t);
        if (v.front() == ' ') {
            space();
            v.remove_prefix(1);
        }
        // A node of white space alone is empty by now; its one blank was already noted above.
        const bool trailing = !v.empty() && v.back() == ' ';
        if (trailing) v.remove_suffix(1);
        if (!v.empty()) {
            // A blank before the text is dropped at a line start, so the
            // line-start check looks past it.
            raw(escape_text(v, at_line_start()));
        }
        if (trailing) space();
    }

    void hard_break() {
        if (single_line_) {
            space();
            return;
        }
        // A break at the very start of a paragraph or emphasis shows nothing.
        if (s_.empty()) return;
        while (!s_.empty() && s_.back() == ' ') s_.pop_back();
        // A blank waiting before the break would only end the line, so it is forgotten.
        pending_space_ = false;
        s_ += kHardBreak;
    }

    // Writes the content of `inner` between the delimiters, keeping its edge
    // blanks and trailing breaks outside them (Markdown emphasis may not
    // begin or end with a blank).
    void wrap(Inline& inner, std::string_view open, std::string_view close) {
        // Must run before s_ is read, because it shortens it. Bold content of a blank, "hi" and a
        // break becomes a blank, "**hi**" and then the break.
        std::size_t breaks = inner.strip_trailing_breaks();
        if (inner.leading_space_) space();
        // Without content no delimiters are written, as Markdown would show them as plain signs.
        // Edge blanks and breaks are still passed on.
        if (!inner.s_.empty()) {
            std::string piece;
            piece.reserve(inner.s_.size() + open.size() + close.size());
            piece += open;
            piece += inner.s_;
            piece += close;
            raw(piece);
        }
        for (std::size_t i = 0; i < breaks; ++i) hard_break();
        if (inner.pending_space_) space();
    }

    // The content without leading blank and trailing breaks.
    std::string finish() {
        strip_trailing_breaks();
        while (!s_.empty() && s_.back() == ' ') s_.pop_back();
        return std::move(s_);
    }

    bool leading_space() const { return leading_space_; }
    bool trailing_space() const { return pending_space_; }

  private:
    // Also removes the blanks that stood before each break. wrap uses the count to write the
    // breaks again behind the closing delimiter; finish lets them go.
    std::size_t strip_trailing_breaks() {
        std::size_t n = 0;
        while (s_.ends_with(kHardBreak)) {
            s_.resize(s_.size() - kHardBreak.size());
            while (!s_.empty() && s_.back() == ' ') s_.pop_back();
            ++n;
        }
        return n;
    }

    std::string s_;
    bool at_line_start_;
    bool single_line_;
    // Noted but not yet written. If nothing more follows, it is the trailing blank, which the
    // embedding caller writes outside its marks.
    bool pending_space_ = false;
    // Describes the start of the content and so is never reset once set.
    bool leading_space_ = false;
};

void render_inline(const GumboNode* n, Inline& out, int depth);

// Adds the level of the children itself, so a caller passes the depth of `n`.
void render_inline_children(const GumboNode* n, Inline& out, int depth) {
    for_each_child(n, [&](const GumboNode* c) { render_inline(c, out, depth + 1); });
}

// Text of a subtree with HTML white-space rules, for code spans.
void render_flat_text(const GumboNode* n, Inline& out) {
    // Formatting inside the subtree is given up. A br arrives as a line feed, which `text`
    // collapses to a blank, so the words around it stay apart.
    std::string text;
    raw_text(n, text);
    out.text(text);
}

void render_code_span(const GumboNode* n, Inline& out) {
    std::string text;
    raw_text(n, text);
    // Nothing is escaped, as backslashes are literal inside a code span. Edge blanks are taken off
    // and passed to `out`, as wrap does for emphasis.
    std::string code = collapse_spaces(text);
    bool lead = !code.empty() && code.front() == ' ';
    bool trail = !code.empty() && code.back() == ' ';
    std::string_view core(code);
    if (lead) core.remove_prefix(1);
    // Code of one blank is already empty after the first cut, and a second cut would run past its
    // end.
    if (trail && !core.empty()) core.remove_suffix(1);
    if (lead) out.space();
    if (!core.empty()) {
        // Code with a single backtick in the middle gets a fence of two. If a backtick stands at
        // either edge, a blank is put on both sides to keep it apart from the fence; Markdown
        // removes that pair when it reads the span.
        std::string fence(longest_run(core, '`') + 1, '`');
        const bool pad = core.front() == '`' || core.back() == '`';
        std::string piece = fence;
        if (pad) piece += ' ';
        piece += core;
        if (pad) piece += ' ';
        piece += fence;
        out.raw(piece);
    }
    if (trail) out.space();
}

void render_image(const GumboNode* n, Inline& out) {
    auto src = attr(n, "src");
    // Without a usable src nothing is written, not even the alt text.
    if (!src) return;
    std::string_view url = vl_core::trim_white_space(*src);
    if (url.empty()) return;
    std::string piece = "![";
    if (auto alt = attr(n, "alt")) {
        std::string collapsed = collapse_spaces(*alt);
        // Follows "![" and so never begins a line, hence false. Its brackets are escaped and
        // cannot close the image's own.
        piece += escape_text(vl_core::trim_white_space(collapsed), false);
    }
    piece += "](";
    piece += encode_destination(url);
    if (auto title = attr(n, "title"); title && !title->empty()) piece += quote_title(*title);
    piece += ')';
    out.raw(piece);
}

void render_link(const GumboNode* n, Inline& out, int depth) {
    auto href = attr(n, "href");
    std::string_view url = href ? vl_core::trim_white_space(*href) : std::string_view{};
    // An anchor without a destination, such as a jump target, leaves just its content.
    if (url.empty()) {
        render_inline_children(n, out, depth);
        return;
    }
    // Rendered apart, because its edge blanks belong outside the brackets and an empty label has
    // to be noticed. It takes over single_line, so that a link inside a heading or cell brings in
    // no line break.
    Inline inner(false, out.single_line());
    render_inline_children(n, inner, depth);
    if (inner.leading_space()) out.space();
    bool trailing = inner.trailing_space();
    std::string label = inner.finish();
    // A link around nothing visible shows its address instead, as an empty label would leave
    // nothing to see.
    if (label.empty()) label = escape_text(collapse_spaces(url), false);
    std::string piece = "[";
    piece += label;
    piece += "](";
    piece += encode_destination(url);
    if (auto title = attr(n, "title"); title && !title->empty()) piece += quote_title(*title);
    piece += ')';
    out.raw(piece);
    if (trailing) out.space();
}

void render_inline(const GumboNode* n, Inline& out, int depth) {
    if (is_text(n)) {
        out.text(n->v.text.text);
        return;
    }
    if (!is_element(n)) return;  // comments
    const GumboTag t = tag_of(n);
    if (is_dropped(t)) return;
    // Ends the recursion here: what lies below is reduced to its text by raw_text, which works
    // without recursion.
    if (depth > kMaxDepth) {
        render_flat_text(n, out);
        return;
    }
    switch (t) {
        case GUMBO_TAG_BR:
            out.hard_break();
            return;
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_B: {
            // The content follows the delimiter and so does not begin a line, hence false; the
            // same holds for the two cases below.
            Inline inner(false, out.single_line());
            render_inline_children(n, inner, depth);
            out.wrap(inner, "**", "**");
            return;
        }
        case GUMBO_TAG_EM:
        case GUMBO_TAG_I: {
            Inline inner(false, out.single_line());
            render_inline_children(n, inner, depth);
            out.wrap(inner, "*", "*");
            return;
        }
        case GUMBO_TAG_S:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_STRIKE: {
            Inline inner(false, out.single_line());
            render_inline_children(n, inner, depth);
            out.wrap(inner, "~~", "~~");
            return;
        }
        case GUMBO_TAG_CODE:
        case GUMBO_TAG_KBD:
        case GUMBO_TAG_SAMP:
        case GUMBO_TAG_TT:
            render_code_span(n, out);
            return;
        case GUMBO_TAG_A:
            render_link(n, out, depth);
            return;
        case GUMBO_TAG_IMG:
            render_image(n, out);
            return;
        default:
            break;
    }
    if (is_block(t)) {
        // A block inside inline content (a table cell's paragraphs, a
        // paragraph inside a link) only separates words.
        out.space();
        render_inline_children(n, out, depth);
        out.space();
        return;
    }
    // Spans and other tags without a Markdown form leave no mark and pass their content on.
    render_inline_children(n, out, depth);
}

// ---------------------------------------------------------------------------
// Blocks

enum class BlockKind { Paragraph, List, Other };

// One finished piece of Markdown, without the empty line that separates it from the next. The kind
// is looked at in join_blocks alone, where only List makes a difference.
struct Block {
    std::string text;
    BlockKind kind;
};

// The blocks of one container (the document, a list item, a quote) and the
// paragraph being gathered from its inline content.
struct Blocks {
    std::vector<Block> items;
    // A paragraph begins a line, so its start needs the line-start check, and it may contain hard
    // breaks.
    Inline para{true, false};

    void flush() {
        std::string text = para.finish();
        // finish moves the text out but leaves flags such as the pending blank, so the whole
        // object is replaced.
        para = Inline(true, false);
        // A paragraph of nothing but blanks (an empty line of the editor) is
        // no paragraph in Markdown.
        if (vl_core::trim_white_space(text).empty()) return;
        items.push_back({std::move(text), BlockKind::Paragraph});
    }
    // Closing the open paragraph first keeps the blocks in document order: text before a list is
    // stored before the list. An empty `text` adds nothing but still closes the paragraph.
    void add(std::string text, BlockKind kind) {
        flush();
        if (!text.empty()) items.push_back({std::move(text), kind});
    }
};

// Blocks separated by an empty line; inside list items a nested list follows
// its paragraph directly, so the list stays tight.
std::string join_blocks(const std::vector<Block>& items, bool tight_lists) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // In a list item, the paragraph "a" and the nested list "- b" end up on neighbouring
        // lines. Two paragraphs in the same item still get the empty line.
        if (i > 0) out += (tight_lists && items[i].kind == BlockKind::List) ? "\n" : "\n\n";
        out += items[i].text;
    }
    return out;
}

// Every line prefixed; empty lines get `empty_prefix`.
std::string prefix_lines(std::string_view text, std::string_view first, std::string_view rest,
                         std::string_view empty_prefix) {
    std::string out;
    std::size_t start = 0;
    bool is_first = true;
    // With "<=" an empty text still gives one line holding `first`, and a final line feed gives a
    // last empty line. The lines "a", "" and "b" of a quote become "> a", ">" and "> b".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!is_first) out += '\n';
        if (is_first)
            out += first;
        else if (line.empty())
            out += empty_prefix;
        else
            out += rest;
        out += line;
        is_first = false;
        start = end + 1;
    }
    return out;
}

void render_blocks(const GumboNode* container, Blocks& out, int depth);

std::string render_block_container(const GumboNode* n, int depth, bool tight_lists) {
    // A fresh Blocks keeps the content of a quote or list item apart from the paragraph open
    // around it. The flush afterwards picks up inline content that follows the last block.
    Blocks sub;
    render_blocks(n, sub, depth);
    sub.flush();
    return join_blocks(sub.items, tight_lists);
}

void render_heading(const GumboNode* n, Blocks& out, int depth) {
    // The "#" signs come first, so the text does not begin the line, and a heading cannot go past
    // its line.
    Inline inner(false, true);
    render_inline_children(n, inner, depth);
    std::string text = inner.finish();
    if (vl_core::trim_white_space(text).empty()) return;
    // A final "#" after a blank would be read as a closing sequence.
    if (text.back() == '#') text.insert(text.size() - 1, "\\");
    out.add(std::string(static_cast<std::size_t>(heading_level(tag_of(n))), '#') + " " + text,
            BlockKind::Other);
}

// Asks the class of the code children, then the class of pre, then data-language, and takes the
// first answer. The class "hljs language-cpp" gives "cpp"; a bare "language-" gives nothing.
std::string code_language(const GumboNode* pre) {
    auto from_class = [](std::optional<std::string_view> cls) -> std::string {
        if (!cls) return {};
        std::string_view v = *cls;
        while (!v.empty()) {
            std::size_t end = v.find(' ');
            std::string_view word = v.substr(0, end);
            for (std::string_view p : {"language-", "lang-"}) {
                if (word.starts_with(p) && word.size() > p.size()) {
                    return std::string(word.substr(p.size()));
                }
            }
            if (end == std::string_view::npos) break;
            v.remove_prefix(end + 1);
        }
        return {};
    };
    std::string lang;
    for_each_child(pre, [&](const GumboNode* c) {
        if (lang.empty() && tag_of(c) == GUMBO_TAG_CODE) lang = from_class(attr(c, "class"));
    });
    if (lang.empty()) lang = from_class(attr(pre, "class"));
    if (lang.empty()) {
        if (auto l = attr(pre, "data-language")) lang = std::string(*l);
    }
    // The info string must stay on the fence line and may not hold backticks.
    std::erase_if(lang, [](char c) { return is_html_space(c) || c == '`'; });
    return lang;
}

void render_code_block(const GumboNode* n, Blocks& out) {
    std::string code;
    raw_text(n, code);
    std::erase(code, '\r');
    // Takes off one final line feed, because one is added again before the closing fence. Any
    // further ones are empty lines that belong to the code.
    if (code.ends_with('\n')) code.pop_back();
    // Never fewer than three backticks; code that itself contains a run of three gets a fence of
    // four.
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    std::string block = fence + code_language(n) + "\n";
    if (!code.empty()) block += code + "\n";
    block += fence;
    out.add(std::move(block), BlockKind::Other);
}

void render_blockquote(const GumboNode* n, Blocks& out, int depth) {
    std::string inner = render_block_container(n, depth, false);
    if (inner.empty()) return;
    // Empty lines get a bare ">", without which the quote would fall apart into two.
    out.add(prefix_lines(inner, "> ", "> ", ">"), BlockKind::Other);
}

struct TaskState {
    bool is_task = false;
    bool checked = false;
};

// Takes the first checkbox in document order. Counting from the item at depth 0, it reaches boxes
// up to five levels below.
const GumboNode* first_checkbox(const GumboNode* n, int depth) {
    if (!is_element(n) || depth > 4) return nullptr;
    const GumboNode* found = nullptr;
    for_each_child(n, [&](const GumboNode* c) {
        if (found || !is_element(c)) return;
        if (tag_of(c) == GUMBO_TAG_INPUT) {
            auto type = attr(c, "type");
            if (type && *type == "checkbox") found = c;
            return;
        }
        found = first_checkbox(c, depth + 1);
    });
    return found;
}

TaskState task_state(const GumboNode* li) {
    TaskState st;
    if (auto type = attr(li, "data-type"); type && *type == "taskItem") {
        st.is_task = true;
        // The item's own attribute wins over its checkbox, and only the exact text "true" means
        // done. The box is looked up only when the attribute is missing.
        if (auto checked = attr(li, "data-checked")) {
            st.checked = *checked == "true";
        } else if (const GumboNode* box = first_checkbox(li, 0)) {
            st.checked = attr(box, "checked").has_value();
        }
        return st;
    }
    // Lists written with a checkbox as the item's first content.
    const GumboNode* first = nullptr;
    // White space and comments are no content, but text is: an item whose checkbox comes after
    // words stays an ordinary item.
    for_each_child(li, [&](const GumboNode* c) {
        if (first || (c->type == GUMBO_NODE_WHITESPACE) || c->type == GUMBO_NODE_COMMENT) return;
        first = c;
    });
    // The box may also stand first inside the item's opening paragraph. An empty paragraph leaves
    // a null pointer, which the next test catches.
    if (first && tag_of(first) == GUMBO_TAG_P) {
        const GumboNode* inner = nullptr;
        for_each_child(first, [&](const GumboNode* c) {
            if (!inner && c->type != GUMBO_NODE_WHITESPACE) inner = c;
        });
        first = inner;
    }
    if (first && tag_of(first) == GUMBO_TAG_INPUT) {
        auto type = attr(first, "type");
        if (type && *type == "checkbox") {
            st.is_task = true;
            st.checked = attr(first, "checked").has_value();
        }
    }
    return st;
}

std::string render_list_item(const GumboNode* li, std::string_view marker, int depth) {
    TaskState task = task_state(li);
    std::string content = render_block_container(li, depth, true);
    std::string first(marker);
    if (task.is_task) first += task.checked ? "[x] " : "[ ] ";
    // Later lines are indented by the width of the marker, 2 for "- " and 4 for "10. ", so that
    // they stay part of the item. The task box is not counted, as Markdown treats it as the start
    // of the content.
    const std::string indent(marker.size(), ' ');
    // An empty item still yields one line with its marker; the trimming below turns "- " into "-".
    std::string item = prefix_lines(content, first, indent, "");
    while (!item.empty() && item.back() == ' ') item.pop_back();
    return item;
}

int list_start(const GumboNode* n) {
    auto start = attr(n, "start");
    if (!start) return 1;
    int value = 1;
    std::string_view v = vl_core::trim_white_space(*start);
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Text behind the digits is ignored, so "5x" gives 5. No digits, a negative number or one of
    // more than nine digits gives 1, as nine is the limit for list numbers in Markdown.
    if (ec != std::errc() || value < 0 || value > 999999999) return 1;
    return value;
}

void render_list(const GumboNode* n, Blocks& out, int depth) {
    const bool ordered = tag_of(n) == GUMBO_TAG_OL;
    int number = list_start(n);
    std::vector<std::string> items;
    for_each_child(n, [&](const GumboNode* c) {
        // Comments and dropped elements are passed over. Text lying straight in the list is kept
        // as an entry of its own, unless it is blank.
        if (!is_element(c) || is_dropped(tag_of(c))) {
            if (!is_text(c)) return;
            std::string text = collapse_spaces(c->v.text.text);
            std::string_view trimmed = vl_core::trim_white_space(text);
            if (!trimmed.empty()) items.push_back("- " + escape_text(trimmed, false));
            return;
        }
        const GumboTag t = tag_of(c);
        if ((t == GUMBO_TAG_UL || t == GUMBO_TAG_OL) && !items.empty()) {
            // A list written straight into a list belongs to the item before it.
            Blocks nested;
            render_list(c, nested, depth + 1);
            // render_list adds at most one block, so front() below is the whole nested list.
            if (!nested.items.empty()) {
                // `number` is already one past the last item, so number - 1 gives the width of
                // that item's marker: after "9. " it is 1 + 2 = 3 blanks.
                const std::size_t width = ordered ? std::to_string(number - 1).size() + 2 : 2;
                items.back() +=
                    "\n" + prefix_lines(nested.items.front().text, std::string(width, ' '),
                                        std::string(width, ' '), "");
            }
            return;
        }
        // Any element that gets this far becomes an item, li or not, and only these items advance
        // the number.
        std::string marker = ordered ? std::to_string(number++) + ". " : std::string("- ");
        items.push_back(render_list_item(c, marker, depth + 1));
    });
    if (items.empty()) return;
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += '\n';
        text += items[i];
    }
    out.add(std::move(text), BlockKind::List);
}

// ---------------------------------------------------------------------------
// Tables

struct Cell {
    std::string text;
    std::string align;  // "", "left", "center", "right"
};

std::string cell_align(const GumboNode* cell) {
    std::string align;
    // Read first, so that a text-align in the style can replace it. Other values such as "justify"
    // may be returned as well; render_table gives them the plain marker.
    if (auto a = attr(cell, "align")) align = std::string(*a);
    if (auto style = attr(cell, "style")) {
        std::string s(*style);
        auto pos = s.find("text-align");
        if (pos != std::string::npos) {
            for (const char* v : {"left", "center", "right"}) {
                if (s.find(v, pos) != std::string::npos) {
                    align = v;
                    break;
                }
            }
        }
    }
    std::transform(align.begin(), align.end(), align.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return align;
}

std::string render_cell(const GumboNode* cell, int depth) {
    // A table row must stay on one line: breaks become blanks in the Inline, and render_inline
    // sets paragraphs in the cell apart by blanks.
    Inline inner(false, true);
    render_inline_children(cell, inner, depth);
    std::string text = inner.finish();
    // Cells are split at every bar before anything else is parsed.
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// Rows come in document order, whether in a table section or straight in the table. Cells are not
// searched for rows, so a table inside a cell stays there as words.
void collect_rows(const GumboNode* n, std::vector<std::vector<Cell>>& rows, int depth) {
    for_each_child(n, [&](const GumboNode* c) {
        const GumboTag t = tag_of(c);
        if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
            collect_rows(c, rows, depth + 1);
        } else if (t == GUMBO_TAG_TR) {
            std::vector<Cell> row;
            for_each_child(c, [&](const GumboNode* cell) {
                const GumboTag ct = tag_of(cell);
                if (ct != GUMBO_TAG_TD && ct != GUMBO_TAG_TH) return;
                row.push_back({render_cell(cell, depth + 2), cell_align(cell)});
                // Stays 1 when colspan does not read as a number. A cell over 3 columns is
                // followed by 2 empty ones, which keeps later cells in their columns; the clamp
                // limits what one attribute can add.
                int span = 1;
                if (auto cs = attr(cell, "colspan")) {
                    std::from_chars(cs->data(), cs->data() + cs->size(), span);
                }
                for (int i = 1; i < std::clamp(span, 1, 64); ++i) row.push_back({});
            });
            rows.push_back(std::move(row));
        }
    });
}

void render_table(const GumboNode* n, Blocks& out, int depth) {
    // Captions go out ahead of the table, each as a paragraph, and are kept even when no rows
    // follow.
    for_each_child(n, [&](const GumboNode* c) {
        if (tag_of(c) != GUMBO_TAG_CAPTION) return;
        Inline caption(true, true);
        render_inline_children(c, caption, depth + 1);
        out.add(caption.finish(), BlockKind::Paragraph);
    });
    std::vector<std::vector<Cell>> rows;
    collect_rows(n, rows, depth);
    std::size_t columns = 0;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // Covers both a table without rows and one whose rows have no cells, so rows.front() below
    // exists.
    if (columns == 0) return;

    // Short rows are filled up to the full width: the single cell "a" in a table of three columns
    // gives "| a | | |".
    auto line = [&](const std::vector<Cell>& row) {
        std::string s = "|";
        for (std::size_t i = 0; i < columns; ++i) {
            s += ' ';
            if (i < row.size() && !row[i].text.empty()) s += row[i].text + ' ';
            s += '|';
        }
        return s;
    };
    // Markdown tables need a header, so the first row takes that place even if it was written with
    // td. Its cells alone set the alignment of the columns.
    std::string text = line(rows.front()) + "\n|";
    for (std::size_t i = 0; i < columns; ++i) {
        std::string align = i < rows.front().size() ? rows.front()[i].align : "";
        if (align == "center")
            text += " :---: |";
        else if (align == "right")
            text += " ---: |";
        else if (align == "left")
            text += " :--- |";
        else
            text += " --- |";
    }
    for (std::size_t r = 1; r < rows.size(); ++r) text += "\n" + line(rows[r]);
    out.add(std::move(text), BlockKind::Other);
}

// ---------------------------------------------------------------------------

void render_block_element(const GumboNode* n, Blocks& out, int depth) {
    const GumboTag t = tag_of(n);
    if (is_heading(t)) {
        // Needed although `add` flushes too: an empty heading adds nothing, and the paragraph
        // before it must end all the same. Quotes, lists and tables below flush first for the same
        // reason.
        out.flush();
        render_heading(n, out, depth);
        return;
    }
    switch (t) {
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
            out.flush();
            render_list(n, out, depth);
            return;
        case GUMBO_TAG_LI:
            // An item found outside a list gets a bullet.
            out.add(render_list_item(n, "- ", depth), BlockKind::List);
            return;
        case GUMBO_TAG_BLOCKQUOTE:
            out.flush();
            render_blockquote(n, out, depth);
            return;
        case GUMBO_TAG_PRE:
            out.flush();
            render_code_block(n, out);
            return;
        case GUMBO_TAG_HR:
            out.add("---", BlockKind::Other);
            return;
        case GUMBO_TAG_TABLE:
            out.flush();
            render_table(n, out, depth);
            return;
        default:
            // Paragraphs and the other containers: their content, set apart.
            out.flush();
            // Writes into the same Blocks, since a div or section has no mark of its own in
            // Markdown; the flushes on both sides keep its text apart from its neighbours.
            render_blocks(n, out, depth);
            out.flush();
            return;
    }
}

void render_blocks(const GumboNode* container, Blocks& out, int depth) {
    for_each_child(container, [&](const GumboNode* c) {
        if (is_text(c)) {
            // Loose text and inline elements gather in one open paragraph until a block closes it:
            // "a", a bold "b" and then a paragraph "c" give the two blocks "a**b**" and "c".
            out.para.text(c->v.text.text);
            return;
        }
        if (!is_element(c)) return;
        const GumboTag t = tag_of(c);
        if (is_dropped(t)) return;
        if (depth > kMaxDepth) {
            render_flat_text(c, out.para);
            return;
        }
        if (is_block(t)) {
            render_block_element(c, out, depth + 1);
        } else if (t != GUMBO_TAG_A && has_block_descendant(c, depth)) {
            // Inline wrappers (spans, fonts, unknown tags) around blocks are
            // looked through; their formatting cannot span blocks in Markdown.
            render_blocks(c, out, depth + 1);
        } else {
            // A link with blocks inside comes here too. It is not looked through, so the link
            // survives and its blocks become words of the label.
            render_inline(c, out.para, depth + 1);
        }
    });
}

}  // namespace

std::string convert(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the errors are of no use here
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    Blocks blocks;
    // The parser supplies html and body elements even for a fragment, so there is always a root to
    // walk; empty input ends as an empty text.
    render_blocks(output->root, blocks, 0);
    blocks.flush();
    // Can go now, as each Block owns its string and nothing in `blocks` points into the tree.
    gumbo_destroy_output(&options, output);
    std::string md = join_blocks(blocks.items, false);
    while (!md.empty() && (md.back() == '\n' || md.back() == ' ')) md.pop_back();
    return md;
}

}  // namespace velmora::services::html_to_markdown
