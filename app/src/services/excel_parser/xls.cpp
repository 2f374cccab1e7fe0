// The binary workbooks of the older Excel versions (BIFF, .xls), read with
// libfreexl. It decodes the texts to UTF-8 and dates to "YYYY-MM-DD",
// "YYYY-MM-DD HH:MM:SS" and "HH:MM:SS" by the cells' formats; numbers get
// the same text as in the other formats. The grid of a BIFF sheet is at
// most 65536 rows by 256 columns, and the file is bounded before it is
// opened.
#include <fmt/format.h>
#include <freexl.h>

#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

namespace {

class FreexlHandle {
  public:
    ~FreexlHandle() {
        if (handle_ != nullptr) freexl_close(handle_);
    }
    const void** out() { return &handle_; }
    const void* get() const { return handle_; }

  private:
    const void* handle_ = nullptr;
};

std::string freexl_failure(int code) {
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY:
            return "内存不足";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET:
            return "文字编码无法识别";
        case FREEXL_CRAFTED_FILE:
            return "文件结构异常";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "没有找到工作簿";
        default:
            return fmt::format("freexl 错误 {}", code);
    }
}

// freexl sets aside a cell for every position of a sheet's declared grid
// when it opens the file (65536 x 256 at most per sheet, and a file may
// declare many sheets), so the grids are added up first with the reader's
// info mode, which sets aside nothing.
constexpr std::uint64_t kMaxDeclaredCells = 20'000'000;

Result<void> check_declared_grids(const std::filesystem::path& path, const std::string& file) {
    FreexlHandle info;
    const int opened = freexl_open_info(path.c_str(), info.out());
    if (opened != FREEXL_OK) return fail(damaged(file, freexl_failure(opened)));
    unsigned int sheet_count = 0;
    if (freexl_get_info(info.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return fail(damaged(file, "读不出 Sheet 数"));
    if (sheet_count > kMaxSheets) return fail(damaged(file, "Sheet 过多"));
    std::uint64_t declared = 0;
    for (unsigned short index = 0; index < sheet_count; ++index) {
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_select_active_worksheet(info.get(), index) != FREEXL_OK ||
            freexl_worksheet_dimensions(info.get(), &rows, &columns) != FREEXL_OK)
            return fail(damaged(file, "读不出 Sheet 大小"));
        declared += static_cast<std::uint64_t>(rows) * columns;
        if (declared > kMaxDeclaredCells) return fail(too_many_cells());
    }
    return {};
}

}  // namespace

Result<std::vector<Sheet>> read_xls(const std::filesystem::path& path) {
    const std::string file = display_name(path);
    TRY(check_declared_grids(path, file));
    FreexlHandle handle;
    const int opened = freexl_open(path.c_str(), handle.out());
    if (opened != FREEXL_OK) return fail(damaged(file, freexl_failure(opened)));

    unsigned int info = 0;
    if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK &&
        info == FREEXL_BIFF_OBFUSCATED) {
        return fail(encrypted(file));
    }
    unsigned int sheet_count = 0;
    if (freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK) {
        return fail(damaged(file, "读不出 Sheet 数"));
    }
    if (sheet_count > kMaxSheets) return fail(damaged(file, "Sheet 过多"));

    CellBudget budget;
    std::vector<Sheet> sheets;
    for (unsigned short index = 0; index < sheet_count; ++index) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(handle.get(), index, &name) != FREEXL_OK) {
            return fail(damaged(file, "读不出 Sheet 名称"));
        }
        SheetBuilder builder(name != nullptr ? name : "", budget);
        if (freexl_select_active_worksheet(handle.get(), index) != FREEXL_OK) {
            return fail(damaged(file, "无法选中 Sheet"));
        }
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_worksheet_dimensions(handle.get(), &rows, &columns) != FREEXL_OK) {
            return fail(damaged(file, "读不出 Sheet 大小"));
        }
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue value;
                if (freexl_get_cell_value(handle.get(), r, c, &value) != FREEXL_OK) continue;
                std::string text;
                switch (value.type) {
                    case FREEXL_CELL_INT:
                        text = fmt::format("{}", value.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        text = format_number(value.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (value.value.text_value != nullptr) text = value.value.text_value;
                        break;
                    default:
                        break;
                }
                TRY(builder.set(r, c, std::move(text)));
            }
        }
        sheets.push_back(std::move(builder).finish());
    }
    return sheets;
}

}  // namespace velmora::services::excel_parser::detail
