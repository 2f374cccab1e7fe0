// What a chat model reads before the conversation: one system message with
// the fixed instructions, the notes attached to the conversation, the notes
// retrieval found for the question and the role preset; then the tail of
// the stored conversation. Note text is measured in characters (Unicode
// scalar values) against one budget derived from the model's context
// window, so that many or long notes still fit: the attached notes share
// the budget by water-filling, a long retrieved note is cut to the windows
// of its text where the question's terms occur.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "database/mod.h"
#include "error.h"
#include "services/ai/chat_client.h"

namespace velmora::services::ai {

inline constexpr std::uint64_t kRetrievalRowLimit = 15;

// The resolved context window in tokens; 0 when none is known.
std::uint32_t model_context_window(const database::ai::AiModel& model);

// The character budget of a context window (8000 when it is 0): (0, budget)
// unsplit, (60 %, the rest) split.
std::pair<std::uint64_t, std::uint64_t> compute_context_budget(std::uint64_t context_window,
                                                               bool split);

// The block of the conversation's attached notes (empty when none can be
// read), each cut to its share of the first part of the split budget.
std::string build_attached_notes_block(database::DbHandle& db,
                                       const std::vector<std::int64_t>& note_ids,
                                       std::uint64_t context_window);

struct RetrievalBlock {
    std::string text;                    // empty when retrieval found nothing
    std::vector<std::int64_t> note_ids;  // the notes printed as [1], [2], ...
};

// The notes retrieval finds for the turn text, inside the scope folder's
// subtree when there is one. Only the search itself can fail.
Result<RetrievalBlock> build_retrieval_block(database::DbHandle& db, std::string_view query,
                                             std::optional<std::int64_t> scope_folder_id,
                                             std::uint64_t context_window, bool attached_present);

// At most `cap` characters of a long note (plus the "…" marks), taken from
// the windows that hold the most occurrences of the query's terms.
std::string select_excerpt(std::string_view text, std::uint64_t cap, std::string_view query);

// The system message: the base instruction, then the attached block, the
// retrieval instruction with its block and the role preset, each when present.
std::string compose_system_prompt(std::string_view attached, std::string_view retrieval,
                                  const std::optional<std::string>& preset);

// The stored messages a model may read, in order: user messages always,
// assistant messages unless blank or ended by an error.
std::vector<database::ai::AiMessage> retain_history_messages(
    std::vector<database::ai::AiMessage> messages);

// The request's message list: the system message, then the history from
// the first user message among its last `max_history` messages, of
// neighbouring messages of one role only the last.
Json build_chat_messages(std::string_view system,
                         const std::vector<database::ai::AiMessage>& history,
                         std::uint32_t max_history);

}  // namespace velmora::services::ai
