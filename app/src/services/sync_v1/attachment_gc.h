// Collection of the attachment objects a backend no longer needs. An object
// counts as referenced while the backend's own manifest.json lists its hash;
// every other object is marked with the time a run first found it
// unreferenced and deleted by a later run once the mark is at least 7 days
// old. The marks live on the backend ("attachments/_gc_marks.json"), so every
// device that collects the same store sees the same marks. Nothing local
// decides: without a remote manifest nothing is marked or deleted, and a
// mark that cannot be read starts a new grace period instead of ending one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/sync_v1/backend.h"
#include "services/sync_v1/run.h"

namespace velmora::services::sync_v1::attachment_gc {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::attachment_gc";
inline constexpr std::string_view kMarksPath = "attachments/_gc_marks.json";
inline constexpr std::int64_t kGraceSeconds = 7 * 24 * 60 * 60;

struct GcResult {
    std::uint64_t deleted = 0;
    std::uint64_t newly_marked = 0;
    std::uint64_t unmarked = 0;
    std::uint64_t remote_total = 0;
    std::vector<std::string> errors;
};

// {"deleted", "newlyMarked", "unmarked", "remoteTotal", "errors"}.
nlohmann::ordered_json to_json(const GcResult& result);

// A local wall-clock time without zone, as seconds counted from
// 1970-01-01 00:00:00 of the same wall clock (no zone, no leap seconds), so
// that two texts "%Y-%m-%d %H:%M:%S" subtract to the seconds between them.
using WallSeconds = std::int64_t;

// The wall clock of the process now.
WallSeconds wall_now();
// The mark text "%Y-%m-%d %H:%M:%S" of a time, and back; a text that is not a
// valid date and time in that form (2024-13-40 25:00:00) reads as none.
std::string format_mark_time(WallSeconds t);
std::optional<WallSeconds> parse_mark_time(std::string_view text);

// The hash -> mark time map of the marks file. Anything that is not an object
// with at most one "marks" member holding an object of texts reads as empty.
using GcMarks = std::map<std::string, std::string>;
GcMarks parse_marks(std::string_view text);
// Pretty-printed with two spaces; empty marks as {"marks": {}}.
std::string write_marks(const GcMarks& marks);

using WallClock = std::function<WallSeconds()>;

// One collection of an open backend, with the time taken once from `now`.
// A failure of the listing or of the manifest read is the run's failure
// (the error's display text); everything after it is a line in `errors`.
RunResult<GcResult> collect(Backend& backend, const WallClock& now);

// Opens the backend with the id and collects it.
RunResult<GcResult> gc_attachments(const RunEnv& env, std::int64_t backend_id,
                                   const WallClock& now = wall_now);

}  // namespace velmora::services::sync_v1::attachment_gc
