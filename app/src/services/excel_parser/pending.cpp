#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

namespace {
AppError pending() {
    return AppError::custom("暂不支持读取此类表格文件");
}
}  // namespace

Result<std::vector<Sheet>> read_xlsb(ZipReader&, const std::filesystem::path&) {
    return fail(pending());
}
Result<std::vector<Sheet>> read_ods(ZipReader&, const std::filesystem::path&) {
    return fail(pending());
}
Result<std::vector<Sheet>> read_xls(const std::filesystem::path&) {
    return fail(pending());
}

}  // namespace velmora::services::excel_parser::detail
