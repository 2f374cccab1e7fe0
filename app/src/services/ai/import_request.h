// Imports the model asks for with the tool request_import. The native side
// never reads the user's files here: it checks the request, hands it to the
// UI as ai:import-request and waits until the UI, which shows the user a
// preview and runs the import with its own commands, answers through
// ai_resolve_import. A process-wide registry of pending requests joins the
// waiting turn and the command; each request is answered at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/ai/cancel.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::services::ai_import {

inline constexpr std::string_view kImportRequestEvent = "ai:import-request";
inline constexpr std::string_view kImportRequestClosedEvent = "ai:import-request-closed";
// How long a request waits for the user.
inline constexpr std::chrono::seconds kImportWait{1800};
// Note ids named in the answer to the model.
inline constexpr std::size_t kListedNoteIds = 100;

// The UI's answer; every field may be missing.
struct ImportOutcome {
    std::string status;  // "done", "cancelled", anything else is a failure
    std::uint32_t imported = 0;
    std::uint32_t duplicated = 0;
    std::uint32_t skipped = 0;
    std::vector<std::int64_t> note_ids;
    std::vector<std::string> errors;
    std::optional<std::string> message;
};

// The text the model reads for an answer about `path`.
std::string outcome_text(std::string_view path, const ImportOutcome& outcome);

// The time the wait runs on. The steady clock in the program; tests step a
// clock of their own.
class ImportClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ImportClock() = default;
    virtual TimePoint now() = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until it is
    // notified or the clock reaches `deadline`; may return early. The caller
    // checks its own conditions after each return.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) = 0;
};
ImportClock& steady_import_clock();

// The tool request_import for the conversation `conversation_id`. The text
// for the model on an answer, a closed preview, a time-out or a stop of the
// turn; a Custom error with the refusal's text when the request is refused
// before the UI is asked (bad arguments, writing switched off, a path that
// is neither a folder nor a Markdown file). `state` and `events` may be null
// (refused). Blocks the calling task until one of the ends comes.
Result<std::string> request_import(state::AppState* state, state::EventSink* events,
                                   std::int64_t conversation_id, std::string_view args_json,
                                   const ai::CancelSignal& cancel,
                                   ImportClock& clock = steady_import_clock());

// Takes the request out of the registry; its waiting turn sees the preview
// closed. Unknown ids are ignored.
void remove_pending_import(std::string_view request_id);

// remove_pending_import, then ai:import-request-closed {requestId} to the UI.
void close_import_request(state::EventSink* events, std::string_view request_id);

// The body of ai_resolve_import: hands the outcome to the waiting turn and
// removes the request; an unknown, answered, timed-out or stopped id is
// ignored. Never fails (the registry lock cannot be left poisoned).
void resolve_import(std::string_view request_id, ImportOutcome outcome);

// Pending requests now (for tests and diagnostics).
std::size_t pending_import_count();

}  // namespace velmora::services::ai_import
