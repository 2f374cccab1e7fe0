/*
 * Pins, exports and forks stored conversations directly on the database. Pinning is a single
 * update, and the export reads the conversation and its messages and renders them as text. A fork
 * reads the source for its title, then takes the connection lock and copies the rows between BEGIN
 * and COMMIT. The copying helper opens no transaction itself, so it must run inside the caller's.
 */
#include "services/ai_assist/conversation_tools.h"

#include <fmt/format.h>

#include "services/ai/chat_store.h"
#include "vl_core/text.h"

namespace velmora::services::ai_assist {

namespace {

namespace chat = database::ai;

AppError conversation_missing(std::int64_t id) {
    return AppError::not_found(fmt::format("会话 {} 不存在", id));
}

// The fork's writes, run inside the caller's transaction.
Result<chat::AiConversation> copy_conversation(database::Connection& conn, std::int64_t source_id,
                                               std::string_view title,
                                               std::optional<std::int64_t> up_to) {
    if (up_to) {
        // Requires the message to belong to the source. The copy below compares ids alone, so an
        // id from another conversation would otherwise cut at an arbitrary place.
        auto found = TRY(conn.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM ai_messages WHERE id = ?1 AND conversation_id = ?2", *up_to,
            source_id));
        if (found == 0) return fail(AppError::invalid_input("分叉点不在这个会话里"));
    }
    auto inserted = TRY(conn.execute(
        "INSERT INTO ai_conversations (title, model_id, attached_note_ids, scope_folder_id, "
        "preset_id)\n"
        "             SELECT ?1, model_id, attached_note_ids, scope_folder_id, preset_id\n"
        "             FROM ai_conversations WHERE id = ?2",
        title, source_id));
    // INSERT ... SELECT succeeds with no rows when the source is missing, so the row count is what
    // reveals it, even if the source vanished after the title was read.
    if (inserted == 0) return fail(conversation_missing(source_id));
    // Must be read before the messages are inserted, since each insert replaces the last row id.
    const std::int64_t new_id = conn.last_insert_rowid();
    // With ids 4, 7 and 9, a branch at 7 copies 4 and 7; a null ?3 copies all three. Inserting by
    // time and then id gives the new rows ids in that order.
    TRY(conn.execute(
        "INSERT INTO ai_messages\n"
        "                (conversation_id, role, content, references_json, skill_calls_json, "
        "turn_meta_json, created_at)\n"
        "             SELECT ?1, role, content, references_json, skill_calls_json, "
        "turn_meta_json, created_at\n"
        "             FROM ai_messages\n"
        "             WHERE conversation_id = ?2 AND (?3 IS NULL OR id <= ?3)\n"
        "             ORDER BY created_at, id",
        new_id, source_id, up_to));
    return chat::get_ai_conversation(conn, new_id);
}

}  // namespace

Result<void> set_conversation_pinned(database::DbHandle& db, std::int64_t conversation_id,
                                     bool pinned) {
    auto guard = TRY(database::lock_conn(db));
    auto changed = TRY(guard->execute("UPDATE ai_conversations SET is_pinned = ?1 WHERE id = ?2",
                                      pinned ? 1 : 0, conversation_id));
    // No changed row means that no conversation has this id; setting the value it already has
    // still counts as a change.
    if (changed == 0) return fail(conversation_missing(conversation_id));
    return {};
}

Result<std::string> conversation_markdown(database::DbHandle& db, std::int64_t conversation_id) {
    auto conversation = TRY(chat::get_ai_conversation(db, conversation_id));
    auto messages = TRY(chat::list_ai_messages(db, conversation_id));
    std::string out =
        fmt::format("# {}\n\n{}", conversation.title, ai::render_conversation_markdown(messages));
    // The text starts with "#", so trimming both ends cuts only the end.
    std::string doc(vl_core::trim_white_space(out));
    doc += '\n';
    return doc;
}

Result<chat::AiConversation> fork_conversation(database::DbHandle& db, std::int64_t conversation_id,
                                               std::optional<std::int64_t> up_to_message_id) {
    auto source = TRY(chat::get_ai_conversation(db, conversation_id));
    std::string title = source.title + (up_to_message_id ? "（分叉）" : "（副本）");
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    TRY(conn.exec_batch("BEGIN"));
    // The result is kept instead of using TRY, because returning early here would leave the
    // transaction open.
    auto fork = copy_conversation(conn, conversation_id, title, up_to_message_id);
    if (fork) {
        // A failed COMMIT replaces the result with its error and falls through to the ROLLBACK.
        // That statement's own outcome is ignored so the first error reaches the caller.
        if (auto committed = conn.exec_batch("COMMIT"); committed)
            return fork;
        else
            fork = fail(AppError(committed.error()));
    }
    (void)conn.exec_batch("ROLLBACK");
    return fork;
}

}  // namespace velmora::services::ai_assist
