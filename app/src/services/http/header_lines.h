// The pieces of curl's header callback that both request paths share: one
// header line as curl hands it over, its line break included.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "vl_core/text.h"

namespace velmora::services::http::detail {

// Every "http://" or "https://" URL inside a text with its query cut off
// (curl's error texts name the URL, which may carry a signed query).
std::string scrub_urls(std::string_view text);

// The line without the blanks and tabs around it and its line break.
inline std::string_view trim_header_line(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The status of a status line ("HTTP/1.1 200 OK"; 0 when its code cannot be
// read), which starts a new header block (an interim answer or a redirect is
// followed by another); none for any other line.
inline std::optional<long> status_line_code(std::string_view line) {
    if (!vl_core::ascii_starts_with_ignore_case(line, "http/")) return std::nullopt;
    long status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
        auto digits = line.substr(space + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    return status;
}

}  // namespace velmora::services::http::detail
