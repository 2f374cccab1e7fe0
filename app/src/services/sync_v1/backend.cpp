// The rules every backend shares: attachment hashes and where an attachment
// lives in a store and on the LAN API.
#include "services/sync_v1/backend.h"

#include <fmt/format.h>

#include <algorithm>

#include "services/lan_server/rel_path.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

Result<void> validate_attachment_hash(std::string_view hash) {
    if (hash.size() != 64) return fail(AppError::custom(kBadAttachmentHash));
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return fail(AppError::custom(kBadAttachmentHash));
    }
    return {};
}

std::string attachment_remote_path(std::string_view hash) {
    // The two folder levels are the first four characters; a text whose
    // first four bytes are not four characters (non-ASCII) has no such
    // split and gets the short form.
    bool splittable = hash.size() > 3;
    for (std::size_t i = 0; splittable && i < 4; ++i)
        splittable = static_cast<unsigned char>(hash[i]) < 0x80;
    std::string path = "attachments/";
    if (splittable) {
        path.append(hash.substr(0, 2)).append("/").append(hash.substr(2, 2)).append("/");
    } else {
        path.append("_/_/");
    }
    path.append(hash);
    return path;
}

Result<std::string> attachment_api_path(std::string_view hash) {
    TRY(validate_attachment_hash(hash));
    return "/attachment/" + std::string(hash);
}

AppError manifest_parse_error(std::string_view reader_text) {
    return AppError::custom("远端 manifest 解析失败: " + std::string(reader_text));
}

std::string note_text_from_bytes(std::string_view bytes) {
    if (vl_core::utf8::is_valid(bytes)) return std::string(bytes);
    return vl_core::utf8::encode(vl_core::utf8::decode(bytes));
}

Result<void> check_remote_note_path(std::string_view path) {
    auto checked = lan_server::validate_rel_path(path);
    if (checked) return {};
    std::string shown =
        vl_core::utf8_lossy(path.substr(0, std::min<std::size_t>(path.size(), 200)));
    return fail(AppError::custom(fmt::format("笔记路径「{}」不可用：{}", shown, checked.error())));
}

Result<std::string> checked_attachment_remote_path(std::string_view hash) {
    TRY(validate_attachment_hash(hash));
    return attachment_remote_path(hash);
}

}  // namespace velmora::services::sync_v1
