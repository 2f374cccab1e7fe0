// The Markdown of a note as Word content: cmark-gfm's event walk over the
// note's blocks and inlines, turned into paragraphs, runs, tables and
// pictures of the .docx writer's model.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "services/cmark_doc.h"
#include "services/export.h"
#include "services/export_word.h"
#include "services/html_to_markdown.h"
#include "services/markdown.h"
#include "services/note_files.h"
#include "util/file_write.h"
#include "vl_core/text.h"

namespace velmora::services::export_word {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kIndentStep = 360;
constexpr std::int32_t kQuoteIndent = 720;
constexpr std::uint32_t kCodeSize = 20;
constexpr const char* kCodeColor = "c7254e";
constexpr const char* kLinkColor = "0563c1";
constexpr const char* kMissingColor = "999999";
// Converted HTML blocks nest at most this deep; a block further in keeps
// only its text.
constexpr std::uint32_t kMaxHtmlDepth = 3;

// The character takes three bytes in UTF-8, hence the loop: the fill constructor of std::string
// repeats a single char and could not build this line.
std::string rule_text() {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "─";
    return out;
}

docx::Run plain_run(std::string_view text) {
    docx::Run run;
    run.add_text(text);
    return run;
}

// Goes straight to the document, past flush_paragraph, so the text gets no heading style,
// indentation or list marker. Collected runs must be flushed beforehand or they would land after
// it.
void add_plain_paragraph(docx::Document& document, std::string_view text) {
    docx::Paragraph paragraph;
    paragraph.add_run(plain_run(text));
    document.add_paragraph(std::move(paragraph));
}

// The pointer belongs to the node and lives as long as the parsed tree. Null becomes an empty
// string, since building a std::string or std::string_view from null is undefined.
const char* literal_of(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? text : "";
}

const char* url_of(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    return url ? url : "";
}

// ---- pictures --------------------------------------------------------------

// The bytes of a picture source: a Base64 data: URL, or a local file inside
// the data directory no larger than an image may be. None when neither
// gives bytes.
std::optional<std::string> picture_bytes(std::string_view source, const fs::path& data_dir) {
    if (source.starts_with("data:")) {
        auto marker = source.find(";base64,");
        if (marker != std::string_view::npos) {
            // The marker is 8 characters long, so for "data:image/png;base64,iVBO" the decoder
            // gets "iVBO". Text that fails to decode ends the search here instead of being tried
            // as a file name.
            auto decoded = crypto::base64_decode(source.substr(marker + 8));
            if (!decoded) return std::nullopt;
            return std::string(decoded->begin(), decoded->end());
        }
    }
    auto mapped = asset_path::resolve_content_asset_path(source, data_dir);
    if (!mapped) return std::nullopt;
    auto inside = asset_path::canonical_inside(*mapped, data_dir);
    if (!inside) return std::nullopt;
    auto bytes = util::read_file_at_most(*inside, note_files::kMaxImageBytes);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

// Gives the picture a paragraph of its own, or an italic placeholder naming the source when there
// are no usable bytes. One of the two counters rises on each call, so together they give the
// number of pictures met. The caller flushes the collected runs first, otherwise earlier text
// would follow the picture.
void write_picture(WordWriterState& state, std::string_view source, docx::Document& document) {
    auto bytes = picture_bytes(source, state.data_dir);
    std::optional<docx::Picture> picture;
    if (bytes) {
        auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        const ExtentEmu extent = picture_extent(image_pixel_size(span));
        // Bytes the writer cannot decode (SVG, a damaged file) count as a
        // picture without bytes.
        auto decoded = docx::picture_from_bytes(span, extent.width, extent.height);
        if (decoded) picture = std::move(*decoded);
    }
    docx::Paragraph paragraph;
    docx::Run run;
    if (picture) {
        run.add_picture(std::move(*picture));
        ++state.images_embedded;
    } else {
        run.add_text(fmt::format("[图片缺失: {}]", source));
        run.italic().color(kMissingColor);
        ++state.images_missing;
    }
    paragraph.add_run(std::move(run));
    document.add_paragraph(std::move(paragraph));
}

// ---- the walk --------------------------------------------------------------

void decrement(std::uint32_t& depth) {
    // Without the guard an unmatched exit would wrap 0 to 4294967295, and the formatting would
    // stay on for the rest of the document.
    if (depth > 0) --depth;
}

// Makes one paragraph per line, so "a\n\nb\n" gives three: "a", an empty one and "b". The text is
// only viewed, so state.code_text must not change until this returns; enter_node clears it
// afterwards.
void write_code_block(WordWriterState& state, docx::Document& document) {
    std::string_view text = state.code_text;
    // Lines as a line reader sees them: a last "\n" ends the last line
    // rather than starting an empty one.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        docx::Paragraph paragraph;
        paragraph.indent_left(kIndentStep);
        docx::Run run;
        run.add_text(line).fonts(code_run_fonts()).size(kCodeSize);
        paragraph.add_run(std::move(run));
        document.add_paragraph(std::move(paragraph));
        // No newline found means this was the last line; going on would compute npos + 1, which is
        // 0, and repeat the same line forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Acts on the opening event of a node. Containers such as headings, quotes and lists change the
// state for what lies inside them, and exit_node takes the change back. Leaves (text, code,
// breaks, rules, code and HTML blocks) get no exit event from cmark, so their whole work happens
// here. Cases that add to the document directly flush the collected runs first to keep the note's
// order.
void enter_node(WordWriterState& state, cmark_node* node, docx::Document& document) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_HEADING:
            state.heading_level = cmark_node_get_heading_level(node);
            return;
        case CMARK_NODE_BLOCK_QUOTE:
            state.in_quote = true;
            return;
        case CMARK_NODE_CODE_BLOCK:
            // A leaf: its whole text comes with it; the info string is not used.
            flush_paragraph(state, document);
            state.in_code_block = true;
            state.code_text = literal_of(node);
            write_code_block(state, document);
            state.code_text.clear();
            state.in_code_block = false;
            return;
        case CMARK_NODE_LIST: {
            // Has to precede the two pushes below: text still waiting belongs outside the new list
            // and would otherwise take its marker and deeper indentation.
            flush_paragraph(state, document);
            const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
            const int start = cmark_node_get_list_start(node);
            state.list_ordered.push_back(ordered);
            // A list that starts at 0 keeps its 0 and goes on with 1. Bullet lists get a 1 that is
            // not shown, so that both vectors hold one entry per open list and are popped
            // together.
            state.list_counters.push_back(ordered && start >= 0 ? static_cast<std::uint32_t>(start)
                                                                : 1);
            return;
        }
        case CMARK_NODE_ITEM:
            // A task item carries the task list extension and its box.
            if (cmark_node_get_syntax_extension(node) &&
                std::strcmp(cmark_node_get_type_string(node), "tasklist") == 0) {
                // The box becomes the first run of the item, and flush_paragraph later puts the
                // list marker before it: "- [x] milk" comes out as "• ☑ milk".
                state.runs.push_back(
                    plain_run(cmark_gfm_extensions_get_tasklist_item_checked(node) ? "☑ " : "☐ "));
            }
            return;
        case CMARK_NODE_HTML_BLOCK:
            // One node holds every line of the block; the block ends with it.
            flush_paragraph(state, document);
            state.raw_html += literal_of(node);
            flush_html_block(state, document);
            return;
        case CMARK_NODE_THEMATIC_BREAK:
            flush_paragraph(state, document);
            add_plain_paragraph(document, rule_text());
            return;
        case CMARK_NODE_TEXT:
            if (state.in_code_block)
                state.code_text += literal_of(node);
            else if (state.in_table)
                state.cell_text += literal_of(node);
            else
                state.runs.push_back(make_text_run(state, literal_of(node)));
            return;
        case CMARK_NODE_CODE:
            if (state.in_table) {
                state.cell_text += literal_of(node);
                return;
            }
            // Inline code is a leaf, so the counter is raised just long enough for make_text_run
            // to see it, on top of bold, italic or link formatting already in force.
            ++state.inline_code;
            state.runs.push_back(make_text_run(state, literal_of(node)));
            decrement(state.inline_code);
            return;
        case CMARK_NODE_SOFTBREAK:
            state.runs.push_back(plain_run(" "));
            return;
        case CMARK_NODE_LINEBREAK: {
            docx::Run run;
            run.add_break();
            state.runs.push_back(std::move(run));
            return;
        }
        case CMARK_NODE_EMPH:
            // Counted, not flagged: in emphasis inside emphasis the inner exit takes 2 down to 1,
            // and the text after it stays italic.
            ++state.italic;
            return;
        case CMARK_NODE_STRONG:
            ++state.bold;
            return;
        case CMARK_NODE_LINK:
            state.open_link = std::string(url_of(node));
            return;
        case CMARK_NODE_IMAGE:
            flush_paragraph(state, document);
            write_picture(state, url_of(node), document);
            return;
        default:
            break;
    }
    // Node types of the extensions are registered at run time and are no constants a switch could
    // use, so they are told apart by name.
    const char* kind = cmark_node_get_type_string(node);
    if (std::strcmp(kind, "strikethrough") == 0) {
        ++state.strikethrough;
    } else if (std::strcmp(kind, "table") == 0) {
        flush_paragraph(state, document);
        state.in_table = true;
        state.table_rows.clear();
    } else if (std::strcmp(kind, "table_header") == 0 || std::strcmp(kind, "table_row") == 0) {
        state.row_cells.clear();
    } else if (std::strcmp(kind, "table_cell") == 0) {
        state.cell_text.clear();
    }
}

void exit_node(WordWriterState& state, cmark_node* node, docx::Document& document) {
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_HEADING:
            // Flushed while the level still stands; reset first, the text would lose its heading
            // style.
            flush_paragraph(state, document);
            state.heading_level = 0;
            return;
        case CMARK_NODE_PARAGRAPH:
            flush_paragraph(state, document);
            return;
        case CMARK_NODE_BLOCK_QUOTE:
            state.in_quote = false;
            return;
        case CMARK_NODE_LIST:
            if (!state.list_ordered.empty()) state.list_ordered.pop_back();
            if (!state.list_counters.empty()) state.list_counters.pop_back();
            return;
        case CMARK_NODE_ITEM:
            // Runs that no paragraph has flushed go out here, while the counter still holds this
            // item's number. It rises only afterwards, and stops at the largest value instead of
            // wrapping to 0.
            flush_paragraph(state, document);
            if (!state.list_ordered.empty() && state.list_ordered.back() &&
                !state.list_counters.empty() && state.list_counters.back() < UINT32_MAX)
                ++state.list_counters.back();
            return;
        case CMARK_NODE_EMPH:
            decrement(state.italic);
            return;
        case CMARK_NODE_STRONG:
            decrement(state.bold);
            return;
        case CMARK_NODE_LINK:
            state.open_link.reset();
            return;
        default:
            break;
    }
    const char* kind = cmark_node_get_type_string(node);
    if (std::strcmp(kind, "strikethrough") == 0) {
        decrement(state.strikethrough);
    } else if (std::strcmp(kind, "table_cell") == 0) {
        docx::Paragraph paragraph;
        paragraph.add_run(plain_run(state.cell_text));
        // The cell gets its paragraph even when the text is empty, because the Word format
        // requires at least one in each cell.
        state.row_cells.push_back(docx::TableCell{{std::move(paragraph)}});
        state.cell_text.clear();
    } else if (std::strcmp(kind, "table_header") == 0 || std::strcmp(kind, "table_row") == 0) {
        if (!state.row_cells.empty())
            state.table_rows.push_back(docx::TableRow{std::move(state.row_cells)});
        state.row_cells.clear();
    } else if (std::strcmp(kind, "table") == 0) {
        if (!state.table_rows.empty()) {
            document.add_table(docx::Table{std::move(state.table_rows)});
            // Word joins tables that touch, so an empty paragraph keeps a following table apart.
            document.add_paragraph(docx::Paragraph{});
        }
        state.table_rows.clear();
        state.in_table = false;
    }
}

}  // namespace

WordWriterState::WordWriterState(fs::path dir) : data_dir(export_::export_data_dir(dir)) {}

docx::RunFonts code_run_fonts() {
    return {"Courier New", "Courier New"};
}

docx::Run make_text_run(const WordWriterState& state, std::string_view text) {
    docx::Run run;
    run.add_text(text);
    if (state.bold > 0) run.bold();
    if (state.italic > 0) run.italic();
    if (state.strikethrough > 0) run.strike();
    if (state.inline_code > 0) run.fonts(code_run_fonts()).color(kCodeColor);
    if (state.open_link) run.color(kLinkColor).underline("single");
    return run;
}

void flush_paragraph(WordWriterState& state, docx::Document& document) {
    // Lets callers flush wherever a paragraph might end: with nothing collected, no empty
    // paragraph and no stray list marker appear.
    if (state.runs.empty()) return;
    docx::Paragraph paragraph;
    if (state.heading_level >= 1 && state.heading_level <= 6)
        paragraph.style(fmt::format("Heading{}", state.heading_level));
    if (state.in_quote) paragraph.indent_left(kQuoteIndent);
    if (!state.list_ordered.empty()) {
        // The cap keeps depth × 360 within 32 bits: 2147483647 / 360 allows 5965232 levels. An
        // item two lists deep is indented by 720.
        const auto depth = static_cast<std::int32_t>(
            std::min<std::size_t>(state.list_ordered.size(), INT32_MAX / kIndentStep));
        paragraph.indent_left(depth * kIndentStep);
        const std::uint32_t number = state.list_counters.empty() ? 1 : state.list_counters.back();
        // The marker is ordinary text, not Word numbering, so it must be the first run: the third
        // item of a list starting at 1 begins with "3. ".
        paragraph.add_run(
            plain_run(state.list_ordered.back() ? fmt::format("{}. ", number) : "• "));
    }
    for (auto& run : state.runs) paragraph.add_run(std::move(run));
    state.runs.clear();
    document.add_paragraph(std::move(paragraph));
}

void flush_html_block(WordWriterState& state, docx::Document& document) {
    if (state.raw_html.empty()) return;
    // Moved out before anything is walked, because the nested walk may collect HTML blocks of its
    // own in the same field.
    const std::string html = std::move(state.raw_html);
    state.raw_html.clear();
    if (state.html_depth <= kMaxHtmlDepth) {
        const std::string converted =
            vl_core::trim_white_space(html).empty() ? "" : html_to_markdown::convert(html);
        const std::string_view markdown = vl_core::trim_white_space(converted);
        if (markdown.empty()) return;
        ++state.html_depth;
        write_markdown_blocks(state, markdown, document);
        // Whatever the nested walk left behind is written at this depth, before the outer document
        // goes on, so it cannot mix with the text that follows the block.
        flush_html_block(state, document);
        flush_paragraph(state, document);
        --state.html_depth;
        return;
    }
    static const RE2 tag("<[^>]+>");
    std::string text = html;
    if (tag.ok()) RE2::GlobalReplace(&text, tag, "");
    const std::string_view rest = vl_core::trim_white_space(text);
    if (!rest.empty()) add_plain_paragraph(document, rest);
}

// Parses one piece of Markdown and feeds its events to enter_node and exit_node. flush_html_block
// calls it again for converted HTML with the same state, so counters, open lists and the quote
// flag carry over into the inner walk.
void write_markdown_blocks(WordWriterState& state, std::string_view markdown_text,
                           docx::Document& document) {
    const std::string_view text = markdown::strip_front_matter(markdown_text);
    // Invalid UTF-8 becomes U+FFFD here, so every text of the document is
    // valid. cmark-gfm's default reads a single "~" as strikethrough too, as
    // the editor's own renderer does.
    const auto doc =
        cmark_doc::parse(text, CMARK_OPT_VALIDATE_UTF8, {"table", "strikethrough", "tasklist"});
    if (!doc.root()) return;
    const auto iter = cmark_doc::iterate(doc.root());
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (cmark_node_get_type(node) != CMARK_NODE_HTML_BLOCK) flush_html_block(state, document);
        if (event == CMARK_EVENT_ENTER)
            enter_node(state, node, document);
        else if (event == CMARK_EVENT_EXIT)
            exit_node(state, node, document);
    }
}

}  // namespace velmora::services::export_word
