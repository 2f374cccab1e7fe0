// A change of the data directory and the move of the data that goes with it.
// The UI's commands check the chosen folder and write the pointer file
// `data_dir.txt` (and, when the data move along, the marker `migration.json`)
// into the default folder; the next start finds the marker and moves the
// fixed list MIGRATION_ITEMS from the old folder to the new one, item by
// item, recording progress in the marker so that an interrupted run resumes.
// Nothing is ever deleted: displaced target files are archived, and the old
// folder keeps what was copied, with a note saying where the data went.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.h"
#include "services/data_dir.h"
#include "state/events.h"

namespace velmora::services::data_dir {

inline constexpr std::string_view kMigrationMarkerFile = "migration.json";
inline constexpr std::string_view kSplashLabel = "migration-splash";
inline constexpr std::string_view kProgressEvent = "data_dir:migrate_progress";
inline constexpr std::string_view kWritableProbe = ".vl_data_dir_writable_test";
inline constexpr std::string_view kReplacedReadme = "_REPLACED_README.txt";
inline constexpr std::string_view kMigratedReadme = "_MIGRATED_README.txt";
inline constexpr std::string_view kRecoveryNoticeFile = ".db_recovery_notice.json";

enum class MigrationStatus { Pending, InProgress, Crashed, Done };

// "pending", "in_progress", "crashed", "done".
std::string_view status_json_name(MigrationStatus status);
// "Pending", "InProgress", "Crashed", "Done".
std::string_view status_log_name(MigrationStatus status);

// The content of migration.json.
struct MigrationMarker {
    std::string from;  // the data directory the change was requested on
    std::string to;    // the target, as entered and trimmed
    MigrationStatus status = MigrationStatus::Pending;
    std::string started_at;  // local "%Y-%m-%d %H:%M:%S"
    std::string updated_at;
    std::vector<std::string> completed_items;  // in completion order
    std::optional<std::string> last_error;
};

// All seven keys in file order; last_error as null when there is none.
nlohmann::ordered_json to_json(const MigrationMarker& marker);
// Parses a marker; a missing required key, a wrong type or a key given twice
// is an error with the parser's message.
std::expected<MigrationMarker, std::string> parse_migration_marker(std::string_view text);

// The payload of data_dir:migrate_progress.
struct MigrationProgress {
    std::string phase;
    std::string current_file;
    std::uint64_t item_index = 0;
    std::uint64_t item_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::string message;
};
nlohmann::ordered_json to_json(const MigrationProgress& progress);

// Sends the event to the splash window only; a missing sink is ignored.
void emit_migrate_progress(state::EventSink* events, const MigrationProgress& progress);

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

// Checks a chosen data directory and points the pointer file at it: the text
// must be an absolute path that the resolution at the next start will honour,
// the folder is created and probed for writing, then data_dir.txt is replaced.
Result<void> check_target_dir(const std::filesystem::path& default_dir, std::string_view text);
Result<void> check_target_dir(const std::filesystem::path& default_dir, std::string_view text,
                              const ResolveInputs& inputs);

// Removes data_dir.txt when present.
Result<void> clear_pointer_file(const std::filesystem::path& default_dir);

// Points data_dir.txt back at a migration's source (removes it when the
// source is the default folder).
Result<void> rollback_pointer(const std::filesystem::path& default_dir, std::string_view source);

// Whether two folder paths name the same folder: canonical paths when both
// resolve, else normalize_dir_text of both compared byte for byte.
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);
// The display text with backslashes as "/" and trailing "/" removed.
std::string normalize_dir_text(const std::filesystem::path& path);

// A pre-flight read check of a migration's source: the folder lists, and the
// first regular file among MIGRATION_ITEMS yields a byte.
Result<void> check_source_readable(const std::filesystem::path& source);
std::string describe_source_read_error(std::error_code error);

Result<std::optional<MigrationMarker>> read_migration_marker(
    const std::filesystem::path& default_dir);
Result<void> write_migration_marker(const std::filesystem::path& default_dir,
                                    const MigrationMarker& marker);
Result<void> remove_migration_marker(const std::filesystem::path& default_dir);

// The migration itself. Databases of the source are taken over exclusively
// first (refused while another process has them open), their write-ahead
// log folded in, and each is then moved as one file.
Result<void> run_pending_migration(state::EventSink* events,
                                   const std::filesystem::path& default_dir,
                                   MigrationMarker marker);

// What the start-up step needs of the desktop around a run: the splash
// window, pauses, and running the work while the window keeps drawing.
class MigrationHost {
  public:
    virtual ~MigrationHost() = default;
    // Opens the splash window; the error text when it cannot be made.
    virtual std::expected<void, std::string> open_splash() = 0;
    virtual void close_splash() = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Runs `work` to completion (the desktop keeps its windows drawing).
    virtual void run_blocking(const std::function<void()>& work) = 0;
    virtual state::EventSink* events() = 0;
};

// The start-up step: runs a pending or interrupted migration behind the
// splash window, records a failure in the marker and rolls the pointer back
// when nothing was moved. Never fails the start.
void run_startup_migration(MigrationHost& host, const std::filesystem::path& default_dir);

// The notice the start-up recovery left in `folder`; none when it is missing
// or unreadable.
struct RecoveryNoticeRecord {
    std::optional<std::string> archived_path;
    std::optional<std::string> restored_from;
    std::string error;
    std::string at;
};
nlohmann::ordered_json to_json(const RecoveryNoticeRecord& notice);
std::optional<RecoveryNoticeRecord> read_recovery_notice(const std::filesystem::path& folder);

}  // namespace velmora::services::data_dir
