// delete_note, restore_note_from_trash, list_trash and move_notes_batch.
#include <fmt/format.h>

#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {
// Bounds the number of placeholders in the UPDATE of move_notes_batch. The refusal message there
// spells the number out, so both must change together.
constexpr std::size_t kMaxBatchMove = 500;
}

// Moves a note to the trash by setting a flag; the row and its content stay for
// restore_note_from_trash.
ToolResult delete_note(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<DeleteNoteArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    auto guard = TRY(lock_tool_connection(ctx));
    auto changed = guard->execute(
        "UPDATE notes SET is_deleted = 1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?1 AND is_deleted = 0 AND is_encrypted = 0 AND is_hidden = 0",
        args.id);
    if (!changed) return std::unexpected(db_error("delete_note", changed.error()));
    // Zero rows covers an unknown id, a note already in the trash, and an encrypted or hidden one.
    // They share one message, so deleting the same note twice fails the second time.
    if (*changed == 0) {
        return std::unexpected(
            Error::invalid_params(fmt::format("笔记 {} 不存在或是加密笔记", args.id)));
    }
    return fmt::format("{{\"id\":{},\"deleted\":true}}", args.id);
}

ToolResult restore_note_from_trash(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<RestoreNoteArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    auto guard = TRY(lock_tool_connection(ctx));
    // Setting updated_at moves the restored note to the front of lists sorted by last change.
    // Requiring is_deleted = 1 keeps a live note from being stamped by mistake.
    auto changed = guard->execute(
        "UPDATE notes SET is_deleted = 0, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?1 AND is_deleted = 1 AND is_hidden = 0",
        args.id);
    if (!changed) return std::unexpected(db_error("restore", changed.error()));
    if (*changed == 0)
        return std::unexpected(Error::invalid_params(fmt::format("笔记 {} 不在回收站", args.id)));
    return fmt::format("{{\"id\":{},\"restored\":true}}", args.id);
}

ToolResult list_trash(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListTrashArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 30, 100);
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // SQLite's substr counts characters of text, not bytes, and cuts before the tags are stripped.
    // A snippet can therefore come out shorter than 140, but whole bodies need not be read.
    auto read = guard->for_each_row(
        "SELECT id, title, substr(content, 1, 140), updated_at FROM notes "
        "WHERE is_deleted = 1 AND is_hidden = 0 AND is_encrypted = 0 AND is_scratch = 0 "
        "ORDER BY updated_at DESC LIMIT ?1",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["id"] = TRY(row.get<std::int64_t>(0));
            item["title"] = TRY(row.get<std::string>(1));
            item["snippet"] = strip_tags(TRY(row.get<std::string>(2)));
            // There is no separate deletion time: delete_note stamps updated_at, which is reported
            // here.
            item["deleted_at"] = TRY(row.get<std::string>(3));
            list.push_back(std::move(item));
            return {};
        },
        limit);
    if (!read) return std::unexpected(db_error("list_trash", read.error()));
    return to_answer(list);
}

// Moves the listed notes with a single UPDATE. It leaves updated_at alone, so lists sorted by last
// change keep their order.
ToolResult move_notes_batch(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<MoveNotesBatchArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    if (args.ids.empty()) return std::unexpected(Error::invalid_params("ids 不能为空"));
    if (args.ids.size() > kMaxBatchMove)
        return std::unexpected(Error::invalid_params("单次最多移动 500 条"));

    auto guard = TRY(lock_tool_connection(ctx));
    auto affected = [&]() -> sql::Result<std::int64_t> {
        auto stmt = TRY(guard->prepare(
            "UPDATE notes SET folder_id = ? WHERE id IN (" + in_list_markers(args.ids.size()) +
            ") AND is_deleted = 0 AND is_encrypted = 0 AND is_hidden = 0"));
        TRY(stmt.bind(1, args.folder_id));
        // Index 1 belongs to folder_id, the first placeholder in the text, so ids start at 2. Ids
        // 4 and 9 are bound to 2 and 3.
        int index = 1;
        for (auto id : args.ids) TRY(stmt.bind(++index, id));
        return stmt.execute();
    }();
    if (!affected) return std::unexpected(db_error("move_notes_batch", affected.error()));
    nlohmann::ordered_json j;
    // May be lower than the number of ids: a repeated id matches its row once, and unknown,
    // deleted, encrypted or hidden notes are passed over without an error.
    j["affected"] = *affected;
    j["target_folder_id"] = nullable(args.folder_id);
    return to_answer(j);
}

}  // namespace vl_core::tools
