// The image and asset-link commands: the portable form of an asset link,
// asset files inlined as data URLs, a rendered PNG written where the user
// chose, note images stored from Base64, a local file or an image address,
// the image folders, an image's bytes and an image put on the clipboard.
// Each runs as a task on the blocking pool.
#include "services/image.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/image_crypt.h"
#include "services/image_download.h"
#include "services/note_asset_dirs.h"
#include "services/note_files.h"
#include "services/note_image.h"
#include "state/app_state.h"
#include "state/image_clipboard.h"
#include "util/byte_view.h"
#include "util/file_write.h"
#include "util/user_file.h"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
namespace asset_path = services::asset_path;
namespace image = services::image;
namespace note_files = services::note_files;
using note_files::Kind;

// resolve_asset_data_urls answers at most this many links per call, each
// file at most kMaxImageBytes (or the smaller maxBytes), and stops inlining
// once this many file bytes went into the answer.
constexpr std::size_t kMaxDataUrlLinks = 2000;
// Counts file bytes before encoding. Base64 writes 4 characters for 3 bytes, so a full 256 MiB
// becomes about 341 MiB of text in the answer.
constexpr std::uint64_t kMaxDataUrlTotalBytes = 256ull * 1024 * 1024;

// The name of a sealed file without its ".enc", which says the plain kind.
fs::path plain_name(const fs::path& path) {
    // Only the last path component is kept, since the result serves to pick a MIME type:
    // "a/photo.png.enc" gives "photo.png", and "a/photo.png" gives the same.
    std::string name = path.filename().string();
    if (name.ends_with(image::kSealedImageSuffix))
        name.resize(name.size() - image::kSealedImageSuffix.size());
    return name;
}

CommandResult resolve_content_asset_rel(Invocation& inv) {
    auto url = TRY(arg_text(inv, "url"));
    // Works on the link text alone: no app state is fetched, and an empty path stands in for the
    // data directory.
    auto local = asset_path::resolve_content_asset_path(url, {});
    if (!local) return Json(nullptr);
    auto relative = asset_path::relative_from_asset_marker(local->native());
    // A link that does not resolve and a path without a relative form both answer null, not an
    // error.
    return relative ? Json(*relative) : Json(nullptr);
}

CommandResult resolve_asset_data_urls(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto urls = TRY(arg_text_list(inv, "urls"));
    auto max_bytes = TRY(opt_int(inv, "maxBytes"));
    if (urls.size() > kMaxDataUrlLinks) {
        return std::unexpected(CommandError(fmt::format("一次最多解析 {} 个资源链接（收到 {} 个）",
                                                        kMaxDataUrlLinks, urls.size())));
    }
    std::uint64_t per_file = note_files::kMaxImageBytes;
    // The sign is tested before the value is converted to unsigned: -1 would otherwise turn into a
    // huge number and min would pick the full limit. So -1 and 0 both give 0, a smaller positive
    // value wins, and a larger one is capped at kMaxImageBytes.
    if (max_bytes) per_file = *max_bytes <= 0 ? 0 : std::min<std::uint64_t>(per_file, *max_bytes);

    const fs::path data_dir = st->data_dir;
    std::uint64_t total = 0;
    Json out = Json::object();
    for (const auto& url : urls) {
        // The answer is keyed by link, so a repeated link is read and counted once. The null set
        // next also marks links that failed, which keeps a duplicate of them from being tried
        // again.
        if (out.contains(url)) continue;
        out[url] = nullptr;
        // Links come from note content, which sync and import bring in too:
        // only files of the data directory are inlined.
        auto local = asset_path::resolve_content_asset_path(url, data_dir);
        if (!local) continue;
        // The resolved path still has to pass the check against the data directory, and the read
        // below uses the checked path, not the first one.
        auto inside = asset_path::resolve_within(*local, data_dir);
        if (!inside) continue;
        auto bytes = image::read_image_bytes_at_most(st->vault_key, *inside, per_file);
        // A failed read, a read that yields no bytes object and a file over the total all leave
        // the null in place. The loop goes on, so a later, smaller file may still fit: with 255
        // MiB used, a 2 MiB file is skipped, but a 1 MiB file after it is taken, as exactly 256
        // MiB is allowed.
        if (!bytes || !*bytes || total + (*bytes)->size() > kMaxDataUrlTotalBytes) continue;
        total += (*bytes)->size();
        // The MIME type comes from the name without the seal suffix, because the bytes were read
        // with the vault key and the name on disk may still end in ".enc".
        out[url] = fmt::format("data:{};base64,{}", image::image_mime_for_path(plain_name(*inside)),
                               crypto::base64_encode(util::byte_view(**bytes)));
    }
    return out;
}

CommandResult export_png_to_file(Invocation& inv) {
    auto target = TRY(media::arg_path(inv, "targetPath"));
    auto base64 = TRY(arg_text(inv, "base64Data"));
    auto bytes = TRY(media::decode_base64(base64, Kind::Image));
    // A path such as "out/" is not empty but has no file name, so both tests are needed.
    if (target.empty() || !target.has_filename())
        return std::unexpected(CommandError(fmt::format("导出路径无效: {}", target.string())));
    std::error_code ec;
    // The error_code overload does not throw; for a target that does not exist yet it returns
    // false, and the write below goes ahead. Other path problems then surface as the write's own
    // error.
    if (fs::is_directory(target, ec))
        return std::unexpected(CommandError(fmt::format("导出路径是文件夹: {}", target.string())));
    // The view is built with an explicit size because PNG data contains zero bytes, which would
    // end a plain C string early.
    auto written = util::replace_user_file(
        target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        util::UserFileMode::Shared);
    if (!written)
        return std::unexpected(CommandError(util::user_file_error(target, written.error())));
    return Json(nullptr);
}

CommandResult save_note_image(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto file_name = TRY(arg_text(inv, "fileName"));
    auto base64 = TRY(arg_text(inv, "base64Data"));
    // Decoding comes before store_bytes, so malformed Base64 is reported without the database or
    // the image folder being touched.
    auto bytes = TRY(media::decode_base64(base64, Kind::Image));
    return media::path_json(TRY(note_files::store_bytes(*st->db, st->vault_key, st->data_dir,
                                                        Kind::Image, note_id, file_name, bytes)));
}

CommandResult save_note_image_from_path(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto source = TRY(media::arg_path(inv, "sourcePath"));
    // Takes a path instead of Base64, so the image bytes do not pass through the command's
    // arguments; store_copy gets the same key, folder and kind as store_bytes above.
    return media::path_json(TRY(note_files::store_copy(*st->db, st->vault_key, st->data_dir,
                                                       Kind::Image, note_id, source)));
}

CommandResult download_image_to_assets(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto url = TRY(arg_text(inv, "url"));
    auto referer = TRY(opt_text(inv, "referer"));
    // No download for a note that is not there.
    TRY(database::notes::is_note_encrypted(*st->db, note_id));
    // Read once per call, so the whole download runs under one policy even if the flag changes
    // meanwhile.
    auto policy = st->fetch_admits_loopback.load()
                      ? services::image_download::AddressPolicy::PublicAndLoopbackV4
                      : services::image_download::AddressPolicy::PublicOnly;
    auto fetched = services::image_download::fetch_image_bytes(url, referer, policy);
    if (!fetched) return std::unexpected(CommandError(fetched.error()));
    // The base name comes from the address, but the extension comes from the fetch result, so an
    // address ending in another extension does not decide the stored type.
    const std::string name =
        fmt::format("{}.{}", services::image_download::name_from_url(url), fetched->extension);
    return media::path_json(TRY(note_files::store_bytes(
        *st->db, st->vault_key, st->data_dir, Kind::Image, note_id, name, fetched->bytes)));
}

CommandResult delete_note_images(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // Gets the data directory and the id, but no database handle: the note itself is not looked up
    // here.
    TRY(image::delete_note_images_dir(st->data_dir, note_id));
    return Json(nullptr);
}

CommandResult get_images_dir(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // This getter can write to disk: the folder is ensured first, and a failure to do so is the
    // command's error.
    return media::path_json(TRY(image::ensure_images_dir(st->data_dir)));
}

CommandResult get_image_blob(Invocation& inv) {
    auto path = TRY(media::arg_path(inv, "path"));
    auto bytes = TRY(media::read_image(inv, path));
    Json out = Json::array();
    // get_ref needs the value to be an array already, which Json::array() above provides.
    // Reserving avoids repeated growth, as each byte becomes a whole Json value.
    out.get_ref<Json::array_t&>().reserve(bytes.size());
    // The loop variable is unsigned so that byte 0xFF is sent as 255 and not as -1.
    for (unsigned char byte : bytes) out.push_back(byte);
    return out;
}

CommandResult copy_image_to_clipboard(Invocation& inv) {
    auto path = TRY(media::arg_path(inv, "path"));
    auto bytes = TRY(media::read_image(inv, path));
    // The clipboard is an optional state: a host may have no state table at all, or one without a
    // clipboard, and both end in the same error. The image is read first, so an unreadable file is
    // reported before a missing clipboard.
    auto clipboard = inv.states ? inv.states->try_get<state::ImageClipboard>() : nullptr;
    if (!clipboard) return std::unexpected(CommandError("剪贴板不可用"));
    auto put = clipboard->put_image(util::byte_view(bytes));
    if (!put) return std::unexpected(CommandError(fmt::format("复制图片失败: {}", put.error())));
    return Json(nullptr);
}

}  // namespace

// The text is the name a command is looked up by, separate from the function beside it, so
// renaming a handler leaves callers unaffected while changing the text does not.
void register_image_commands(std::vector<CommandEntry>& table) {
    table.push_back({"resolve_content_asset_rel", Mode::Async, resolve_content_asset_rel});
    table.push_back({"resolve_asset_data_urls", Mode::Async, resolve_asset_data_urls});
    table.push_back({"export_png_to_file", Mode::Async, export_png_to_file});
    table.push_back({"save_note_image", Mode::Async, save_note_image});
    table.push_back({"save_note_image_from_path", Mode::Async, save_note_image_from_path});
    table.push_back({"download_image_to_assets", Mode::Async, download_image_to_assets});
    table.push_back({"delete_note_images", Mode::Async, delete_note_images});
    table.push_back({"get_images_dir", Mode::Async, get_images_dir});
    table.push_back({"get_image_blob", Mode::Async, get_image_blob});
    table.push_back({"copy_image_to_clipboard", Mode::Async, copy_image_to_clipboard});
}

}  // namespace velmora::commands
