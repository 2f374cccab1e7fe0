// The files a user attaches to a chat message, turned into the text the
// chat sends: a workbook as Markdown tables, a PDF as its text layer, any
// other file as decoded text, each text cut to 60000 characters. Nothing is
// stored or cached. The record the chat reads back is MessageAttachment
// (services/ai/message_attachments.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace velmora::services::ai {

// Characters one text or PDF attachment may add to a prompt.
inline constexpr std::size_t kAttachmentCharLimit = 60000;

struct ExcelPreview {
    std::string file_path;
    std::string display_name;
    std::string markdown;
    std::uint64_t total_rows = 0;
    std::vector<std::string> truncated_sheets;
    std::uint64_t chars_estimated = 0;
};

struct TextPreview {
    std::string file_path;
    std::string display_name;
    std::string content;
    std::uint64_t total_lines = 0;
    std::uint64_t chars_estimated = 0;
    bool truncated = false;
};

struct PdfPreview {
    std::string file_path;
    std::string display_name;
    std::string content;
    std::uint64_t chars_estimated = 0;
    bool truncated = false;
};

using AttachmentPreview = std::variant<ExcelPreview, TextPreview, PdfPreview>;

// Keys filePath, displayName, markdown, totalRows, truncatedSheets, charsEstimated.
nlohmann::ordered_json to_json(const ExcelPreview& preview);
// The preview's keys behind a first key kind ("excel", "text", "pdf").
nlohmann::ordered_json to_json(const AttachmentPreview& preview);

struct ContextText {
    std::string text;
    bool truncated = false;
};

// The text whole up to 60000 characters; else its first 60000 and a note
// with the number of characters left out.
ContextText truncate_for_context(std::string_view text);

// The preview of the file, its reader chosen by the extension (workbook
// extensions, "pdf", anything else as text).
Result<AttachmentPreview> parse_attachment(std::string_view file_path);

}  // namespace velmora::services::ai

namespace velmora::database::ai {

// The workbook at the (trimmed) path rendered for the chat; the parser's
// rows rule bounds the Markdown, which is not cut further.
Result<services::ai::ExcelPreview> read_excel_for_chat(std::string_view file_path);

}  // namespace velmora::database::ai
