/*
 * Loads PDFium with dlopen, resolves the functions the program needs, and hands them out as one
 * shared binding used by one thread at a time. bind_pdfium loads a file and publishes it in a
 * cell; use_pdfium reads PDFIUM, takes the use lock and initialises the library the first time.
 * Loading has a lock of its own, so it does not wait for running PDF work.
 */
#include "services/pdf.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

#include "vl_core/try.h"

namespace velmora::services::pdf {

namespace fs = std::filesystem;

PdfiumCell PDFIUM;

namespace {

// dlerror() is process-wide state; taking its text and the call that set it
// under one lock keeps two threads' loader errors apart.
std::mutex loader_mutex;

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("动态库加载失败（加载器未给出原因）");
}

// Stores one function pointer in `slot`. Old loader errors are cleared first, so the text read
// after a failed dlsym belongs to that lookup.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
    ::dlerror();
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        error = fmt::format("PDFium 缺少函数 {}: {}", name, loader_error());
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

bool resolve_all(void* handle, PdfiumApi& api, std::string& error) {
// One identifier gives both the symbol's name and the field, so they cannot drift apart. The first
// missing function ends resolve_all.
#define VL_RESOLVE(name) \
    if (!resolve(handle, #name, api.name, error)) return false
    VL_RESOLVE(FPDF_InitLibrary);
    VL_RESOLVE(FPDF_DestroyLibrary);
    VL_RESOLVE(FPDF_LoadDocument);
    VL_RESOLVE(FPDF_LoadMemDocument);
    VL_RESOLVE(FPDF_CloseDocument);
    VL_RESOLVE(FPDF_GetPageCount);
    VL_RESOLVE(FPDF_LoadPage);
    VL_RESOLVE(FPDF_ClosePage);
    VL_RESOLVE(FPDF_GetPageWidthF);
    VL_RESOLVE(FPDF_GetPageHeightF);
    VL_RESOLVE(FPDFBitmap_Create);
    VL_RESOLVE(FPDFBitmap_FillRect);
    VL_RESOLVE(FPDFBitmap_GetBuffer);
    VL_RESOLVE(FPDFBitmap_GetStride);
    VL_RESOLVE(FPDFBitmap_Destroy);
    VL_RESOLVE(FPDF_RenderPageBitmap);
    VL_RESOLVE(FPDFText_LoadPage);
    VL_RESOLVE(FPDFText_ClosePage);
    VL_RESOLVE(FPDFText_CountChars);
    VL_RESOLVE(FPDFText_GetText);
    VL_RESOLVE(FPDF_GetLastError);
#undef VL_RESOLVE
    return true;
}

}  // namespace

Pdfium::~Pdfium() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

bool PdfiumCell::set(std::unique_ptr<Pdfium> binding) {
    const Pdfium* expected = nullptr;
    // The first caller wins the exchange; its release side pairs with the acquire load in get(),
    // so a reader that sees the pointer also sees the finished Pdfium.
    if (!value_.compare_exchange_strong(expected, binding.get(), std::memory_order_acq_rel))
        return false;  // `binding` is dropped here
    // The cell keeps the library loaded until the process ends: readers hold
    // bare pointers into it from any thread.
    (void)binding.release();
    return true;
}

std::expected<const Pdfium*, std::string> require_pdfium() {
    if (const Pdfium* bound = PDFIUM.get()) return bound;
    return std::unexpected(std::string(kPdfiumNotInitialized));
}

std::expected<PdfiumUse, std::string> use_pdfium() {
    static std::mutex use_mutex;
    static bool initialised = false;  // GUARDED_BY(use_mutex)
    const Pdfium* bound = TRY(require_pdfium());
    std::unique_lock lock(use_mutex);
    if (!initialised) {
        bound->api().FPDF_InitLibrary();
        initialised = true;
    }
    // The lock moves into the result and ends with it. A thread that still holds one must not ask
    // for another: the mutex is not recursive.
    return PdfiumUse(std::move(lock), bound);
}

std::expected<std::unique_ptr<Pdfium>, std::string> load_pdfium(const fs::path& path) {
    const std::string& native = path.native();
    // The loader would stop at the NUL and open some other file.
    if (native.find('\0') != std::string::npos)
        return std::unexpected(std::string("动态库路径含有 NUL 字节"));

    std::lock_guard lock(loader_mutex);
    ::dlerror();
    void* handle = ::dlopen(native.c_str(), RTLD_LAZY);
    if (handle == nullptr) return std::unexpected(loader_error());

    PdfiumApi api{};
    std::string error;
    if (!resolve_all(handle, api, error)) {
        ::dlclose(handle);
        return std::unexpected(std::move(error));
    }
    return std::make_unique<Pdfium>(handle, path, api);
}

std::expected<void, std::string> bind_pdfium(const fs::path& path, PdfiumCell& cell) {
    auto loaded = load_pdfium(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The file is loaded before the cell is tested, so a second bind opens the library and then
    // drops it again.
    if (!cell.set(std::move(*loaded))) return std::unexpected(std::string(kPdfiumAlreadyBound));
    return {};
}

}  // namespace velmora::services::pdf
