/*
 * Fills a database with a small, linked set of content records other than notes, and compares the
 * content lists of two sync manifests. The records are written by plain SQL with stable ids
 * derived from short tags, so a test can name the same record on any device. Rows find each other
 * through subselects on those ids, which makes the order of the inserts matter: a parent has to be
 * there before its child. Some rows are marked deleted, so deletions are part of the set too.
 */
#include "content_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db_helpers.h"
#include "store_writer.h"

namespace test_support {

// A subselect that finds no row yields NULL, so an insert moved ahead of its parent could lose the
// link without an error.
void add_content_records(velmora::database::DbHandle& db) {
    // The records' stable ids in SQL, each the id of its tag.
    auto ids = [](std::string_view sql) {
        std::string out(sql);
        // A new tag must be added to this list, or its placeholder stays in the SQL as it is.
        for (std::string_view tag : {"cat-p", "cat-c", "proj-1", "proj-2", "task-1", "task-2",
                                     "task-3", "card-1", "card-2", "log-1", "pr-1", "nt-1"}) {
            std::string key = "{" + std::string(tag) + "}";
            // Tags are written with a hyphen but placeholders with an underscore: "cat-p" replaces
            // {cat_p} with uid("cat-p").
            std::replace(key.begin(), key.end(), '-', '_');
            for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key))
                out.replace(at, key.size(), uid(tag));
        }
        return out;
    };
    exec_sql(db,
             ids("INSERT INTO task_categories (name, color, icon, sort_order, stable_uuid) VALUES "
                 "('Parent', '#111', 'folder', 2, '{cat_p}')"));
    // The child has sort_order 1 and its parent 2, so a list sorted that way names the child
    // first.
    exec_sql(
        db,
        ids("INSERT INTO task_categories (name, color, sort_order, stable_uuid, parent_id) VALUES "
            "('Child', '#222', 1, '{cat_c}', (SELECT id FROM task_categories WHERE stable_uuid = "
            "'{cat_p}'))"));
    exec_sql(
        db,
        ids("INSERT INTO projects (name, description, color, start_date, end_date, archived, "
            "sort_order, stable_uuid, updated_at) VALUES ('Proj', 'about', '#333', '2024-01-01', "
            "'2024-12-31', 1, 5, '{proj_1}', '2024-02-01 09:00:00')"));
    exec_sql(
        db,
        ids("INSERT INTO projects (name, stable_uuid, is_deleted) VALUES ('Gone', '{proj_2}', 1)"));
    // Sets most of the optional fields and links to the child category and the project, so a field
    // lost on the way shows in the comparison.
    exec_sql(
        db,
        ids("INSERT INTO tasks (title, description, priority, important, status, due_date, "
            "remind_before_minutes, repeat_kind, repeat_interval, repeat_weekdays, kanban_stage, "
            "category_id, project_id, stable_uuid, updated_at) VALUES ('Task', 'd', 3, 1, 0, "
            "'2030-01-01', 15, 'weekly', 2, '1,3', 'doing', (SELECT id FROM task_categories WHERE "
            "stable_uuid = '{cat_c}'), (SELECT id FROM projects WHERE stable_uuid = '{proj_1}'), "
            "'{task_1}', '2024-02-02 10:00:00')"));
    exec_sql(
        db,
        ids("INSERT INTO tasks (title, stable_uuid, parent_task_id, completed_at, status) VALUES "
            "('Sub', '{task_2}', (SELECT id FROM tasks WHERE stable_uuid = '{task_1}'), "
            "'2024-02-03 00:00:00', 1)"));
    exec_sql(db, ids("INSERT INTO tasks (title, stable_uuid, is_deleted) VALUES ('Dropped', "
                     "'{task_3}', 1)"));
    // last_review depends on the clock at the time of the insert. Two databases filled by separate
    // calls can therefore differ here.
    exec_sql(
        db,
        ids("INSERT INTO cards (stable_uuid, front, back, deck, due, stability, difficulty, reps, "
            "lapses, state, last_review, updated_at) VALUES ('{card_1}', 'F', 'B', 'D', "
            "'2024-03-01 00:00:00', 1.25, 4.5, 3, 1, 2, datetime('now','localtime','-1 day'), "
            "'2024-02-04 00:00:00')"));
    exec_sql(db, ids("INSERT INTO cards (stable_uuid, front, back, is_deleted) VALUES ('{card_2}', "
                     "'x', 'y', 1)"));
    exec_sql(
        db,
        ids("INSERT INTO card_review_logs (stable_uuid, card_id, rating, state, due, stability, "
            "difficulty, elapsed_days, last_elapsed_days, scheduled_days, review) VALUES "
            "('{log_1}', "
            "(SELECT id FROM cards WHERE stable_uuid = '{card_1}'), 3, 2, '2024-03-01 00:00:00', "
            "1.25, "
            "4.5, 2, 1, 7, datetime('now','localtime','-1 day'))"));
    // The double braces of {{x}} survive the replacement, as x is no tag.
    exec_sql(
        db,
        ids("INSERT INTO prompt_templates (stable_uuid, title, description, prompt, output_mode, "
            "icon, sort_order, enabled, updated_at) VALUES ('{pr_1}', 'Prompt', 'desc', 'do "
            "{{x}}', "
            "'popup', 'Star', 9, 0, '2024-02-05 00:00:00')"));
    exec_sql(db,
             ids("INSERT INTO note_templates (stable_uuid, name, description, content, updated_at) "
                 "VALUES ('{nt_1}', 'Tpl', 'td', '<p>t</p>', '2024-02-06 00:00:00')"));
}

namespace {

// Leaves out the entries whose ids mark them as builtin or preset, which this fixture doesn't add.
// The list is taken by value, so the manifest being compared isn't changed.
template <class Entry>
std::vector<Entry> own(std::vector<Entry> list) {
    std::erase_if(list, [](const Entry& e) {
        return e.stable_id.starts_with("builtin:") || e.stable_id.starts_with("preset:");
    });
    return list;
}

}  // namespace

// Each list has its own EXPECT, so one difference doesn't hide the others. Nothing else in the
// manifests is compared.
void expect_same_content(const velmora::services::sync_v1::manifest::SyncManifestV1& got,
                         const velmora::services::sync_v1::manifest::SyncManifestV1& want) {
    EXPECT_EQ(got.task_categories, want.task_categories);
    EXPECT_EQ(got.projects, want.projects);
    EXPECT_EQ(got.tasks, want.tasks);
    EXPECT_EQ(got.cards, want.cards);
    EXPECT_EQ(got.card_review_logs, want.card_review_logs);
    EXPECT_EQ(own(got.prompts), own(want.prompts));
    EXPECT_EQ(own(got.note_templates), own(want.note_templates));
}

}  // namespace test_support
