// The watched import folder: the long-lived task that scans the folder of the
// setting "folder_watch_dir" at a fixed interval while "folder_watch_enabled"
// is "1" and imports the Markdown and text files found there through the
// Markdown import, once each. The files stay where they are; their path,
// size and modification time are kept in a ledger file in the data
// directory, so a restart imports nothing twice. A file is taken only when
// two looks a moment apart see it unchanged, so a file still being written
// waits for a later scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "error.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace velmora::services::folder_watch {

inline constexpr const char* kLogTarget = "velmora_lib::services::folder_watch";
inline constexpr std::chrono::seconds kScanInterval{60};
// Between the two looks at a file within one scan.
inline constexpr std::chrono::milliseconds kSettleTime{2000};
// The ledger in the data directory.
inline constexpr std::string_view kLedgerFile = "folder_watch_imported.json";
inline constexpr std::uint64_t kMaxLedgerBytes = 16ull * 1024 * 1024;

struct Options {
    std::chrono::milliseconds interval = kScanInterval;
    std::chrono::milliseconds settle = kSettleTime;
};

// What a file looked like when it was taken.
struct Seen {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Seen&) const = default;
};

using Ledger = std::map<std::string, Seen>;

// The ledger of the data directory; empty when there is none or it does not
// read (the import's own source-path check still keeps notes single).
Ledger load_ledger(const std::filesystem::path& data_dir);
Result<void> save_ledger(const std::filesystem::path& data_dir, const Ledger& ledger);

struct ScanReport {
    std::size_t imported = 0;  // notes created
    std::size_t changing = 0;  // files left for a later scan
    std::size_t failed = 0;
};

// One scan of `dir`: lists the files not in the ledger as they are, calls
// `between_looks` (the settle wait; false ends the scan without importing),
// looks again and imports the files that did not change, then records them.
Result<ScanReport> scan_once(state::AppState& st, const std::filesystem::path& dir, Ledger& ledger,
                             const std::function<bool()>& between_looks);

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});
void run_scheduler(const state::StateRegistry& states, const Options& options,
                   std::stop_token stop);

}  // namespace velmora::services::folder_watch
