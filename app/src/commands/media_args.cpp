/*
 * Converts between what the page sends or receives and the bytes and paths the services work with.
 * decode_base64 and arg_path check input before a service sees it, while read_image and path_json
 * prepare what goes back. Failures are returned as CommandError texts for the page.
 */
#include "commands/media_args.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "services/note_image.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands::media {

namespace note_files = services::note_files;

ArgResult<std::vector<std::uint8_t>> decode_base64(std::string_view text, note_files::Kind kind) {
    const std::uint64_t limit = note_files::max_bytes(kind);
    // Comparing lengths costs nothing even for huge input. A limit of 10 bytes would allow (10 +
    // 2) / 3 * 4 = 16 characters. The message estimates the decoded size as three quarters of the
    // text, so 4 MiB of Base64 is reported as 3.0 MB.
    if (text.size() > base64_length(limit)) {
        constexpr double kMiB = 1024.0 * 1024.0;
        return std::unexpected(CommandError(
            fmt::format("{}过大（约 {:.1f} MB），上限 {} MB", note_files::kind_name(kind),
                        static_cast<double>(text.size()) / 4 * 3 / kMiB, limit / (1024 * 1024))));
    }
    auto bytes = crypto::base64_decode(text);
    if (!bytes)
        return std::unexpected(CommandError(fmt::format("base64 解码失败: {}", bytes.error())));
    return std::move(*bytes);
}

ArgResult<std::filesystem::path> arg_path(const Invocation& inv, std::string_view key) {
    auto text = TRY(arg_text(inv, key));
    if (text.find('\0') != std::string::npos)
        return std::unexpected(CommandError(fmt::format("路径中含有 NUL 字符: {}", key)));
    return std::filesystem::path(std::move(text));
}

ArgResult<std::string> read_image(const Invocation& inv, const std::filesystem::path& path) {
    static const state::VaultKeySlot kLocked;
    auto st = inv.states ? inv.states->try_get<state::AppState>() : nullptr;
    const state::VaultKeySlot& slot = st ? st->vault_key : kLocked;
    auto bytes = TRY(services::image::read_image_bytes_at_most(slot, path, note_files::kMaxImageBytes));
    // A read that failed has already returned through TRY, so an empty result here means only that
    // the image is over the limit.
    if (!bytes) {
        return std::unexpected(
            CommandError(fmt::format("图片过大（超过 {} MB）: {}",
                                     note_files::kMaxImageBytes / (1024 * 1024), path.string())));
    }
    return std::move(*bytes);
}

// Replacement cannot be undone: if a byte was replaced, the answered text no longer names the file
// on disk.
Json path_json(const std::filesystem::path& path) {
    return Json(vl_core::utf8_lossy(path.native()));
}

}  // namespace velmora::commands::media
