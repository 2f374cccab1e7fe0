// The HTML commands: a note as a standalone HTML file, the print-layout
// document the UI turns into a PDF, and the editor's HTML with its local
// pictures and files inlined. Each runs as a task on the blocking pool; the
// note is read under the connection lock, everything else after it.
#include "commands/dispatcher.h"
#include "commands/export_args.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "services/markdown.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace md = services::markdown;

CommandResult export_single_note_to_html(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const std::int64_t id = TRY(arg_int(inv, "id"));
    const auto target = TRY(media::arg_path(inv, "targetPath"));
    const auto body_html = TRY(opt_text(inv, "bodyHtml"));
    const auto fonts = TRY(opt_export_fonts(inv));
    const auto note = TRY(read_export_note(*st, id));
    const std::filesystem::path data_dir = st->data_dir;
    if (!body_html)
        return TRY(md::export_markdown_html_file(note.title, note.content, target, data_dir, fonts))
            .to_json();
    // The editor's HTML carries its own structure: no title heading.
    auto document =
        md::body_html_document(note.title, *body_html, data_dir, fonts, md::Layout::Screen);
    return TRY(md::write_html_document(document, target, data_dir)).to_json();
}

CommandResult render_note_html_for_pdf(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const std::int64_t id = TRY(arg_int(inv, "id"));
    const auto fonts = TRY(opt_export_fonts(inv));
    const auto note = TRY(read_export_note(*st, id));
    return md::markdown_to_html_document(note.title, note.content, st->data_dir, fonts,
                                         md::Layout::Print)
        .html;
}

CommandResult inline_note_html_assets(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto html = TRY(arg_text(inv, "html"));
    const std::filesystem::path data_dir = st->data_dir;
    auto images = md::inline_local_images(html, data_dir);
    return md::inline_local_attachments(images.html, data_dir).html;
}

}  // namespace

void register_export_html_commands(std::vector<CommandEntry>& table) {
    table.push_back({"export_single_note_to_html", Mode::Async, export_single_note_to_html});
    table.push_back({"render_note_html_for_pdf", Mode::Async, render_note_html_for_pdf});
    table.push_back({"inline_note_html_assets", Mode::Async, inline_note_html_assets});
}

}  // namespace velmora::commands
