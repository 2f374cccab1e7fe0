// The text layer of a PDF: read with poppler, which also rebuilds a damaged
// cross-reference table as it opens a file; when poppler gets no text and the
// PDFium library is bound (services/pdf.h), PDFium's text extraction is
// tried as well. Then the clean-up of what the extraction gives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::pdf {

// A document of more pages is refused; extracted text over this size too.
inline constexpr int kMaxTextPages = 5000;
inline constexpr std::size_t kMaxTextBytes = 64ull * 1024 * 1024;

inline constexpr std::string_view kNoTextLayer =
    "PDF 无文本层（可能是纯图片扫描件），请先 OCR 后再导入";

// The text of every page in order, pages apart by a blank line, as the
// extraction gives it (normalize_extracted_text cleans it). Failures:
// NotFound "PDF 文件不存在: {path}"; Custom "不是普通文件: {path}";
// "PDF 已加密，需要密码才能读取: {name}"; "PDF 文件无法解析（已损坏或不是
// PDF）: {name}"; "PDF 页数过多（{n} 页），上限 5000 页"; "PDF 文本过大（超过
// 64 MB）"; and kNoTextLayer when no page holds any text.
Result<std::string> extract_text(const std::filesystem::path& path);

// The extraction cleaned up, line by line; never fails:
// - "\r\n" and "\r" become "\n", a form feed (page break) too; other
//   control characters but the tab are dropped;
// - tabs become spaces; white space at both ends of a line is removed and
//   runs of spaces (and no-break spaces) inside it become one space;
// - a word split by a hyphen at a line end ("exam-" then "ple") is joined
//   when a Latin letter comes before the hyphen and a lower-case Latin
//   letter starts the next line; nothing else is joined, so CJK text and
//   lines that end a paragraph keep their breaks;
// - more than two blank lines in a row become two, and blank lines at the
//   start and the end go.
std::string normalize_extracted_text(std::string_view text);

}  // namespace velmora::services::pdf
