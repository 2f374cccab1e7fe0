// get_note, list_recent_notes and list_daily_notes.
#include <fmt/format.h>

#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

// Reads single notes and two kinds of listing, without writing to the database. get_note settles
// on one row id, loads the row into a NoteRow through read_note and builds the JSON field by
// field; the listings each run one query built on kHitSelect and hand the rows to read_hits. They
// differ in what they let through: the listings keep to kVisibleNote, while get_note refuses
// trashed and hidden notes but answers an encrypted one with this placeholder in place of its
// content.
constexpr const char* kEncryptedPlaceholder =
    "🔒 已加密笔记（vl-mcp 不暴露密文，请在主应用内解锁查看）";

// One row of the SELECT in get_note. read_note fills it by column position, so the fields, the
// column list and the indexes there change together; the optional members are the columns read as
// possibly NULL.
struct NoteRow {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::optional<std::int64_t> folder_id;
    bool is_daily = false;
    std::optional<std::string> daily_date;
    bool is_pinned = false;
    bool is_hidden = false;
    bool is_encrypted = false;
    std::int64_t word_count = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> stable_uuid;
};

// Nothing when the row is missing; an error for a failed step or a column
// of an unexpected type.
sql::Result<std::optional<NoteRow>> read_note(sql::Statement& stmt) {
    if (!TRY(stmt.step())) return std::optional<NoteRow>{};
    NoteRow r;
    r.id = TRY(stmt.get<std::int64_t>(0));
    r.title = TRY(stmt.get<std::string>(1));
    r.content = TRY(stmt.get<std::string>(2));
    r.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(3));
    // Flags are read as integers, and any value but 0 counts as set.
    r.is_daily = TRY(stmt.get<std::int64_t>(4)) != 0;
    r.daily_date = TRY(stmt.get<std::optional<std::string>>(5));
    r.is_pinned = TRY(stmt.get<std::int64_t>(6)) != 0;
    r.is_hidden = TRY(stmt.get<std::int64_t>(7)) != 0;
    r.is_encrypted = TRY(stmt.get<std::int64_t>(8)) != 0;
    r.word_count = TRY(stmt.get<std::int64_t>(9));
    r.created_at = TRY(stmt.get<std::string>(10));
    r.updated_at = TRY(stmt.get<std::string>(11));
    r.stable_uuid = TRY(stmt.get<std::optional<std::string>>(12));
    return std::optional<NoteRow>{std::move(r)};
}

Error note_missing(std::int64_t id) {
    return Error::invalid_params(fmt::format("笔记 {} 不存在", id));
}

}  // namespace

// A stable_id that is not blank wins over id; a blank one counts as absent, so "  " together with
// id 7 reads note 7. A stable_id is first turned into a row id, and both paths then share the
// second query.
ToolResult get_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<GetNoteArgs>(arguments));
    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;

    std::int64_t id = 0;
    const std::string_view stable =
        args.stable_id ? trim_white_space(*args.stable_id) : std::string_view{};
    if (!stable.empty()) {
        auto found = conn.query_optional<std::int64_t>(
            "SELECT id FROM notes WHERE stable_uuid = ?1 AND is_deleted = 0", stable);
        if (!found) return std::unexpected(db_error("查 stable_id", found.error()));
        if (!*found) {
            return std::unexpected(Error::invalid_params(
                fmt::format("stable_id {} 对应的笔记不存在", *args.stable_id)));
        }
        id = **found;
    } else if (args.id) {
        id = *args.id;
    } else {
        return std::unexpected(Error::invalid_params("需要 id 或 stable_id"));
    }

    auto stmt = conn.prepare(
        "SELECT id, title, content, folder_id, is_daily, daily_date, is_pinned, is_hidden, "
        "is_encrypted, word_count, created_at, updated_at, stable_uuid "
        "FROM notes WHERE id = ?1 AND is_deleted = 0");
    if (!stmt) return std::unexpected(db_error("fetch_note", stmt.error()));
    if (!stmt->bind(1, id)) return std::unexpected(note_missing(id));
    auto row = read_note(*stmt);
    // A failed read, an absent row and a hidden note share one answer, so the reply does not tell
    // which it was.
    if (!row || !*row || (*row)->is_hidden) return std::unexpected(note_missing(id));
    const NoteRow& note = **row;

    nlohmann::ordered_json j;
    j["id"] = note.id;
    // A missing stable_id is left out of the object, whereas folder_id and daily_date are written
    // as null.
    if (note.stable_uuid) j["stable_id"] = *note.stable_uuid;
    j["title"] = note.title;
    j["content"] = note.is_encrypted ? std::string(kEncryptedPlaceholder) : note.content;
    j["folder_id"] = nullable(note.folder_id);
    j["is_daily"] = note.is_daily;
    j["daily_date"] = nullable(note.daily_date);
    j["is_pinned"] = note.is_pinned;
    j["word_count"] = note.word_count;
    j["created_at"] = note.created_at;
    j["updated_at"] = note.updated_at;
    return to_answer(j);
}

ToolResult list_recent_notes(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListRecentArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 20, 100);
    auto guard = TRY(lock_tool_connection(ctx));
    auto hits = [&]() -> sql::Result<std::vector<SearchHit>> {
        auto stmt = TRY(guard->prepare(fmt::format(
            "{} WHERE {} ORDER BY n.updated_at DESC LIMIT ?1", kHitSelect, kVisibleNote)));
        TRY(stmt.bind(1, limit));
        return read_hits(stmt, SnippetForm::Excerpt);
    }();
    if (!hits) return std::unexpected(db_error("list_recent", hits.error()));
    return hits_answer(*hits);
}

// Lists daily notes by their day, latest first, not by their last update. days falls back to 7 and
// is held within 1 to 365, so 0 becomes 1.
ToolResult list_daily_notes(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListDailyArgs>(arguments));
    const std::int64_t days = std::clamp<std::int64_t>(args.days.value_or(7), 1, 365);
    const std::int64_t limit = effective_limit(args.limit, 30, 100);
    auto guard = TRY(lock_tool_connection(ctx));
    // An SQLite date modifier: with 7 days on the 20th the lower bound is the 13th, itself
    // included. There is no upper bound, so daily notes dated ahead are listed too.
    const std::string modifier = fmt::format("-{} days", days);
    auto hits = [&]() -> sql::Result<std::vector<SearchHit>> {
        // date() gives NULL for a daily_date it cannot read, and the comparison then drops the
        // row.
        auto stmt = TRY(guard->prepare(
            fmt::format("{} WHERE n.is_daily = 1 AND {} AND n.daily_date IS NOT NULL AND "
                        "date(n.daily_date) >= date('now', 'localtime', ?1) ORDER BY n.daily_date "
                        "DESC LIMIT ?2",
                        kHitSelect, kVisibleNote)));
        TRY(stmt.bind_all(modifier, limit));
        return read_hits(stmt, SnippetForm::Excerpt);
    }();
    if (!hits) return std::unexpected(db_error("list_daily", hits.error()));
    return hits_answer(*hits);
}

}  // namespace vl_core::tools
