/*
 * Answers a read of an xlsb workbook with an error, leaving the package untouched.
 */
#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

Result<std::vector<Sheet>> read_xlsb(ZipReader&, const std::filesystem::path&) {
    return fail(AppError::custom("暂不支持读取此类表格文件"));
}

}  // namespace velmora::services::excel_parser::detail
