/*
 * Keeps AI conversations and their messages in SQLite and turns them into JSON. Rows come back
 * through conversation_from_row and message_from_row, which depend on the order of two shared
 * column lists. Skill calls and turn metadata are JSON text inside the message row:
 * save_assistant_message writes them, and turn_meta_from_json reads the metadata back, checking
 * the type of each member it uses. Changes to a conversation's own columns also set updated_at,
 * which orders the list and decides what delete_conversations_before removes.
 */
#include "database/ai_chat.h"

#include <fmt/format.h>

#include "vl_core/text.h"

namespace velmora::database::ai {

namespace {

using Json = nlohmann::ordered_json;
using vl_core::sql::Statement;

// conversation_from_row reads these by position, 0 for id to 8 for is_pinned, so a column added or
// moved here must be added or moved there as well.
constexpr std::string_view kConversationColumns =
    "id, title, model_id, attached_note_ids, scope_folder_id, preset_id, created_at, updated_at, "
    "is_pinned";
// The same bond holds between this list and message_from_row, with positions 0 to 7.
constexpr std::string_view kMessageColumns =
    "id, conversation_id, role, content, references_json, skill_calls_json, turn_meta_json, "
    "created_at";

// Stored JSON is read without trusting it (rows also arrive by sync): text
// that does not parse, or nests deeper than any value this program writes,
// reads as discarded.
nlohmann::json parse_stored(std::string_view text) {
    // Kept outside the callback because a refusal there is not a syntax error: the flag is what
    // turns it into a discarded value afterwards.
    bool too_deep = false;
    auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        // The parser reports the depth of the parent, so the outermost bracket has depth 0. 65
        // nested levels pass, and the 66th, at depth 65, sets the flag.
        if ((event == E::object_start || event == E::array_start) && depth > 64) too_deep = true;
        return !too_deep;
    };
    // The final false turns exceptions off; text with a syntax error then yields a discarded
    // value, which fails the is_array and is_object tests of the callers.
    auto value = nlohmann::json::parse(text, limit, false);
    if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return value;
}

// A stored id list that is not a JSON array of integers reads as empty: a
// damaged column must not hide the conversation.
std::vector<std::int64_t> parse_note_ids(std::string_view text) {
    auto value = parse_stored(text);
    if (!value.is_array()) return {};
    std::vector<std::int64_t> ids;
    ids.reserve(value.size());
    for (const auto& item : value) {
        if (item.is_number_integer()) {
            ids.push_back(item.get<std::int64_t>());
        } else if (item.is_number_unsigned() &&
                   item.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            ids.push_back(static_cast<std::int64_t>(item.get<std::uint64_t>()));
        } else {
            // One element of another type empties the whole list instead of being left out: [1, 2,
            // "x"] gives no ids, not 1 and 2.
            return {};
        }
    }
    return ids;
}

// Fails on the first column that cannot be read as its type, with the exception of the note ids,
// whose damaged JSON becomes an empty list. Only the folder and preset ids may be NULL.
vl_core::sql::Result<AiConversation> conversation_from_row(const Statement& row) {
    AiConversation c;
    c.id = TRY(row.get<std::int64_t>(0));
    c.title = TRY(row.get<std::string>(1));
    c.model_id = TRY(row.get<std::int64_t>(2));
    c.attached_note_ids = parse_note_ids(TRY(row.get<std::string>(3)));
    c.scope_folder_id = TRY(row.get<std::optional<std::int64_t>>(4));
    c.preset_id = TRY(row.get<std::optional<std::int64_t>>(5));
    c.created_at = TRY(row.get<std::string>(6));
    c.updated_at = TRY(row.get<std::string>(7));
    c.is_pinned = TRY(row.get<std::int64_t>(8)) != 0;
    return c;
}

// The three JSON columns are handed on as raw text and may be NULL; nothing is parsed here, so
// damaged JSON does not keep the message from loading.
vl_core::sql::Result<AiMessage> message_from_row(const Statement& row) {
    AiMessage m;
    m.id = TRY(row.get<std::int64_t>(0));
    m.conversation_id = TRY(row.get<std::int64_t>(1));
    m.role = TRY(row.get<std::string>(2));
    m.content = TRY(row.get<std::string>(3));
    m.references_json = TRY(row.get<std::optional<std::string>>(4));
    m.skill_calls_json = TRY(row.get<std::optional<std::string>>(5));
    m.turn_meta_json = TRY(row.get<std::optional<std::string>>(6));
    m.created_at = TRY(row.get<std::string>(7));
    return m;
}

// Takes no lock, so the caller must hold the connection. An id without a row is the no_rows error,
// not an empty result.
Result<AiConversation> read_conversation(Connection& conn, std::int64_t id) {
    auto stmt = TRY(conn.prepare(
        fmt::format("SELECT {} FROM ai_conversations WHERE id = ?1", kConversationColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return fail(AppError::no_rows());
    return TRY(conversation_from_row(stmt));
}

// Keeps the key in the output with an explicit null, unlike the skill call and turn metadata forms
// below, which leave absent members out.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

AppError conversation_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("对话 {} 不存在", id));
}

}  // namespace

Json to_json(const AiConversation& c) {
    Json j;
    j["id"] = c.id;
    j["title"] = c.title;
    j["model_id"] = c.model_id;
    j["attached_note_ids"] = c.attached_note_ids;
    j["scope_folder_id"] = or_null(c.scope_folder_id);
    j["preset_id"] = or_null(c.preset_id);
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    j["is_pinned"] = c.is_pinned;
    return j;
}

// The three JSON columns lose their suffix in the key names but remain strings: a reader gets JSON
// text inside JSON and has to parse it a second time.
Json to_json(const AiMessage& m) {
    Json j;
    j["id"] = m.id;
    j["conversation_id"] = m.conversation_id;
    j["role"] = m.role;
    j["content"] = m.content;
    j["references"] = or_null(m.references_json);
    j["skill_calls"] = or_null(m.skill_calls_json);
    j["turn_meta"] = or_null(m.turn_meta_json);
    j["created_at"] = m.created_at;
    return j;
}

// This form is also what save_assistant_message stores, so a renamed key would no longer match the
// rows already written. durationMs is left out when there is no duration.
Json to_json(const SkillCall& call) {
    Json j;
    j["id"] = call.id;
    j["name"] = call.name;
    j["argsJson"] = call.args_json;
    j["result"] = call.result;
    j["status"] = call.status;
    j["round"] = call.round;
    if (call.duration_ms) j["durationMs"] = *call.duration_ms;
    return j;
}

// Empty or zero members are left out to keep the stored text short, which works because
// turn_meta_from_json accepts their absence. A key changed here has to be changed there too.
Json to_json(const TurnMeta& meta) {
    Json j;
    j["endReason"] = meta.end_reason;
    if (meta.error) j["error"] = *meta.error;
    j["durationMs"] = meta.duration_ms;
    if (!meta.round_texts.empty()) j["roundTexts"] = meta.round_texts;
    if (!meta.reasoning.empty()) j["reasoning"] = meta.reasoning;
    if (meta.auto_continued != 0) j["autoContinued"] = meta.auto_continued;
    return j;
}

std::optional<TurnMeta> turn_meta_from_json(std::string_view text) {
    // A damaged or foreign value only makes the reading fail, never the
    // caller: every member is type-checked.
    auto value = parse_stored(text);
    // Text that did not parse or nests too deep is discarded by parse_stored and ends here as
    // well.
    if (!value.is_object()) return std::nullopt;
    // endReason is the one member that must be present; the others keep the defaults of TurnMeta
    // when missing, and unknown keys are ignored.
    auto reason = value.find("endReason");
    if (reason == value.end() || !reason->is_string()) return std::nullopt;
    TurnMeta meta;
    meta.end_reason = reason->get<std::string>();
    // A null error counts as no error. The other members have no such exception: a null
    // roundTexts, for example, makes the whole reading fail.
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        meta.error = it->get<std::string>();
    }
    if (auto it = value.find("durationMs"); it != value.end()) {
        // A negative or fractional duration is refused before the unsigned read, which would turn
        // -5 into a huge number.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return std::nullopt;
        meta.duration_ms = it->get<std::uint64_t>();
    }
    if (auto it = value.find("roundTexts"); it != value.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& t : *it) {
            if (!t.is_string()) return std::nullopt;
            meta.round_texts.push_back(t.get<std::string>());
        }
    }
    if (auto it = value.find("reasoning"); it != value.end()) {
        if (!it->is_string()) return std::nullopt;
        meta.reasoning = it->get<std::string>();
    }
    if (auto it = value.find("autoContinued"); it != value.end()) {
        // The range is checked on the 64-bit value, since narrowing first would let 4294967296
        // through as 0.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
        meta.auto_continued = it->get<std::uint32_t>();
    }
    return meta;
}

// ---- conversations ---------------------------------------------------------

Result<AiConversation> insert_conversation(DbHandle& db, std::string_view title,
                                           std::int64_t model_id,
                                           std::optional<std::int64_t> scope_folder_id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "INSERT INTO ai_conversations (title, model_id, scope_folder_id) VALUES (?1, ?2, ?3)",
        title, model_id, scope_folder_id));
    // Read back under the same guard, so that no other user of the handle can insert in between
    // and change last_insert_rowid. The reading also picks up the columns the INSERT leaves to the
    // database.
    return read_conversation(*guard, guard->last_insert_rowid());
}

Result<AiConversation> get_ai_conversation(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    return read_conversation(*guard, conversation_id);
}

// For a caller that already has the connection in hand, such as within its own lock; this overload
// takes none.
Result<AiConversation> get_ai_conversation(Connection& conn, std::int64_t conversation_id) {
    return read_conversation(conn, conversation_id);
}

Result<std::vector<AiConversation>> list_ai_conversations(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<AiConversation> out;
    // Pinned conversations come first, then the latest change. updated_at is written in whole
    // seconds, so ties do occur, and id settles them with the newer row ahead.
    TRY(guard->for_each_row(
        fmt::format("SELECT {} FROM ai_conversations ORDER BY is_pinned DESC, updated_at DESC, id "
                    "DESC",
                    kConversationColumns),
        [&](Statement& row) -> vl_core::sql::Result<void> {
            out.push_back(TRY(conversation_from_row(row)));
            return {};
        }));
    return out;
}

// Moves the conversation up in the list without changing anything else. An unknown id matches no
// row and still succeeds.
Result<void> touch_conversation(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "UPDATE ai_conversations SET updated_at = datetime('now', 'localtime') WHERE id = ?1",
        conversation_id));
    return {};
}

Result<bool> set_title_if_default(DbHandle& db, std::int64_t conversation_id,
                                  std::string_view title) {
    auto guard = TRY(lock_conn(db));
    // The test for the default title sits in the WHERE clause, so check and change are one
    // statement and a title given in the meantime is not overwritten. False means that the title
    // differs or the conversation does not exist.
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET title = ?1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?2 AND title = '新对话'",
        title, conversation_id));
    return changed > 0;
}

Result<void> set_attached_note_ids(DbHandle& db, std::int64_t conversation_id,
                                   const std::vector<std::int64_t>& note_ids) {
    std::string encoded;
    try {
        // Encoded before the lock is taken, to hold the connection no longer than needed. The new
        // list replaces the old one whole; an empty one is stored as [], which parse_note_ids
        // reads as no ids.
        encoded = Json(note_ids).dump();
    } catch (const std::exception& e) {
        return fail(AppError::custom(fmt::format("序列化 note_ids 失败: {}", e.what())));
    }
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET attached_note_ids = ?1, updated_at = datetime('now', "
        "'localtime') WHERE id = ?2",
        encoded, conversation_id));
    // SQLite counts a matched row even when the new value equals the old, so 0 can only mean that
    // the id has no row.
    if (changed == 0) return fail(conversation_not_found(conversation_id));
    return {};
}

// Without a conversation id the column is set to NULL, which removes the link. A missing note is
// an error here, whereas set_archived_from reports it as false.
Result<void> set_companion_conversation(DbHandle& db, std::int64_t note_id,
                                        std::optional<std::int64_t> conversation_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE notes SET companion_conversation_id = ?1 WHERE id = ?2", conversation_id, note_id));
    if (changed == 0) return fail(AppError::not_found(fmt::format("笔记 {} 不存在", note_id)));
    return {};
}

Result<std::optional<std::int64_t>> companion_conversation_of(DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(lock_conn(db));
    // Two optionals are nested: the outer one is empty when the note has no row, the inner one
    // when the column is NULL.
    auto value = guard->query_optional<std::optional<std::int64_t>>(
        "SELECT companion_conversation_id FROM notes WHERE id = ?1", note_id);
    // An unsuccessful query and a missing note both read as no companion; a NULL column gives the
    // same answer through the return below.
    if (!value || !*value) return std::optional<std::int64_t>{};
    return **value;
}

// Records on the note which conversation it came from; false means that there is no such note. The
// conversation id itself is not looked up here.
Result<bool> set_archived_from(DbHandle& db, std::int64_t note_id, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute("UPDATE notes SET from_ai_conversation_id = ?1 WHERE id = ?2",
                                      conversation_id, note_id));
    return changed > 0;
}

Result<std::optional<std::string>> get_preset_prompt(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    // The inner join yields no row when the conversation is unknown, has no preset or points to
    // one that is gone, and the enabled test drops presets that are switched off.
    auto prompt = TRY(guard->query_optional<std::string>(
        "SELECT p.prompt\n"
        "               FROM ai_conversations c\n"
        "               JOIN prompt_templates p ON p.id = c.preset_id\n"
        "              WHERE c.id = ?1 AND p.enabled = 1",
        conversation_id));
    // A prompt of nothing but white space counts as none. Trimming serves this test only: any
    // other prompt is returned exactly as stored.
    if (!prompt || vl_core::trim_white_space(*prompt).empty()) return std::optional<std::string>{};
    return prompt;
}

// Replaces the title whatever it was, unlike set_title_if_default. False means that no
// conversation has this id.
Result<bool> rename_conversation(DbHandle& db, std::int64_t conversation_id,
                                 std::string_view title) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET title = ?1, updated_at = datetime('now', 'localtime') WHERE "
        "id = ?2",
        title, conversation_id));
    return changed > 0;
}

Result<bool> set_conversation_model(DbHandle& db, std::int64_t conversation_id,
                                    std::int64_t model_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET model_id = ?1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?2",
        model_id, conversation_id));
    return changed > 0;
}

// Without a folder id the column becomes NULL and the conversation has no folder scope. The
// changed row count is the answer, so an unknown id gives false, not an error.
Result<bool> set_scope_folder(DbHandle& db, std::int64_t conversation_id,
                              std::optional<std::int64_t> folder_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET scope_folder_id = ?1, updated_at = datetime('now', "
        "'localtime') WHERE id = ?2",
        folder_id, conversation_id));
    return changed > 0;
}

// Without a preset id the column becomes NULL, after which get_preset_prompt finds nothing to join
// and returns none.
Result<bool> set_preset(DbHandle& db, std::int64_t conversation_id,
                        std::optional<std::int64_t> preset_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE ai_conversations SET preset_id = ?1, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?2",
        preset_id, conversation_id));
    return changed > 0;
}

// Succeeds for an unknown id too, so deleting twice does no harm.
Result<void> delete_conversation(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute("DELETE FROM ai_conversations WHERE id = ?1", conversation_id));
    return {};
}

Result<std::int64_t> delete_conversations_before(DbHandle& db,
                                                 std::optional<std::int64_t> older_than_days) {
    // A negative age deletes nothing. It has to be caught here because the text built below would
    // become "--5 days" for -5.
    if (older_than_days && *older_than_days < 0) return 0;
    auto guard = TRY(lock_conn(db));
    // No age at all means every conversation, pinned ones included, so a caller must not pass an
    // empty optional for "not chosen".
    if (!older_than_days) return TRY(guard->execute("DELETE FROM ai_conversations"));
    // The age becomes a SQLite date modifier: 30 gives "-30 days". The bound is strict and in
    // local time, the form in which the updates above write updated_at, so comparing the texts
    // compares the times. An age of 0 removes what was last changed before the current second.
    return TRY(guard->execute(
        "DELETE FROM ai_conversations WHERE updated_at < datetime('now', 'localtime', ?1)",
        fmt::format("-{} days", *older_than_days)));
}

// ---- messages --------------------------------------------------------------

Result<std::vector<AiMessage>> list_ai_messages(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    std::vector<AiMessage> out;
    // Oldest first, with id settling messages of the same second. A conversation without messages,
    // or an unknown one, gives an empty list, while one unreadable row makes the whole call fail.
    TRY(guard->for_each_row(
        fmt::format("SELECT {} FROM ai_messages WHERE conversation_id = ?1 ORDER BY created_at, id",
                    kMessageColumns),
        [&](Statement& row) -> vl_core::sql::Result<void> {
            out.push_back(TRY(message_from_row(row)));
            return {};
        },
        conversation_id));
    return out;
}

// Stores the JSON texts as given, without parsing them, and writes NULL for absent ones. The
// conversation's updated_at is not touched here; save_assistant_message does that itself.
Result<AiMessage> insert_message(DbHandle& db, std::int64_t conversation_id, std::string_view role,
                                 std::string_view content,
                                 const std::optional<std::string>& references_json,
                                 const std::optional<std::string>& skill_calls_json,
                                 const std::optional<std::string>& turn_meta_json) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(
        "INSERT INTO ai_messages (conversation_id, role, content, references_json, "
        "skill_calls_json, turn_meta_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        conversation_id, role, content, references_json, skill_calls_json, turn_meta_json));
    // id and created_at are not in the INSERT, so the row is read back to return what the database
    // filled in. The lock is still held, which keeps last_insert_rowid tied to this message.
    auto stmt = TRY(
        guard->prepare(fmt::format("SELECT {} FROM ai_messages WHERE id = ?1", kMessageColumns)));
    TRY(stmt.bind(1, guard->last_insert_rowid()));
    if (!TRY(stmt.step())) return fail(AppError::no_rows());
    return TRY(message_from_row(stmt));
}

Result<AiMessage> save_assistant_message(DbHandle& db, std::int64_t conversation_id,
                                         std::string_view content,
                                         const std::optional<std::string>& references_json,
                                         const std::vector<SkillCall>& skill_calls,
                                         const TurnMeta& turn_meta) {
    std::optional<std::string> calls_json;
    std::string meta_json;
    try {
        // Without calls the column stays NULL instead of holding an empty array.
        if (!skill_calls.empty()) {
            Json calls = Json::array();
            for (const auto& call : skill_calls) calls.push_back(to_json(call));
            calls_json = calls.dump();
        }
        // dump throws on text that is not valid UTF-8. Both values are therefore built before the
        // first write, so such a failure leaves the tables unchanged.
        meta_json = to_json(turn_meta).dump();
    } catch (const std::exception& e) {
        // Invalid UTF-8 in a tool result or a round text: nothing is stored.
        return fail(AppError::json(e.what()));
    }
    auto message = TRY(insert_message(db, conversation_id, "assistant", content, references_json,
                                      calls_json, meta_json));
    // insert_message released the connection when it returned, so touch_conversation can lock it
    // again. This brings the conversation to the top of its group in the list.
    TRY(touch_conversation(db, conversation_id));
    return message;
}

// The given message goes as well: with ids 10, 11 and 12, starting from 11 removes 11 and 12. The
// conversation id in the WHERE clause keeps later messages of other conversations, which share the
// same id sequence. Returns the number of rows removed.
Result<std::int64_t> delete_messages_from(DbHandle& db, std::int64_t conversation_id,
                                          std::int64_t from_message_id) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM ai_messages WHERE conversation_id = ?1 AND id >= ?2",
                              conversation_id, from_message_id));
}

// Answers yes or no about a message and does not hand out the parsed metadata. False is given only
// to assistant messages: those with blank content and those whose turn ended in "error".
bool parse_turn_meta_json(const AiMessage& message) {
    if (message.role != "assistant") return true;
    if (vl_core::trim_white_space(message.content).empty()) return false;
    // Missing metadata, and below it metadata that cannot be read, count in the message's favour:
    // only a readable endReason of "error" rules out an answer that has text.
    if (!message.turn_meta_json) return true;
    auto meta = turn_meta_from_json(*message.turn_meta_json);
    if (!meta) return true;
    return meta->end_reason != "error";
}

}  // namespace velmora::database::ai
