// Rows of ai_conversations and ai_messages: the chat's conversations, their
// messages, and the JSON an assistant answer carries (its tool calls and its
// turn metadata). Every function takes the connection lock itself, for one
// statement or for an insert with its read-back, never across a request.
// The three JSON columns of a message reach the UI as the stored text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::ai {

// The title of a conversation that has not been titled yet.
inline constexpr std::string_view kDefaultConversationTitle = "新对话";

struct AiConversation {
    std::int64_t id = 0;
    std::string title;
    std::int64_t model_id = 0;
    std::vector<std::int64_t> attached_note_ids;  // empty when the column is not an id array
    std::optional<std::int64_t> scope_folder_id;
    std::optional<std::int64_t> preset_id;
    std::string created_at;
    std::string updated_at;
    bool is_pinned = false;
};

// Keys id, title, model_id, attached_note_ids, scope_folder_id, preset_id,
// created_at, updated_at, is_pinned.
nlohmann::ordered_json to_json(const AiConversation& conversation);

struct AiMessage {
    std::int64_t id = 0;
    std::int64_t conversation_id = 0;
    std::string role;
    std::string content;
    std::optional<std::string> references_json;
    std::optional<std::string> skill_calls_json;
    std::optional<std::string> turn_meta_json;
    std::string created_at;
};

// Keys id, conversation_id, role, content, references, skill_calls,
// turn_meta (the stored texts or null), created_at.
nlohmann::ordered_json to_json(const AiMessage& message);

// One tool call made while an answer was produced.
struct SkillCall {
    std::string id;
    std::string name;
    std::string args_json;
    std::string result;              // empty while the call runs
    std::string status = "running";  // "running", then "ok" or "error"
    std::uint32_t round = 0;
    std::optional<std::uint64_t> duration_ms;  // absent while the call runs
};

// Keys id, name, argsJson, result, status, round, durationMs (left out when absent).
nlohmann::ordered_json to_json(const SkillCall& call);

// The metadata of one assistant answer.
struct TurnMeta {
    std::string end_reason;  // "done", "stopped" or "error"
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::vector<std::string> round_texts;
    std::string reasoning;
    std::uint32_t auto_continued = 0;
};

// Keys endReason, error (when present), durationMs, roundTexts (when not
// empty), reasoning (when not empty), autoContinued (when not 0).
nlohmann::ordered_json to_json(const TurnMeta& meta);
// The record of a stored turn_meta_json: endReason is required, the other
// keys optional, unknown keys ignored. None for text that is no such object.
std::optional<TurnMeta> turn_meta_from_json(std::string_view text);

// ---- conversations ---------------------------------------------------------

// Inserts the row (the other columns take their defaults) and reads it back.
Result<AiConversation> insert_conversation(DbHandle& db, std::string_view title,
                                           std::int64_t model_id,
                                           std::optional<std::int64_t> scope_folder_id);
// No row is the no-rows Database error.
Result<AiConversation> get_ai_conversation(DbHandle& db, std::int64_t conversation_id);
// The same on a connection the caller holds (inside its transaction).
Result<AiConversation> get_ai_conversation(Connection& conn, std::int64_t conversation_id);
// Pinned first, then by updated_at descending, then by id descending.
Result<std::vector<AiConversation>> list_ai_conversations(DbHandle& db);

// updated_at = now; the changed-row count is not checked.
Result<void> touch_conversation(DbHandle& db, std::int64_t conversation_id);
// Sets the title (and updated_at) only while the row carries the default
// title; whether a row changed.
Result<bool> set_title_if_default(DbHandle& db, std::int64_t conversation_id,
                                  std::string_view title);
// Stores the ids as a compact JSON array in the given order; NotFound
// "对话 {} 不存在" when no row changed.
Result<void> set_attached_note_ids(DbHandle& db, std::int64_t conversation_id,
                                   const std::vector<std::int64_t>& note_ids);
// notes.companion_conversation_id (NULL for none); NotFound "笔记 {} 不存在"
// when no note row changed.
Result<void> set_companion_conversation(DbHandle& db, std::int64_t note_id,
                                        std::optional<std::int64_t> conversation_id);
// The note's companion_conversation_id; none when the column is NULL, the
// note is missing or the statement fails. Only the lock's failure fails.
Result<std::optional<std::int64_t>> companion_conversation_of(DbHandle& db, std::int64_t note_id);
// notes.from_ai_conversation_id of an archived note; whether a row changed.
Result<bool> set_archived_from(DbHandle& db, std::int64_t note_id, std::int64_t conversation_id);

// The prompt of the conversation's role preset while its template exists and
// is enabled, as stored; none for no row and for a blank prompt.
Result<std::optional<std::string>> get_preset_prompt(DbHandle& db, std::int64_t conversation_id);

// The single-field setters of the conversation commands; each sets
// updated_at too and answers whether a row changed.
Result<bool> rename_conversation(DbHandle& db, std::int64_t conversation_id,
                                 std::string_view title);
Result<bool> set_conversation_model(DbHandle& db, std::int64_t conversation_id,
                                    std::int64_t model_id);
Result<bool> set_scope_folder(DbHandle& db, std::int64_t conversation_id,
                              std::optional<std::int64_t> folder_id);
Result<bool> set_preset(DbHandle& db, std::int64_t conversation_id,
                        std::optional<std::int64_t> preset_id);

// Deletes the conversation (its messages go with it); a missing id is no error.
Result<void> delete_conversation(DbHandle& db, std::int64_t conversation_id);
// Every conversation without a day count, none for a negative count, else
// those last active before now minus the days; the number deleted.
Result<std::int64_t> delete_conversations_before(DbHandle& db,
                                                 std::optional<std::int64_t> older_than_days);

// ---- messages --------------------------------------------------------------

// The conversation's messages by created_at, then id; empty for an unknown id.
Result<std::vector<AiMessage>> list_ai_messages(DbHandle& db, std::int64_t conversation_id);
// Inserts one message and reads it back; the conversation is not touched.
// An unknown conversation fails on the foreign key.
Result<AiMessage> insert_message(DbHandle& db, std::int64_t conversation_id, std::string_view role,
                                 std::string_view content,
                                 const std::optional<std::string>& references_json,
                                 const std::optional<std::string>& skill_calls_json,
                                 const std::optional<std::string>& turn_meta_json);
// An assistant answer: its tool calls (NULL when none) and metadata encoded,
// inserted, then the conversation touched (a failed touch is returned
// although the message is stored).
Result<AiMessage> save_assistant_message(DbHandle& db, std::int64_t conversation_id,
                                         std::string_view content,
                                         const std::optional<std::string>& references_json,
                                         const std::vector<SkillCall>& skill_calls,
                                         const TurnMeta& turn_meta);
// Deletes the conversation's messages with id >= from_message_id; the number deleted.
Result<std::int64_t> delete_messages_from(DbHandle& db, std::int64_t conversation_id,
                                          std::int64_t from_message_id);

// The history filter: whether the message belongs in what a model reads
// (user messages always; assistant messages unless blank or ended by an error).
bool parse_turn_meta_json(const AiMessage& message);

}  // namespace velmora::database::ai
