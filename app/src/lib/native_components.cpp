#include "lib/native_components.h"

#include <system_error>

#include "commands/ocr.h"
#include "vl_core/log.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";

}  // namespace

bool bind_pdfium_resource(const ResourceDir& resource_dir, services::pdf::PdfiumCell& cell) {
    if (!resource_dir) {
        vl_core::log::warn(kLogTarget, "PDFium 资源路径解析失败: {}", resource_dir.error());
        return false;
    }
    fs::path library = *resource_dir / kPdfiumResource;
    auto bound = services::pdf::bind_pdfium(library, cell);
    if (!bound) {
        vl_core::log::warn(kLogTarget,
                           "PDFium 绑定失败，没有可用的回退，只能使用内置 PDF 文本提取器: {}",
                           bound.error());
        return false;
    }
    vl_core::log::info(kLogTarget, "PDFium 绑定成功: {}", library.string());
    return true;
}

std::optional<fs::path> find_ocr_engine(const ResourceDir& resource_dir) {
    if (resource_dir) {
        fs::path engine = *resource_dir / kOcrEngineResource;
        std::error_code ec;
        if (fs::exists(engine, ec)) {
            vl_core::log::info(kLogTarget, "[ocr] 本地 OCR 引擎就绪: {}", engine.string());
            return engine;
        }
    }
    vl_core::log::info(
        kLogTarget,
        "[ocr] 本地 OCR 引擎未随包分发（当前平台无 RapidOCR-json 二进制，OCR 功能不可用）");
    return std::nullopt;
}

void init_pdf_and_ocr(const ResourceDir& resource_dir) {
    (void)bind_pdfium_resource(resource_dir);
    if (auto engine = find_ocr_engine(resource_dir))
        (void)commands::ocr::set_ocr_engine_path(std::move(*engine));
}

}  // namespace velmora::lib
