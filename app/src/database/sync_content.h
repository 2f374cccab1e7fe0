// The writes of the sync pull that bring one remote record into a content
// table as the remote has it: a project's or a task's values over the local
// row, and the removal of a prompt or note template together with its sync
// tombstone. Times are written as the remote gives them; nothing here
// stamps the local clock. Each function locks the connection itself and
// must not be called while the caller holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::sync_content {

// The values of a remote project, as the manifest entry carries them.
struct RemoteProjectValues {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> color;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
};

// Writes the values over the project row `id`: the name trimmed (a blank
// result is written as the empty text), the colour or the default colour
// when it is missing or blank, and the given flags, order and update time.
// created_at and stable_uuid stay. The number of rows changed.
Result<std::int64_t> update_project_from_remote(DbHandle& db, std::int64_t id,
                                                const RemoteProjectValues& values, bool archived,
                                                std::int32_t sort_order, bool is_deleted,
                                                std::string_view updated_at);

// The values of a remote task with its category and project already
// resolved to local ids.
struct RemoteTaskValues {
    std::string title;
    std::optional<std::string> description;
    std::int32_t priority = 0;
    bool important = false;
    std::int32_t status = 0;
    std::optional<std::string> due_date;
    std::optional<std::string> start_date;
    std::optional<std::string> completed_at;
    std::string kanban_stage;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> project_id;
    std::string repeat_kind;
    std::int32_t repeat_interval = 0;
    std::optional<std::string> repeat_weekdays;
    std::optional<std::string> repeat_until;
    std::optional<std::int32_t> repeat_count;
};

// Writes the values, unchanged and without defaults, over the task row `id`
// and clears its parent link (the pull sets it again once every task of the
// list exists). The reminder columns, created_at, source_batch_id and
// stable_uuid stay. The number of rows changed.
Result<std::int64_t> update_task_from_remote(DbHandle& db, std::int64_t id,
                                             const RemoteTaskValues& values, bool is_deleted,
                                             std::string_view updated_at);

// In one transaction: deletes the row of `kind` ("prompt" or
// "note_template") with the stable id and records the tombstone
// (kind, uuid, deleted_at), also when there was no row, so the deletion
// travels on with the next push. True when a row was deleted. Custom
// "未知的删除记录类型: {kind}" for any other kind; on failure nothing changes.
Result<bool> delete_content_with_tombstone(DbHandle& db, std::string_view kind,
                                           std::string_view stable_uuid,
                                           std::string_view deleted_at);

}  // namespace velmora::database::sync_content
