// load_paste_image: a pasted image source, a local image file or an image
// address, answered as the image itself in Base64. Nothing is stored.
#include "commands/paste_image.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/attachment.h"
#include "services/image_download.h"
#include "services/task_attachment.h"
#include "state/app_state.h"
#include "util/file_write.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::commands {

namespace task_attachment {

namespace {

namespace ta = services::task_attachment;

// The kinds a local file may have; svg is not among them, while a
// downloaded image may be one.
constexpr std::array<std::string_view, 8> kPasteImageExtensions = {"png",  "jpg", "jpeg", "gif",
                                                                   "webp", "bmp", "avif", "ico"};

}  // namespace

Result<ta::PasteImage> read_local_image(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    auto split = services::attachment::split_extension(name);
    std::string extension = split.extension ? vl_core::to_lower(*split.extension) : "";
    if (std::find(kPasteImageExtensions.begin(), kPasteImageExtensions.end(), extension) ==
        kPasteImageExtensions.end())
        return fail(AppError::custom(fmt::format("不是图片文件: {}", path)));

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail(AppError::not_found(fmt::format("图片不存在: {}", path)));
    auto unreadable = [&] {
        return AppError::custom(fmt::format("图片不可读或超过 50MB: {}", path));
    };
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxPasteImageBytes)
        return fail(unreadable());

    // The name may have been swapped for a pipe or a bigger file since the
    // look-up: the bounded read opens without blocking and stops past the
    // limit.
    auto read = util::read_file_at_most(path, kMaxPasteImageBytes);
    if (!read) {
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) return fail(unreadable());
        return fail(read.error());
    }
    if (!*read) return fail(unreadable());
    const std::string& content = **read;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                        content.size());

    std::string file_name = vl_core::utf8::is_valid(name) ? name : "image.png";
    return ta::file_to_data_url(file_name, extension, bytes);
}

}  // namespace task_attachment

namespace {

CommandResult load_paste_image(Invocation& inv) {
    auto source = TRY(arg_text(inv, "source"));
    if (source.starts_with("http://") || source.starts_with("https://")) {
        auto* st = TRY(app_state(inv));
        auto policy = st->fetch_admits_loopback.load()
                          ? services::image_download::AddressPolicy::PublicAndLoopbackV4
                          : services::image_download::AddressPolicy::PublicOnly;
        auto image = services::image_download::fetch_image_bytes(source, std::nullopt, policy);
        if (!image) return std::unexpected(CommandError(image.error()));
        auto file_name = services::task_attachment::pasted_file_name(image->extension);
        return services::task_attachment::paste_image_to_json(
            services::task_attachment::file_to_data_url(file_name, image->extension, image->bytes));
    }
    return services::task_attachment::paste_image_to_json(
        TRY(task_attachment::read_local_image(source)));
}

}  // namespace

void register_paste_image_commands(std::vector<CommandEntry>& table) {
    table.push_back({"load_paste_image", Mode::Async, load_paste_image});
}

}  // namespace velmora::commands
