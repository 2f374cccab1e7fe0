/* A stand-in for the PDF library with every function the program resolves,
 * each doing nothing. Built a second time with VL_STUB_OMIT_LAST_ERROR to
 * stand for a library that lacks one of them. */
#include <stddef.h>

/* Gives a loader a shared library with the PDF entry points but no PDF behind them. Document,
   page, bitmap and text calls ignore their arguments and return a fixed value, with no state kept
   between calls, so they may come in any order and with null handles. The default visibility keeps
   the symbols findable by dlsym even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

EXPORT void FPDF_InitLibrary(void) {}
EXPORT void FPDF_DestroyLibrary(void) {}
EXPORT void* FPDF_LoadDocument(const char* path, const char* password) {
    (void)path;
    (void)password;
    /* Every load fails, so a caller gets no document handle from here or from the in-memory
       variant. */
    return NULL;
}
EXPORT void* FPDF_LoadMemDocument(const void* data, int size, const char* password) {
    (void)data;
    (void)size;
    (void)password;
    return NULL;
}
EXPORT void FPDF_CloseDocument(void* document) {
    (void)document;
}
EXPORT int FPDF_GetPageCount(void* document) {
    (void)document;
    /* The same count for whatever handle is passed, null included, although no load here yields a
       document. */
    return 7;
}
EXPORT void* FPDF_LoadPage(void* document, int index) {
    (void)document;
    (void)index;
    return NULL;
}
EXPORT void FPDF_ClosePage(void* page) {
    (void)page;
}
EXPORT float FPDF_GetPageWidthF(void* page) {
    (void)page;
    return 0.0f;
}
EXPORT float FPDF_GetPageHeightF(void* page) {
    (void)page;
    return 0.0f;
}
EXPORT void* FPDFBitmap_Create(int width, int height, int alpha) {
    (void)width;
    (void)height;
    (void)alpha;
    return NULL;
}
EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height,
                               unsigned long color) {
    (void)bitmap;
    (void)left;
    (void)top;
    (void)width;
    (void)height;
    (void)color;
    /* Reports success without touching the bitmap. */
    return 1;
}
EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
    (void)bitmap;
    return NULL;
}
EXPORT int FPDFBitmap_GetStride(void* bitmap) {
    (void)bitmap;
    return 0;
}
EXPORT void FPDFBitmap_Destroy(void* bitmap) {
    (void)bitmap;
}
EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int x, int y, int w, int h, int rotate,
                                  int flags) {
    (void)bitmap;
    (void)page;
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    (void)rotate;
    (void)flags;
}
EXPORT void* FPDFText_LoadPage(void* page) {
    (void)page;
    return NULL;
}
EXPORT void FPDFText_ClosePage(void* text_page) {
    (void)text_page;
}
EXPORT int FPDFText_CountChars(void* text_page) {
    (void)text_page;
    return 0;
}
EXPORT int FPDFText_GetText(void* text_page, int start, int count, unsigned short* result) {
    (void)text_page;
    (void)start;
    (void)count;
    (void)result;
    /* Zero units written: result stays as the caller left it, which matches the count of 0 above. */
    return 0;
}
#ifndef VL_STUB_OMIT_LAST_ERROR
EXPORT unsigned long FPDF_GetLastError(void) {
    /* Stays 0, PDFium's code for no error, even right after a load that returned NULL. */
    return 0;
}
#endif
