// Cells into sheets, and the texts of numbers, dates and booleans as every
// reader writes them, so that one value reads the same from any format.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

std::string display_name(const std::filesystem::path& path) {
    auto name = path.filename().string();
    return name.empty() ? path.string() : name;
}

AppError too_many_cells() {
    return AppError::custom(
        fmt::format("表格内容过多（超过 {} 个单元格或 {} MB 文字），请拆分后再导入", kMaxCells,
                    kMaxTextBytes / (1024 * 1024)));
}

AppError damaged(std::string_view name, std::string_view detail) {
    return AppError::custom(fmt::format("Excel 文件已损坏，无法读取: {}（{}）", name, detail));
}

AppError encrypted(std::string_view name) {
    return AppError::custom(
        fmt::format("Excel 文件已加密，请先在表格程序中取消密码后再导入: {}", name));
}

Result<void> CellBudget::take(std::uint64_t more_cells, std::uint64_t more_bytes) {
    cells += more_cells;
    text_bytes += more_bytes;
    if (cells > kMaxCells || text_bytes > kMaxTextBytes) return fail(too_many_cells());
    return {};
}

Result<void> SheetBuilder::set(std::uint64_t row, std::uint64_t column, std::string text) {
    if (text.empty()) return {};
    if (row >= kMaxRows || column >= kMaxColumns) {
        return fail(AppError::custom(fmt::format("表格超出 {} 行或 {} 列的上限，无法读取: {}",
                                                 kMaxRows, kMaxColumns, name_)));
    }
    if (row >= rows_.size()) rows_.resize(row + 1);
    auto& cells = rows_[row];
    const std::uint64_t grown = column >= cells.size() ? column + 1 - cells.size() : 0;
    TRY(budget_.take(grown, text.size()));
    if (grown > 0) cells.resize(column + 1);
    cells[column] = std::move(text);
    return {};
}

Sheet SheetBuilder::finish() && {
    Sheet sheet;
    sheet.name = std::move(name_);
    std::size_t first = 0;
    while (first < rows_.size() && rows_[first].empty()) ++first;
    if (first == rows_.size()) return sheet;

    std::size_t left = kMaxColumns;
    std::size_t width = 0;
    for (std::size_t r = first; r < rows_.size(); ++r) {
        const auto& cells = rows_[r];
        if (cells.empty()) continue;
        width = std::max(width, cells.size());
        for (std::size_t c = 0; c < cells.size() && c < left; ++c) {
            if (!cells[c].empty()) {
                left = c;
                break;
            }
        }
    }
    for (std::size_t r = first; r < rows_.size(); ++r) {
        auto& cells = rows_[r];
        if (left > 0 && !cells.empty()) cells.erase(cells.begin(), cells.begin() + left);
    }
    sheet.headers = std::move(rows_[first]);
    sheet.headers.resize(width - left);
    sheet.rows.reserve(rows_.size() - first - 1);
    for (std::size_t r = first + 1; r < rows_.size(); ++r)
        sheet.rows.push_back(std::move(rows_[r]));
    return sheet;
}

namespace {

// Moves the exponent of a to_chars text ("1.25e-07") into plain digits.
std::string plain_form(std::string_view text) {
    const auto e = text.find('e');
    if (e == std::string_view::npos) return std::string(text);
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);
    if (exponent > 20 || exponent < -20) return std::string(text);
    std::string_view mantissa = text.substr(0, e);
    std::string sign;
    if (mantissa.starts_with('-')) {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point
    bool seen_point = false;
    for (char c : mantissa) {
        if (c == '.') {
            seen_point = true;
        } else {
            digits += c;
            if (!seen_point) ++point;
        }
    }
    point += exponent;
    std::string out = sign;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string format_number(double value) {
    if (std::isnan(value)) return "#NUM!";
    if (std::isinf(value)) return value > 0 ? "#NUM!" : "-#NUM!";
    if (value == 0) return "0";
    if (std::trunc(value) == value && std::fabs(value) < 1e15) {
        return fmt::format("{}", static_cast<std::int64_t>(value));
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return fmt::format("{}", value);
    return plain_form(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

DateKind date_kind_of_builtin(std::uint32_t id) {
    if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
        (id >= 50 && id <= 58)) {
        return DateKind::Date;
    }
    if (id == 22) return DateKind::DateTime;
    if ((id >= 18 && id <= 21) || id == 32 || id == 33 || (id >= 45 && id <= 47)) {
        return DateKind::Time;
    }
    return DateKind::None;
}

DateKind date_kind_of_format(std::string_view code) {
    // Only the first section (positive numbers) decides.
    bool date = false;
    bool time = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            // [h], [mm], [ss]: elapsed time; [Red], [$-804], [>100]: not dates.
            const auto inner = code.substr(i + 1, close - i - 1);
            if (!inner.empty() &&
                (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 's' || inner[0] == 'S' ||
                 ((inner[0] == 'm' || inner[0] == 'M') &&
                  inner.find_first_not_of("mM") == std::string_view::npos))) {
                time = true;
            }
            i = close;
        } else {
            switch (c) {
                case 'y':
                case 'Y':
                case 'd':
                case 'D':
                    date = true;
                    break;
                case 'h':
                case 'H':
                case 's':
                case 'S':
                    time = true;
                    break;
                case 'm':
                case 'M':
                    // Month unless it stands beside hours or seconds; "mm"
                    // alone (as in "mm:ss") counts as time when no date part
                    // follows.
                    break;
                case 'G':
                case 'g':
                    // "General" holds no date letters of its own.
                    if (code.substr(i).starts_with("General") ||
                        code.substr(i).starts_with("general")) {
                        i += 6;
                    }
                    break;
                default:
                    break;
            }
        }
    }
    if (!date && !time) {
        // A format of months only ("mmm") still shows a date.
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (code[i] == ';') break;
            if (code[i] == '"') {
                const auto close = code.find('"', i + 1);
                if (close == std::string_view::npos) break;
                i = close;
            } else if (code[i] == '[') {
                const auto close = code.find(']', i + 1);
                if (close == std::string_view::npos) break;
                i = close;
            } else if (code[i] == '\\') {
                ++i;
            } else if (code[i] == 'm' || code[i] == 'M') {
                return DateKind::Date;
            }
        }
        return DateKind::None;
    }
    if (date && time) return DateKind::DateTime;
    return date ? DateKind::Date : DateKind::Time;
}

std::optional<std::string> format_serial_date(double serial, DateKind kind, bool date1904) {
    if (kind == DateKind::None || !std::isfinite(serial) || serial < 0 || serial > 3'000'000) {
        return std::nullopt;
    }
    auto seconds = static_cast<std::int64_t>(std::llround(serial * 86400.0));
    std::int64_t days = seconds / 86400;
    const std::int64_t second_of_day = seconds % 86400;
    const auto time_text = fmt::format("{:02}:{:02}:{:02}", second_of_day / 3600,
                                       second_of_day / 60 % 60, second_of_day % 60);
    if (kind == DateKind::Time) return time_text;

    using namespace std::chrono;
    std::string date_text;
    if (!date1904 && days == 60) {
        // The 1900 system counts a 29 February 1900 that never was.
        date_text = "1900-02-29";
    } else {
        sys_days base = date1904 ? sys_days(year(1904) / January / 1)
                                 : sys_days(year(1899) / December / (days < 60 ? 31 : 30));
        const year_month_day ymd(base + std::chrono::days(days));
        const int y = static_cast<int>(ymd.year());
        if (y < 1900 || y > 9999) return std::nullopt;
        date_text = fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
    }
    if (kind == DateKind::Date) return date_text;
    return date_text + " " + time_text;
}

std::string_view boolean_text(bool value) {
    return value ? "TRUE" : "FALSE";
}

}  // namespace velmora::services::excel_parser::detail
