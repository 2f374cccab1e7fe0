// The Word export. This build writes no .docx yet.
#include "services/export_word.h"

namespace velmora::services::export_word {

nlohmann::ordered_json WordExportResult::to_json() const {
    return {{"filePath", file_path},
            {"imagesEmbedded", images_embedded},
            {"imagesMissing", images_missing},
            {"attachmentsCopied", attachments_copied}};
}

Result<WordExportResult> export_docx(std::string_view, std::string_view,
                                     const std::filesystem::path&, const std::filesystem::path&,
                                     const std::optional<std::string>&,
                                     const std::optional<markdown::ExportFonts>&) {
    return fail(AppError::custom("Word 导出未包含在本版本"));
}

}  // namespace velmora::services::export_word
