/*
 * Wraps raw image bytes into a Base64 record with a MIME type looked up by extension, and turns
 * such a record into JSON.
 */
#include "services/paste_image.h"

#include "crypto/crypto.h"
#include "services/task_attachment.h"

namespace velmora::services::task_attachment {

nlohmann::ordered_json paste_image_to_json(const PasteImage& image) {
    // An ordered object, so the keys keep the order they are assigned in.
    nlohmann::ordered_json out;
    out["file_name"] = image.file_name;
    out["mime"] = image.mime;
    out["base64"] = image.base64;
    return out;
}

PasteImage file_to_data_url(std::string_view file_name, std::string_view extension,
                            std::span<const std::uint8_t> bytes) {
    return PasteImage{std::string(file_name), std::string(mime_for_extension(extension)),
                      crypto::base64_encode(bytes)};
}

}  // namespace velmora::services::task_attachment
