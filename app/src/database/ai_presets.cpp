// The role preset's prompt of a conversation.
#include "database/ai_presets.h"

#include "vl_core/text.h"

namespace velmora::database::ai {

// The inner join yields no row when the conversation has no preset, or its template is gone or
// disabled, so these cases all read as none.
Result<std::optional<std::string>> get_preset_prompt(DbHandle& db, std::int64_t conversation_id) {
    auto guard = TRY(lock_conn(db));
    auto prompt = TRY(guard->query_optional<std::string>(
        "SELECT p.prompt FROM ai_conversations c JOIN prompt_templates p ON p.id = c.preset_id "
        "WHERE c.id = ?1 AND p.enabled = 1",
        conversation_id));
    // Trimming serves only this test; the prompt is returned untrimmed.
    if (prompt && vl_core::trim_white_space(*prompt).empty()) return std::optional<std::string>{};
    return prompt;
}

}  // namespace velmora::database::ai
