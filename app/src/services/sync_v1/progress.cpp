#include "services/sync_v1/progress.h"

#include <algorithm>

namespace velmora::services::sync_v1 {

nlohmann::ordered_json to_json(const ProgressEvent& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["backendId"] = e.backend_id;
    out["phase"] = e.phase;
    out["current"] = e.current;
    out["total"] = e.total;
    out["message"] = e.message;
    return out;
}

void emit_progress(state::EventSink* events, const ProgressEvent& event) {
    if (events == nullptr) return;
    try {
        events->emit(kProgressEventName, to_json(event));
    } catch (...) {
        // Progress is advisory: a payload that cannot be written (a message
        // cut inside a character) never stops the run.
    }
}

std::string_view short_hash(std::string_view hash) {
    // Hashes are ASCII hex; a foreign text is cut on a character boundary.
    std::size_t n = 0, chars = 0;
    while (n < hash.size() && chars < 8) {
        unsigned char c = static_cast<unsigned char>(hash[n]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        n = std::min(hash.size(), n + len);
        ++chars;
    }
    return hash.substr(0, n);
}

}  // namespace velmora::services::sync_v1
