// Where the data directory lies. One stateless resolution, run at every start
// and on every request of the data-directory commands, chooses it from four
// sources in a fixed order: the VL_DATA_DIR environment variable, the
// portable marker `portable.txt` beside the program, the pointer file
// `data_dir.txt` in the default folder, and the default folder itself. The
// default folder always stays the home of the pointer file and the migration
// marker, whichever directory holds the data.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "state/app_handle.h"

namespace velmora::services::data_dir {

inline constexpr const char* kLogTarget = "velmora_lib::services::data_dir";

inline constexpr std::string_view kEnvVar = "VL_DATA_DIR";
inline constexpr std::string_view kPortableMarker = "portable.txt";
inline constexpr std::string_view kPointerFile = "data_dir.txt";
// The folder beside the program that an empty portable marker names.
inline constexpr std::string_view kPortableDataFolder = "data";

// The database files a data directory may hold (the development build keeps
// its own under the "dev-" prefix).
inline constexpr std::array<std::string_view, 2> DATABASE_NAMES = {"app.db", "dev-app.db"};

// Everything a data-directory migration moves, in the order it moves them.
inline constexpr std::array<std::string_view, 14> MIGRATION_ITEMS = {
    "app.db",         "app.db-wal",      "app.db-shm",  "dev-app.db", "dev-app.db-wal",
    "dev-app.db-shm", "vl_assets",       "attachments", "pdfs",       "sources",
    "dev-vl_assets",  "dev-attachments", "dev-pdfs",    "dev-sources"};

// Which rule chose the data directory, in the order the rules are tried.
enum class DataDirSource { Env, Portable, Pointer, Default };

// "env", "portable", "pointer", "default": the form in JSON.
std::string_view source_json_name(DataDirSource source);
// "Env", "Portable", "Pointer", "Default": the form in log lines.
std::string_view source_log_name(DataDirSource source);

struct ResolvedDataDir {
    std::filesystem::path default_dir;
    std::filesystem::path current_dir;
    DataDirSource source = DataDirSource::Default;
    // The directory the pointer file names, when it was read and counts.
    std::optional<std::filesystem::path> pending_dir;
    // The directory the pointer file names when that is no existing directory.
    std::optional<std::filesystem::path> missing_dir;
};

// {defaultDir, currentDir, source, pendingDir, missingDir}, paths as display text.
nlohmann::ordered_json to_json(const ResolvedDataDir& resolved);

// A path as text for users and JSON: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The default folder: the shell's per-user application data folder (the
// platform data folder joined with the application identifier). The shell's
// error text is passed on unchanged.
std::expected<std::filesystem::path, std::string> default_data_dir(const state::AppHandle& app);

// As default_data_dir, with the error as the text callers show:
// "无法获取 app_data_dir: {}".
std::expected<std::filesystem::path, std::string> default_data_dir_or_message(
    const state::AppHandle& app);

// What the resolution reads of the process besides the file system.
struct ResolveInputs {
    // The raw value of VL_DATA_DIR; none when unset.
    std::optional<std::string> env_data_dir;
    // The running program's path; none when it cannot be determined.
    std::optional<std::filesystem::path> executable;
};

// The inputs of the running process (the environment and /proc/self/exe).
ResolveInputs current_inputs();

// Chooses the data directory. Creates it for the environment and portable
// rules, nothing for the others. Errors: Io when the environment's directory
// cannot be created or the pointer file cannot be read, Custom when the
// portable directory cannot be created.
Result<ResolvedDataDir> resolve_data_dir(const std::filesystem::path& default_dir);
Result<ResolvedDataDir> resolve_data_dir(const std::filesystem::path& default_dir,
                                         const ResolveInputs& inputs);

// The path in `folder`/data_dir.txt, trimmed; none when the file is missing
// or blank. A read error or content that is not UTF-8 is an Io error.
Result<std::optional<std::filesystem::path>> read_pointer_file(const std::filesystem::path& folder);

// True when the trimmed text starts with "/" and holds no backslash.
bool is_native_absolute(std::string_view text);

// True as soon as app.db, app.db-wal, dev-app.db or dev-app.db-wal exists in
// the folder; the -shm files alone do not make a database.
bool dir_has_database(const std::filesystem::path& folder);

// Whether the program keeps an entry of this name directly in a data
// directory: the database files with their journals, side files and the
// copies set aside beside them, the asset folders (and theirs), the staging,
// journals and ledgers of sync runs and imports, the recovery notice, the
// watched folder's ledger, the imported settings and the whiteboard library.
bool is_program_entry(std::string_view name);

// At start, takes the permissions of group and others off what the program
// keeps, where an earlier version left it open (util::make_private): each of
// `own_folders` (the application home, its configuration and cache folders)
// with everything in it, and, in a data directory elsewhere, whose own mode
// is the user's choice, each entry of is_program_entry. One log line when
// anything changed. The number of entries changed.
std::uint64_t make_program_files_private(const std::vector<std::filesystem::path>& own_folders,
                                         const std::filesystem::path& data_dir);

}  // namespace velmora::services::data_dir
