// A pasted image handed back to the page as Base64 with its name and MIME
// type; nothing is stored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace velmora::services::task_attachment {

struct PasteImage {
    std::string file_name;
    std::string mime;
    std::string base64;  // standard alphabet with "=" padding, no "data:" prefix
};

// The three keys in record order.
nlohmann::ordered_json paste_image_to_json(const PasteImage& image);

// The record of `bytes` under `file_name`, the MIME type from the task
// attachment table by `extension` (lower case). Never fails.
PasteImage file_to_data_url(std::string_view file_name, std::string_view extension,
                            std::span<const std::uint8_t> bytes);

}  // namespace velmora::services::task_attachment
