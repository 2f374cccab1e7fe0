// Finishing a chat answer before it is stored: an answer cut by the model's
// output limit is continued up to three times (the continuations stream to
// the UI like the first reply, their failures do not), with a visible
// notice when it stays cut; then the notes the answer says it used are read
// from its refs comment and turned into note ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/ai_models.h"
#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"
#include "services/ai/stream_client.h"

namespace velmora::services::ai {

inline constexpr std::uint32_t kMaxContinuations = 3;

// Whether another continuation is asked for: at most three, and only after
// a reply that is not blank.
bool should_auto_continue(std::uint32_t count, std::string_view latest);

// The notice of an answer that stays cut after `count` continuations.
std::string truncation_notice(std::uint32_t count);
// The notice of a continuation that failed with `failure`.
std::string continuation_failed_notice(std::string_view failure);

// The request messages, the answer so far as the assistant's message and
// the continue instruction (with the code-block addition when the answer
// stops inside a fenced block).
Json build_continue_messages(const Json& messages, std::string_view answer);

// The sink of continuation requests: text and reasoning go on to the turn's
// sink, a failure only to the log.
StreamSink continuation_sink(const StreamSink& turn_sink);

// Continues `answer` while the latest reply was cut and the turn was not
// stopped, appending each reply and, at the end, the notice it calls for
// (also sent through the turn's sink). Returns the number of continuations
// asked for. A failed continuation never fails the turn.
std::uint32_t continue_cut_answer(const database::ai::AiModel& model, const Json& request_messages,
                                  std::string& answer, bool cut, const CancelSignal& cancel,
                                  const StreamSink& turn_sink);

// The ids of the retrieved notes the answer cites: the numbers of its refs
// comment (1-based into `retrieved`, out-of-range ones dropped, each id
// once), or every retrieved id when the answer carries no refs list and the
// turn was not stopped.
std::vector<std::int64_t> collect_references(std::string_view answer,
                                             const std::vector<std::int64_t>& retrieved,
                                             bool stopped);

// The compact JSON array of the references; none for an empty list.
std::optional<std::string> references_json(const std::vector<std::int64_t>& references);

}  // namespace velmora::services::ai
