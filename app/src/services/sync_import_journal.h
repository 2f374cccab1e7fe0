// The journal of an import that changes the live data directory. It is
// written, before the first live folder or file changes, to a name that the
// start-up clean-up of temporary files leaves alone, and removed when the
// import has finished or been undone. A start that finds it (the program
// was killed part way) finishes or undoes the import, so that the data
// directory is always the old one or the new one in full, never a mix.
//
// The decision point is the replacement of the live database: it is one
// SQLite transaction (or one rename when there was no live file). The
// staged database carries a random application id (PRAGMA application_id)
// that the journal names, so the live database itself tells whether that
// transaction took place, whoever rolled back a hot journal since; after
// the import the database gets its own application id back. A package
// without a database has its decision point in the journal's phase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/sync_replace.h"

namespace velmora::services::sync {

inline constexpr std::string_view kImportJournal = ".sync-import-journal.json";
// The temporary name the journal is written through (removed at start-up
// as every ".sync-tmp-" file is).
inline constexpr std::string_view kImportJournalTemp = ".sync-tmp-import-journal";

struct ImportJournal {
    enum class Phase {
        Replacing,  // the live folders and the database may be on their way
        Committed,  // the new database is in; what is left is to finish
    };
    Phase phase = Phase::Replacing;
    std::string database;  // the live database file
    // The application id the staged database carries, and its own one.
    std::optional<std::int32_t> token;
    std::int32_t application_id = 0;
    // Overwrite mode: the roots replaced wholesale, with their backups.
    std::vector<AssetSwap> swaps;
    // Merge mode: the roots whose staged files join the live folders (no
    // backup: a merge replaces no live file).
    std::vector<AssetSwap> merged;
    // The package's settings.json is staged.
    bool settings = false;
    // The backup of the live database this import makes beside it (its file
    // name): removed when the import is undone. None when there is no live
    // database, or when the name was taken (a backup of the same second,
    // which this one replaces).
    std::optional<std::string> database_backup;

    std::optional<std::filesystem::path> database_backup_path() const;
};

// Writes the journal through kImportJournalTemp and a rename (flushed).
Result<void> write_import_journal(const std::filesystem::path& data_dir,
                                  const ImportJournal& journal);
// The journal of the data directory, none when there is none. A journal
// that cannot be read or parsed is an error (it is left in place).
Result<std::optional<ImportJournal>> read_import_journal(const std::filesystem::path& data_dir);
std::error_code remove_import_journal(const std::filesystem::path& data_dir);

// Sets a fresh random application id on the staged database (different from
// its own and from the live database's) and records both in `journal`.
Result<void> mark_staged_database(const std::filesystem::path& staged,
                                  const std::filesystem::path& live, ImportJournal& journal);

// Whether the live database carries the journal's token: its replacement
// took place. Opening it rolls back a transaction that was cut short. False
// when the journal has no token or the file does not exist.
Result<bool> database_replaced(const ImportJournal& journal);

// Gives the live database its own application id back. Logged, never fails.
void unmark_live_database(const ImportJournal& journal);

}  // namespace velmora::services::sync
