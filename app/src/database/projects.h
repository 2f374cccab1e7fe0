// Projects: named groups of tasks with a colour, an optional date range and
// the counts of their open and done top-level live tasks. Projects are
// archived to hide them from the default list and deleted softly (the row
// stays, marked, so sync can carry the deletion); deleting one takes its
// live tasks out of it. Every function locks the connection itself for its
// whole database work and must not be called while the caller holds it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::projects {

struct Project {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::string color;
    std::optional<std::string> start_date;  // as the UI sent it, unchecked
    std::optional<std::string> end_date;
    bool archived = false;
    std::int32_t sort_order = 0;
    std::string created_at;
    std::string updated_at;
    std::int64_t active_task_count = 0;  // top-level live tasks with status 0
    std::int64_t done_task_count = 0;    // top-level live tasks with status 1
    std::optional<std::string> stable_uuid;
    bool is_deleted = false;
};

// camelCase keys in the UI's order; `stableUuid` is left out when the row
// has none.
nlohmann::ordered_json to_json(const Project& project);

// The live projects, archived ones only when asked: active before archived,
// then by sort_order and id.
Result<std::vector<Project>> list_projects(DbHandle& db, bool include_archived);

// Every row, deleted and archived ones included, by id, with both counts 0:
// the sync manifest's view. Text that is not valid UTF-8 comes back repaired
// with a warning, so one damaged row cannot empty the list.
Result<std::vector<Project>> list_projects_for_sync(DbHandle& db);

// The live project with this id; none when there is no such row or it is
// deleted.
Result<std::optional<Project>> get_project(DbHandle& db, std::int64_t id);

// A new project's values, the name already trimmed and checked.
struct NewProject {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> color;  // none or blank: the default colour
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
};

// Inserts the row with a fresh random stable id; returns its row id.
Result<std::int64_t> create_project(DbHandle& db, const NewProject& project);

// The columns one update changes; absent fields stay as they are, a clear
// flag wins over a value for the same column.
struct ProjectChanges {
    std::optional<std::string> name;  // already trimmed and checked
    std::optional<std::string> description;
    bool clear_description = false;
    std::optional<std::string> color;
    std::optional<std::string> start_date;
    bool clear_start_date = false;
    std::optional<std::string> end_date;
    bool clear_end_date = false;
    std::optional<bool> archived;
    std::optional<std::int32_t> sort_order;
};

// Changes the row (deleted ones too) and moves its updated_at. NotFound
// "项目 {id} 不存在或无变更" when no row has the id or nothing was given.
Result<void> update_project(DbHandle& db, std::int64_t id, const ProjectChanges& changes);

// In one transaction: the project's live tasks leave it (their updated_at
// moves), and the project is marked deleted. NotFound "项目 {id} 不存在" when
// no live project has the id; the tasks' step is committed even then, so
// live tasks left pointing at an already deleted project come free.
Result<void> delete_project(DbHandle& db, std::int64_t id);

// The id of the row whose stable_uuid is `uuid` (deleted rows found too);
// none when no row carries it.
Result<std::optional<std::int64_t>> find_project_id_by_uuid(DbHandle& db, std::string_view uuid);

}  // namespace velmora::database::projects
