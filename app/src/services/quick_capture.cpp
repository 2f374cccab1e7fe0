#include "services/quick_capture.h"

#include <fmt/format.h>

#include <ctime>

#include "database/daily_notes.h"
#include "database/notes.h"
#include "util/hash.h"
#include "util/local_time.h"
#include "util/markup_escape.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::quick_capture {

namespace {

// The text without its trailing (Unicode) white space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
        if (len == 0) {
            pos += bad == 0 ? 1 : bad;
            end = pos;
            continue;
        }
        pos += len;
        if (!vl_core::is_white_space(cp)) end = pos;
    }
    return text.substr(0, end);
}

// The text without its leading (Unicode) white space.
std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
        if (len == 0 || !vl_core::is_white_space(cp)) break;
        pos += len;
    }
    return text.substr(pos);
}

bool starts_blank(std::string_view text) {
    return trim_start(text).size() != text.size();
}

// The item without one leading list bullet.
std::string_view drop_bullet(std::string_view item) {
    static constexpr std::string_view kSymbols[] = {"•", "○", "●", "■", "□",
                                                    "▪", "▫", "▸", "▶", "·"};
    for (std::string_view symbol : kSymbols)
        if (item.starts_with(symbol)) return item.substr(symbol.size());
    if (!item.empty() && (item[0] == '-' || item[0] == '*' || item[0] == '+')) {
        std::string_view rest = item.substr(1);
        if (rest.empty() || starts_blank(rest)) return rest;
    }
    return item;
}

// The item without one leading numbering.
std::string_view drop_numbering(std::string_view item) {
    std::size_t digits = 0;
    while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
    if (digits == 0) return item;
    std::string_view rest = item.substr(digits);
    if (rest.starts_with(")")) return rest.substr(1);
    if (rest.starts_with("）")) return rest.substr(std::string_view("）").size());
    if (rest.starts_with(".") && !(rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9'))
        return rest.substr(1);
    return item;
}

}  // namespace

std::string parse_capture_lines(std::string_view text) {
    std::string content;
    for (const std::string& line : escape_text(text)) {
        std::string_view item = trim_start(line);
        item = trim_start(drop_bullet(item));
        item = trim_start(drop_numbering(item));
        if (item.empty()) continue;
        content += "<p>";
        content += item;
        content += "</p>";
    }
    return content;
}

std::vector<std::string> escape_text(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_end(line);
        if (!line.empty()) {
            std::string escaped;
            util::append_markup_escaped(escaped, line);
            lines.push_back(std::move(escaped));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string capture_paragraph(std::string_view time, std::string_view text) {
    std::string joined;
    for (const std::string& line : escape_text(text)) {
        if (!joined.empty()) joined += "<br>";
        joined += line;
    }
    return fmt::format("<p><strong>[{}]</strong> {}</p>", time, joined);
}

std::string append_paragraph(std::string_view content, std::string_view paragraph) {
    if (content.empty()) return std::string(paragraph);
    if (content.ends_with("\n\n")) return fmt::format("{}{}", content, paragraph);
    if (content.ends_with('\n')) return fmt::format("{}\n{}", content, paragraph);
    return fmt::format("{}\n\n{}", content, paragraph);
}

Result<std::int64_t> append_capture(database::DbHandle& db, std::string_view text,
                                    std::string_view day, std::string_view time) {
    const std::string_view trimmed = vl_core::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("内容不能为空"));
    const database::notes::Note daily = TRY(database::notes::get_or_create_daily(db, day));
    if (daily.is_encrypted)
        return std::unexpected(AppError::invalid_input("今天的日记已加密，请先解除加密再快速记录"));
    const std::string paragraph = capture_paragraph(time, trimmed);

    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto current = TRY(conn.query_optional<std::string>(
        "SELECT content FROM notes WHERE id = ?1 AND is_encrypted = 0", daily.id));
    if (!current) {
        // Gone, or sealed since the look-up.
        auto sealed = TRY(conn.query_optional<std::int64_t>(
            "SELECT is_encrypted FROM notes WHERE id = ?1", daily.id));
        if (sealed)
            return std::unexpected(
                AppError::invalid_input("今天的日记已加密，请先解除加密再快速记录"));
        return std::unexpected(database::notes::note_not_found(daily.id));
    }
    const std::string content = append_paragraph(*current, paragraph);
    TRY(
        conn.execute("UPDATE notes SET content = ?1, content_hash = ?2, "
                     "updated_at = datetime('now','localtime') WHERE id = ?3",
                     content, util::sha256_hex(content), daily.id));
    return daily.id;
}

Result<std::int64_t> append_quick_capture(database::DbHandle& db, std::string_view text) {
    const std::string day = util::local_time_text("%Y-%m-%d");
    const std::string time = util::local_time_text("%H:%M");
    return append_capture(db, text, day, time);
}

std::string clipboard_note_title(std::string_view text, std::string_view time) {
    static constexpr std::u32string_view kStops = U"。！？!?.；;\t";
    constexpr std::size_t kMaxTitleChars = 30;
    std::string_view rest = text;
    std::string_view line;
    while (true) {
        std::size_t nl = rest.find('\n');
        line = vl_core::trim_white_space(rest.substr(0, nl));
        if (!line.empty() || nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::u32string head;
    for (char32_t c : vl_core::utf8::decode(line)) {
        if (kStops.find(c) != std::u32string_view::npos || head.size() == kMaxTitleChars) break;
        head.push_back(c);
    }
    std::string cut = vl_core::utf8::encode(head);
    std::string_view trimmed = vl_core::trim_white_space(cut);
    if (trimmed.empty()) return std::string(time);
    return fmt::format("{} {}", time, trimmed);
}

Result<database::notes::Note> create_clipboard_note(database::DbHandle& db, std::string_view text,
                                                    std::string_view time) {
    std::string_view trimmed = vl_core::trim_white_space(text);
    if (trimmed.empty()) return fail(AppError::invalid_input("剪贴板内容为空"));
    database::notes::NoteInput input;
    input.title = clipboard_note_title(trimmed, time);
    input.content = parse_capture_lines(trimmed);
    return database::notes::create_note(db, input);
}

}  // namespace velmora::services::quick_capture
