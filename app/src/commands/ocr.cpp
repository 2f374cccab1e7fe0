// The OCR engine's recorded path, and the two recognition commands: the
// text of an image file (a sealed one unsealed while the vault is open),
// and the text of a PDF's pages drawn as images.
// Both run on the blocking pool; the engine is a child process started for
// each call.
#include "commands/ocr.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "services/image_crypt.h"
#include "services/ocr.h"
#include "services/pdf_ocr.h"

namespace velmora::commands::ocr {

namespace {

struct EnginePath {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;  // GUARDED_BY(mutex), set once
};

EnginePath& OCR_ENGINE_PATH() {
    static EnginePath holder;
    return holder;
}

}  // namespace

bool set_ocr_engine_path(std::filesystem::path path) {
    auto& holder = OCR_ENGINE_PATH();
    std::lock_guard lock(holder.mutex);
    if (holder.path) return false;
    holder.path = std::move(path);
    return true;
}

std::optional<std::filesystem::path> ocr_engine_path() {
    auto& holder = OCR_ENGINE_PATH();
    std::lock_guard lock(holder.mutex);
    return holder.path;
}

bool ocr_engine_available() {
    auto path = ocr_engine_path();
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::exists(*path, ec);
}

// ---- recognition commands ------------------------------------------------------

namespace {

namespace fs = std::filesystem;
namespace engine = services::ocr;

// An image the engine is handed may be this large.
constexpr std::uint64_t kMaxImageBytes = 50ull << 20;

ArgResult<fs::path> engine_program() {
    auto path = ocr_engine_path();
    if (!path || !ocr_engine_available())
        return std::unexpected(CommandError(std::string(engine::kEngineUnavailable)));
    return *path;
}

CommandResult ocr_image(Invocation& inv) {
    auto text = TRY(arg_text(inv, "path"));
    fs::path program = TRY(engine_program());
    std::error_code ec;
    fs::path image = text.empty() ? fs::path() : fs::absolute(text, ec);
    struct stat info {};
    if (image.empty() || ec || ::stat(image.c_str(), &info) != 0)
        return fail(AppError::not_found(fmt::format("图片不存在: {}", text)));
    if (!S_ISREG(info.st_mode))
        return fail(AppError::custom(fmt::format("不是图片文件: {}", text)));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxImageBytes)
        return fail(AppError::custom(
            fmt::format("图片过大: {} 字节，上限 {} MB", info.st_size, kMaxImageBytes >> 20)));
    if (image.filename().native().ends_with(services::image::kSealedImageSuffix)) {
        // A sealed image of an encrypted note: unsealed in memory only.
        auto bytes = TRY(media::read_image(inv, image));
        auto ocr = TRY(engine::OcrEngine::start(program));
        return Json(TRY(ocr.recognize_bytes(bytes)));
    }
    auto ocr = TRY(engine::OcrEngine::start(program));
    return Json(TRY(ocr.recognize_file(image)));
}

CommandResult ocr_pdf(Invocation& inv) {
    auto text = TRY(arg_text(inv, "path"));
    auto max_pages = TRY(opt_int(inv, "maxPages"));
    fs::path program = TRY(engine_program());
    if (max_pages && *max_pages < 1) return fail(AppError::invalid_input("maxPages 必须大于 0"));
    std::error_code ec;
    fs::path file = text.empty() ? fs::path() : fs::absolute(text, ec);
    if (file.empty() || ec || !fs::is_regular_file(file, ec))
        return fail(AppError::not_found(fmt::format("PDF 文件不存在: {}", text)));

    return Json(
        TRY(engine::recognize_pdf(program, file, max_pages.value_or(engine::kMaxPdfPages))));
}

}  // namespace

}  // namespace velmora::commands::ocr

namespace velmora::commands {

void register_ocr_commands(std::vector<CommandEntry>& table) {
    table.push_back({"ocr_image", Mode::Async, ocr::ocr_image});
    table.push_back({"ocr_pdf", Mode::Async, ocr::ocr_pdf});
}

}  // namespace velmora::commands
