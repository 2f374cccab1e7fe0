// Progress of a running pull or push, announced to every window as
// "sync_v1:progress". Advisory only: nothing waits for it and a lost event
// never changes a run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "state/events.h"

namespace velmora::services::sync_v1 {

inline constexpr const char* kProgressEventName = "sync_v1:progress";

struct ProgressEvent {
    std::int64_t backend_id = 0;
    std::string phase;  // "compute", "diff", "attachments", "download", ..., "done"
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;
};

// {backendId, phase, current, total, message}.
nlohmann::ordered_json to_json(const ProgressEvent& event);

// Sends the event to every window; a null sink (no shell) drops it.
void emit_progress(state::EventSink* events, const ProgressEvent& event);

// The first 8 characters of an attachment hash for the progress lines (a
// shorter text whole).
std::string_view short_hash(std::string_view hash);

}  // namespace velmora::services::sync_v1
