// A command test over a fresh database with a short way to write task rows
// directly: every column a reader looks at can be set, the others keep the
// schema's defaults, and the times are fixed so orders are predictable: a
// row without its own updated_at counts as changed a minute before the row
// written ahead of it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state_fixture.h"

namespace reads_test {

struct Row {
    std::string title = "task";
    std::optional<std::string> description = {};
    std::int64_t priority = 1;
    std::int64_t important = 0;
    std::int64_t status = 0;
    std::optional<std::string> due_date = {};
    std::optional<std::string> completed_at = {};
    std::string created_at = "2024-01-01 08:00:00";
    std::optional<std::string> updated_at = {};
    std::optional<std::int64_t> parent_task_id = {};
    std::optional<std::int64_t> category_id = {};
    std::int64_t is_deleted = 0;
};

class TaskReadsTest : public test_support::StateCommandTest {
  protected:
    std::int64_t task(const Row& r) {
        return exec(
            "INSERT INTO tasks (title, description, priority, important, status, due_date, "
            "completed_at, created_at, updated_at, parent_task_id, category_id, is_deleted) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "COALESCE(?9, datetime('2024-01-01 08:00:00', '-' || ?13 || ' minutes')), ?10, ?11, "
            "?12)",
            r.title, r.description, r.priority, r.important, r.status, r.due_date, r.completed_at,
            r.created_at, r.updated_at, r.parent_task_id, r.category_id, r.is_deleted, ++written_);
    }

    std::int64_t link(std::int64_t task_id, const std::string& kind, const std::string& target) {
        return exec("INSERT INTO task_links (task_id, kind, target) VALUES (?1, ?2, ?3)", task_id,
                    kind, target);
    }

    std::int64_t attachment(std::int64_t task_id) {
        return exec(
            "INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (?1, 'a.png', "
            "'a.png')",
            task_id);
    }

    std::int64_t category(const std::string& name, std::optional<std::int64_t> parent = {}) {
        return exec("INSERT INTO task_categories (name, parent_id) VALUES (?1, ?2)", name, parent);
    }

    // The ids of a list answer, in answer order.
    static std::vector<std::int64_t> ids(const nlohmann::ordered_json& list) {
        std::vector<std::int64_t> out;
        for (const auto& item : list) out.push_back(item.at("id").get<std::int64_t>());
        return out;
    }

    std::vector<std::int64_t> listed(nlohmann::json query) {
        return ids(ok("list_tasks", {{"query", std::move(query)}}));
    }

    std::int64_t written_ = 0;  // rows written by task()
};

}  // namespace reads_test
