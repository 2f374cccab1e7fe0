// The entry of the workbook reader: the kind of file from its extension,
// the container format from its first bytes (so a workbook saved under the
// wrong one of the spreadsheet extensions still reads), then the format's
// reader and the rendering.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "services/attachment.h"
#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser {

namespace {

namespace fs = std::filesystem;
using namespace detail;

AppError not_a_workbook(const fs::path& path) {
    return AppError::custom(fmt::format(
        "无法识别的表格文件（不是 Excel / ODS 格式，或文件已损坏）: {}", display_name(path)));
}

// True when the compound file holds an encrypted OOXML package: the
// password-protected xlsx is such a file with an "EncryptedPackage" stream.
// Directory entries are 128-byte records on 128-byte boundaries that start
// with the UTF-16 name and hold its length in bytes (with the terminating
// zero) at offset 64, so a cell text with those letters is not taken for one.
bool holds_encrypted_package(const fs::path& path) {
    static constexpr char kName[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0";
    constexpr std::size_t kNameBytes = sizeof kName - 1;
    constexpr std::size_t kEntry = 128;
    std::ifstream in(path, std::ios::binary);
    std::string chunk(std::size_t{1} << 20, '\0');
    std::uint64_t seen = 0;
    while (in && seen < kMaxFileBytes) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        seen += got;
        for (std::size_t at = 0; at + kEntry <= got; at += kEntry) {
            const char* entry = chunk.data() + at;
            if (std::memcmp(entry, kName, kNameBytes) == 0 &&
                static_cast<unsigned char>(entry[64]) == kNameBytes + 2 && entry[65] == 0) {
                return true;
            }
        }
    }
    return false;
}

Result<std::vector<Sheet>> read_workbook(const fs::path& path, std::uint64_t size) {
    if (size == 0) {
        return fail(AppError::custom(fmt::format("Excel 文件为空: {}", display_name(path))));
    }
    if (size > kMaxFileBytes) {
        return fail(
            AppError::custom(fmt::format("Excel 文件过大（超过 {} MB）: {}",
                                         kMaxFileBytes / (1024 * 1024), display_name(path))));
    }
    char magic[4] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail(AppError::io_errno(errno));
        in.read(magic, sizeof magic);
        if (in.gcount() < 4) return fail(not_a_workbook(path));
    }
    const std::string_view head(magic, 4);
    if (head == std::string_view("\xD0\xCF\x11\xE0", 4)) {
        if (holds_encrypted_package(path)) return fail(encrypted(display_name(path)));
        return read_xls(path);
    }
    if (head != std::string_view("PK\x03\x04", 4)) return fail(not_a_workbook(path));

    auto zip = TRY(ZipReader::open(path));
    if (zip.has("content.xml") && !zip.has("_rels/.rels")) return read_ods(zip, path);
    if (zip.has("xl/workbook.bin")) return read_xlsb(zip, path);
    if (zip.has("_rels/.rels") || zip.has("xl/workbook.xml")) return read_xlsx(zip, path);
    return fail(not_a_workbook(path));
}

}  // namespace

Result<Workbook> parse_workbook_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
        return fail(AppError::custom(fmt::format("文件不存在: {}", path.string())));
    }
    if (!fs::is_regular_file(status)) {
        return fail(AppError::custom(fmt::format("不是普通文件，无法读取: {}", path.string())));
    }
    const std::string ext = attachment::lower_extension(path);
    std::vector<Sheet> sheets;
    if (ext == "csv" || ext == "tsv") {
        sheets = TRY(read_delimited(path, ext == "csv" ? ',' : '\t'));
    } else if (ext == "xlsx" || ext == "xlsm" || ext == "xlam" || ext == "xlsb" || ext == "xls" ||
               ext == "ods") {
        const auto size = fs::file_size(path, ec);
        if (ec) return fail(AppError::io(ec));
        sheets = TRY(read_workbook(path, size));
        if (sheets.empty()) return fail(AppError::custom("Excel 文件没有任何 Sheet"));
    } else {
        return fail(AppError::custom(fmt::format(
            "不支持的表格文件类型: {}（支持 xlsx、xlsm、xlam、xlsb、xls、ods、csv、tsv）",
            display_name(path))));
    }
    return render_workbook(std::move(sheets));
}

}  // namespace velmora::services::excel_parser
