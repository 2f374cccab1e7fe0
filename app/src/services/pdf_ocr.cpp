/*
 * Recognises a PDF page by page: each page is rendered to BMP bytes, written to one reused file in
 * a scratch folder and read by a single running engine. The first failure ends the call and drops
 * the text gathered so far. Document, folder and engine all live for the whole loop.
 */
#include "services/pdf_ocr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "services/ocr.h"
#include "services/pdf_render.h"
#include "util/posix.h"
#include "util/scratch_dir.h"

namespace velmora::services::ocr {

namespace {

namespace fs = std::filesystem;

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    // O_TRUNC matters because the same path is rewritten for each page: a smaller image must not
    // keep the tail of a larger one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::io_errno(errno));
    bool ok = util::write_all(fd, bytes);
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) return fail(AppError::io_errno(err));
    return {};
}

}  // namespace

Result<std::string> recognize_pdf(const fs::path& program, const fs::path& file,
                                  std::int64_t max_pages) {
    auto document = pdf::RenderDocument::open(file);
    if (!document) return fail(AppError::custom(document.error()));
    // A max_pages of zero or less gives no loop passes and an empty result.
    const std::int64_t pages =
        std::min<std::int64_t>({document->page_count(), max_pages, kMaxPdfPages});
    auto scratch = TRY(util::ScratchDir::create("vl-ocr-"));
    const fs::path page_image = scratch.path() / "page.bmp";
    auto engine = TRY(OcrEngine::start(program));
    std::string joined;
    for (int index = 0; index < pages; ++index) {
        auto bmp = document->render_page_bmp(index);
        if (!bmp) return fail(AppError::custom(bmp.error()));
        TRY(write_private_file(page_image, *bmp));
        std::string page_text = TRY(engine.recognize_file(page_image));
        if (page_text.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += page_text;
    }
    return joined;
}

}  // namespace velmora::services::ocr
