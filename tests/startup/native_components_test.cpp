// The PDF library binding and the OCR engine look-up, with stand-in
// libraries the build makes: one with every function, one lacking one.
#include "lib/native_components.h"

#include <gtest/gtest.h>

#include "commands/ocr.h"
#include "services/pdf.h"
#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::lib::ResourceDir;
using velmora::services::pdf::PdfiumCell;

// An absent library and an incomplete one give this same message; the tests tell them apart by the
// details logged with it.
constexpr const char* kBindFailed = "PDFium 绑定失败";
constexpr const char* kOcrMissing =
    "[ocr] 本地 OCR 引擎未随包分发（当前平台无 RapidOCR-json 二进制，OCR 功能不可用）";

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and log capture, and counts such as 1 are not affected by earlier tests.
class NativeComponentsTest : public ::testing::Test {
  protected:
    // A resource folder holding `library` as resources/pdfium/libpdfium.so.
    fs::path with_library(const char* library) {
        // The resource folder handed to the code is the one above "resources". For a folder /t the
        // library lies at /t/resources/pdfium/libpdfium.so, and /t is what the helper returns.
        fs::path target = dir_.path() / "resources" / "pdfium" / "libpdfium.so";
        fs::create_directories(target.parent_path());
        fs::copy_file(library, target, fs::copy_options::overwrite_existing);
        return dir_.path();
    }

    test_support::TempDir dir_;
    test_support::LogCapture log_;
};

TEST_F(NativeComponentsTest, AbsentLibraryWarnsAndLeavesTheFeatureOff) {
    PdfiumCell cell;
    EXPECT_FALSE(velmora::lib::bind_pdfium_resource(ResourceDir(dir_.path()), cell));
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(log_.count(kBindFailed), 1u);
    // require_pdfium takes no cell: it reads the process-wide value, not the local one above. That
    // value is still unset here because the tests that fill it do so in a child process.
    auto required = velmora::services::pdf::require_pdfium();
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error(), "PDFium 未初始化（dll 加载失败）");
}

TEST_F(NativeComponentsTest, CompleteLibraryIsBoundOnce) {
    fs::path resources = with_library(VL_PDFIUM_STUB);
    PdfiumCell cell;
    ASSERT_TRUE(velmora::lib::bind_pdfium_resource(ResourceDir(resources), cell));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->api().FPDF_GetPageCount(nullptr), 7) << "calls reach the library";
    EXPECT_TRUE(log_.contains("PDFium 绑定成功: " +
                              (resources / "resources/pdfium/libpdfium.so").string()));

    // The second bind returns false although the library is good: the result says whether this
    // call filled the cell, not whether the feature is available. The pointer must stay the same,
    // since callers may hold it.
    const auto* first = cell.get();
    EXPECT_FALSE(velmora::lib::bind_pdfium_resource(ResourceDir(resources), cell));
    EXPECT_EQ(cell.get(), first);
    EXPECT_TRUE(log_.contains("PDFium 已被初始化过"));
}

TEST_F(NativeComponentsTest, LibraryLackingAFunctionIsNotBound) {
    // Binding is all or nothing: one missing function leaves the cell empty, and the warning names
    // that function.
    fs::path resources = with_library(VL_PDFIUM_STUB_INCOMPLETE);
    PdfiumCell cell;
    EXPECT_FALSE(velmora::lib::bind_pdfium_resource(ResourceDir(resources), cell));
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(log_.count(kBindFailed), 1u);
    EXPECT_TRUE(log_.contains("FPDF_GetLastError"));
}

TEST_F(NativeComponentsTest, LoaderErrorsAreReported) {
    fs::path garbage = dir_.path() / "resources" / "pdfium" / "libpdfium.so";
    fs::create_directories(garbage.parent_path());
    startup_test::write_file(garbage, "not a library");
    PdfiumCell cell;
    EXPECT_FALSE(velmora::lib::bind_pdfium_resource(ResourceDir(dir_.path()), cell));
    EXPECT_TRUE(log_.contains(garbage.string())) << "the loader's own text names the file";

    // The explicit length 9 keeps the zero byte and what follows it; without it the string would
    // end at "/lib". The system loader takes a C string and would see that shorter path too, so
    // load_pdfium has to return an error.
    auto nul = velmora::services::pdf::load_pdfium(fs::path(std::string("/lib\0x.so", 9)));
    EXPECT_FALSE(nul.has_value());
}

TEST_F(NativeComponentsTest, UnresolvedResourceFolder) {
    // ResourceDir holds either a path or an error text, and that text is appended to the PDFium
    // message. The OCR look-up given the same error logs its usual message for a missing engine.
    ResourceDir unresolved = std::unexpected(std::string("no resource folder"));
    PdfiumCell cell;
    EXPECT_FALSE(velmora::lib::bind_pdfium_resource(unresolved, cell));
    EXPECT_TRUE(log_.contains("PDFium 资源路径解析失败: no resource folder"));
    EXPECT_EQ(velmora::lib::find_ocr_engine(unresolved), std::nullopt);
    EXPECT_TRUE(log_.contains(kOcrMissing));
}

TEST_F(NativeComponentsTest, OcrEngineFoundOnlyWhenThePathExists) {
    EXPECT_EQ(velmora::lib::find_ocr_engine(ResourceDir(dir_.path())), std::nullopt);
    EXPECT_EQ(log_.count(kOcrMissing), 1u);

    fs::path engine = dir_.path() / "resources" / "ocr" / "RapidOCR-json";
    fs::create_directories(engine.parent_path());
    fs::create_symlink(dir_.path() / "nowhere", engine);
    EXPECT_EQ(velmora::lib::find_ocr_engine(ResourceDir(dir_.path())), std::nullopt)
        << "a link to nothing is no engine";
    fs::remove(engine);

    // An empty file counts as the engine: the look-up checks that the path exists and does not
    // start it.
    startup_test::write_file(engine, "");
    EXPECT_EQ(velmora::lib::find_ocr_engine(ResourceDir(dir_.path())), engine);
    EXPECT_TRUE(log_.contains("[ocr] 本地 OCR 引擎就绪: " + engine.string()));
}

// The process-wide values are set once per process: checked in a child.
TEST_F(NativeComponentsTest, SetUpLookUpFillsTheProcessWideValues) {
    fs::path resources = with_library(VL_PDFIUM_STUB);
    fs::path engine = resources / "resources" / "ocr" / "RapidOCR-json";
    fs::create_directories(engine.parent_path());
    startup_test::write_file(engine, "");

    // Failed expectations inside the child would not reach this process, so the checks are
    // gathered in ok and passed on as the exit code, 0 for success. The second look-up is given a
    // folder with neither component, so a value that was overwritten or cleared would turn ok
    // false. The empty pattern accepts whatever the child prints to stderr.
    EXPECT_EXIT(
        {
            velmora::lib::init_pdf_and_ocr(ResourceDir(resources));
            bool ok = velmora::services::pdf::require_pdfium().has_value() &&
                      velmora::commands::ocr::ocr_engine_path() == engine;
            // A second look-up changes neither value.
            velmora::lib::init_pdf_and_ocr(ResourceDir(dir_.path() / "elsewhere"));
            ok = ok && velmora::services::pdf::require_pdfium().has_value() &&
                 velmora::commands::ocr::ocr_engine_path() == engine;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The values set by the test above ended with its child, so this child starts with both unset and
// must find them still unset after the look-up.
TEST_F(NativeComponentsTest, SetUpLookUpWithNothingShipped) {
    EXPECT_EXIT(
        {
            velmora::lib::init_pdf_and_ocr(ResourceDir(dir_.path()));
            bool ok = !velmora::services::pdf::require_pdfium().has_value() &&
                      !velmora::commands::ocr::ocr_engine_path().has_value() &&
                      !velmora::commands::ocr::ocr_engine_available();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
