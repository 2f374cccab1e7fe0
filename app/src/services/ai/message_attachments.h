// The files attached to a chat message, as the page sends them with the
// message: each already extracted to text (a workbook as Markdown tables, a
// text file as its text, a PDF as its text layer). Nothing here opens the
// files; the path travels along as the page gave it.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace velmora::services::ai {

struct ExcelAttachment {
    std::string file_path;
    std::string display_name;
    std::string markdown;  // the sheets as Markdown tables
    std::uint64_t total_rows = 0;
    std::vector<std::string> truncated_sheets;  // sheets that were cut short
};

struct TextAttachment {
    std::string file_path;
    std::string display_name;
    std::string content;
    bool truncated = false;
};

struct PdfAttachment {
    std::string file_path;
    std::string display_name;
    std::string content;  // the text layer
    bool truncated = false;
};

// Tagged by the member "kind": "excel", "text" or "pdf".
using MessageAttachment = std::variant<ExcelAttachment, TextAttachment, PdfAttachment>;

// One attachment from its JSON object; members its kind does not list are
// ignored. The failure is the reader's message: the missing field, the
// unknown kind with the three known ones, or the mismatched type.
std::expected<MessageAttachment, std::string> deserialize_message_attachments(
    const nlohmann::json& value);

// The argument `attachments` of a chat message: absent or null is none,
// otherwise an array read element by element in order. The first element
// that cannot be read fails the whole list, so no partial list is used.
std::expected<std::vector<MessageAttachment>, std::string> deserialize_attachment_list(
    const nlohmann::json* value);

}  // namespace velmora::services::ai
