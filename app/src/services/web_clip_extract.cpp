// The main content of a fetched page: the page parsed by gumbo inside a
// memory and time budget, the content element chosen, and that element
// written out again as clean HTML with absolute URLs.
//
// The parser's memory comes from an arena of our own. Gumbo cannot be told
// to stop, and some markup (thousands of unclosed elements) makes it
// quadratic in time; when the budget runs out the allocator jumps back to
// the parse call and the arena frees everything the parser held. Only gumbo's
// C frames lie between the two, so nothing is skipped that would need a
// destructor.
#include <curl/curl.h>
#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_map>

#include "services/gumbo_tree.h"
#include "services/web_clip.h"
#include "util/markup_escape.h"
#include "vl_core/text.h"

namespace velmora::services::web_clip {

namespace {

// ---- the parse ---------------------------------------------------------------------

class ParseArena {
  public:
    // The clock starts at construction, not at the call of parse, so the arena has to be created
    // right before the page is parsed, as extract_clip does.
    ParseArena() : deadline_(std::chrono::steady_clock::now() + kMaxParseTime) {}
    // Frees what is still linked, the finished tree included, in a loop rather than by recursion.
    // Nodes and the views that attr returns into them are dead after this.
    ~ParseArena() {
        while (head_ != nullptr) {
            Block* next = head_->next;
            std::free(head_);
            head_ = next;
        }
    }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // Static so that it fits gumbo's allocator callback, with the arena arriving as self. It never
    // returns null: both a spent budget and a failed malloc jump back to parse.
    static void* allocate(void* self, std::size_t size) {
        auto* arena = static_cast<ParseArena*>(self);
        // The jump comes before anything is linked or counted, so the list the destructor walks is
        // intact whenever parsing is abandoned.
        if (arena->over_budget(size)) std::longjmp(arena->escape_, 1);
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (block == nullptr) std::longjmp(arena->escape_, 1);
        block->size = size;
        block->prev = nullptr;
        block->next = arena->head_;
        if (arena->head_ != nullptr) arena->head_->prev = block;
        arena->head_ = block;
        arena->bytes_ += sizeof(Block) + size;
        // The caller gets the bytes right behind the header. They are aligned for any ordinary
        // type because Block is aligned to max_align_t and its size is therefore a multiple of
        // that.
        return block + 1;
    }

    // Steps back from the caller's pointer to the header, so it may only be given pointers that
    // allocate returned.
    static void release(void* self, void* pointer) {
        if (pointer == nullptr) return;
        auto* arena = static_cast<ParseArena*>(self);
        Block* block = static_cast<Block*>(pointer) - 1;
        // A block without a predecessor is the head of the list, so the head has to move on
        // instead.
        if (block->prev != nullptr)
            block->prev->next = block->next;
        else
            arena->head_ = block->next;
        if (block->next != nullptr) block->next->prev = block->prev;
        // Takes off the same sum that allocate added, so bytes_ is what the parser holds now and
        // not the total it ever asked for.
        arena->bytes_ -= sizeof(Block) + block->size;
        std::free(block);
    }

    // The document, or null when the page needed more than the budget. The
    // tree lives as long as the arena; it is never handed to
    // gumbo_destroy_output, which recurses once per level of nesting.
    GumboOutput* parse(std::string_view html) {
        // Starts from gumbo's defaults and changes only where memory comes from and how many
        // errors are kept.
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &ParseArena::allocate;
        options.deallocator = &ParseArena::release;
        options.userdata = this;
        // Each recorded error copies the stack of open elements.
        options.max_errors = 0;
        // Returns 0 when the mark is set and 1 when allocate jumps here. The mark holds only while
        // this call is running, so the allocator must not be used once parse has returned.
        if (setjmp(escape_) != 0) return nullptr;
        return gumbo_parse_with_options(&options, html.data(), html.size());
    }

  private:
    // Header in front of each allocation. The links go both ways so that release can take a block
    // out of the middle without searching; size is the caller's request without the header.
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };

    bool over_budget(std::size_t size) {
        // Testing size alone first keeps the sum from wrapping around for a huge request. Headers
        // count too, so many tiny allocations also use up the budget.
        if (size > kMaxParseBytes || bytes_ + sizeof(Block) + size > kMaxParseBytes) return true;
        // Reading the clock on each allocation would be costly, so only calls 256, 512, 768 and so
        // on compare it with the deadline.
        return ++calls_ % 256 == 0 && std::chrono::steady_clock::now() > deadline_;
    }

    // Newest block first.
    Block* head_ = nullptr;
    // Bytes currently allocated, headers included.
    std::size_t bytes_ = 0;
    std::uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    // Filled by parse and used by allocate.
    std::jmp_buf escape_;
};

// ---- the tree ----------------------------------------------------------------------

using gumbo_tree::children_of;
using gumbo_tree::is_element;
using gumbo_tree::is_text;
using gumbo_tree::tag_of;

// There is no range check: callers keep i below the length of children_of(n).
const GumboNode* child_at(const GumboNode* n, unsigned i) {
    return static_cast<const GumboNode*>(children_of(n).data[i]);
}

// None means that the node is no element or lacks the attribute; an attribute written without a
// value gives an empty view instead. The view points into the parser's memory and lives only as
// long as the arena.
std::optional<std::string_view> attr(const GumboNode* n, const char* name) {
    if (!is_element(n)) return std::nullopt;
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    if (a == nullptr) return std::nullopt;
    return std::string_view(a->value);
}

// What a reader never sees: not scored, never written.
bool is_invisible(GumboTag t) {
    // The head is in this list, which is why find_first compares the tag before it asks whether to
    // descend, and why page_title reads the head's children directly.
    switch (t) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_CANVAS:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_BUTTON:
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_AUDIO:
        case GUMBO_TAG_VIDEO:
            return true;
        default:
            return false;
    }
}

// The page's furniture around the content: not scored, never written.
bool is_furniture(GumboTag t) {
    // This holds inside an article as well: a header element there is left out together with the
    // heading in it.
    return t == GUMBO_TAG_NAV || t == GUMBO_TAG_HEADER || t == GUMBO_TAG_FOOTER ||
           t == GUMBO_TAG_ASIDE;
}

// Not written. A form is still scored: some sites wrap the whole page in one,
// and the content is then chosen inside it.
bool is_dropped(GumboTag t) {
    // The writer applies this only to elements below the chosen one, so a form that was itself
    // chosen still has its content written.
    return is_invisible(t) || is_furniture(t) || t == GUMBO_TAG_FORM;
}

// The white space of HTML, all of it ASCII; a no-break space counts as a visible character.
bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Characters of a text that are not white space (UTF-8 lead bytes).
std::size_t visible_chars(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped. A letter, a blank and a
    // three-byte Chinese character are five bytes and count as 2.
    std::size_t n = 0;
    for (char c : text)
        if (!is_space_byte(c) && (static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// A blank is written only when another character follows and something precedes it, so runs shrink
// to one and both ends come out trimmed: "  a \n b " becomes "a b".
std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (char c : text) {
        if (is_space_byte(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out += c;
    }
    return out;
}

// The visible text below `root`, at most `limit` bytes, without recursion.
std::string text_of(const GumboNode* root, std::size_t limit) {
    std::string out;
    std::vector<const GumboNode*> stack{root};
    // The limit is checked between nodes, so one long text node can overshoot it; the resize at
    // the end cuts that off.
    while (!stack.empty() && out.size() < limit) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (is_text(n)) {
            out += n->v.text.text;
        } else if (n->type == GUMBO_NODE_DOCUMENT || (is_element(n) && !is_invisible(tag_of(n)))) {
            // A line break stands for a blank, otherwise the words on both sides of it would run
            // together.
            if (tag_of(n) == GUMBO_TAG_BR) out += ' ';
            const GumboVector& kids = children_of(n);
            // Pushed last to first, so that the first child is popped next and the text comes out
            // in document order.
            for (unsigned i = kids.length; i > 0; --i) stack.push_back(child_at(n, i - 1));
        }
    }
    // The cut is made at a byte and may split a UTF-8 character.
    if (out.size() > limit) out.resize(limit);
    return out;
}

// The first element with `tag` below `root`, breadth first and bounded.
const GumboNode* find_first(const GumboNode* root, GumboTag tag, std::size_t max_nodes) {
    // The queue is never popped: i moves through it while children are appended behind. The bound
    // is on the nodes examined, not on those queued.
    std::vector<const GumboNode*> queue{root};
    for (std::size_t i = 0; i < queue.size() && i < max_nodes; ++i) {
        const GumboNode* n = queue[i];
        // Comes before the check for invisible elements, so the head can be found although nothing
        // inside it is searched.
        if (tag_of(n) == tag) return n;
        if (n->type != GUMBO_NODE_DOCUMENT && !is_element(n)) continue;
        if (is_invisible(tag_of(n))) continue;
        for (unsigned k = 0; k < children_of(n).length; ++k) queue.push_back(child_at(n, k));
    }
    return nullptr;
}

// ---- URLs --------------------------------------------------------------------------

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Resolves references of the page against its base URL.
class UrlResolver {
  public:
    explicit UrlResolver(std::string_view base) : base_(curl_url()) {
        // A base that does not parse leaves base_ null, and resolve and host then answer none for
        // everything. The copy into a string gives libcurl the terminating zero that a view lacks.
        if (base_ &&
            curl_url_set(base_.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
            base_.reset();
    }

    // The absolute http or https URL of a reference; none for other schemes
    // (javascript:, data:) and for what does not parse.
    std::optional<std::string> resolve(std::string_view reference) const {
        std::string encoded = encode_url_text(reference);
        // An empty reference gives none rather than the URL of the page itself.
        if (encoded.empty() || !base_) return std::nullopt;
        // Works on a duplicate because setting a part changes the handle, and base_ has to serve
        // the next reference unchanged.
        UrlHandle url(curl_url_dup(base_.get()));
        if (!url) return std::nullopt;
        // The URL parser resolves "#x" and "?x" as paths; they only replace
        // the base's fragment, or its query and fragment.
        CURLUcode rc = CURLUE_OK;
        if (encoded.front() == '#') {
            // The +1 skips the mark itself, which libcurl adds again: "#top" on a base ending in
            // "/x?y=1" gives "/x?y=1#top".
            rc = curl_url_set(url.get(), CURLUPART_FRAGMENT, encoded.c_str() + 1, 0);
        } else if (encoded.front() == '?') {
            // A null value removes the part. The old fragment belongs to the old query: "?p=2" on
            // "/x?y=1#top" gives "/x?p=2".
            rc = curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
            if (rc == CURLUE_OK)
                rc = curl_url_set(url.get(), CURLUPART_QUERY, encoded.c_str() + 1, 0);
        } else {
            // Setting a whole URL on a handle that already holds one resolves a relative reference
            // against it, while an absolute one replaces it.
            rc = curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), 0);
        }
        if (rc != CURLUE_OK) return std::nullopt;
        char* scheme = nullptr;
        // The scheme is checked after resolving because a relative reference has none of its own.
        // This also turns away schemes libcurl can parse but a clip does not want, such as ftp.
        if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
        std::string_view s = scheme;
        // s points into the string libcurl allocated, so the comparison has to come before
        // curl_free.
        bool web = s == "http" || s == "https";
        curl_free(scheme);
        if (!web) return std::nullopt;
        char* full = nullptr;
        if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
        std::string result = full;
        curl_free(full);
        return result;
    }

    // The host of the base, or none when the base did not parse; page_title falls back on it.
    std::optional<std::string> host() const {
        if (!base_) return std::nullopt;
        char* host = nullptr;
        if (curl_url_get(base_.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
        std::string result = host;
        curl_free(host);
        return result;
    }

  private:
    UrlHandle base_;
};

// ---- the title ---------------------------------------------------------------------

// Collapsed, trimmed and cut to kMaxTitleChars characters.
std::string clean_title(std::string_view raw) {
    // text_of may have cut a character in half at its byte limit, so the text goes through
    // utf8_lossy before characters are counted.
    std::string text = vl_core::utf8_lossy(collapse_spaces(raw));
    std::string_view trimmed = vl_core::trim_white_space(text);
    std::size_t chars = 0, end = 0;
    for (; end < trimmed.size(); ++end) {
        // Only lead bytes are counted, and the loop stops at the first byte of character 201, when
        // chars is already 200. Continuation bytes pass, so the last character kept is whole.
        if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80 && chars++ == kMaxTitleChars)
            break;
    }
    // Trimmed once more because the cut can fall right behind a blank.
    return std::string(vl_core::trim_white_space(trimmed.substr(0, end)));
}

// The head is read once for both candidates, which are compared only afterwards, so og:title wins
// even when it stands behind the title element. Each candidate counts only if something is left
// after cleaning.
std::string page_title(const GumboNode* document, const UrlResolver& urls) {
    // The head sits close to the root, below the html element, so a handful of nodes is enough to
    // find it.
    const GumboNode* head = find_first(document, GUMBO_TAG_HEAD, 16);
    std::string og, title;
    if (head != nullptr) {
        const GumboVector& kids = head->v.element.children;
        for (unsigned i = 0; i < kids.length && i < 10'000; ++i) {
            const GumboNode* c = child_at(head, i);
            // Once a non-empty og:title is found, later ones are ignored; one that was empty lets
            // the next one count.
            if (tag_of(c) == GUMBO_TAG_META && og.empty()) {
                auto property = attr(c, "property");
                // The name attribute is consulted only when property is missing, not when property
                // holds something else.
                if (!property) property = attr(c, "name");
                if (property && *property == "og:title")
                    if (auto content = attr(c, "content")) og = clean_title(*content);
            } else if (tag_of(c) == GUMBO_TAG_TITLE && title.empty()) {
                title = clean_title(text_of(c, 4096));
            }
        }
    }
    if (!og.empty()) return og;
    if (!title.empty()) return title;
    // Searches the whole page and not just the content, so a heading inside a header element is
    // found here although the writer leaves it out.
    if (const GumboNode* h1 = find_first(document, GUMBO_TAG_H1, 200'000)) {
        // Only the first h1 is tried. If it has no text, for example because it holds just a logo
        // image, the title becomes the host.
        std::string heading = clean_title(text_of(h1, 4096));
        if (!heading.empty()) return heading;
    }
    return urls.host().value_or("网页剪藏");
}

// The base may itself be relative, so it is resolved against the page's URL: with page "/a/b.html"
// and base "/docs/", an image "x.png" ends up at "/docs/x.png".
std::string base_url(const GumboNode* document, std::string_view page_url) {
    const GumboNode* head = find_first(document, GUMBO_TAG_HEAD, 16);
    if (head == nullptr) return std::string(page_url);
    const GumboVector& kids = head->v.element.children;
    for (unsigned i = 0; i < kids.length && i < 10'000; ++i) {
        const GumboNode* c = child_at(head, i);
        if (tag_of(c) != GUMBO_TAG_BASE) continue;
        if (auto href = attr(c, "href")) {
            if (auto resolved = UrlResolver(page_url).resolve(*href)) return *resolved;
        }
        // Only the first base element counts. If it has no href, or one that does not resolve to
        // http or https, the page's own URL is used and later ones are not tried.
        break;
    }
    return std::string(page_url);
}

// ---- choosing the content ----------------------------------------------------------

// Deeper levels of the page are not looked at when choosing.
constexpr std::size_t kMaxScanDepth = 512;
// Counts every child visited, text nodes included.
constexpr std::size_t kMaxScanNodes = 1'000'000;
// A paragraph shorter than this says nothing about where the content is.
constexpr std::size_t kMinParagraphChars = 25;

// Text and link add up over all levels to the root, with link never above text, so their unsigned
// difference cannot wrap. Score does not travel up that way: finish hands it on two levels at
// most.
struct Stats {
    std::size_t text = 0;  // visible characters
    std::size_t link = 0;  // of those, inside links
    double score = 0;      // paragraph text below it, nearer paragraphs counting more
};

bool is_paragraph(GumboTag t) {
    // Table cells and block quotes are in is_container as well; finish tries the paragraph rule
    // first, so a long enough one feeds its parents instead of itself.
    return t == GUMBO_TAG_P || t == GUMBO_TAG_PRE || t == GUMBO_TAG_BLOCKQUOTE ||
           t == GUMBO_TAG_TD || t == GUMBO_TAG_LI || t == GUMBO_TAG_DD;
}

// An element that can hold the content.
bool is_container(GumboTag t) {
    // Cells are here for pages laid out with tables, and the unknown tag for custom elements,
    // which gumbo has no tag of its own for.
    switch (t) {
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_UNKNOWN:
            return true;
        default:
            return false;
    }
}

// Scores the whole page in the constructor and only reads the figures in choose. It keeps pointers
// into the tree, so the arena must outlive it, and choose must be given the same document.
class ContentChooser {
  public:
    explicit ContentChooser(const GumboNode* document) { scan(document); }

    const GumboNode* choose(const GumboNode* document) const {
        // Semantic elements go before any scoring: a single article with any visible text is
        // taken, however high another block would score.
        if (const GumboNode* n = largest(GUMBO_TAG_ARTICLE)) return n;
        if (const GumboNode* n = largest(GUMBO_TAG_MAIN)) return n;
        const GumboNode* best = nullptr;
        double best_score = 0;
        // In document order, so that of equal scores the outer element wins.
        for (const GumboNode* node : order_) {
            // Cannot throw, because scan makes an entry in stats_ for each element it puts into
            // order_.
            const Stats& stats = stats_.at(node);
            if (!is_container(tag_of(node)) || stats.score <= 0 || stats.text == 0) continue;
            double density = static_cast<double>(stats.link) / static_cast<double>(stats.text);
            // Link text pulls a block down: with a score of 1000 and 300 of 1200 characters in
            // links, the density is 0.25 and 750 remain. A pure link list drops to 0 and is never
            // chosen.
            double score = stats.score * (1.0 - density);
            if (score > best_score) {
                best = node;
                best_score = score;
            }
        }
        if (best != nullptr) return best;
        // Reached when no container scored, as on a page of very short texts.
        if (const GumboNode* body = find_first(document, GUMBO_TAG_BODY, 16)) return body;
        return document;
    }

  private:
    // The element of that kind with the most text, none when none has any.
    const GumboNode* largest(GumboTag tag) const {
        const GumboNode* best = nullptr;
        std::size_t most = 0;
        for (const GumboNode* n : order_) {
            if (tag_of(n) != tag) continue;
            std::size_t text = stats_.at(n).text;
            // A strict comparison, so an outer element wins over an inner one with the same amount
            // of text.
            if (text > most) {
                best = n;
                most = text;
            }
        }
        return best;
    }

    // One open element of the walk: next_child is where to go on when a child is done, and in_link
    // holds for everything below an a element.
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
        bool in_link;
    };

    // One walk in document order; an element's figures are final when its
    // last child is done, and go to its parent then.
    void scan(const GumboNode* document) {
        std::vector<Frame> stack{{document, 0, false}};
        std::size_t nodes = 0;
        while (!stack.empty()) {
            Frame& top = stack.back();
            const GumboVector& kids = children_of(top.node);
            // When the node limit is reached this fails for each open element in turn, so the
            // stack unwinds through finish and the text counted so far still reaches the parents.
            if (top.next_child < kids.length && nodes < kMaxScanNodes) {
                const GumboNode* c = child_at(top.node, top.next_child++);
                ++nodes;
                // Copied out because push_back below may move the frames, after which top must not
                // be used.
                bool in_link = top.in_link;
                if (is_text(c)) {
                    std::size_t chars = visible_chars(c->v.text.text);
                    Stats& s = stats_[top.node];
                    s.text += chars;
                    if (in_link) s.link += chars;
                    own_text_[top.node] += chars;
                    continue;
                }
                // An element beyond the depth limit is passed over with its whole subtree, so its
                // text counts for none of its ancestors.
                if (!is_element(c) || stack.size() >= kMaxScanDepth) continue;
                GumboTag t = tag_of(c);
                if (is_invisible(t) || is_furniture(t)) continue;
                // Creates the zeroed entry that the at() calls rely on, even for an element that
                // turns out to have no text.
                stats_[c];
                order_.push_back(c);
                stack.push_back({c, 0, in_link || t == GUMBO_TAG_A});
                continue;
            }
            // Has to run before the pop, since it finds the parent and grandparent on the stack.
            finish(stack);
            stack.pop_back();
        }
    }

    // Passes the figures of a finished element upward. The document can receive figures as a
    // parent but is never a candidate, as it is not in order_.
    void finish(const std::vector<Frame>& stack) {
        const GumboNode* n = stack.back().node;
        if (n->type == GUMBO_NODE_DOCUMENT) return;
        const Stats done = stats_[n];
        const GumboNode* parent = stack.size() >= 2 ? stack[stack.size() - 2].node : nullptr;
        const GumboNode* grand = stack.size() >= 3 ? stack[stack.size() - 3].node : nullptr;
        if (parent != nullptr) {
            Stats& p = stats_[parent];
            p.text += done.text;
            p.link += done.link;
        }
        const double paragraph = static_cast<double>(done.text - done.link);
        if (is_paragraph(tag_of(n)) && done.text - done.link >= kMinParagraphChars) {
            // A paragraph of 300 characters with 60 in links gives 240 to its parent and 120 to
            // its grandparent. The block directly around the paragraphs therefore beats the
            // wrappers further out.
            if (parent != nullptr) stats_[parent].score += paragraph;
            if (grand != nullptr) stats_[grand].score += paragraph / 2;
        } else if (is_container(tag_of(n))) {
            // Text written straight into a container (lines parted by <br>)
            // counts as its own paragraph.
            auto own = own_text_.find(n);
            if (own != own_text_.end() && own->second >= kMinParagraphChars) {
                // Here the container is credited itself, and its parent gets half: 400 characters
                // straight in a div give the div 400 and its parent 200.
                stats_[n].score += static_cast<double>(own->second);
                if (parent != nullptr) stats_[parent].score += static_cast<double>(own->second) / 2;
            }
        }
    }

    std::unordered_map<const GumboNode*, Stats> stats_;
    // Characters of the text nodes directly below an element, not of those deeper down.
    std::unordered_map<const GumboNode*, std::size_t> own_text_;
    // Elements in the order they were opened, so an outer one stands before those inside it; the
    // ties in choose and largest depend on this.
    std::vector<const GumboNode*> order_;
};

// ---- writing the content -----------------------------------------------------------

// Elements written with their tag; any other is replaced by its content.
bool is_kept(GumboTag t) {
    // Leaving out a tag loses only the tag: span, font or picture vanish while their text and
    // images stay. Images, line breaks and rules are missing here because the writer handles them
    // earlier.
    switch (t) {
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_CODE:
        case GUMBO_TAG_KBD:
        case GUMBO_TAG_SAMP:
        case GUMBO_TAG_TT:
        case GUMBO_TAG_EM:
        case GUMBO_TAG_I:
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_B:
        case GUMBO_TAG_S:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_STRIKE:
        case GUMBO_TAG_U:
        case GUMBO_TAG_INS:
        case GUMBO_TAG_MARK:
        case GUMBO_TAG_SUB:
        case GUMBO_TAG_SUP:
        case GUMBO_TAG_SMALL:
        case GUMBO_TAG_Q:
        case GUMBO_TAG_CITE:
        case GUMBO_TAG_ABBR:
        case GUMBO_TAG_TIME:
        case GUMBO_TAG_A:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_ADDRESS:
            return true;
        default:
            return false;
    }
}

// At most six digits and nothing else, so "50%", "-1" and an empty value are refused.
bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The words of a class list that name a code language ("language-cpp").
std::string language_classes(std::string_view classes) {
    // From "hljs language-cpp dark" only "language-cpp" is kept. Neighbouring blanks yield empty
    // words, which match neither prefix.
    std::string out;
    std::size_t start = 0;
    while (start < classes.size()) {
        std::size_t end = classes.find_first_of(" \t\n\r\f", start);
        if (end == std::string_view::npos) end = classes.size();
        std::string_view word = classes.substr(start, end - start);
        if (word.starts_with("language-") || word.starts_with("lang-")) {
            if (!out.empty()) out += ' ';
            out += word;
        }
        start = end + 1;
    }
    return out;
}

// A missing or blank address counts as a placeholder too, so image_source can pass on whatever
// attr returned.
bool is_placeholder(std::optional<std::string_view> src) {
    if (!src) return true;
    std::string_view v = vl_core::trim_white_space(*src);
    return v.empty() || vl_core::ascii_starts_with_ignore_case(v, "data:") ||
           vl_core::ascii_starts_with_ignore_case(v, "about:");
}

// The address of an image. Pages that load images late name the real one
// in data-src (or data-original) and put a placeholder, or a tiny stand-in,
// in src; without either, the first candidate of srcset.
std::optional<std::string_view> image_source(const GumboNode* img) {
    // These are tried before src because src may hold a real but tiny image that no check here
    // could tell from the true one.
    for (const char* lazy : {"data-src", "data-original", "data-lazy-src", "data-actualsrc"})
        if (auto v = attr(img, lazy); !is_placeholder(v)) return v;
    if (auto src = attr(img, "src"); !is_placeholder(src)) return src;
    for (const char* set : {"srcset", "data-srcset"}) {
        auto v = attr(img, set);
        if (!v) continue;
        std::string_view list = vl_core::trim_white_space(*v);
        // A srcset entry is an address followed by a size: "a.jpg 1x, b.jpg 2x" gives "a.jpg".
        // Without any separator the whole list is the address.
        std::string_view first = list.substr(0, list.find_first_of(" \t\n\r\f,"));
        if (!is_placeholder(first)) return first;
    }
    return std::nullopt;
}

// Walks the tree by mutual recursion of children and node, which kMaxContentDepth keeps bounded.
// Text and attribute values go through the escaping helpers and tag names come from gumbo's own
// table, so no markup of the page is copied as it stands.
class ContentWriter {
  public:
    explicit ContentWriter(const UrlResolver& urls) : urls_(urls) {}

    void children(const GumboNode* n, int depth) {
        const GumboVector& kids = children_of(n);
        // When the limit is reached, every open level stops taking children but still writes its
        // end tag, so the result stays balanced.
        for (unsigned i = 0; i < kids.length && nodes_ < kMaxContentNodes; ++i)
            node(child_at(n, i), depth);
    }

    std::string take_html() { return std::move(out_); }
    std::vector<std::string> take_images() { return std::move(images_); }

  private:
    void node(const GumboNode* n, int depth) {
        if (is_text(n)) {
            util::append_markup_escaped(out_, n->v.text.text);
            return;
        }
        if (!is_element(n)) return;  // comments
        const GumboTag t = tag_of(n);
        // Stands before the count, so dropped elements use up none of kMaxContentNodes.
        if (is_dropped(t)) return;
        ++nodes_;
        if (depth > kMaxContentDepth) {
            // text_of works without recursion, so this ends the descent however deep the rest
            // goes.
            util::append_markup_escaped(out_, text_of(n, kMaxPageBytes));
            return;
        }
        // These three have no end tag and no content, so they must return before the general case
        // below.
        switch (t) {
            case GUMBO_TAG_IMG:
                image(n);
                return;
            case GUMBO_TAG_BR:
                out_ += "<br>";
                return;
            case GUMBO_TAG_HR:
                out_ += "<hr>";
                return;
            default:
                break;
        }
        if (!is_kept(t)) {
            // The depth grows although no tag is written, because it limits the recursion and not
            // just the nesting of the output.
            children(n, depth + 1);
            return;
        }
        const char* name = gumbo_normalized_tagname(t);
        out_ += '<';
        out_ += name;
        attributes(n, t);
        out_ += '>';
        children(n, depth + 1);
        out_ += "</";
        out_ += name;
        out_ += '>';
    }

    // Only the value is escaped; the name has to be a literal from this class.
    void attribute(std::string_view name, std::string_view value) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        util::append_attribute_escaped(out_, value);
        out_ += '"';
    }

    void attributes(const GumboNode* n, GumboTag t) {
        // Attributes not named here are dropped, among them style, id and event handlers.
        switch (t) {
            case GUMBO_TAG_A:
                if (auto href = attr(n, "href")) {
                    std::string_view h = vl_core::trim_white_space(*href);
                    // Checked before resolve, which answers none for anything but http and https.
                    // A link that fails both is still written, as an a element without href, so
                    // its text stays.
                    if (vl_core::ascii_starts_with_ignore_case(h, "mailto:"))
                        attribute("href", h);
                    else if (auto url = urls_.resolve(h))
                        attribute("href", *url);
                }
                if (auto title = attr(n, "title"); title && !title->empty())
                    attribute("title", *title);
                return;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                for (const char* span : {"colspan", "rowspan"})
                    if (auto v = attr(n, span); v && all_digits(*v)) attribute(span, *v);
                if (auto align = attr(n, "align");
                    align && (*align == "left" || *align == "center" || *align == "right"))
                    attribute("align", *align);
                return;
            case GUMBO_TAG_OL:
                if (auto start = attr(n, "start"); start && all_digits(*start))
                    attribute("start", *start);
                return;
            case GUMBO_TAG_PRE:
            case GUMBO_TAG_CODE:
                if (auto cls = attr(n, "class")) {
                    // Other class names would mean nothing outside the page's own style sheet.
                    std::string languages = language_classes(*cls);
                    if (!languages.empty()) attribute("class", languages);
                }
                return;
            default:
                return;
        }
    }

    // Always written as <img src="..." ...>, which replace_image_sources
    // relies on.
    void image(const GumboNode* n) {
        auto source = image_source(n);
        if (!source) return;
        auto url = urls_.resolve(*source);
        // An image without a usable address is left out completely, its alternative text included.
        if (!url) return;
        out_ += "<img";
        attribute("src", *url);
        if (auto alt = attr(n, "alt")) attribute("alt", collapse_spaces(*alt));
        if (auto title = attr(n, "title"); title && !title->empty())
            attribute("title", collapse_spaces(*title));
        out_ += '>';
        // An image past the limit, or one seen before, is still written to the HTML and only
        // missing from the list. The list holds the plain URL while the HTML holds its escaped
        // form.
        if (images_.size() < kMaxImages && seen_.insert(*url).second) images_.push_back(*url);
    }

    // Only a reference: the resolver must outlive the writer.
    const UrlResolver& urls_;
    std::string out_;
    std::vector<std::string> images_;
    std::set<std::string> seen_;
    // Elements entered so far, whether or not their tag was written.
    std::size_t nodes_ = 0;
};

// Must match what image writes up to the opening quote, so src has to remain the first attribute
// there.
constexpr std::string_view kImageSrc = "<img src=\"";

}  // namespace

// The percent sign is left alone, so an address that is already encoded is not encoded twice. "a
// b" becomes "a%20b", and the two bytes C3 A9 become "%C3%A9".
std::string encode_url_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : vl_core::trim_white_space(text)) {
        auto u = static_cast<unsigned char>(c);
        // Has to come before the range check, which would otherwise encode these three instead of
        // dropping them.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<Clip, std::string> extract_clip(std::string_view html, std::string_view page_url) {
    // Declared first and so destroyed last: the tree and all views into it stay valid until the
    // clip, which owns copies of its strings, is complete.
    ParseArena arena;
    GumboOutput* output = arena.parse(html);
    if (output == nullptr)
        return std::unexpected("网页结构过于复杂（元素嵌套过深或过多），无法剪藏");
    const GumboNode* document = output->document;
    UrlResolver urls(base_url(document, page_url));

    Clip clip;
    // Uses a resolver on the page's URL and not on its base, so that the fallback title names the
    // host the page came from.
    clip.title = page_title(document, UrlResolver(page_url));
    // The chooser is gone after this line, but the node it returned belongs to the arena and stays
    // valid.
    const GumboNode* content = ContentChooser(document).choose(document);
    ContentWriter writer(urls);
    // Starts with the children, so the chosen element's own tag is not written.
    writer.children(content, 0);
    clip.html = std::string(vl_core::trim_white_space(writer.take_html()));
    clip.image_urls = writer.take_images();
    return clip;
}

std::string replace_image_sources(std::string_view html,
                                  const std::map<std::string, std::string>& stored) {
    // The transparent comparison lets find take a string_view without building a string for each
    // image.
    std::map<std::string, std::string, std::less<>> escaped;
    // The HTML holds escaped URLs, so the keys are escaped the same way; otherwise an address with
    // an ampersand would never match. The new values go into an attribute and need escaping as
    // well.
    for (const auto& [from, to] : stored) {
        std::string key, value;
        util::append_attribute_escaped(key, from);
        util::append_attribute_escaped(value, to);
        escaped.emplace(std::move(key), std::move(value));
    }
    std::string out;
    out.reserve(html.size());
    // Everything in html before this position is already in out, either as it was or replaced.
    std::size_t copied = 0;
    for (std::size_t at = html.find(kImageSrc); at != std::string_view::npos;
         at = html.find(kImageSrc, at)) {
        std::size_t begin = at + kImageSrc.size();
        std::size_t end = html.find('"', begin);
        // Without a closing quote there is no complete address; the rest is copied unchanged after
        // the loop.
        if (end == std::string_view::npos) break;
        auto hit = escaped.find(html.substr(begin, end - begin));
        if (hit != escaped.end()) {
            // Copies up to and including the opening quote. As copied then moves to the closing
            // quote, that one comes along with the next piece.
            out.append(html.substr(copied, begin - copied));
            out += hit->second;
            copied = end;
        }
        // The search goes on behind the old address in the input, so an inserted value is never
        // searched itself.
        at = end;
    }
    out.append(html.substr(copied));
    return out;
}

}  // namespace velmora::services::web_clip
