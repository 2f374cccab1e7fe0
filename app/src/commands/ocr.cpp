#include "commands/ocr.h"

#include <mutex>
#include <system_error>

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

}  // namespace velmora::commands::ocr
