// Asset folders left behind by notes that no longer exist. Each note keeps
// its files in folders named by its decimal id: inside images, attachments
// and videos of vl_assets and inside pdfs of the data directory. A note
// deleted for good takes some of them along, not all (its videos stay), and
// a note removed by other means (a sync, an old version) may leave any of
// them. The scan finds such folders with their sizes; the clean-up removes
// exactly the ones asked for, each checked again when it is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::orphan_assets {

// The folders whose children are note folders, relative to the data
// directory, in the order the scan reports them.
inline constexpr std::string_view kAssetAreas[] = {"vl_assets/images", "vl_assets/attachments",
                                                   "vl_assets/videos", "pdfs"};

// The clean-up takes at most this many items of at most this many bytes.
inline constexpr std::size_t kMaxCleanItems = 100'000;
inline constexpr std::size_t kMaxItemBytes = 4096;
// Folders nested deeper than this inside a note folder are not walked
// (the scan) or not removed (the clean-up).
inline constexpr int kMaxDepth = 64;

struct OrphanFolder {
    std::string kind;  // "images", "attachments", "videos" or "pdfs"
    std::int64_t note_id = 0;
    std::string path;              // relative to the data directory, "/"-separated
    std::uint64_t size_bytes = 0;  // of the regular files in it, at any depth
    std::uint64_t file_count = 0;
};

struct OrphanScan {
    std::vector<OrphanFolder> items;  // by area, then by note id
    std::uint64_t total_bytes = 0;
};

nlohmann::ordered_json to_json(const OrphanScan& scan);

// One id query, then a walk of the four areas: every real folder (not a
// symbolic link) whose name is a note id in decimal (no sign, no leading
// zero) and whose note has no row. An area that is missing, or that leads
// out of the data directory through a link, has none.
Result<OrphanScan> scan_orphan_assets(database::DbHandle& db,
                                      const std::filesystem::path& data_dir);

struct SkippedItem {
    std::string path;    // as given
    std::string reason;  // why it was left alone
};

struct CleanResult {
    std::vector<std::string> removed;  // relative to the data directory
    std::uint64_t removed_bytes = 0;
    std::vector<SkippedItem> skipped;
};

nlohmann::ordered_json to_json(const CleanResult& result);

// Removes each item, given relative to the data directory or as an
// absolute path, when it is at the time of removal an orphan folder of the
// scan's kind: exactly <data dir>/<area>/<note id> (no "." or ".."
// component), a real folder, not a link, in an area that stays inside the
// data directory, whose note has no row. The note check and the removal
// run under the connection lock, so no note can be made with that id in
// between. Anything else is skipped with its reason; links met inside the
// folder are removed, never followed. Over the item bounds: InvalidInput,
// and nothing is removed.
Result<CleanResult> clean_orphan_assets(database::DbHandle& db,
                                        const std::filesystem::path& data_dir,
                                        std::span<const std::string> items);

}  // namespace velmora::services::orphan_assets
