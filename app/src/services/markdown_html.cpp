// The standalone HTML document of a note. This build renders no HTML yet:
// the exports that need it answer that it is missing.
#include "services/markdown.h"

namespace velmora::services::markdown {

HtmlDocument markdown_to_html_document(std::string_view, std::string_view,
                                       const std::filesystem::path&,
                                       const std::optional<ExportFonts>&, Layout) {
    return {};
}

HtmlDocument body_html_document(std::string_view, std::string_view, const std::filesystem::path&,
                                const std::optional<ExportFonts>&, Layout) {
    return {};
}

nlohmann::ordered_json HtmlExportResult::to_json() const {
    return {{"filePath", file_path},
            {"imagesInlined", images_inlined},
            {"imagesMissing", images_missing},
            {"attachmentsInlined", attachments_inlined},
            {"attachmentsMissing", attachments_missing}};
}

Result<HtmlExportResult> export_markdown_html_file(std::string_view, std::string_view,
                                                   const std::filesystem::path&,
                                                   const std::filesystem::path&,
                                                   const std::optional<ExportFonts>&) {
    return fail(AppError::custom("HTML 导出未包含在本版本"));
}

}  // namespace velmora::services::markdown
