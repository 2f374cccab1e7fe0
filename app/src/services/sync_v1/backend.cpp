// The rules every backend shares: attachment hashes and where an attachment
// lives in a store and on the LAN API.
#include "services/sync_v1/backend.h"

#include <fmt/format.h>

#include <algorithm>

#include "services/lan_server/rel_path.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

// Accepts exactly 64 characters from 0-9 and a-f. Upper-case digits are refused, so one hash
// cannot appear under two spellings.
Result<void> validate_attachment_hash(std::string_view hash) {
    if (hash.size() != 64) return fail(AppError::custom(kBadAttachmentHash));
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return fail(AppError::custom(kBadAttachmentHash));
    }
    return {};
}

// For example "ab12ff" becomes "attachments/ab/12/ab12ff", while "ab1" is too short to split and
// becomes "attachments/_/_/ab1". The hash is not validated here; checked_attachment_remote_path
// does that first.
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

// The hash is validated before it enters the path, so the result holds nothing but hexadecimal
// digits after the prefix.
Result<std::string> attachment_api_path(std::string_view hash) {
    TRY(validate_attachment_hash(hash));
    return "/attachment/" + std::string(hash);
}

AppError manifest_parse_error(std::string_view reader_text) {
    return AppError::custom("远端 manifest 解析失败: " + std::string(reader_text));
}

AppError remote_manifest_too_large() {
    return AppError::custom(
        fmt::format("远端 manifest 超过 {} MiB，已停止读取：这么大的清单不是本程序写的，请检查同步"
                    "位置里的 manifest.json 是否被其他程序改写或损坏",
                    kMaxRemoteManifestBytes >> 20));
}

namespace {
// Single source of the wording for both note_file_too_large and is_note_file_too_large, which
// recognises the error by its text. The shift by 20 turns bytes into MiB.
const std::string& note_too_large_text() {
    static const std::string text =
        fmt::format("笔记文件超过 {} MiB 的上限，未读取", kMaxNoteFileBytes >> 20);
    return text;
}
}  // namespace

AppError note_file_too_large() {
    return AppError::custom(note_too_large_text());
}

bool is_note_file_too_large(const AppError& error) {
    // Looks for the text anywhere in the display form, so the error is still recognised when other
    // words have been put around it.
    return error.display().find(note_too_large_text()) != std::string::npos;
}

namespace {
// The fixed pieces on either side of the byte limit. The limit differs from call to call, so the
// recogniser searches for these two pieces instead of one complete sentence; changing the message
// means changing them here.
constexpr std::string_view kAttachmentTooLargeStart = "附件文件超过 ";
constexpr std::string_view kAttachmentTooLargeEnd = " 字节的读取上限，未读取";
}  // namespace

AppError attachment_file_too_large(std::uint64_t max_bytes) {
    return AppError::custom(
        fmt::format("{}{}{}", kAttachmentTooLargeStart, max_bytes, kAttachmentTooLargeEnd));
}

bool is_attachment_file_too_large(const AppError& error) {
    const std::string text = error.display();
    const std::size_t start = text.find(kAttachmentTooLargeStart);
    // The second search starts where the first piece was found, so the pieces must appear in that
    // order.
    return start != std::string::npos &&
           text.find(kAttachmentTooLargeEnd, start) != std::string::npos;
}

Result<SyncManifestV1> decode_remote_manifest(std::string_view bytes) {
    // Checked before parsing, so an oversized document costs no parsing work. A document of
    // exactly the limit is still accepted.
    if (bytes.size() > kMaxRemoteManifestBytes) return fail(remote_manifest_too_large());
    auto decoded = manifest::deserialize_manifest(bytes);
    if (decoded) return std::move(*decoded);
    // The record limit is recognised by comparing the reader's message with its constant, and gets
    // a text of its own. All other reader errors go through manifest_parse_error.
    if (decoded.error().message == manifest::kTooManyRecords)
        return fail(AppError::custom(fmt::format(
            "远端 manifest 的条目超过 {} 条，已停止读取：这么多条目的清单不是本程序写的，请检查"
            "同步位置里的 manifest.json 是否被其他程序改写或损坏",
            manifest::kMaxManifestRecords)));
    return fail(manifest_parse_error(decoded.error().text()));
}

// Asks for one hash at a time through has_attachment. Results keep the order and number of the
// wanted entries, duplicates included, and a failed query fills its own slot without stopping the
// rest.
std::vector<Result<bool>> Backend::holds_attachments(std::span<const AttachmentWanted> wanted) {
    std::vector<Result<bool>> held;
    held.reserve(wanted.size());
    for (const auto& w : wanted) held.push_back(has_attachment(w.hash));
    return held;
}

std::string note_text_from_bytes(std::string_view bytes) {
    return vl_core::utf8::replace_invalid(bytes);
}

// Valid text is moved out without a copy. Otherwise a repaired copy is made and the argument is
// left empty.
std::string note_text_from_bytes(std::string&& bytes) {
    if (vl_core::utf8::is_valid(bytes)) return std::move(bytes);
    std::string text = vl_core::utf8::replace_invalid(bytes);
    // The file's bytes go at once: the caller may hold them a while.
    std::string().swap(bytes);
    return text;
}

// The path in the message is cut to 200 bytes to keep the error short. The cut can fall inside a
// multi-byte character, hence the lossy conversion of the shortened text.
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
