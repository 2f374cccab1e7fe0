// The trash: deleting notes for good together with their files in the data
// directory, and the automatic purge, the long-lived task that 60 seconds
// after the start and then 6 hours after each pass deletes for good the notes
// that have lain in the trash as many days as "trash.auto_purge_days" says
// (0, 7, 30 or 90; 0 switches it off), counted from the later of their
// deletion and "trash.auto_purge_since", the moment the setting took effect.
// Moving a note to the trash is services::trash::soft_delete_note
// (services/note.h); the rows are in database/trash.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "database/mod.h"
#include "error.h"
#include "state/registry.h"

namespace velmora::services::trash {

inline constexpr const char* kLogTarget = "velmora_lib::services::trash";
inline constexpr std::chrono::seconds kFirstPassDelay{60};
inline constexpr std::chrono::seconds kPassInterval{21600};

inline constexpr const char* kDaysKey = "trash.auto_purge_days";
inline constexpr const char* kSinceKey = "trash.auto_purge_since";
inline constexpr std::array<std::uint32_t, 4> kAllowedDays{0, 7, 30, 90};
inline constexpr std::uint32_t kDefaultDays = 30;

// ---- deleting for good -------------------------------------------------------

// Removes the files of a note deleted for good, each step on its own, a
// failure logged as a warning and the next step run: its images folder, its
// attachments folder, its stored source file and its PDF folder (pdfs/<id>).
// The source file is removed only when the stored path is relative and names
// a file inside the data directory's own copies, "pdfs" or "sources"; any
// other path (a file opened from elsewhere on disk, or another file of the
// data directory such as app.db) is left alone. The videos folder is left to
// the orphan scan. Never fails.
void cleanup_note_assets(const std::filesystem::path& data_dir, std::int64_t note_id,
                         const std::optional<std::string>& source_file_path);

// Deletes one trashed note for good and cleans up its files. NotFound
// "笔记 {id} 不存在或不在回收站" when no trashed note has the id (so a live
// note is never deleted).
Result<void> permanent_delete_note(database::DbHandle& db, const std::filesystem::path& data_dir,
                                   std::int64_t id);

// Deletes the listed notes for good, in list order, each only while it is in
// the trash (others are skipped), cleaning up the files of each one deleted;
// the number deleted. The first failing delete ends it; what was deleted
// before stays deleted and cleaned.
Result<std::int64_t> permanent_delete_notes(database::DbHandle& db,
                                            const std::filesystem::path& data_dir,
                                            std::span<const std::int64_t> ids);

// Deletes every trashed note, then cleans up the files of each with the lock
// released; the number of rows deleted. A failing statement touches no file.
Result<std::int64_t> empty_trash(database::DbHandle& db, const std::filesystem::path& data_dir);

// ---- automatic purge ---------------------------------------------------------

// The time source and the waits of the purge; tests put in their own.
struct Clock {
    // The current local time, "%Y-%m-%d %H:%M:%S".
    std::function<std::string()> now_local;
    // Waits `duration`; false when a stop request ended the wait.
    std::function<bool(std::chrono::seconds duration, std::stop_token stop)> sleep;

    // The system's local time and real waits.
    static const Clock& system();
};

// The setting as the purge applies it.
struct TrashAutoPurge {
    std::uint32_t days = kDefaultDays;  // 0: off
    std::string since;                  // the stored "trash.auto_purge_since"
};

// Keys "days", "since".
nlohmann::ordered_json to_json(const TrashAutoPurge& value);

// "trash.auto_purge_days" when it holds 0, 7, 30 or 90 (trimmed, an optional
// leading "+"); 30 otherwise, no row included. Writes nothing.
Result<std::uint32_t> read_auto_purge_days(database::DbHandle& db);

// The days (read_auto_purge_days) and "trash.auto_purge_since"; a missing or
// blank since is set to the clock's current time first, so the count starts
// at the first read.
Result<TrashAutoPurge> get_auto_purge(database::DbHandle& db, const Clock& clock = Clock::system());

// Stores `days` and the current time as the new since (setting the same days
// again restarts the count). InvalidInput "自动清理天数只能是 [0, 7, 30, 90] 之一"
// for any other value, with nothing written.
Result<TrashAutoPurge> set_auto_purge(database::DbHandle& db, std::uint32_t days,
                                      const Clock& clock = Clock::system());

// One pass: the notes due under the setting deleted for good with their
// files; the number deleted. 0 while no AppState is registered or the purge
// is off. Logs the days and the count when it deleted anything due.
Result<std::int64_t> run_auto_purge(const state::StateRegistry& states,
                                    const Clock& clock = Clock::system());

// The task: the first wait, then passes with the long wait after each, for
// ever. A failed pass, and a pass that ends in an exception, are logged as
// warnings and never end it. Returns only on a stop request (tests).
void auto_purge_task(const state::StateRegistry& states, const Clock& clock = Clock::system(),
                     std::stop_token stop = {});

}  // namespace velmora::services::trash
