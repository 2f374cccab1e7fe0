// A new, empty file migrated to the current version: every table, column,
// index and trigger, the seed rows and nothing else, and the log of the run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/schema_indexes.h"
#include "schema_fixture.h"
#include "vl_core/cjk_index.h"

namespace {

using schema_test::DbFile;
namespace schema = velmora::database::schema;

// Columns as "name|declared type|notnull|default|pk", "|gen" for a generated column.
const std::string kNow = "datetime('now', 'localtime')";
// SQLite keeps a default expression as the text it was declared with, so the missing space after
// the comma makes this a different string from kNow when the columns are compared.
const std::string kNow2 = "datetime('now','localtime')";  // the spelling of some tables

// Joins the five parts in the same order as the column query in the first test. For example
// col("name", "TEXT", 1) gives "name|TEXT|1||0". A text default keeps its SQL quotes, as in
// "'markdown'", and no default is an empty part. pk is the column's place in the primary key
// counted from 1, or 0 when it is not part of it.
std::string col(const std::string& name, const std::string& type, int notnull = 0,
                const std::string& dflt = "", int pk = 0) {
    return fmt::format("{}|{}|{}|{}|{}", name, type, notnull, dflt, pk);
}
// Gives "id|INTEGER|0||1". The not-null part is 0 because SQLite reports that flag only where NOT
// NULL is written out, and a plain primary key does not set it.
std::string id_col() {
    return col("id", "INTEGER", 0, "", 1);
}

// The expected form of one table. Columns are compared in table order, so moving one is a failure,
// while foreign keys and unique lists are sorted first and may be written in any order. The empty
// defaults let an entry stop early, but a table with unique lists and no foreign keys must still
// write an empty list between them.
struct TableShape {
    std::vector<std::string> columns = {};
    std::vector<std::string> foreign_keys = {};  // "column>table.column:ON DELETE action"
    std::vector<std::string> unique = {};        // column lists of UNIQUE constraints
};

// Builds the expected shapes keyed by table name. Two tests use the result: one compares names,
// columns and constraints, the other takes the names to check that tables without seed rows are
// empty. A new table therefore needs an entry here, and a column added by ALTER TABLE belongs at
// the end of its list, where SQLite puts it.
std::map<std::string, TableShape> expected_tables() {
    std::map<std::string, TableShape> t;
    // The text primary key shows a not-null part of 0, since SQLite does not imply NOT NULL for a
    // primary key that is not an integer one.
    t["app_config"] = {{col("key", "TEXT", 0, "", 1), col("value", "TEXT", 1),
                        col("created_at", "TEXT", 1, kNow), col("updated_at", "TEXT", 1, kNow)}};
    // Removing a parent folder row leaves its children in place with parent_id set to NULL. Both
    // stable_uuid and updated_at may be NULL as far as the table is concerned; the
    // folders_fill_sync_cols trigger is listed further down.
    t["folders"] = {{id_col(), col("name", "TEXT", 1), col("parent_id", "INTEGER"),
                     col("sort_order", "INTEGER", 1, "0"), col("created_at", "TEXT", 1, kNow),
                     col("color", "TEXT"), col("stable_uuid", "TEXT"), col("updated_at", "TEXT")},
                    {"parent_id>folders.id:SET NULL"}};
    // All three foreign keys are SET NULL, so a note outlives its folder and the conversations it
    // points to. fts_body carries the extra "|gen" mark because it is a generated column, computed
    // by SQLite from the row and not writable.
    t["notes"] = {
        {id_col(),
         col("title", "TEXT", 1),
         col("content", "TEXT", 1, "''"),
         col("folder_id", "INTEGER"),
         col("is_daily", "INTEGER", 1, "0"),
         col("daily_date", "TEXT"),
         col("created_at", "TEXT", 1, kNow),
         col("updated_at", "TEXT", 1, kNow),
         col("is_pinned", "INTEGER", 1, "0"),
         col("is_deleted", "INTEGER", 1, "0"),
         col("deleted_at", "TEXT"),
         col("word_count", "INTEGER", 1, "0"),
         col("source_file_path", "TEXT"),
         col("source_file_type", "TEXT"),
         col("content_html", "TEXT"),
         col("title_normalized", "TEXT"),
         col("is_hidden", "INTEGER", 1, "0"),
         col("content_hash", "TEXT"),
         col("is_encrypted", "INTEGER", 1, "0"),
         col("encrypted_blob", "BLOB"),
         col("from_ai_conversation_id", "INTEGER"),
         col("companion_conversation_id", "INTEGER"),
         col("last_writeback_mtime", "INTEGER"),
         col("sort_order", "INTEGER", 1, "0"),
         col("stable_uuid", "TEXT"),
         col("attachment_scan_at", "TEXT"),
         col("note_type", "TEXT", 1, "'markdown'"),
         col("search_text", "TEXT"),
         col("fts_body", "TEXT") + "|gen",
         col("is_scratch", "INTEGER", 1, "0"),
         col("folder_moved_at", "TEXT")},
        {"companion_conversation_id>ai_conversations.id:SET NULL", "folder_id>folders.id:SET NULL",
         "from_ai_conversation_id>ai_conversations.id:SET NULL"}};
    // parent_id has no foreign key here, unlike in folders, so the database itself neither checks
    // it nor clears it when the parent tag is removed.
    t["tags"] = {
        {id_col(), col("name", "TEXT", 1), col("color", "TEXT"), col("created_at", "TEXT", 1, kNow),
         col("parent_id", "INTEGER"), col("sort_order", "INTEGER", 1, "0")},
        {},
        {"name"}};
    // The primary key covers both columns, at places 1 and 2, so a tag can be attached to a note
    // once. Removing either side removes the pairing and leaves the other side alone.
    t["note_tags"] = {{col("note_id", "INTEGER", 1, "", 1), col("tag_id", "INTEGER", 1, "", 2)},
                      {"note_id>notes.id:CASCADE", "tag_id>tags.id:CASCADE"}};
    // The key is the ordered pair of source and target. A link from note 1 to note 2 and one back
    // from 2 to 1 are two rows, while the same direction cannot be stored twice.
    t["note_links"] = {{col("source_id", "INTEGER", 1, "", 1),
                        col("target_id", "INTEGER", 1, "", 2), col("context", "TEXT")},
                       {"source_id>notes.id:CASCADE", "target_id>notes.id:CASCADE"}};
    // created_at has a default but no NOT NULL, so its flag is 0, unlike the created_at of most
    // tables here. The declared type DATETIME is also compared as written, though SQLite does not
    // treat it as a date type.
    t["note_snapshots"] = {{id_col(), col("note_id", "INTEGER", 1), col("content", "TEXT", 1),
                            col("content_hash", "TEXT", 1), col("byte_size", "INTEGER", 1),
                            col("reason", "TEXT", 1, "'auto'"),
                            col("created_at", "DATETIME", 0, kNow), col("target_path", "TEXT")},
                           {"note_id>notes.id:CASCADE"}};
    // The key is the note together with the path, so two notes can each list the same path. The
    // hash has an ordinary index and may repeat.
    t["note_attachments"] = {
        {col("note_id", "INTEGER", 1, "", 1), col("local_rel_path", "TEXT", 1, "", 2),
         col("sha256_hex", "TEXT", 1), col("size", "INTEGER", 1, "0"), col("mime", "TEXT"),
         col("created_at", "TEXT", 1, kNow)},
        {"note_id>notes.id:CASCADE"}};
    // A unique list is written with commas and no spaces, in the order of the constraint's
    // columns, because that is how the query joins the names.
    t["note_url_mapping"] = {
        {id_col(), col("note_id", "INTEGER", 1), col("internal_url", "TEXT", 1),
         col("original_url", "TEXT", 1), col("created_at", "TEXT", 1, kNow)},
        {"note_id>notes.id:CASCADE"},
        {"note_id,internal_url"}};
    // The name is not unique in this table. Uniqueness rests on stable_uuid through a separate
    // index, which appears in the index list and not in the third part of the shape.
    t["note_templates"] = {{id_col(), col("name", "TEXT", 1), col("description", "TEXT", 1, "''"),
                            col("content", "TEXT", 1, "''"), col("created_at", "TEXT", 1, kNow),
                            col("stable_uuid", "TEXT"), col("updated_at", "TEXT")}};
    // The three foreign keys act differently when a row is really removed: a lost category or
    // project leaves the task with NULL, while a lost parent task takes its subtasks with it.
    // Setting is_deleted is a plain update and sets off none of these actions.
    t["tasks"] = {{id_col(),
                   col("title", "TEXT", 1),
                   col("description", "TEXT"),
                   col("priority", "INTEGER", 1, "1"),
                   col("important", "INTEGER", 1, "0"),
                   col("status", "INTEGER", 1, "0"),
                   col("due_date", "TEXT"),
                   col("completed_at", "TEXT"),
                   col("created_at", "TEXT", 1, kNow2),
                   col("updated_at", "TEXT", 1, kNow2),
                   col("remind_before_minutes", "INTEGER"),
                   col("reminded_at", "TEXT"),
                   col("repeat_kind", "TEXT", 1, "'none'"),
                   col("repeat_interval", "INTEGER", 1, "1"),
                   col("repeat_weekdays", "TEXT"),
                   col("repeat_until", "TEXT"),
                   col("repeat_count", "INTEGER"),
                   col("repeat_done_count", "INTEGER", 1, "0"),
                   col("source_batch_id", "TEXT"),
                   col("category_id", "INTEGER"),
                   col("parent_task_id", "INTEGER"),
                   col("kanban_stage", "TEXT", 1, "'todo'"),
                   col("project_id", "INTEGER"),
                   col("start_date", "TEXT"),
                   col("stable_uuid", "TEXT"),
                   col("is_deleted", "INTEGER", 1, "0"),
                   col("snooze_until", "TEXT")},
                  {"category_id>task_categories.id:SET NULL", "parent_task_id>tasks.id:CASCADE",
                   "project_id>projects.id:SET NULL"}};
    t["task_links"] = {
        {id_col(), col("task_id", "INTEGER", 1), col("kind", "TEXT", 1), col("target", "TEXT", 1),
         col("label", "TEXT"), col("created_at", "TEXT", 1, kNow2)},
        {"task_id>tasks.id:CASCADE"}};
    // The name is unique across the whole table, so two categories with the same name cannot exist
    // even under different parents. parent_id has an index but no foreign key.
    t["task_categories"] = {{id_col(), col("name", "TEXT", 1), col("color", "TEXT", 1, "'#1677ff'"),
                             col("icon", "TEXT"), col("sort_order", "INTEGER", 1, "0"),
                             col("created_at", "TEXT", 1, kNow2), col("stable_uuid", "TEXT"),
                             col("parent_id", "INTEGER")},
                            {},
                            {"name"}};
    t["task_attachments"] = {
        {id_col(), col("task_id", "INTEGER", 1), col("rel_path", "TEXT", 1),
         col("file_name", "TEXT", 1), col("mime", "TEXT", 1, "'application/octet-stream'"),
         col("size", "INTEGER", 1, "0"), col("sort_order", "INTEGER", 1, "0"),
         col("created_at", "TEXT", 1, kNow2)},
        {"task_id>tasks.id:CASCADE"}};
    t["projects"] = {{id_col(), col("name", "TEXT", 1), col("description", "TEXT"),
                      col("color", "TEXT", 1, "'#1677ff'"), col("start_date", "TEXT"),
                      col("end_date", "TEXT"), col("archived", "INTEGER", 1, "0"),
                      col("sort_order", "INTEGER", 1, "0"), col("created_at", "TEXT", 1, kNow2),
                      col("updated_at", "TEXT", 1, kNow2), col("stable_uuid", "TEXT"),
                      col("is_deleted", "INTEGER", 1, "0")}};
    // A card keeps existing with note_id set to NULL when its note row is removed. Defaults are
    // compared as text, so the zero of the REAL columns must be declared as 0; a declaration of
    // 0.0 would not match.
    t["cards"] = {
        {id_col(), col("note_id", "INTEGER"), col("front", "TEXT", 1), col("back", "TEXT", 1),
         col("deck", "TEXT", 1, "'default'"), col("due", "TEXT", 1, kNow),
         col("stability", "REAL", 1, "0"), col("difficulty", "REAL", 1, "0"),
         col("elapsed_days", "INTEGER", 1, "0"), col("scheduled_days", "INTEGER", 1, "0"),
         col("reps", "INTEGER", 1, "0"), col("lapses", "INTEGER", 1, "0"),
         col("state", "INTEGER", 1, "0"), col("last_review", "TEXT"),
         col("is_deleted", "INTEGER", 1, "0"), col("created_at", "TEXT", 1, kNow),
         col("updated_at", "TEXT", 1, kNow), col("stable_uuid", "TEXT")},
        {"note_id>notes.id:SET NULL"}};
    // Review logs go with their card, in contrast to the card itself, which survives its note.
    t["card_review_logs"] = {
        {id_col(), col("card_id", "INTEGER", 1), col("rating", "INTEGER", 1),
         col("state", "INTEGER", 1), col("due", "TEXT", 1), col("stability", "REAL", 1),
         col("difficulty", "REAL", 1), col("elapsed_days", "INTEGER", 1),
         col("last_elapsed_days", "INTEGER", 1, "0"), col("scheduled_days", "INTEGER", 1),
         col("review", "TEXT", 1, kNow), col("stable_uuid", "TEXT")},
        {"card_id>cards.id:CASCADE"}};
    // This pins the declared default of max_context, which applies to later inserts that leave the
    // column out. The value held by the seeded model is a separate check in the seed test.
    t["ai_models"] = {
        {id_col(), col("name", "TEXT", 1), col("provider", "TEXT", 1), col("api_url", "TEXT", 1),
         col("api_key", "TEXT"), col("model_id", "TEXT", 1), col("is_default", "INTEGER", 1, "0"),
         col("created_at", "TEXT", 1, kNow), col("max_context", "INTEGER", 1, "32000"),
         col("max_tokens", "INTEGER"), col("limits_source", "TEXT"), col("max_output", "INTEGER")}};
    // model_id is required and cascades, so removing a model row removes its conversations and,
    // through the next table, their messages. Notes that point to those conversations stay and
    // lose the reference. scope_folder_id and preset_id carry no foreign key.
    t["ai_conversations"] = {
        {id_col(), col("title", "TEXT", 1, "'新对话'"), col("model_id", "INTEGER", 1),
         col("created_at", "TEXT", 1, kNow), col("updated_at", "TEXT", 1, kNow),
         col("attached_note_ids", "TEXT", 1, "'[]'"), col("scope_folder_id", "INTEGER"),
         col("preset_id", "INTEGER"), col("is_pinned", "INTEGER", 1, "0")},
        {"model_id>ai_models.id:CASCADE"}};
    t["ai_messages"] = {{id_col(), col("conversation_id", "INTEGER", 1), col("role", "TEXT", 1),
                         col("content", "TEXT", 1), col("references_json", "TEXT"),
                         col("created_at", "TEXT", 1, kNow), col("skill_calls_json", "TEXT"),
                         col("turn_meta_json", "TEXT")},
                        {"conversation_id>ai_conversations.id:CASCADE"}};
    // builtin_code is unique but may be NULL. SQLite treats NULLs as distinct in a unique
    // constraint, so any number of templates without a code can sit beside the built-in ones.
    t["prompt_templates"] = {
        {id_col(), col("title", "TEXT", 1), col("description", "TEXT", 1, "''"),
         col("prompt", "TEXT", 1), col("output_mode", "TEXT", 1, "'replace'"), col("icon", "TEXT"),
         col("is_builtin", "INTEGER", 1, "0"), col("builtin_code", "TEXT"),
         col("sort_order", "INTEGER", 1, "0"), col("enabled", "INTEGER", 1, "1"),
         col("created_at", "TEXT", 1, kNow2), col("updated_at", "TEXT", 1, kNow2),
         col("stable_uuid", "TEXT")},
        {},
        {"builtin_code"}};
    // The defaults of source_config and channels are JSON inside an SQL string, so the expected
    // text holds the SQL single quotes around the JSON's own double quotes.
    t["push_jobs"] = {
        {id_col(), col("name", "TEXT", 1), col("prompt", "TEXT", 1), col("model_id", "INTEGER"),
         col("source_kind", "TEXT", 1, "'none'"), col("source_config", "TEXT", 1, "'{}'"),
         col("schedule_time", "TEXT", 1), col("repeat_kind", "TEXT", 1, "'daily'"),
         col("repeat_weekdays", "TEXT"), col("channels", "TEXT", 1, "'[\"notification\"]'"),
         col("enabled", "INTEGER", 1, "1"), col("last_run_at", "TEXT"), col("next_run_at", "TEXT"),
         col("created_at", "DATETIME", 0, kNow2), col("updated_at", "DATETIME", 0, kNow2)}};
    t["push_run_logs"] = {
        {id_col(), col("job_id", "INTEGER", 1), col("run_at", "TEXT", 1), col("status", "TEXT", 1),
         col("item_count", "INTEGER", 1, "0"), col("payload", "TEXT"), col("error", "TEXT")},
        {"job_id>push_jobs.id:CASCADE"}};
    t["mcp_servers"] = {{id_col(), col("name", "TEXT", 1), col("transport", "TEXT", 1, "'stdio'"),
                         col("command", "TEXT", 1), col("args", "TEXT", 1, "'[]'"),
                         col("env", "TEXT", 1, "'{}'"), col("enabled", "INTEGER", 1, "1"),
                         col("created_at", "TEXT", 1, kNow), col("updated_at", "TEXT", 1, kNow)},
                        {},
                        {"name"}};
    t["sync_history"] = {{id_col(), col("direction", "TEXT", 1), col("started_at", "TEXT", 1),
                          col("finished_at", "TEXT"), col("success", "INTEGER", 1, "0"),
                          col("error", "TEXT"), col("stats_json", "TEXT", 1, "'{}'")}};
    t["sync_backends"] = {
        {id_col(), col("kind", "TEXT", 1), col("name", "TEXT", 1),
         col("config_json", "TEXT", 1, "'{}'"), col("enabled", "INTEGER", 1, "1"),
         col("auto_sync", "INTEGER", 1, "0"), col("sync_interval_min", "INTEGER", 1, "30"),
         col("last_push_ts", "TEXT"), col("last_pull_ts", "TEXT"),
         col("created_at", "DATETIME", 1, kNow), col("updated_at", "DATETIME", 1, kNow),
         col("last_error", "TEXT"), col("last_error_at", "TEXT")}};
    // Only the backend has a foreign key. A row about a note is not removed with the note's row,
    // and each backend can hold one row for a given note.
    t["sync_remote_state"] = {
        {id_col(), col("backend_id", "INTEGER", 1), col("note_id", "INTEGER", 1),
         col("remote_path", "TEXT", 1), col("last_synced_hash", "TEXT", 1),
         col("last_synced_ts", "TEXT", 1), col("tombstone", "INTEGER", 1, "0")},
        {"backend_id>sync_backends.id:CASCADE"},
        {"backend_id,note_id"}};
    // The two tables differ only in their names. With "task" the loop makes sync_remote_state_task
    // with the key columns backend_id and task_id. The loop variable is a std::string because
    // adding two plain string literals would not compile. Neither table has foreign keys, not even
    // to the backend.
    for (std::string item : {"project", "task"}) {
        t["sync_remote_state_" + item] = {
            {col("backend_id", "INTEGER", 1, "", 1), col(item + "_id", "INTEGER", 1, "", 2),
             col("remote_path", "TEXT", 1), col("last_synced_hash", "TEXT", 1),
             col("last_synced_at", "TEXT", 1), col("last_synced_tombstone", "INTEGER", 1, "0")}};
    }
    // One row for each pair of kind and stable_uuid, so the same identifier may appear under two
    // kinds but not twice under one.
    t["sync_tombstones"] = {{col("kind", "TEXT", 1, "", 1), col("stable_uuid", "TEXT", 1, "", 2),
                             col("deleted_at", "TEXT", 1)}};
    // The same sheet of the same file may be stored several times as long as region_index differs.
    // source_hash is not part of the constraint.
    t["datasets"] = {{id_col(), col("source_path", "TEXT", 1), col("sheet_name", "TEXT", 1),
                      col("region_index", "INTEGER", 1), col("header_row", "INTEGER"),
                      col("row_count", "INTEGER", 1), col("col_count", "INTEGER", 1),
                      col("source_hash", "TEXT", 1), col("created_at", "TEXT", 1, kNow)},
                     {},
                     {"source_path,sheet_name,region_index"}};
    t["dataset_fields"] = {
        {col("dataset_id", "INTEGER", 1, "", 1), col("col_index", "INTEGER", 1, "", 2),
         col("name", "TEXT", 1), col("inferred_type", "TEXT", 1), col("semantic_role", "TEXT"),
         col("completeness", "REAL", 1), col("distinct_count", "INTEGER", 1)},
        {"dataset_id>datasets.id:CASCADE"}};
    // Rows are keyed by their position within a dataset, and both this table and dataset_fields
    // are emptied of a dataset's rows when the dataset is removed.
    t["dataset_rows"] = {{col("dataset_id", "INTEGER", 1, "", 1),
                          col("row_index", "INTEGER", 1, "", 2), col("data_json", "TEXT", 1)},
                         {"dataset_id>datasets.id:CASCADE"}};
    return t;
}

// "name|table|unique|columns|condition"
const std::vector<std::string> kExpectedIndexes = {
    "idx_notes_folder|notes|0|folder_id|",
    "idx_notes_updated|notes|0|updated_at DESC|",
    "idx_notes_daily|notes|0|is_daily,daily_date|",
    "idx_notes_deleted|notes|0|is_deleted,deleted_at|",
    "idx_notes_pinned|notes|0|is_pinned,updated_at DESC|is_deleted = 0",
    "idx_notes_title|notes|0|title|is_deleted = 0",
    "idx_notes_created|notes|0|created_at DESC|is_deleted = 0",
    "idx_notes_title_normalized|notes|0|title_normalized|is_deleted = 0",
    "idx_notes_hidden|notes|0|is_hidden,updated_at DESC|is_deleted = 0",
    "idx_notes_content_hash|notes|0|content_hash|is_deleted = 0",
    "idx_notes_encrypted|notes|0|is_encrypted|is_deleted = 0",
    "idx_notes_from_ai_conv|notes|0|from_ai_conversation_id|from_ai_conversation_id IS NOT NULL",
    "idx_notes_companion_conv|notes|0|companion_conversation_id|"
    "companion_conversation_id IS NOT NULL",
    "idx_notes_folder_sort|notes|0|folder_id,sort_order|is_deleted = 0",
    "idx_notes_stable_uuid|notes|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_notes_type|notes|0|note_type|",
    "idx_notes_scratch|notes|0|is_scratch,updated_at DESC|is_deleted = 0",
    "idx_folders_stable_uuid|folders|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_tags_parent|tags|0|parent_id|",
    "idx_tags_parent_sort|tags|0|parent_id,sort_order|",
    "idx_note_tags_tag|note_tags|0|tag_id|",
    "idx_note_links_target|note_links|0|target_id|",
    "idx_note_links_source|note_links|0|source_id|",
    "idx_note_snapshots_note|note_snapshots|0|note_id,created_at DESC|",
    "idx_note_snapshots_target|note_snapshots|0|note_id,target_path,created_at DESC|",
    "idx_note_attachments_hash|note_attachments|0|sha256_hex|",
    "idx_note_attachments_note|note_attachments|0|note_id|",
    "idx_url_mapping_note|note_url_mapping|0|note_id|",
    "idx_note_templates_stable_uuid|note_templates|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_tasks_status|tasks|0|status|",
    "idx_tasks_due_date|tasks|0|due_date|",
    "idx_tasks_priority|tasks|0|priority|",
    "idx_tasks_source_batch|tasks|0|source_batch_id|source_batch_id IS NOT NULL",
    "idx_tasks_category|tasks|0|category_id|category_id IS NOT NULL",
    "idx_tasks_parent|tasks|0|parent_task_id|parent_task_id IS NOT NULL",
    "idx_tasks_kanban_stage|tasks|0|kanban_stage|",
    "idx_tasks_project|tasks|0|project_id|project_id IS NOT NULL",
    "idx_tasks_stable_uuid|tasks|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_tasks_is_deleted|tasks|0|is_deleted|",
    "idx_task_links_task|task_links|0|task_id|",
    "idx_task_categories_stable_uuid|task_categories|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_task_categories_parent|task_categories|0|parent_id|parent_id IS NOT NULL",
    "idx_task_attachments_task|task_attachments|0|task_id,sort_order|",
    "idx_projects_archived|projects|0|archived,sort_order|",
    "idx_projects_stable_uuid|projects|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_projects_is_deleted|projects|0|is_deleted|",
    "idx_cards_due|cards|0|due|is_deleted = 0",
    "idx_cards_deck|cards|0|deck|is_deleted = 0",
    "idx_cards_note|cards|0|note_id|is_deleted = 0",
    "idx_cards_stable_uuid|cards|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_card_logs_card|card_review_logs|0|card_id|",
    "idx_card_logs_review|card_review_logs|0|review|",
    "idx_card_logs_stable_uuid|card_review_logs|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_ai_conv_updated|ai_conversations|0|updated_at DESC|",
    "idx_ai_msg_conv|ai_messages|0|conversation_id,created_at|",
    "idx_prompt_templates_sort|prompt_templates|0|sort_order,id|",
    "idx_prompt_templates_stable_uuid|prompt_templates|1|stable_uuid|stable_uuid IS NOT NULL",
    "idx_push_jobs_next|push_jobs|0|enabled,next_run_at|",
    "idx_push_run_logs_job|push_run_logs|0|job_id,run_at|",
    "idx_mcp_servers_enabled|mcp_servers|0|enabled|",
    "idx_sync_history_started|sync_history|0|started_at DESC|",
    "idx_sync_remote_state_backend|sync_remote_state|0|backend_id|",
    "idx_sync_remote_state_note|sync_remote_state|0|note_id|",
    "idx_datasets_source|datasets|0|source_path|",
};

// "name|table"
const std::vector<std::string> kExpectedTriggers = {
    "notes_fts_insert|notes",
    "notes_fts_update|notes",
    "notes_fts_delete|notes",
    "notes_word_count_insert|notes",
    "notes_word_count_update|notes",
    "notes_folder_moved|notes",
    "folders_fill_sync_cols|folders",
    "folders_touch_updated_at|folders",
    "folders_tombstone|folders",
    "note_templates_fill_sync_cols|note_templates",
    "note_templates_tombstone|note_templates",
    "prompt_templates_fill_stable_uuid|prompt_templates",
    "prompt_templates_tombstone|prompt_templates",
    "cards_fill_stable_uuid|cards",
    "card_logs_fill_stable_uuid|card_review_logs",
};

// SQLite creates the four tables with a suffix for the full-text table by itself. There is no
// notes_fts_content among them because the index takes its text from notes. The list is kept out
// of expected_tables since their columns belong to SQLite and are not compared.
const std::vector<std::string> kFtsTables = {"notes_fts", "notes_fts_config", "notes_fts_data",
                                             "notes_fts_docsize", "notes_fts_idx"};

// Takes a copy, so the shared constant lists stay as they are. The order is by bytes, the same as
// SQLite's default ORDER BY on text, which is why a list sorted here can be compared with one
// sorted in SQL.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Turns each run of blanks, newlines and tabs into one space and drops blanks at the start, so
// "a\n   b" becomes "a b". One space can remain at the end. Text inside quotes is squeezed as
// well, which is fine for comparing but not for SQL that is to be run.
std::string collapse_spaces(const std::string& s) {
    std::string out;
    for (char c : s) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// The search's side index is made on open beside the numbered schema, like
// the query indexes, and is not part of it. Entries are names, or a name and
// "|" and more.
std::vector<std::string> without_side_objects(std::vector<std::string> entries) {
    // Only the part before the first "|" is tested, so "notes_fts_insert|notes" is looked up as
    // "notes_fts_insert". An entry without a bar is used whole, since find then returns npos and
    // substr takes everything.
    std::erase_if(entries, [](const std::string& e) {
        return vl_core::cjk_index::is_side_object(e.substr(0, e.find('|')));
    });
    return entries;
}

TEST(SchemaFresh, HasExactlyTheTablesColumnsAndConstraints) {
    DbFile db;
    db.migrate();
    // Stops the test when the version is not 73, as the comparisons below would then report
    // differences that all have this one cause.
    ASSERT_EQ(db.user_version(), 73);

    auto tables = expected_tables();
    std::vector<std::string> expected_names;
    for (const auto& [name, shape] : tables) expected_names.push_back(name);
    for (const auto& name : kFtsTables) expected_names.push_back(name);
    // The filter leaves out SQLite's own tables, such as sqlite_sequence, when there are any.
    // Comparing the whole list of names means an extra table fails as well as a missing one.
    EXPECT_EQ(without_side_objects(db.strings("SELECT name FROM sqlite_master WHERE type = 'table' "
                                              "AND name NOT LIKE 'sqlite_%' ORDER BY name")),
              sorted(expected_names));

    for (const auto& [table, shape] : tables) {
        // Adds the table name to any failure inside the loop, because the compared strings do not
        // hold it.
        SCOPED_TRACE(table);
        // Uses table_xinfo because plain table_info leaves generated columns out. A hidden value
        // of 2 or 3 marks such a column. The coalesce is needed because joining with NULL gives
        // NULL, which would turn the entry for a column without a default into "<NULL>". The
        // column name notnull is quoted because it is also an SQL keyword.
        EXPECT_EQ(db.strings("SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                             "coalesce(dflt_value, '') || '|' || pk || "
                             "CASE WHEN hidden IN (2, 3) THEN '|gen' ELSE '' END "
                             "FROM pragma_table_xinfo('" +
                             table + "') ORDER BY cid"),
                  shape.columns);
        // Sorting by column name alone gives the same order as sorted(), since no column here has
        // two foreign keys. A REFERENCES clause that leaves out the parent column would yield NULL
        // for "to", so the entry would read "<NULL>" and fail.
        EXPECT_EQ(db.strings("SELECT \"from\" || '>' || \"table\" || '.' || \"to\" || ':' || "
                             "on_delete FROM pragma_foreign_key_list('" +
                             table +
                             "') "
                             "ORDER BY \"from\""),
                  sorted(shape.foreign_keys));
        // Origin 'u' picks the indexes that SQLite makes for UNIQUE constraints; those for primary
        // keys and for CREATE INDEX have other origins. The inner query orders by seqno so that
        // the names are joined in constraint order, as in "note_id,internal_url".
        EXPECT_EQ(db.strings("SELECT (SELECT group_concat(name, ',') FROM "
                             "(SELECT name FROM pragma_index_info(il.name) ORDER BY seqno)) "
                             "FROM pragma_index_list('" +
                             table +
                             "') AS il "
                             "WHERE il.origin = 'u' ORDER BY 1"),
                  sorted(shape.unique));
    }

    // The full-text index reads title and body back from notes.
    EXPECT_EQ(db.strings("SELECT name FROM pragma_table_info('notes_fts')"),
              (std::vector<std::string>{"title", "fts_body"}));
    std::string fts_sql = *db.text("SELECT sql FROM sqlite_master WHERE name = 'notes_fts'");
    EXPECT_NE(fts_sql.find("content='notes'"), std::string::npos) << fts_sql;
    EXPECT_NE(fts_sql.find("content_rowid='id'"), std::string::npos) << fts_sql;
    EXPECT_NE(fts_sql.find("unicode61"), std::string::npos) << fts_sql;
}

// Rebuilds one line of text for each index from the catalogue and compares the whole set, so that
// a change of column order, direction, uniqueness or condition shows up as well as a missing or
// extra index. Triggers are compared by name and table; their bodies are not looked at here.
TEST(SchemaFresh, HasExactlyTheIndexesAndTriggers) {
    DbFile db;
    db.migrate();

    std::vector<std::string> actual;
    // Indexes that SQLite makes for UNIQUE and primary keys have no SQL text and drop out here.
    // They are covered by the constraint checks of the test above.
    auto rows = db.conn.query_rows<std::string, std::string, std::string>(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    ASSERT_TRUE(rows.has_value());
    for (const auto& [name, table, sql] : *rows) {
        // Not a numbered step's.
        if (velmora::database::schema::is_query_index(name) ||
            vl_core::cjk_index::is_side_object(name)) {
            continue;
        }
        // index_xinfo is used because it gives the sort direction, which index_info lacks. It also
        // lists the rowid that SQLite adds to the end of each entry, and key = 1 removes it again.
        auto info = db.conn.query_rows<std::string, std::int64_t>(
            "SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", name);
        ASSERT_TRUE(info.has_value());
        std::string cols;
        // For idx_notes_pinned this gives "is_pinned,updated_at DESC". Ascending columns get no
        // suffix, so the expected list leaves ASC out.
        for (const auto& [c, desc] : *info) {
            if (!cols.empty()) cols += ",";
            cols += c + (desc ? " DESC" : "");
        }
        // The statement is flattened first because its WHERE may stand on a line of its own, where
        // a search with spaces around the word would miss it.
        std::string flat = collapse_spaces(sql);
        auto where = flat.find(" WHERE ");
        // Seven is the length of " WHERE " with both spaces. From "... WHERE is_deleted = 0" this
        // leaves "is_deleted = 0", and an index without a condition gets an empty last part.
        // Spaces around operators still count when the condition is compared.
        std::string condition = where == std::string::npos ? "" : flat.substr(where + 7);
        // SQLite writes the opening words of a stored index statement itself, in this form, so the
        // test does not depend on how the migration spelled them.
        bool unique = flat.starts_with("CREATE UNIQUE INDEX");
        actual.push_back(
            fmt::format("{}|{}|{}|{}|{}", name, table, unique ? 1 : 0, cols, condition));
    }
    EXPECT_EQ(sorted(actual), sorted(kExpectedIndexes));
    // Guards the list itself: if an index vanished from both the schema and the list, the
    // comparison above would still pass, but the size would no longer be 64.
    EXPECT_EQ(kExpectedIndexes.size(), 64u);

    EXPECT_EQ(without_side_objects(db.strings("SELECT name || '|' || tbl_name FROM sqlite_master "
                                              "WHERE type = 'trigger' ORDER BY 1")),
              sorted(kExpectedTriggers));
    EXPECT_EQ(db.count("SELECT count(*) FROM sqlite_master WHERE type = 'view'"), 0);
}

// Expected values for one built-in prompt. The fields are filled by position, so their order here
// must match the rows of the array below.
struct PromptSeed {
    std::string code, title, description, output_mode, icon;
    int sort_order;
    std::string prompt;
};

// The order of the rows is the order of insertion, since the test reads the table by id and
// compares by position. Adjacent literals are joined by the compiler, so a break in the middle of
// a sentence adds nothing to the text. {{context}} and {{selection}} are stored literally, and the
// migration must not fill them in.
const PromptSeed kPromptSeeds[] = {
    {"continue", "续写", "根据上下文自然地续写", "append", "ArrowRight", 10,
     "你是一个写作助手。请根据下面的上下文和已有内容，自然地续写下去。只输出续写的新内容，不要重复"
     "已"
     "有内容。使用中文。\n\n【上下文】\n{{context}}\n\n【已有内容】\n{{selection}}"},
    {"summarize", "总结", "提炼关键信息", "popup", "FileText", 20,
     "你是一个写作助手。请对以下文本进行简洁的总结概括，突出关键信息和核心观点。使用中文。\n\n【原"
     "文"
     "】\n{{selection}}"},
    {"rewrite", "改写", "优化表达让文本更流畅", "replace", "RefreshCw", 30,
     "你是一个写作助手。请改写以下文本，使其表达更加流畅、专业。保持原意不变。只输出改写后的内容，"
     "不"
     "要解释。使用中文。\n\n【原文】\n{{selection}}"},
    {"expand", "扩展", "补充细节和论述", "replace", "Expand", 40,
     "你是一个写作助手。请对以下文本进行扩展，补充更多细节、论据或例子。保持原有观点不变。使用中文"
     "。"
     "\n\n【原文】\n{{selection}}"},
    {"shorten", "精简", "去掉冗余保留核心", "replace", "Shrink", 50,
     "你是一个写作助手。请精简以下文本，保留核心信息，去除冗余表达。只输出精简后的内容。使用中文。"
     "\n\n"
     "【原文】\n{{selection}}"},
    {"translate_en", "译英", "翻译成地道英文", "replace", "Languages", 60,
     "你是一个翻译助手。请将以下文本翻译成地道的英文。只输出翻译结果，不要解释。\n\n【原文】\n{{"
     "selection}}"},
    {"translate_zh", "译中", "翻译成准确中文", "replace", "Languages", 70,
     "你是一个翻译助手。请将以下文本翻译成准确、通顺的中文。只输出翻译结果，不要解释。\n\n【原文】"
     "\n{"
     "{selection}}"},
};

// The name also serves to build the expected stable_uuid, so renaming a template here changes two
// checks.
struct TemplateSeed {
    std::string name, description, content;
};

// Listed in order of id. The content is HTML and is compared character by character, so even a
// changed attribute order or an added space fails.
const TemplateSeed kTemplateSeeds[] = {
    {"会议记录", "记录会议要点、决策和待办事项",
     "<h2>会议信息</h2><p><strong>日期：</strong></p><p><strong>参与人：</strong></p><p><strong>"
     "主题：</strong></p><h2>议题与讨论</h2><ol><li><p></p></li></ol><h2>决策事项</h2><ul><li><p>"
     "</p></li></ul><h2>待办事项</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" "
     "data-checked=\"false\"><label><input type=\"checkbox\"><span></span></label><div><p></p>"
     "</div></li></ul>"},
    {"读书笔记", "记录书籍要点、摘抄和感想",
     "<h2>书籍信息</h2><p><strong>书名：</strong></p><p><strong>作者：</strong></p><p><strong>"
     "阅读日期：</strong></p><h2>核心观点</h2><ol><li><p></p></li></ol><h2>精彩摘录</h2>"
     "<blockquote><p></p></blockquote><h2>我的思考</h2><p></p>"},
    {"周报", "总结本周工作和下周计划",
     "<h2>本周完成</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\">"
     "<label><input type=\"checkbox\"><span></span></label><div><p></p></div></li></ul><h2>进行中"
     "</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><label>"
     "<input type=\"checkbox\"><span></span></label><div><p></p></div></li></ul><h2>下周计划</h2>"
     "<ol><li><p></p></li></ol><h2>问题与风险</h2><p></p>"},
    {"项目文档", "记录项目背景、方案和进展",
     "<h2>项目概述</h2><p></p><h2>背景与目标</h2><p></p><h2>技术方案</h2><p></p><h2>里程碑</h2>"
     "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><label><input "
     "type=\"checkbox\"><span></span></label><div><p></p></div></li></ul><h2>参考资料</h2><ul><li>"
     "<p></p></li></ul>"},
};

// Checks the data a new file starts with. The seeded tables are compared row by row, and all other
// tables of the expected schema must be empty, which also catches rows that a migration step
// leaves behind by mistake.
TEST(SchemaFresh, HoldsExactlyTheSeedRows) {
    DbFile db;
    db.migrate();

    EXPECT_EQ(
        db.strings("SELECT key || '=' || value FROM app_config ORDER BY key"),
        (std::vector<std::string>{"language=zh-CN", "sidebar_collapsed=false", "theme=light"}));

    // The default model after the limit and provider-profile steps.
    EXPECT_EQ(db.strings("SELECT name || '|' || provider || '|' || api_url || '|' || "
                         "coalesce(api_key, '<NULL>') || '|' || model_id || '|' || is_default || "
                         "'|' || max_context || '|' || coalesce(max_tokens, '<NULL>') || '|' || "
                         "coalesce(limits_source, '<NULL>') || '|' || "
                         "coalesce(max_output, '<NULL>') FROM ai_models"),
              (std::vector<std::string>{
                  "Ollama Llama3|ollama|http://localhost:11434/v1|<NULL>|llama3|1|32000|-1|user|"
                  "<NULL>"}));

    // The time check is done in SQL and read as a bool, since the times themselves depend on when
    // the test runs. Both columns must hold the same value in each row.
    auto templates = db.conn.query_rows<std::string, std::string, std::string, std::string, bool>(
        "SELECT name, description, content, stable_uuid, updated_at = created_at "
        "FROM note_templates ORDER BY id");
    ASSERT_TRUE(templates.has_value());
    // Stops on a wrong count, because the loop uses the row number as an index into the expected
    // array.
    ASSERT_EQ(templates->size(), std::size(kTemplateSeeds));
    for (std::size_t i = 0; i < templates->size(); ++i) {
        const auto& [name, description, content, uuid, same_time] = (*templates)[i];
        const auto& want = kTemplateSeeds[i];
        EXPECT_EQ(name, want.name);
        EXPECT_EQ(description, want.description);
        EXPECT_EQ(content, want.content) << name;
        // The identifier is built from the name and is not random, so every new file gives the
        // same template the same identifier.
        EXPECT_EQ(uuid, "preset:" + want.name);
        EXPECT_TRUE(same_time) << name;
    }

    // Reads ten columns in the order of the tuple's types. The two lists have to be changed
    // together, as the values are matched by position.
    auto prompts =
        db.conn.query_rows<std::string, std::string, std::string, std::string, std::string,
                           std::int64_t, std::string, std::int64_t, std::int64_t, std::string>(
            "SELECT builtin_code, title, description, output_mode, icon, sort_order, prompt, "
            "is_builtin, enabled, stable_uuid FROM prompt_templates ORDER BY id");
    ASSERT_TRUE(prompts.has_value());
    ASSERT_EQ(prompts->size(), std::size(kPromptSeeds));
    // The code names the failing prompt in the trace. The expected stable_uuid is "builtin:" and
    // the code, for example "builtin:continue", so it does not change when the title does.
    for (std::size_t i = 0; i < prompts->size(); ++i) {
        const auto& [code, title, description, mode, icon, sort, prompt, builtin, enabled, uuid] =
            (*prompts)[i];
        const auto& want = kPromptSeeds[i];
        SCOPED_TRACE(want.code);
        EXPECT_EQ(code, want.code);
        EXPECT_EQ(title, want.title);
        EXPECT_EQ(description, want.description);
        EXPECT_EQ(mode, want.output_mode);
        EXPECT_EQ(icon, want.icon);
        EXPECT_EQ(sort, want.sort_order);
        EXPECT_EQ(prompt, want.prompt);
        EXPECT_EQ(builtin, 1);
        EXPECT_EQ(enabled, 1);
        EXPECT_EQ(uuid, "builtin:" + want.code);
    }

    // Every other table is empty.
    const std::set<std::string> seeded = {"app_config", "ai_models", "note_templates",
                                          "prompt_templates"};
    // The full-text tables are not in this map and are not counted; some of them hold bookkeeping
    // rows even when no note exists. sync_tombstones is in it, so a migration that deleted rows
    // and left tombstones for them would be noticed.
    for (const auto& [table, shape] : expected_tables()) {
        if (seeded.contains(table)) continue;
        EXPECT_EQ(db.count("SELECT count(*) FROM " + table), 0) << table;
    }
}

// The entry at position n is the message of the step from version n to n + 1, so position 5 holds
// "v5 -> v6". Messages are compared whole, including the mix of full-width and ordinary brackets
// and colons, so they have to be copied exactly. A new step needs a line at the end and a new
// number wherever 73 is written in this test and in the first one.
const std::vector<std::string> kStepMessages = {
    "数据库迁移: v0 -> v1",
    "数据库迁移: v1 -> v2",
    "数据库迁移: v2 -> v3",
    "数据库迁移: v3 -> v4",
    "数据库迁移: v4 -> v5",
    "数据库迁移: v5 -> v6 (修复 FTS 触发器级联)",
    "数据库迁移: v6 -> v7 (笔记模板)",
    "数据库迁移: v7 -> v8 (notes.pdf_path)",
    "数据库迁移: v8 -> v9 (pdf_path → source_file_path + source_file_type)",
    "数据库迁移: v9 -> v10 (自愈 source_file_path / source_file_type)",
    "数据库迁移: v10 -> v11（同步历史表）",
    "数据库迁移: v11 -> v12（待办任务）",
    "数据库迁移: v12 -> v13 (notes 新增 content_html 备份字段)",
    "数据库迁移: v13 -> v14 (notes.content HTML → Markdown)",
    "数据库迁移: v14 -> v15 (tasks 定时提醒字段)",
    "数据库迁移: v15 -> v16 (补 note_links.source_id 索引)",
    "数据库迁移: v16 -> v17 (notes.title_normalized + 索引)",
    "数据库迁移: v17 -> v18 (tasks 循环提醒字段)",
    "数据库迁移: v18 -> v19 (prompt_templates + 内置模板)",
    "数据库迁移: v19 -> v20 (ai_messages.skill_calls_json)",
    "数据库迁移: v20 -> v21 (notes.is_hidden)",
    "数据库迁移: v21 -> v22 (notes.content_hash)",
    "数据库迁移: v22 -> v23 (notes 加密字段 + vault 基础)",
    "数据库迁移: v23 -> v24 (T-024 同步 V1: sync_backends + sync_remote_state)",
    "数据库迁移: v24 -> v25",
    "数据库迁移: v25 -> v26",
    "数据库迁移: v26 -> v27 (tasks 新增 source_batch_id)",
    "数据库迁移: v27 -> v28 (外部 .md 双向同步: note_url_mapping + last_writeback_mtime)",
    "数据库迁移: v28 -> v29 (笔记 content 绝对资产路径 → vl-asset://)",
    "数据库迁移: v29 -> v30 (待办分类: task_categories + tasks.category_id)",
    "数据库迁移: v30 -> v31 (notes.sort_order 自定义排序)",
    "数据库迁移: v31 -> v32 (tasks.parent_task_id 子任务)",
    "数据库迁移: v32 -> v33 (mcp_servers 外部 MCP 注册表)",
    "数据库迁移: v33 -> v34 (闪卡 + FSRS 复习)",
    "数据库迁移: v34 -> v35 (folders.color 自定义颜色)",
    "数据库迁移: v35 -> v36 (notes.stable_uuid 多端稳定标识)",
    "数据库迁移: v36 -> v37 (note_attachments 索引表 - sidecar CAS)",
    "数据库迁移: v37 -> v38 (notes.attachment_scan_at 增量扫描标记)",
    "数据库迁移: v38 -> v39 (tags.parent_id 树形结构支持)",
    "数据库迁移: v39 -> v40 (tasks.kanban_stage 工作流看板)",
    "数据库迁移: v40 -> v41 (projects 表 + tasks.project_id / start_date)",
    "数据库迁移: v41 -> v42 (projects 跨端同步：stable_uuid + is_deleted + "
    "sync_remote_state_project)",
    "数据库迁移: v42 -> v43 (tasks 跨端同步：stable_uuid + is_deleted + sync_remote_state_task)",
    "数据库迁移: v43 -> v44 (task_categories.stable_uuid 跨端识别)",
    "数据库迁移: v44 -> v45 (tags.sort_order 自定义排序)",
    "数据库迁移: v45 -> v46 (ai_conversations.scope_folder_id 文件夹范围问答)",
    "数据库迁移: v46 -> v47 (定时推送 push_jobs / push_run_logs)",
    "数据库迁移: v47 -> v48 (脚本插件已撤销，空迁移占位)",
    "数据库迁移: v48 -> v49 (修复附件链接 vl-asset:// URL 裸空格)",
    "数据库迁移: v49 -> v50 (AI 对话角色预设)",
    "数据库迁移: v50 -> v51 (max_context 默认值 32000 -> 128000，Ollama 除外)",
    "数据库迁移: v51 -> v52 (notes.note_type + search_text — 白板笔记)",
    "数据库迁移: v52 -> v53 (FTS external-content 一致性：fts_body 生成列)",
    "数据库迁移: v53 -> v54 (笔记素材路径全量归一化 → vl-asset://<相对路径>)",
    "数据库迁移: v54 -> v55 (日记脱离日期文件夹，修「看着空、删了却带走日记」)",
    "数据库迁移: v55 -> v56 (notes.is_scratch 临时编辑标记)",
    "数据库迁移: v56 -> v57 (note_snapshots 内容快照)",
    "数据库迁移: v57 -> v58 (note_snapshots.target_path 内嵌白板)",
    "数据库迁移: v58 -> v59 (API Key 加密入库)",
    "数据库迁移: v59 -> v60 (Excel 二维数据集)",
    "数据库迁移: v60 -> v61 (ai_models.max_tokens)",
    "数据库迁移: v61 -> v62 (模型服务接入 provdeck)",
    "数据库迁移: v62 -> v63 (ai_messages.turn_meta_json)",
    "数据库迁移: v63 -> v64 (回填 notes / tasks 缺失的 stable_uuid)",
    "数据库迁移: v64 -> v65 (task_attachments)",
    "数据库迁移: v65 -> v66 (task_categories.parent_id 多级分类)",
    "数据库迁移: v66 -> v67 (tasks.snooze_until 稍后提醒)",
    "数据库迁移: v67 -> v68 (同步后端 last_error + 凭据加密)",
    "数据库迁移: v68 -> v69 (字数改为编辑器口径)",
    "数据库迁移: v69 -> v70 (AI 会话置顶)",
    "数据库迁移: v70 -> v71 (记录笔记移动文件夹的时间)",
    "数据库迁移: v71 -> v72 (闪卡 / 提示词 / 笔记模板加入多端同步)",
    "数据库迁移: v72 -> v73 (文件夹加入多端同步)",
};

TEST(SchemaFresh, LogsEveryStepInOrderThenTheCompletionLine) {
    // Stops early if the list and the version have drifted apart, before any messages are
    // compared.
    ASSERT_EQ(kStepMessages.size(), 73u);
    // The capture has to exist before the migration runs, because it can give back only lines that
    // were logged during its lifetime.
    test_support::LogCapture logs;
    DbFile db;
    db.migrate();

    auto messages = schema_test::schema_messages(logs);
    // The step messages and the completion line, in order, with the rewrites'
    // own lines in between.
    const std::set<std::string> step_set(kStepMessages.begin(), kStepMessages.end());
    // Keeps the step messages and the completion line and drops the rest. For example "数据库迁移: v60
    // -> v61 完成，…" is dropped: it is not in the set as a whole, and it does not start with
    // "数据库迁移完成" because a colon follows the fourth and fifth characters. A step whose text has
    // changed is dropped too and then shows up as missing from the comparison.
    std::vector<std::string> steps_and_end;
    for (const auto& m : messages) {
        if (step_set.contains(m) || m.starts_with("数据库迁移完成")) steps_and_end.push_back(m);
    }
    std::vector<std::string> want = kStepMessages;
    want.push_back("数据库迁移完成, 当前版本: 73");
    EXPECT_EQ(steps_and_end, want);
    // The filtered list cannot show whether some other line came after the completion line, so the
    // end of the unfiltered messages is checked as well.
    EXPECT_EQ(messages.back(), "数据库迁移完成, 当前版本: 73");
    for (const auto& line : logs.lines()) {
        // Lines of other log targets are passed over, as opening the file may log under a name and
        // level of its own.
        if (line.target == schema::kLogTarget) {
            EXPECT_EQ(line.level, vl_core::log::Level::Info) << line.message;
        }
    }

    // Counting lines of the backfills that run on an empty file.
    for (const char* line : {
             "[v17] 准备回填 0 条笔记的 title_normalized",
             "[v22] 准备回填 0 条笔记的 content_hash",
             "[v36] 准备回填 0 条笔记的 stable_uuid",
             "[v42] 准备回填 0 个项目的 stable_uuid",
             "[v43] 准备回填 0 个任务的 stable_uuid",
             "[v44] 准备回填 0 个任务分类的 stable_uuid",
             "[v49] 扫描 0 条笔记里的 vl-asset:// URL",
             "[v49] 修复完成：0 条笔记的附件链接 URL 空格已编码",
             "数据库迁移: v60 -> v61 完成，1 个 Ollama 模型设为无限输出",
             "数据库迁移: v61 -> v62 完成，修正 1 个模型配置",
             "[v72] 回填 0 行 stable_uuid",
             "[v73] 回填 0 个文件夹的 stable_uuid",
         }) {
        // Counts exact matches of the whole message. A count of 1 rules out a step that ran twice
        // as well as one that did not report, and the zeros in most of the lines show that the
        // backfills found no notes, tasks or projects to work on.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
    }
    // Nothing to move, nothing to backfill: these stay silent.
    EXPECT_FALSE(logs.contains("篇日记已移出所在文件夹"));
    // Unlike the backfills above, which report a count of zero, these steps are expected to log
    // nothing when there is no work. The search is for a part of the text, so any message with the
    // tag would fail the test.
    EXPECT_FALSE(logs.contains("[v64]"));
    EXPECT_FALSE(logs.contains("[v10 自愈]"));
}

}  // namespace
