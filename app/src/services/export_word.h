// The Word export: a note (or a merged document) as a .docx, through the
// office suite when one was found, else built here from the Markdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "services/markdown.h"

namespace velmora::services::export_word {

inline constexpr const char* kLogTarget = "velmora_lib::services::export_word";

// The answer of the Word export (camelCase keys).
struct WordExportResult {
    std::string file_path;
    std::uint64_t images_embedded = 0;
    std::uint64_t images_missing = 0;
    std::uint64_t attachments_copied = 0;
    nlohmann::ordered_json to_json() const;
};

// Writes the document to `target`. The body HTML is used only on the office
// suite's route, the Markdown only on the built-in one.
Result<WordExportResult> export_docx(std::string_view title, std::string_view markdown,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& data_dir,
                                     const std::optional<std::string>& body_html,
                                     const std::optional<markdown::ExportFonts>& fonts);

}  // namespace velmora::services::export_word
