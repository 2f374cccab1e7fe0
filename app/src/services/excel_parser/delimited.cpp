// CSV and TSV files: one sheet named after the file, its first record the
// header. Fields may be quoted ("a ""b"" c"), and a quoted field may hold
// the delimiter and line breaks; records end at CRLF, LF or CR. A line with
// nothing on it is no record. The bytes are decoded as any imported text
// file (services/text_import.h), so a CSV saved as GBK or UTF-16 reads too;
// what does not decode is replaced, so nothing stops the read.
#include <fmt/format.h>

#include "services/excel_parser/internal.h"
#include "services/text_import.h"
#include "util/file_write.h"

namespace velmora::services::excel_parser::detail {

namespace {

AppError csv_empty() {
    return AppError::custom("CSV 文件没有任何内容");
}

class RecordReader {
  public:
    RecordReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

    // The next record, none at the end of the text. Blank lines are skipped.
    std::optional<std::vector<std::string>> next() {
        while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
        if (pos_ >= text_.size()) return std::nullopt;
        std::vector<std::string> record;
        std::string field;
        bool quoted = false;  // inside a quoted part of the field
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (quoted) {
                if (c == '"') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                        field += '"';
                        pos_ += 2;
                        continue;
                    }
                    quoted = false;
                    ++pos_;
                    continue;
                }
                field += c;
                ++pos_;
                continue;
            }
            if (c == '"' && field.empty() && !field_started_) {
                quoted = true;
                field_started_ = true;
                ++pos_;
                continue;
            }
            if (c == delimiter_) {
                record.push_back(std::move(field));
                field.clear();
                field_started_ = false;
                ++pos_;
                continue;
            }
            if (c == '\n' || c == '\r') {
                ++pos_;
                if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
                break;
            }
            field += c;
            field_started_ = true;
            ++pos_;
        }
        // An unclosed quote at the end keeps what it holds.
        record.push_back(std::move(field));
        field_started_ = false;
        return record;
    }

  private:
    std::string_view text_;
    char delimiter_;
    std::size_t pos_ = 0;
    bool field_started_ = false;
};

std::uint64_t text_bytes(const std::vector<std::string>& record) {
    std::uint64_t n = 0;
    for (const auto& field : record) n += field.size();
    return n;
}

}  // namespace

Result<std::vector<Sheet>> read_delimited(const std::filesystem::path& path, char delimiter) {
    auto bytes = TRY(util::read_file_at_most(path, kMaxFileBytes));
    if (!bytes) {
        return fail(AppError::custom(fmt::format(
            "CSV 文件过大（超过 {} MB）: {}", kMaxFileBytes / (1024 * 1024), display_name(path))));
    }
    // Decoded as every imported text file is: a byte-order mark (UTF-8 or
    // UTF-16) decides, else valid UTF-8 stays, else the detected encoding.
    const std::string text = import::decode_text(*bytes);

    RecordReader reader(text, delimiter);
    auto header = reader.next();
    if (!header) return fail(csv_empty());
    bool any_name = false;
    for (const auto& name : *header) any_name = any_name || !name.empty();
    if (!any_name) return fail(AppError::custom("CSV 文件没有任何内容（无标题）"));

    CellBudget budget;
    TRY(budget.take(header->size(), text_bytes(*header)));
    Sheet sheet;
    sheet.name = path.stem().string();
    sheet.headers = std::move(*header);
    while (auto record = reader.next()) {
        TRY(budget.take(record->size(), text_bytes(*record)));
        sheet.rows.push_back(std::move(*record));
    }
    std::vector<Sheet> sheets;
    sheets.push_back(std::move(sheet));
    return sheets;
}

}  // namespace velmora::services::excel_parser::detail
