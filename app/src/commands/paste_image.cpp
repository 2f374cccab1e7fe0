// load_paste_image: a pasted image source, a local image file or an image
// address, answered as the image itself in Base64. Nothing is stored.
#include "commands/paste_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "services/attachment.h"
#include "services/image_download.h"
#include "services/task_attachment.h"
#include "state/app_state.h"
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

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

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

    // Not blocking on open: the name may have been swapped for a pipe since
    // the look-up. What is open is checked again, and the read stops past
    // the limit however much the file has grown meanwhile.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(opened.st_mode)) return fail(unreadable());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > kMaxPasteImageBytes) return fail(unreadable());
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxPasteImageBytes + 1));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(AppError::io_errno(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);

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
