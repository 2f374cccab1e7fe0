// Daily conversion: notes kept as ordinary notes in folders named after days
// (2024-05-01, 2024/05/01, 20240501, ...) become daily notes. The scan groups
// every live ordinary note by the day its folder path names into a plan; the
// apply carries the plan out day by day (mark, merge, keep one, append to an
// existing daily note), moves the converted notes out of their date folders
// and removes the folders left empty. Failures of a day end up in the
// result's errors; the apply itself never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::daily_convert {

// At most this many undated folder names are reported.
inline constexpr std::size_t kSkippedFolderLimit = 50;

struct DailyCandidate {
    std::string date;
    std::vector<std::int64_t> note_ids;  // by title (bytes), then id
    std::vector<std::string> titles;     // titles[i] belongs to note_ids[i]
    std::optional<std::int64_t> existing_daily_id;
};

struct DailyConvertPlan {
    std::vector<DailyCandidate> single;     // one note, no daily note yet
    std::vector<DailyCandidate> multi;      // several notes, no daily note yet
    std::vector<DailyCandidate> conflicts;  // the day has a visible daily note
    std::vector<std::string> skipped_folders;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};

enum class MultiFile { Merge, KeepFirst, Skip };
enum class Conflict { Skip, Append };

struct DailyConvertOptions {
    MultiFile multi_file = MultiFile::Skip;
    Conflict conflict = Conflict::Skip;
};

struct DailyConvertResult {
    std::int64_t converted_days = 0;
    std::int64_t merged_notes = 0;
    std::int64_t appended_days = 0;
    std::int64_t skipped_days = 0;
    std::int64_t folders_removed = 0;
    std::vector<std::string> errors;
};

nlohmann::ordered_json to_json(const DailyCandidate& candidate);
nlohmann::ordered_json to_json(const DailyConvertPlan& plan);
nlohmann::ordered_json to_json(const DailyConvertResult& result);

// The readers of the apply's arguments; the failure is the reason the
// command reports for the argument.
std::expected<DailyConvertPlan, std::string> plan_from_json(const nlohmann::json& value);
std::expected<DailyConvertOptions, std::string> options_from_json(const nlohmann::json& value);

// Reads every live ordinary note with its folder path and groups them into
// a plan. Writes nothing.
Result<DailyConvertPlan> scan_daily_convert(database::DbHandle& db);

// Carries the plan out. Hidden, encrypted and whiteboard notes never take
// part in a merge or an append of content (their day fails with an error
// instead), so no hidden or sealed text is copied into a visible note and
// no scene is pasted into, or overwritten by, HTML.
DailyConvertResult apply_daily_convert(database::DbHandle& db, const DailyConvertPlan& plan,
                                       const DailyConvertOptions& options);

}  // namespace velmora::services::daily_convert
