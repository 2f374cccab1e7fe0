// The tag and backlink tools: list_tags, search_by_tag, get_backlinks,
// add_tag_to_note and remove_tag_from_note.
#include <fmt/format.h>

#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

// SQLite's own text for a broken reference, which a missing note gives.
constexpr const char* kForeignKeyFailed = "FOREIGN KEY constraint failed";

}  // namespace

// Answers with one object per row of tags, including tags that no note uses. The row callback
// appends to `list` while the query runs. A failed column read leaves the callback through TRY as
// an sql::Error and surfaces in `read`, so a partly filled list is dropped instead of being
// answered.
ToolResult list_tags(const ToolContext& ctx, const nlohmann::json&) {
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The note conditions sit in the ON clause on purpose. In a WHERE clause they would discard
    // the rows where no note matched, and unused tags would vanish. COUNT(n.id) skips NULLs, so a
    // tag linked to two live notes and one deleted note counts 2, and a tag with only deleted
    // notes counts 0.
    auto read = guard->for_each_row(
        "SELECT t.id, t.name, t.color, COUNT(n.id) AS note_count FROM tags t "
        "LEFT JOIN note_tags nt ON nt.tag_id = t.id "
        "LEFT JOIN notes n ON n.id = nt.note_id AND n.is_deleted = 0 AND n.is_scratch = 0 "
        "GROUP BY t.id ORDER BY note_count DESC, t.name ASC",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["id"] = TRY(row.get<std::int64_t>(0));
            item["name"] = TRY(row.get<std::string>(1));
            item["color"] = nullable(TRY(row.get<std::optional<std::string>>(2)));
            item["note_count"] = TRY(row.get<std::int64_t>(3));
            list.push_back(std::move(item));
            return {};
        });
    if (!read) return std::unexpected(db_error("list_tags", read.error()));
    return to_answer(list);
}

// Finds notes by the exact tag name, not by a part of it, newest change first. A blank tag is
// answered with an empty list before the connection is locked, and an unknown tag gives an empty
// list too, not an error.
ToolResult search_by_tag(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<SearchByTagArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 30, 100);
    // `tag` is a view into args.tag, so `args` has to stay alive and unchanged until the statement
    // has run.
    const std::string_view tag = trim_white_space(args.tag);
    if (tag.empty()) return "[]";
    auto guard = TRY(lock_tool_connection(ctx));
    // The lambda gives TRY an sql::Result to return into. Database errors collect in `hits` and
    // are turned into a tool error once, below.
    auto hits = [&]() -> sql::Result<std::vector<SearchHit>> {
        auto stmt = TRY(guard->prepare(
            fmt::format("{} JOIN note_tags nt ON nt.note_id = n.id JOIN tags t ON t.id = nt.tag_id "
                        "WHERE t.name = ?1 AND {} ORDER BY n.updated_at DESC LIMIT ?2",
                        kHitSelect, kVisibleNote)));
        TRY(stmt.bind_all(tag, limit));
        return read_hits(stmt, SnippetForm::Excerpt);
    }();
    if (!hits) return std::unexpected(db_error("search_by_tag", hits.error()));
    return hits_answer(*hits);
}

// Lists the notes that link to args.id, with one entry per note_links row, so a source with two
// link rows appears twice. The target itself is not looked up: an id without links and an id
// without a note both give an empty list.
ToolResult get_backlinks(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<GetBacklinksArgs>(arguments));
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The filters apply to the linking note. The inner join also drops links whose source row no
    // longer exists.
    auto read = guard->for_each_row(
        "SELECT nl.source_id, n.title, nl.context, n.updated_at FROM note_links nl "
        "JOIN notes n ON n.id = nl.source_id WHERE nl.target_id = ?1 AND n.is_deleted = 0 "
        "AND n.is_hidden = 0 AND n.is_scratch = 0 ORDER BY n.updated_at DESC",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["source_id"] = TRY(row.get<std::int64_t>(0));
            item["source_title"] = TRY(row.get<std::string>(1));
            item["context"] = nullable(TRY(row.get<std::optional<std::string>>(2)));
            item["updated_at"] = TRY(row.get<std::string>(3));
            list.push_back(std::move(item));
            return {};
        },
        args.id);
    if (!read) return std::unexpected(db_error("get_backlinks", read.error()));
    return to_answer(list);
}

// Looks the tag up by name, creates it if needed, then links it to the note. The arguments are
// decoded before the write check, so malformed arguments are reported first even on a read-only
// server.
ToolResult add_tag_to_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<AddTagArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string tag(trim_white_space(args.tag));
    if (tag.empty()) return std::unexpected(Error::invalid_params("tag 不能为空"));
    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;
    auto failed = [](const sql::Error& e) { return std::unexpected(db_error("add_tag", e)); };

    std::int64_t tag_id = 0;
    bool created = false;
    auto found = conn.query_optional<std::int64_t>("SELECT id FROM tags WHERE name = ?1", tag);
    // `found` has two layers: the outer one says whether the query ran, the inner one whether a
    // row came back. Hence the double dereference for the id.
    if (found && *found) {
        tag_id = **found;
    } else {
        auto inserted = conn.execute("INSERT INTO tags (name) VALUES (?1)", tag);
        if (!inserted) return failed(inserted.error());
        // Must be read before anything else is inserted on this connection, because SQLite keeps
        // only the latest rowid.
        tag_id = conn.last_insert_rowid();
        created = true;
    }
    // A note hidden behind the PIN answers exactly like a missing one.
    auto hidden = conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM notes WHERE id = ?1 AND is_hidden <> 0)", args.note_id);
    if (!hidden) return failed(hidden.error());
    if (*hidden != 0)
        return std::unexpected(Error::internal(std::string("add_tag: ") + kForeignKeyFailed));
    // OR IGNORE skips a row that would break a uniqueness rule, so repeating such a link is not an
    // error. SQLite does not extend it to foreign keys, so with those enforced a missing note
    // still fails here.
    auto linked = conn.execute("INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)",
                               args.note_id, tag_id);
    if (!linked) return failed(linked.error());
    // created_tag speaks of the row in tags only; it does not tell whether the link was new.
    return built_object_answer(
        {{"tag_id", tag_id}, {"note_id", args.note_id}, {"created_tag", created}});
}

ToolResult remove_tag_from_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<RemoveTagArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string tag(trim_white_space(args.tag));
    if (tag.empty()) return std::unexpected(Error::invalid_params("tag 不能为空"));
    auto guard = TRY(lock_tool_connection(ctx));
    // Links of a note hidden behind the PIN stay, as if the note did not exist.
    auto removed = guard->execute(
        "DELETE FROM note_tags WHERE note_id = ?1 AND tag_id = (SELECT id FROM tags WHERE name = "
        "?2) "
        "AND NOT EXISTS (SELECT 1 FROM notes WHERE id = ?1 AND is_hidden <> 0)",
        args.note_id, tag);
    if (!removed) return std::unexpected(db_error("remove_tag", removed.error()));
    nlohmann::ordered_json j;
    j["note_id"] = args.note_id;
    j["tag"] = tag;
    // False covers an unknown tag, a note without that tag and a hidden note alike; the caller
    // cannot tell them apart.
    j["removed"] = *removed > 0;
    return to_answer(j);
}

}  // namespace vl_core::tools
