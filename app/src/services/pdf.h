// The PDFium library, bound once at start-up from the program's resource
// folder and kept loaded for the life of the process. The PDF code (page
// rendering, the last fallback of text extraction) reads the binding through
// require_pdfium(); while nothing is bound those features report that PDFium
// is not initialised.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::services::pdf {

// Opaque handles of the library's objects; only pointers to them are passed.
struct FpdfDocument;
struct FpdfPage;
struct FpdfBitmap;
struct FpdfTextPage;

// The library's functions the program calls, resolved from the loaded file.
struct PdfiumApi {
    void (*FPDF_InitLibrary)();
    void (*FPDF_DestroyLibrary)();
    FpdfDocument* (*FPDF_LoadDocument)(const char* file_path, const char* password);
    FpdfDocument* (*FPDF_LoadMemDocument)(const void* data, int size, const char* password);
    void (*FPDF_CloseDocument)(FpdfDocument* document);
    int (*FPDF_GetPageCount)(FpdfDocument* document);
    FpdfPage* (*FPDF_LoadPage)(FpdfDocument* document, int page_index);
    void (*FPDF_ClosePage)(FpdfPage* page);
    float (*FPDF_GetPageWidthF)(FpdfPage* page);
    float (*FPDF_GetPageHeightF)(FpdfPage* page);
    FpdfBitmap* (*FPDFBitmap_Create)(int width, int height, int alpha);
    int (*FPDFBitmap_FillRect)(FpdfBitmap* bitmap, int left, int top, int width, int height,
                               unsigned long color);
    void* (*FPDFBitmap_GetBuffer)(FpdfBitmap* bitmap);
    int (*FPDFBitmap_GetStride)(FpdfBitmap* bitmap);
    void (*FPDFBitmap_Destroy)(FpdfBitmap* bitmap);
    void (*FPDF_RenderPageBitmap)(FpdfBitmap* bitmap, FpdfPage* page, int start_x, int start_y,
                                  int size_x, int size_y, int rotate, int flags);
    FpdfTextPage* (*FPDFText_LoadPage)(FpdfPage* page);
    void (*FPDFText_ClosePage)(FpdfTextPage* text_page);
    int (*FPDFText_CountChars)(FpdfTextPage* text_page);
    int (*FPDFText_GetText)(FpdfTextPage* text_page, int start_index, int count,
                            unsigned short* result);
    unsigned long (*FPDF_GetLastError)();
};

// A loaded library with every function of PdfiumApi resolved. Unloaded when
// destroyed; a binding put into a PdfiumCell is never destroyed.
class Pdfium {
  public:
    Pdfium(void* handle, std::filesystem::path path, PdfiumApi api)
        : handle_(handle), path_(std::move(path)), api_(api) {}
    ~Pdfium();
    Pdfium(const Pdfium&) = delete;
    Pdfium& operator=(const Pdfium&) = delete;

    const PdfiumApi& api() const { return api_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    void* handle_;
    std::filesystem::path path_;
    PdfiumApi api_;
};

// A process-wide cell that is set at most once and read from any thread.
class PdfiumCell {
  public:
    constexpr PdfiumCell() = default;
    PdfiumCell(const PdfiumCell&) = delete;
    PdfiumCell& operator=(const PdfiumCell&) = delete;

    // The binding, null while none was set.
    const Pdfium* get() const { return value_.load(std::memory_order_acquire); }

    // Takes the binding when the cell is empty. When it already holds one the
    // new binding is dropped (and its library unloaded) and false returned.
    bool set(std::unique_ptr<Pdfium> binding);

  private:
    std::atomic<const Pdfium*> value_{nullptr};
};

// The program's binding, written once by the set-up step.
extern PdfiumCell PDFIUM;

inline constexpr std::string_view kPdfiumNotInitialized = "PDFium 未初始化（dll 加载失败）";
inline constexpr std::string_view kPdfiumAlreadyBound = "PDFium 已被初始化过";

// The program's binding, or kPdfiumNotInitialized while none is bound.
std::expected<const Pdfium*, std::string> require_pdfium();

// The library is not safe for calls from two threads at once: every use of
// the program's binding goes through one of these, which holds the one
// lock for its life and has initialised the library (once per process).
class PdfiumUse {
  public:
    const PdfiumApi& api() const { return pdfium_->api(); }

  private:
    friend std::expected<PdfiumUse, std::string> use_pdfium();
    PdfiumUse(std::unique_lock<std::mutex> lock, const Pdfium* pdfium)
        : lock_(std::move(lock)), pdfium_(pdfium) {}

    std::unique_lock<std::mutex> lock_;
    const Pdfium* pdfium_;
};

// The program's binding for one use, or kPdfiumNotInitialized while none is
// bound. Waits while another thread uses the library.
std::expected<PdfiumUse, std::string> use_pdfium();

// Loads the file with lazy symbol binding and resolves every function of
// PdfiumApi. The error is the loader's text (or a function's name that is
// missing with the loader's text).
std::expected<std::unique_ptr<Pdfium>, std::string> load_pdfium(const std::filesystem::path& path);

// load_pdfium, then puts the binding into `cell`; fails with
// kPdfiumAlreadyBound when the cell already holds one.
std::expected<void, std::string> bind_pdfium(const std::filesystem::path& path,
                                             PdfiumCell& cell = PDFIUM);

}  // namespace velmora::services::pdf
