// create_note and update_note.
#include <fmt/format.h>

#include "vl_core/hash.h"
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

// Creates notes and changes existing ones, keeping the columns derived from title and content in
// step with them. Both tools decode the arguments, refuse a read-only server and check the input
// before they take the connection lock. create_note leaves the derived columns to insert_note,
// while update_note computes them itself and sets only the fields it was given, plus the update
// time.
ToolResult create_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<CreateNoteArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string title(trim_white_space(args.title));
    if (title.empty()) return std::unexpected(Error::invalid_params("title 不能为空"));

    auto guard = TRY(lock_tool_connection(ctx));
    auto id = insert_note(*guard, title, args.content, args.folder_id);
    if (!id) return std::unexpected(db_error("create_note", id.error()));
    nlohmann::ordered_json j;
    j["id"] = *id;
    j["title"] = title;
    return to_answer(j);
}

ToolResult update_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<UpdateNoteArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    if (!args.title && !args.content && !args.folder_id)
        return std::unexpected(Error::invalid_params("至少要传 title / content / folder_id 之一"));

    auto guard = TRY(lock_tool_connection(ctx));
    // Assignments go in here in the same order as the binds below, since the markers are matched
    // by position. With title and folder_id given, title, title_normalized and folder_id take
    // parameters 1 to 3 and the note id takes 4.
    std::vector<std::string> sets;
    std::string normalized;
    std::string hash;
    if (args.title) {
        sets.emplace_back("title = ?");
        sets.emplace_back("title_normalized = ?");
        normalized = normalize_title(*args.title);
    }
    if (args.content) {
        sets.emplace_back("content = ?");
        sets.emplace_back("content_hash = ?");
        hash = content_hash(*args.content);
    }
    if (args.folder_id) sets.emplace_back("folder_id = ?");
    // Has no marker, so it takes no bind below.
    sets.emplace_back("updated_at = datetime('now', 'localtime')");

    // A note hidden behind the PIN is as unreachable for writing as for
    // reading: it answers like a missing one.
    auto changed = [&]() -> sql::Result<std::int64_t> {
        auto stmt = TRY(guard->prepare(
            fmt::format("UPDATE notes SET {} WHERE id = ? AND is_deleted = 0 AND is_encrypted = 0 "
                        "AND is_hidden = 0",
                        fmt::join(sets, ", "))));
        int index = 0;
        if (args.title) {
            TRY(stmt.bind(++index, *args.title));
            TRY(stmt.bind(++index, normalized));
        }
        if (args.content) {
            TRY(stmt.bind(++index, *args.content));
            TRY(stmt.bind(++index, hash));
        }
        if (args.folder_id) TRY(stmt.bind(++index, *args.folder_id));
        TRY(stmt.bind(++index, args.id));
        return stmt.execute();
    }();
    if (!changed) return std::unexpected(db_error("update_note", changed.error()));
    // Missing, trashed, encrypted and hidden notes all fail the WHERE and get this one answer.
    if (*changed == 0) {
        return std::unexpected(
            Error::invalid_params(fmt::format("笔记 {} 不存在或是加密笔记/已删除", args.id)));
    }
    // The id is an integer and needs no escaping, so the JSON is written directly; 7 gives
    // {"id":7,"updated":true}.
    return fmt::format("{{\"id\":{},\"updated\":true}}", args.id);
}

}  // namespace vl_core::tools
