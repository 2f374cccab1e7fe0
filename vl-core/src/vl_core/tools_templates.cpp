// list_templates and create_note_from_template.
#include <ctime>

#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"
#include "vl_core/utf8.h"

namespace vl_core {

namespace {

// Counted in characters by first_chars, not in bytes, so a Chinese preview is as long as an
// English one.
constexpr std::size_t kPreviewChars = 140;

// strftime returns 0 when the result does not fit into the buffer, which makes this an empty
// string. A new pattern has to stay under 64 bytes with its terminator.
std::string format_time(const std::tm& when, const char* pattern) {
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &when);
    return std::string(buf, n);
}

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's struct, unlike localtime, whose static result other calls can
    // overwrite.
    localtime_r(&now, &tm);
    return tm;
}

// Copies into a new string in one pass, so inserted text is not searched again. `from` must not be
// empty, or `pos` would never advance. For "a{{day}}b" the hit is at 1, "a" and the day are
// appended, and `pos` moves to 8, leaving "b" for the final append.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t len = utf8::sequence_at(text, pos, cp, bad);
        // An invalid sequence yields length 0 and counts as one character; the minimum step of 1
        // keeps the loop moving.
        pos += len != 0 ? len : std::max<std::size_t>(bad, 1);
    }
    return std::string(text.substr(0, std::min(pos, text.size())));
}

}  // namespace

// Placeholders are replaced one kind after another, and the title goes last so that its own text
// stays literal: a title containing {{date}} is not expanded.
std::string render_template_content(std::string_view content, std::string_view title,
                                    const std::tm& now) {
    static constexpr const char* kWeekdays[] = {"星期日", "星期一", "星期二", "星期三",
                                                "星期四", "星期五", "星期六"};
    std::string text(content);
    replace_all(text, "{{datetime}}", format_time(now, "%Y-%m-%d %H:%M"));
    replace_all(text, "{{date}}", format_time(now, "%Y-%m-%d"));
    replace_all(text, "{{time}}", format_time(now, "%H:%M"));
    replace_all(text, "{{year}}", format_time(now, "%Y"));
    replace_all(text, "{{month}}", format_time(now, "%m"));
    replace_all(text, "{{day}}", format_time(now, "%d"));
    // tm_wday counts from Sunday as 0, like the table. The double modulo keeps the index within 0
    // to 6 even for a negative value: -1 becomes 6.
    replace_all(text, "{{weekday}}", kWeekdays[((now.tm_wday % 7) + 7) % 7]);
    replace_all(text, "{{title}}", title);
    return text;
}

std::string default_template_title(std::string_view template_name, const std::tm& now) {
    return std::string(template_name) + " · " + format_time(now, "%Y-%m-%d");
}

namespace tools {

ToolResult list_templates(const ToolContext& ctx, const nlohmann::json&) {
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    auto read = guard->for_each_row(
        "SELECT id, name, description, content, created_at FROM note_templates ORDER BY id",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["id"] = TRY(row.get<std::int64_t>(0));
            item["name"] = TRY(row.get<std::string>(1));
            item["description"] = TRY(row.get<std::string>(2));
            // Tags are stripped before the cut, so the limit applies to the remaining text and the
            // cut cannot split a tag that is still to be stripped.
            item["preview"] = first_chars(strip_tags(TRY(row.get<std::string>(3))), kPreviewChars);
            item["created_at"] = TRY(row.get<std::string>(4));
            list.push_back(std::move(item));
            return {};
        });
    if (!read) return std::unexpected(db_error("list_templates", read.error()));
    return to_answer(list);
}

ToolResult create_note_from_template(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<CreateNoteFromTemplateArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    auto guard = TRY(lock_tool_connection(ctx));
    auto failed = [](std::string_view text) {
        return std::unexpected(Error::internal("create_note_from_template: " + std::string(text)));
    };

    auto rows = guard->query_rows<std::string, std::string>(
        "SELECT name, content FROM note_templates WHERE id = ?1", args.template_id);
    if (!rows) return failed(rows.error().message);
    if (rows->empty()) return failed("Query returned no rows");
    // These are references into `rows`, which must stay alive until the note has been inserted.
    const auto& [name, content] = rows->front();

    const std::string_view given = args.title ? trim_white_space(*args.title) : std::string_view{};
    // A missing or blank title falls back to the template name and today's date. This has to be
    // settled before rendering, because the body may contain {{title}}.
    const std::string title =
        given.empty() ? default_template_title(name, local_now()) : std::string(given);
    const std::string body = render_template_content(content, title, local_now());
    auto id = insert_note(*guard, title, body, args.folder_id);
    if (!id) return failed(id.error().message);
    nlohmann::ordered_json j;
    j["id"] = *id;
    j["title"] = title;
    return to_answer(j);
}

}  // namespace tools

}  // namespace vl_core
