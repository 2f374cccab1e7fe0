// The Word export of a note or a merged document. With an office suite on
// the machine the print-layout HTML document goes through it; otherwise, or
// when that fails, the document is built from the Markdown here, and the
// local files the note links to are copied into a folder beside it and
// listed at its end.
#include "services/export_word.h"

#include <cmark-gfm.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <unordered_set>

#include "services/asset_path.h"
#include "services/cmark_doc.h"
#include "services/converter.h"
#include "services/export.h"
#include "util/file_write.h"
#include "util/private_files.h"
#include "util/user_file.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::export_word {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTitleSize = 48;        // 24 pt
constexpr std::uint32_t kAttachmentsSize = 28;  // 14 pt
// Temporary folders tried when the one named after this instant is taken.
constexpr int kTempFolderTries = 100;

std::string path_text(const fs::path& path) {
    return vl_core::utf8_lossy(path.string());
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- the office suite's route ----------------------------------------------

// A fresh folder "vl_word_export_{nanoseconds}" in the system's temporary
// folder. It must be new: a folder or link already there under that name
// belongs to someone else.
Result<fs::path> make_temp_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(AppError::io(ec));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    fs::create_directories(base, ec);
    if (ec) return fail(AppError::io(ec));
    for (int i = 0; i < kTempFolderTries; ++i) {
        fs::path dir = base / fmt::format("vl_word_export_{}", nanos + i);
        // The owner's alone: it holds the note's text and pictures meanwhile.
        if (util::create_private_dirs(dir, ec)) return dir;
        if (ec) return fail(AppError::io(ec));
    }
    return fail(AppError::io(std::make_error_code(std::errc::file_exists)));
}

// The temporary folder goes on every way out, the failures included.
struct TempFolder {
    fs::path path;
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Result<WordExportResult> export_through_office(std::string_view title, std::string_view markdown,
                                               const fs::path& target, const fs::path& data_dir,
                                               const std::optional<std::string>& body_html,
                                               const std::optional<markdown::ExportFonts>& fonts) {
    const markdown::HtmlDocument document =
        body_html ? markdown::body_html_document(title, *body_html, data_dir, fonts,
                                                 markdown::Layout::Print)
                  : markdown::markdown_to_html_document(title, markdown, data_dir, fonts,
                                                        markdown::Layout::Print);
    TempFolder temp{TRY(make_temp_folder())};
    const fs::path html = temp.path / "note.html";
    TRY(util::write_file(html, document.html));
    const fs::path produced = TRY(converter::convert_doc_to_docx(html, temp.path));
    std::error_code ec;
    util::copy_user_file(produced, target, ec);
    if (ec) return fail(AppError::custom(fmt::format("写 docx 失败: {}", ec.message())));
    return WordExportResult{path_text(target), document.images_inlined, document.images_missing, 0};
}

// ---- the built-in route ----------------------------------------------------

struct Attachment {
    std::string display_name;
    fs::path file;  // canonical, inside the data directory
};

// The local files the links of the whole text name (front matter
// included, plain CommonMark), in order, each once: regular files inside
// the data directory only.
std::vector<Attachment> collect_attachments(std::string_view markdown, const fs::path& data_dir) {
    std::vector<Attachment> found;
    std::unordered_set<std::string> seen;
    const auto doc = cmark_doc::parse(markdown, CMARK_OPT_VALIDATE_UTF8, {});
    if (!doc.root()) return found;
    const auto iter = cmark_doc::iterate(doc.root());
    std::optional<std::string> target;
    std::string link_text;
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(node);
        if (type == CMARK_NODE_TEXT && target) {
            const char* text = cmark_node_get_literal(node);
            if (text) link_text += text;
            continue;
        }
        if (type != CMARK_NODE_LINK) continue;
        if (event == CMARK_EVENT_ENTER) {
            const char* url = cmark_node_get_url(node);
            target = url ? url : "";
            link_text.clear();
            continue;
        }
        if (event != CMARK_EVENT_EXIT || !target) continue;
        const std::string link = std::move(*target);
        target.reset();
        auto mapped = asset_path::resolve_content_asset_path(link, data_dir);
        if (!mapped) continue;
        auto canonical = asset_path::canonical_inside(*mapped, data_dir);
        if (!canonical) continue;
        std::error_code ec;
        if (!fs::is_regular_file(*canonical, ec)) continue;
        if (!seen.insert(canonical->native()).second) continue;
        std::string name(vl_core::trim_white_space(link_text));
        if (name.empty()) name = path_text(canonical->filename());
        if (name.empty()) name = "附件";
        found.push_back({std::move(name), std::move(*canonical)});
    }
    return found;
}

// "{stem}.attachments" beside the target ("note" when its name has no
// stem or the stem is not valid text).
fs::path attachments_folder(const fs::path& target) {
    std::string stem = target.stem().string();
    if (stem.empty() || vl_core::utf8_lossy(stem) != stem) stem = "note";
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    return parent / (stem + ".attachments");
}

// Copies the attachments and answers (display name, relative path) of each
// copied one; a file that cannot be copied is left out.
std::vector<std::pair<std::string, std::string>> copy_attachments(
    const std::vector<Attachment>& attachments, const fs::path& target) {
    std::vector<std::pair<std::string, std::string>> copied;
    if (attachments.empty()) return copied;
    const fs::path folder = attachments_folder(target);
    const std::string folder_name = path_text(folder.filename());
    std::unordered_set<std::string> used;
    for (const auto& attachment : attachments) {
        const std::string name = export_::claim_copy_name(used, attachment.file);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) continue;
        util::copy_file_shared(attachment.file, folder / name, ec);
        if (ec) continue;
        copied.emplace_back(attachment.display_name,
                            fmt::format("{}/{}", folder_name, vl_core::utf8_lossy(name)));
    }
    return copied;
}

docx::Paragraph single_run_paragraph(docx::Run run) {
    docx::Paragraph paragraph;
    paragraph.add_run(std::move(run));
    return paragraph;
}

Result<WordExportResult> export_built_in(std::string_view title, std::string_view markdown,
                                         const fs::path& target, const fs::path& data_dir) {
    docx::Document document;
    if (!title.empty()) {
        docx::Run run;
        run.add_text(vl_core::utf8_lossy(title)).bold().size(kTitleSize);
        document.add_paragraph(single_run_paragraph(std::move(run)).style("Heading1"));
    }
    WordWriterState state(data_dir);
    write_markdown_blocks(state, markdown, document);
    flush_html_block(state, document);
    flush_paragraph(state, document);

    const auto copied = copy_attachments(collect_attachments(markdown, state.data_dir), target);
    if (!copied.empty()) {
        docx::Run rule;
        rule.add_text(repeated("─", 40));
        document.add_paragraph(single_run_paragraph(std::move(rule)));
        docx::Run heading;
        heading.add_text("📎 附件").bold().size(kAttachmentsSize);
        document.add_paragraph(single_run_paragraph(std::move(heading)).style("Heading2"));
        for (const auto& [name, relative] : copied) {
            docx::Run line;
            line.add_text(fmt::format("• {}  →  {}", name, relative));
            document.add_paragraph(single_run_paragraph(std::move(line)));
        }
    }

    // The package is built before the target is touched, so a writer that
    // fails leaves an existing file as it was.
    auto package = document.package();
    if (!package) return fail(AppError::custom(fmt::format("写 docx 失败: {}", package.error())));
    TRY(export_::write_export_file(target, *package));
    return WordExportResult{path_text(target), state.images_embedded, state.images_missing,
                            copied.size()};
}

}  // namespace

nlohmann::ordered_json WordExportResult::to_json() const {
    return {{"filePath", file_path},
            {"imagesEmbedded", images_embedded},
            {"imagesMissing", images_missing},
            {"attachmentsCopied", attachments_copied}};
}

Result<WordExportResult> export_docx(std::string_view title, std::string_view markdown,
                                     const fs::path& target, const fs::path& data_dir,
                                     const std::optional<std::string>& body_html,
                                     const std::optional<markdown::ExportFonts>& fonts) {
    if (converter::converter_status()) {
        auto office = export_through_office(title, markdown, target, data_dir, body_html, fonts);
        if (office) return office;
        vl_core::log::warn(kLogTarget, "Word 导出：转换器路径失败，回退原生 docx 生成：{}",
                           office.error().display());
    }
    return export_built_in(title, markdown, target, data_dir);
}

}  // namespace velmora::services::export_word
