// The content step's order, and the two kinds that tasks depend on: task
// categories and projects.
#include "services/sync_v1/pull_content.h"

#include <fmt/format.h>

#include "database/projects.h"
#include "database/sync_content.h"
#include "database/task_categories.h"
#include "services/sync_v1/results.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1::pull {

namespace {

using manifest::ProjectManifestEntry;
using manifest::TaskCategoryManifestEntry;

// Builds one line from an action, a name and the error: "更新本地项目" with the name "A" gives "更新本地项目 A
// 失败: " followed by the error's text.
void add_line(std::vector<std::string>& errors, std::string_view what, std::string_view name,
              const AppError& error) {
    errors.push_back(fmt::format("{} {} 失败: {}", what, shown_text(name), error.display()));
}

// Leaves parent_id out on purpose: the parent may come later in the same list, so
// apply_task_categories links it in a second pass.
Result<void> insert_category(database::DbHandle& db, const TaskCategoryManifestEntry& e) {
    auto guard = TRY(database::lock_conn(db));
    auto inserted = guard->execute(
        "INSERT INTO task_categories (name, color, icon, sort_order, stable_uuid) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        e.name, e.color, e.icon, static_cast<std::int64_t>(e.sort_order), e.stable_id);
    // No TRY here, because the raw database error first goes through category_name_taken_error
    // together with the category's name.
    if (!inserted)
        return fail(
            database::tasks::category_name_taken_error(inserted.error(), shown_text(e.name)));
    return {};
}

// Writes everything but the parent, which the second pass sets, and the stable uuid, by which the
// row was found.
Result<void> update_category(database::DbHandle& db, std::int64_t id,
                             const TaskCategoryManifestEntry& e) {
    auto guard = TRY(database::lock_conn(db));
    auto updated = guard->execute(
        "UPDATE task_categories SET name = ?1, color = ?2, icon = ?3, sort_order = ?4 "
        "WHERE id = ?5",
        e.name, e.color, e.icon, static_cast<std::int64_t>(e.sort_order), id);
    if (!updated)
        return fail(
            database::tasks::category_name_taken_error(updated.error(), shown_text(e.name)));
    return {};
}

// Links the category to its parent, or to none. A parent whose own chain
// of parents already leads back to the category would close a loop in the
// tree (two remote categories naming each other): the category then goes
// to the top level, as for a parent that is not here.
Result<void> set_category_parent(database::DbHandle& db, std::int64_t id,
                                 std::optional<std::int64_t> parent) {
    auto guard = TRY(database::lock_conn(db));
    if (parent) {
        // Climbs from the proposed parent (depth 0) to the root and asks whether `id` turns up on
        // the way. Suppose 1 and 2 name each other and both start at the top: 1 gets parent 2,
        // then for 2 the climb from 1 reaches 2, so 2 stays at the top. UNION ALL keeps repeated
        // rows, so the depth bound is what ends the climb if the stored chain already runs in a
        // circle.
        const bool loops = TRY(guard->query_value<bool>(
            "WITH RECURSIVE up(id, depth) AS ("
            "  SELECT ?1, 0"
            "  UNION ALL SELECT c.parent_id, up.depth + 1 FROM task_categories c JOIN up"
            "  ON c.id = up.id WHERE c.parent_id IS NOT NULL"
            "  AND up.depth <= (SELECT COUNT(*) FROM task_categories))"
            " SELECT EXISTS (SELECT 1 FROM up WHERE id = ?2)",
            *parent, id));
        if (loops) parent.reset();
    }
    // An empty `parent` is bound as NULL, so this also moves a category back to the top level.
    TRY(guard->execute("UPDATE task_categories SET parent_id = ?1 WHERE id = ?2", parent, id));
    return {};
}

// Returns the new row's id. The entry's tombstone is not written here: apply_projects adds it
// afterwards through that id.
Result<std::int64_t> insert_project(database::DbHandle& db, const ProjectManifestEntry& e,
                                    std::string_view trimmed_name) {
    auto guard = TRY(database::lock_conn(db));
    // A color that is empty or only white space is replaced by the default one. Any other is
    // stored as received, untrimmed.
    const std::string_view color = vl_core::trim_white_space(e.color).empty()
                                       ? database::task_categories::kDefaultColor
                                       : std::string_view(e.color);
    // ?9 is used twice: the entry brings no creation time to this insert, so created_at starts out
    // equal to updated_at.
    TRY(guard->execute(
        "INSERT INTO projects (name, description, color, start_date, end_date, archived, "
        "sort_order, stable_uuid, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
        trimmed_name, e.description, color, e.start_date, e.end_date, e.archived,
        static_cast<std::int64_t>(e.sort_order), e.stable_id, e.updated_at));
    // SQLite keeps this value per connection, so it must be read while the guard is still held.
    // After that another insert could replace it.
    return guard->last_insert_rowid();
}

database::sync_content::RemoteProjectValues project_values(const ProjectManifestEntry& e) {
    return {e.name, e.description, e.color, e.start_date, e.end_date};
}

}  // namespace

// The order matters: records that others refer to come first. Categories and projects precede
// tasks, and cards precede their review logs, which are dropped when their card is absent. Each
// step runs even if an earlier one added errors.
void apply_content_records(database::DbHandle& db, const manifest::ManifestDiff& diff,
                           std::vector<std::string>& errors) {
    apply_task_categories(db, diff.task_categories_to_pull, errors);
    apply_projects(db, diff.projects_to_pull, errors);
    apply_tasks(db, diff.tasks_to_pull, errors);
    apply_cards(db, diff.cards_to_pull, errors);
    apply_card_review_logs(db, diff.card_review_logs_to_pull, errors);
    apply_prompts(db, diff.prompts_to_pull, errors);
    apply_note_templates(db, diff.note_templates_to_pull, errors);
}

void apply_task_categories(database::DbHandle& db,
                           std::span<const TaskCategoryManifestEntry> entries,
                           std::vector<std::string>& errors) {
    namespace cats = database::task_categories;
    // First pass: create or update each category without its parent. A failure costs only that
    // category, and the loop goes on.
    for (const TaskCategoryManifestEntry& e : entries) {
        auto found = cats::find_category_id_by_uuid(db, e.stable_id);
        if (!found) {
            errors.push_back(fmt::format("查任务分类 UUID 失败 {}: {}", shown_text(e.name),
                                         found.error().display()));
            continue;
        }
        // Here the lookup itself worked, and an empty inner value means the uuid is unknown, so
        // the category is created.
        if (!*found) {
            if (auto done = insert_category(db, e); !done)
                add_line(errors, "创建本地任务分类", e.name, done.error());
        } else if (auto done = update_category(db, **found, e); !done) {
            add_line(errors, "更新本地任务分类", e.name, done.error());
        }
    }
    // Parents once every category of the list exists.
    for (const TaskCategoryManifestEntry& e : entries) {
        // Looked up again, since the ids of rows created above were not kept. A category whose
        // insert failed is not found here and already has its line.
        auto own = cats::find_category_id_by_uuid(db, e.stable_id);
        if (!own || !*own) continue;
        // Stays empty, which means top level, if the entry has no parent, names itself, or names a
        // category that cannot be found. Longer circles are caught by set_category_parent.
        std::optional<std::int64_t> parent;
        if (e.parent_stable_id) {
            auto found = cats::find_category_id_by_uuid(db, *e.parent_stable_id);
            if (found && *found && **found != **own) parent = **found;
        }
        if (auto done = set_category_parent(db, **own, parent); !done)
            errors.push_back(fmt::format("设置任务分类 {} 的父级失败: {}", shown_text(e.name),
                                         done.error().display()));
    }
}

void apply_projects(database::DbHandle& db, std::span<const ProjectManifestEntry> entries,
                    std::vector<std::string>& errors) {
    using database::sync_content::update_project_from_remote;
    for (const ProjectManifestEntry& e : entries) {
        const auto values = project_values(e);
        auto found = database::projects::find_project_id_by_uuid(db, e.stable_id);
        if (!found) {
            errors.push_back(fmt::format("查项目 UUID 失败 {}: {}", shown_text(e.name),
                                         found.error().display()));
            continue;
        }
        // A known project takes its values and its tombstone in one call, so a remote deletion
        // needs no branch of its own here.
        if (*found) {
            auto updated = update_project_from_remote(db, **found, values, e.archived, e.sort_order,
                                                      e.tombstone, e.updated_at);
            if (!updated) add_line(errors, "更新本地项目", e.name, updated.error());
            continue;
        }
        const std::string_view trimmed = vl_core::trim_white_space(e.name);
        // A name of only white space, such as "  ", trims to nothing. No row is created for it,
        // and the entry leaves one line.
        if (trimmed.empty()) {
            add_line(errors, "创建本地项目", e.name, AppError::invalid_input("项目名称不能为空"));
            continue;
        }
        auto created = insert_project(db, e, trimmed);
        if (!created) {
            add_line(errors, "创建本地项目", e.name, created.error());
            continue;
        }
        // A project deleted remotely but never seen here is still created and then marked, so its
        // row exists with the tombstone. If marking fails, the new row remains and the line says
        // so.
        if (e.tombstone) {
            auto marked = update_project_from_remote(db, *created, values, e.archived, e.sort_order,
                                                     true, e.updated_at);
            if (!marked)
                errors.push_back(fmt::format("对新建项目 {} 落 tombstone 失败: {}",
                                             shown_text(e.name), marked.error().display()));
        }
    }
}

}  // namespace velmora::services::sync_v1::pull
