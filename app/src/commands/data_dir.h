// The data-directory commands: where the data live, a change of the data
// directory for the next start (with or without moving the data), the
// pending migration, the first-run hint, the inspection of a candidate
// folder and the recovery notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::commands::data_dir {

// Numbers the scratch folders of the inspections of this process.
inline std::atomic<std::uint64_t> INSPECT_COUNTER{0};

struct DataDirInspect {
    bool has_db = false;
    std::optional<std::int64_t> note_count;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> modified_at;  // local "%Y-%m-%d %H:%M:%S"
};
nlohmann::ordered_json to_json(const DataDirInspect& inspect);

// Describes a folder as a possible data directory without changing it: the
// database is counted in a copy in a private scratch folder. Never fails.
DataDirInspect inspect_dir(std::string_view path_text);

}  // namespace velmora::commands::data_dir
