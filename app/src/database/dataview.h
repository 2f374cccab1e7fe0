// Dataview lists: short read-only lists for the UI's dataview blocks (recent
// notes, notes under a tag, notes below a folder, open tasks, the tasks of a
// project), all answered as the same row record that links to a note or a
// task.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::dataview {

inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 200;

struct DataviewRow {
    std::string title;
    std::optional<std::string> subtitle;  // none for notes; a label and the due date for tasks
    std::string link_kind;                // "note" or "task"
    std::int64_t link_id = 0;
    std::string updated_at;

    bool operator==(const DataviewRow&) const = default;
};

// camelCase keys; `extra` is always null.
nlohmann::ordered_json to_json(const DataviewRow& row);

// 20 when absent, else clamped to 1..kMaxLimit.
std::int64_t effective_limit(std::optional<std::int64_t> limit);

// Visible notes that are not daily notes, newest first.
Result<std::vector<DataviewRow>> recent_notes(DbHandle& db, std::int64_t limit);

// The same, under the tag named exactly `tag` once trimmed; a blank tag is
// InvalidInput "标签名不能为空".
Result<std::vector<DataviewRow>> notes_by_tag(DbHandle& db, std::string_view tag,
                                              std::int64_t limit);

// The same, in the folder and every folder below it.
Result<std::vector<DataviewRow>> notes_by_folder(DbHandle& db, std::int64_t folder_id,
                                                 std::int64_t limit);

// Open top-level tasks, most urgent first, then by due date (undated last).
Result<std::vector<DataviewRow>> pending_tasks(DbHandle& db, std::int64_t limit);

// The project's top-level tasks, open before done, then by due date.
Result<std::vector<DataviewRow>> tasks_by_project(DbHandle& db, std::int64_t project_id,
                                                  std::int64_t limit);

// "紧急" for 0, "不急" for 2, else "一般".
std::string_view priority_label(std::int64_t priority);
// "进行中" for 0, else "已完成".
std::string_view status_label(std::int64_t status);

}  // namespace velmora::database::dataview
