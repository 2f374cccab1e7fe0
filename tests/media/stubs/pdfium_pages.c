/* A stand-in for the PDF library that opens small text files as documents
 * and draws pages the OCR tests can tell apart. A file starting with
 * "%PDF-stub pages=N" is a document of N pages of 100 by 50 points; page i
 * (from 0) is drawn in one colour whose blue value is i + 1. A file starting
 * with "%PDF-stub locked" needs a password; anything else is not a PDF. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct doc {
    int pages;
};
struct page {
    int index;
};
struct bitmap {
    int width, height, stride;
    unsigned char* pixels;
};

static unsigned long last_error = 0;

EXPORT void FPDF_InitLibrary(void) {}
EXPORT void FPDF_DestroyLibrary(void) {}

EXPORT void* FPDF_LoadDocument(const char* path, const char* password) {
    (void)password;
    char head[64] = {0};
    FILE* f = fopen(path, "rb");
    if (!f) {
        last_error = 2;
        return NULL;
    }
    size_t n = fread(head, 1, sizeof head - 1, f);
    fclose(f);
    head[n] = 0;
    int pages = 0;
    if (sscanf(head, "%%PDF-stub pages=%d", &pages) == 1 && pages >= 0) {
        struct doc* d = malloc(sizeof *d);
        d->pages = pages;
        return d;
    }
    last_error = strncmp(head, "%PDF-stub locked", 16) == 0 ? 4 : 3;
    return NULL;
}
EXPORT void* FPDF_LoadMemDocument(const void* data, int size, const char* password) {
    (void)data;
    (void)size;
    (void)password;
    last_error = 3;
    return NULL;
}
EXPORT void FPDF_CloseDocument(void* document) {
    free(document);
}
EXPORT int FPDF_GetPageCount(void* document) {
    return ((struct doc*)document)->pages;
}
EXPORT void* FPDF_LoadPage(void* document, int index) {
    if (index < 0 || index >= ((struct doc*)document)->pages) return NULL;
    struct page* p = malloc(sizeof *p);
    p->index = index;
    return p;
}
EXPORT void FPDF_ClosePage(void* page) {
    free(page);
}
EXPORT float FPDF_GetPageWidthF(void* page) {
    (void)page;
    return 100.0f;
}
EXPORT float FPDF_GetPageHeightF(void* page) {
    (void)page;
    return 50.0f;
}
EXPORT void* FPDFBitmap_Create(int width, int height, int alpha) {
    (void)alpha;
    struct bitmap* b = malloc(sizeof *b);
    b->width = width;
    b->height = height;
    b->stride = width * 4;
    b->pixels = calloc((size_t)width * (size_t)height, 4);
    return b;
}
EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height,
                               unsigned long color) {
    struct bitmap* b = bitmap;
    for (int y = top; y < top + height && y < b->height; ++y) {
        for (int x = left; x < left + width && x < b->width; ++x) {
            unsigned char* px = b->pixels + y * b->stride + x * 4;
            px[0] = color & 0xff;
            px[1] = (color >> 8) & 0xff;
            px[2] = (color >> 16) & 0xff;
            px[3] = (color >> 24) & 0xff;
        }
    }
    return 1;
}
EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) {
    return ((struct bitmap*)bitmap)->pixels;
}
EXPORT int FPDFBitmap_GetStride(void* bitmap) {
    return ((struct bitmap*)bitmap)->stride;
}
EXPORT void FPDFBitmap_Destroy(void* bitmap) {
    struct bitmap* b = bitmap;
    free(b->pixels);
    free(b);
}
EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int x, int y, int w, int h, int rotate,
                                  int flags) {
    (void)x;
    (void)y;
    (void)rotate;
    (void)flags;
    unsigned long blue = (unsigned long)(((struct page*)page)->index + 1);
    FPDFBitmap_FillRect(bitmap, 0, 0, w, h, 0xFF000000ul | blue);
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
    return 0;
}
EXPORT unsigned long FPDF_GetLastError(void) {
    return last_error;
}
