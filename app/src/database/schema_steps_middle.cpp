// Steps 25 to 49: companion conversations, external Markdown write-back,
// task categories, manual order, subtasks, MCP servers, flashcards, stable
// identifiers of notes, projects, tasks and categories, the tag tree, push
// jobs and the first link repair.
#include <fmt/format.h>

#include <string>
#include <tuple>

#include "database/schema_rewrites.h"
#include "database/schema_steps_internal.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace velmora::database::schema::detail {

namespace log = vl_core::log;

// A note holds at most one companion conversation. SQLite accepts a REFERENCES column in ADD
// COLUMN under enforced foreign keys only when its default is NULL, so existing notes start
// without one. Deleting the conversation clears the link and keeps the note.
Result<void> step_25(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "companion_conversation_id",
                              "INTEGER REFERENCES ai_conversations(id) ON DELETE SET NULL"));
    // The column has to exist before an index can name it. The index holds only linked notes; a
    // lookup by conversation id implies NOT NULL, so SQLite can still use it.
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_notes_companion_conv ON notes(companion_conversation_id) "
        "WHERE companion_conversation_id IS NOT NULL"));
    return {};
}

// The batch id is free text with no table behind it. Tasks that carry none stay NULL and take no
// room in the partial index.
Result<void> step_26(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "source_batch_id", "TEXT"));
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_tasks_source_batch ON tasks(source_batch_id) "
        "WHERE source_batch_id IS NOT NULL"));
    return {};
}

// An internal URL maps to one original URL within a note, while two notes may each map the same
// internal URL to different originals. Deleting a note removes its mappings.
Result<void> step_27(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS note_url_mapping (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
            internal_url TEXT NOT NULL,
            original_url TEXT NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            UNIQUE (note_id, internal_url)
        );
        CREATE INDEX IF NOT EXISTS idx_url_mapping_note ON note_url_mapping(note_id);
    )sql"));
    // NULL means that no write-back time has been stored, which is the state of every row when the
    // column is added.
    TRY(add_column_if_missing(conn, "notes", "last_writeback_mtime", "INTEGER"));
    return {};
}

Result<void> step_28(Connection& conn) {
    return rewrite_v28(conn);
}

// The categories table comes first because the new task column refers to it. Deleting a category
// leaves its tasks in place with category_id NULL. The UNIQUE name compares case-sensitively, so
// 'Work' and 'work' are two categories.
Result<void> step_29(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS task_categories (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL UNIQUE,
            color TEXT NOT NULL DEFAULT '#1677ff',
            icon TEXT,
            sort_order INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
    )sql"));
    TRY(add_column_if_missing(conn, "tasks", "category_id",
                              "INTEGER REFERENCES task_categories(id) ON DELETE SET NULL"));
    TRY(
        conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_tasks_category ON tasks(category_id) "
                        "WHERE category_id IS NOT NULL"));
    return {};
}

// Gives live notes a starting manual order that matches recency: in a folder of three, the latest
// updated gets 0, the next 1000, the oldest 2000. Equal update times fall back to the lower id, so
// the result is repeatable. Deleted notes are not ranked, and keep the default 0 if the column is
// new.
Result<void> step_30(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "sort_order", "INTEGER NOT NULL DEFAULT 0"));
    // Spaced by 1000 so that a note can later be dropped between two others
    // without renumbering the folder. Notes without a folder form one group.
    TRY(conn.exec_batch(R"sql(
        UPDATE notes SET sort_order = (ranked.rn - 1) * 1000
        FROM (
            SELECT id, ROW_NUMBER() OVER (
                PARTITION BY folder_id ORDER BY updated_at DESC, id ASC) AS rn
            FROM notes WHERE is_deleted = 0
        ) AS ranked
        WHERE notes.id = ranked.id;
        CREATE INDEX IF NOT EXISTS idx_notes_folder_sort ON notes(folder_id, sort_order)
            WHERE is_deleted = 0;
    )sql"));
    return {};
}

// Deletion runs down the tree: removing a task row removes its subtasks, and theirs in turn. A
// NULL parent marks a top-level task. Those are absent from the partial index, so it serves the
// search for children of a given task, not the search for top-level tasks.
Result<void> step_31(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "parent_task_id",
                              "INTEGER REFERENCES tasks(id) ON DELETE CASCADE"));
    TRY(
        conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_tasks_parent ON tasks(parent_task_id) "
                        "WHERE parent_task_id IS NOT NULL"));
    return {};
}

// Arguments and environment are kept as JSON text; the defaults '[]' and '{}' are valid empty
// values, so a row inserted without them still parses. A server name can occur only once.
Result<void> step_32(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS mcp_servers (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL UNIQUE,
            transport TEXT NOT NULL DEFAULT 'stdio',
            command TEXT NOT NULL,
            args TEXT NOT NULL DEFAULT '[]',
            env TEXT NOT NULL DEFAULT '{}',
            enabled INTEGER NOT NULL DEFAULT 1,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_mcp_servers_enabled ON mcp_servers(enabled);
    )sql"));
    return {};
}

// Cards outlive their note: deleting it only clears note_id. Review logs do not outlive their
// card. A new card gets the current local time as due, so it is due at once. Those times are text
// in the form 'YYYY-MM-DD HH:MM:SS' and sort correctly only while writers keep that form. The
// three card indexes help only queries that also state is_deleted = 0.
Result<void> step_33(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS cards (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            note_id INTEGER REFERENCES notes(id) ON DELETE SET NULL,
            front TEXT NOT NULL,
            back TEXT NOT NULL,
            deck TEXT NOT NULL DEFAULT 'default',
            due TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            stability REAL NOT NULL DEFAULT 0,
            difficulty REAL NOT NULL DEFAULT 0,
            elapsed_days INTEGER NOT NULL DEFAULT 0,
            scheduled_days INTEGER NOT NULL DEFAULT 0,
            reps INTEGER NOT NULL DEFAULT 0,
            lapses INTEGER NOT NULL DEFAULT 0,
            state INTEGER NOT NULL DEFAULT 0,
            last_review TEXT,
            is_deleted INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS card_review_logs (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            card_id INTEGER NOT NULL REFERENCES cards(id) ON DELETE CASCADE,
            rating INTEGER NOT NULL,
            state INTEGER NOT NULL,
            due TEXT NOT NULL,
            stability REAL NOT NULL,
            difficulty REAL NOT NULL,
            elapsed_days INTEGER NOT NULL,
            last_elapsed_days INTEGER NOT NULL DEFAULT 0,
            scheduled_days INTEGER NOT NULL,
            review TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_cards_due ON cards(due) WHERE is_deleted = 0;
        CREATE INDEX IF NOT EXISTS idx_cards_deck ON cards(deck) WHERE is_deleted = 0;
        CREATE INDEX IF NOT EXISTS idx_cards_note ON cards(note_id) WHERE is_deleted = 0;
        CREATE INDEX IF NOT EXISTS idx_card_logs_card ON card_review_logs(card_id);
        CREATE INDEX IF NOT EXISTS idx_card_logs_review ON card_review_logs(review);
    )sql"));
    return {};
}

Result<void> step_34(Connection& conn) {
    TRY(add_column_if_missing(conn, "folders", "color", "TEXT"));
    return {};
}

// The order matters: add the column, fill the rows that lack an identifier, then build the unique
// index, which fails if two rows share a value. ADD COLUMN cannot carry a UNIQUE constraint in
// SQLite, so uniqueness has to come from the index.
Result<void> step_35(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "stable_uuid", "TEXT"));
    auto ids = TRY(ids_without_stable_uuid(conn, "notes"));
    // The tag in the log is one higher than the number in the function name, here and in the later
    // steps that log: step_35 reports v36.
    log::info(kLogTarget, "[v36] 准备回填 {} 条笔记的 stable_uuid", ids.size());
    TRY(assign_stable_uuids(conn, "notes", ids));
    TRY(conn.exec_batch(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_notes_stable_uuid ON notes(stable_uuid) "
        "WHERE stable_uuid IS NOT NULL"));
    return {};
}

// One row stands for one path within one note. The hash index is not unique, so the same file
// content may appear under several paths or notes, and can be found by its hash.
Result<void> step_36(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS note_attachments (
            note_id INTEGER NOT NULL,
            local_rel_path TEXT NOT NULL,
            sha256_hex TEXT NOT NULL,
            size INTEGER NOT NULL DEFAULT 0,
            mime TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            PRIMARY KEY (note_id, local_rel_path),
            FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
        );
        CREATE INDEX IF NOT EXISTS idx_note_attachments_hash ON note_attachments(sha256_hex);
        CREATE INDEX IF NOT EXISTS idx_note_attachments_note ON note_attachments(note_id);
    )sql"));
    return {};
}

// Existing notes start with NULL, the same value step_48 writes back when it changes a note's
// content.
Result<void> step_37(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "attachment_scan_at", "TEXT"));
    return {};
}

// A NULL parent_id marks a root tag, so all existing tags begin as roots. The column is a plain
// integer without a foreign key: SQLite neither checks that the parent exists nor changes the
// children when it is deleted.
Result<void> step_38(Connection& conn) {
    // The index belongs to the column: a file that already had the column
    // keeps whatever indexes it had.
    if (TRY(has_column(conn, "tags", "parent_id"))) return {};
    TRY(conn.exec_batch(R"sql(
        ALTER TABLE tags ADD COLUMN parent_id INTEGER;
        CREATE INDEX IF NOT EXISTS idx_tags_parent ON tags(parent_id);
    )sql"));
    return {};
}

Result<void> step_39(Connection& conn) {
    if (TRY(has_column(conn, "tasks", "kanban_stage"))) return {};
    TRY(conn.exec_batch(R"sql(
        ALTER TABLE tasks ADD COLUMN kanban_stage TEXT NOT NULL DEFAULT 'todo';
        CREATE INDEX IF NOT EXISTS idx_tasks_kanban_stage ON tasks(kanban_stage);
        UPDATE tasks SET kanban_stage = 'done' WHERE status = 1;
    )sql"));
    return {};
}

// Deleting a project row keeps its tasks and clears their project_id. Existing tasks start outside
// any project.
Result<void> step_40(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS projects (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            description TEXT,
            color TEXT NOT NULL DEFAULT '#1677ff',
            start_date TEXT,
            end_date TEXT,
            archived INTEGER NOT NULL DEFAULT 0,
            sort_order INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_projects_archived ON projects(archived, sort_order);
    )sql"));
    // Column and index are created as a pair, so a file that already has project_id keeps the
    // indexes it has.
    if (!TRY(has_column(conn, "tasks", "project_id"))) {
        TRY(conn.exec_batch(R"sql(
            ALTER TABLE tasks ADD COLUMN project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL;
            CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id)
                WHERE project_id IS NOT NULL;
        )sql"));
    }
    // Checked separately from project_id, so a table that has one of the two columns still
    // receives the other.
    TRY(add_column_if_missing(conn, "tasks", "start_date", "TEXT"));
    return {};
}

// Follows the sequence of step_35 for projects and adds a deletion flag, with existing projects
// counted as live. The new table holds one sync record per pair of backend and project. It has no
// foreign key, so a record stays when its project row is deleted, and last_synced_tombstone can
// still be read.
Result<void> step_41(Connection& conn) {
    TRY(add_column_if_missing(conn, "projects", "stable_uuid", "TEXT"));
    TRY(add_column_if_missing(conn, "projects", "is_deleted", "INTEGER NOT NULL DEFAULT 0"));
    auto ids = TRY(ids_without_stable_uuid(conn, "projects"));
    log::info(kLogTarget, "[v42] 准备回填 {} 个项目的 stable_uuid", ids.size());
    TRY(assign_stable_uuids(conn, "projects", ids));
    TRY(conn.exec_batch(R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_stable_uuid ON projects(stable_uuid)
            WHERE stable_uuid IS NOT NULL;
        CREATE INDEX IF NOT EXISTS idx_projects_is_deleted ON projects(is_deleted);
        CREATE TABLE IF NOT EXISTS sync_remote_state_project (
            backend_id INTEGER NOT NULL,
            project_id INTEGER NOT NULL,
            remote_path TEXT NOT NULL,
            last_synced_hash TEXT NOT NULL,
            last_synced_at TEXT NOT NULL,
            last_synced_tombstone INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (backend_id, project_id)
        );
    )sql"));
    return {};
}

// Does for tasks what step_41 does for projects. Setting is_deleted is an UPDATE and not a DELETE,
// so it does not trigger the cascade to subtasks declared in step_31.
Result<void> step_42(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "stable_uuid", "TEXT"));
    TRY(add_column_if_missing(conn, "tasks", "is_deleted", "INTEGER NOT NULL DEFAULT 0"));
    auto ids = TRY(ids_without_stable_uuid(conn, "tasks"));
    log::info(kLogTarget, "[v43] 准备回填 {} 个任务的 stable_uuid", ids.size());
    TRY(assign_stable_uuids(conn, "tasks", ids));
    TRY(conn.exec_batch(R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_stable_uuid ON tasks(stable_uuid)
            WHERE stable_uuid IS NOT NULL;
        CREATE INDEX IF NOT EXISTS idx_tasks_is_deleted ON tasks(is_deleted);
        CREATE TABLE IF NOT EXISTS sync_remote_state_task (
            backend_id INTEGER NOT NULL,
            task_id INTEGER NOT NULL,
            remote_path TEXT NOT NULL,
            last_synced_hash TEXT NOT NULL,
            last_synced_at TEXT NOT NULL,
            last_synced_tombstone INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (backend_id, task_id)
        );
    )sql"));
    return {};
}

// Categories get an identifier but neither a deletion flag nor a sync table of their own. Requires
// the table from step_29.
Result<void> step_43(Connection& conn) {
    TRY(add_column_if_missing(conn, "task_categories", "stable_uuid", "TEXT"));
    auto ids = TRY(ids_without_stable_uuid(conn, "task_categories"));
    log::info(kLogTarget, "[v44] 准备回填 {} 个任务分类的 stable_uuid", ids.size());
    TRY(assign_stable_uuids(conn, "task_categories", ids));
    TRY(
        conn.exec_batch("CREATE UNIQUE INDEX IF NOT EXISTS idx_task_categories_stable_uuid "
                        "ON task_categories(stable_uuid) WHERE stable_uuid IS NOT NULL"));
    return {};
}

// Uses the spacing of step_30 within each parent; root tags, whose parent is NULL, form one group.
// Roots 'alpha', 'Beta' and 'gamma' get 0, 1000 and 2000, whereas a plain byte comparison would
// put 'Beta' first. NOCASE folds ASCII letters only. Needs parent_id from step_38.
Result<void> step_44(Connection& conn) {
    TRY(add_column_if_missing(conn, "tags", "sort_order", "INTEGER NOT NULL DEFAULT 0"));
    TRY(conn.exec_batch(R"sql(
        UPDATE tags SET sort_order = (ranked.rn - 1) * 1000
        FROM (
            SELECT id, ROW_NUMBER() OVER (
                PARTITION BY parent_id ORDER BY name COLLATE NOCASE ASC, id ASC) AS rn
            FROM tags
        ) AS ranked
        WHERE tags.id = ranked.id;
        CREATE INDEX IF NOT EXISTS idx_tags_parent_sort ON tags(parent_id, sort_order);
    )sql"));
    return {};
}

// A plain number without a foreign key: deleting the folder leaves the value in the conversation.
// NULL means that no folder is set.
Result<void> step_45(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_conversations", "scope_folder_id", "INTEGER"));
    return {};
}

// Run logs go with their job when it is deleted. The index on enabled and next_run_at suits a
// search for enabled jobs up to a given time. A job whose next_run_at is NULL never matches such a
// comparison, so it stays out until a time is stored.
Result<void> step_46(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS push_jobs (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            prompt TEXT NOT NULL,
            model_id INTEGER,
            source_kind TEXT NOT NULL DEFAULT 'none',
            source_config TEXT NOT NULL DEFAULT '{}',
            schedule_time TEXT NOT NULL,
            repeat_kind TEXT NOT NULL DEFAULT 'daily',
            repeat_weekdays TEXT,
            channels TEXT NOT NULL DEFAULT '["notification"]',
            enabled INTEGER NOT NULL DEFAULT 1,
            last_run_at TEXT,
            next_run_at TEXT,
            created_at DATETIME DEFAULT (datetime('now','localtime')),
            updated_at DATETIME DEFAULT (datetime('now','localtime'))
        );
        CREATE TABLE IF NOT EXISTS push_run_logs (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            job_id INTEGER NOT NULL,
            run_at TEXT NOT NULL,
            status TEXT NOT NULL,
            item_count INTEGER NOT NULL DEFAULT 0,
            payload TEXT,
            error TEXT,
            FOREIGN KEY (job_id) REFERENCES push_jobs(id) ON DELETE CASCADE
        );
        CREATE INDEX IF NOT EXISTS idx_push_jobs_next ON push_jobs(enabled, next_run_at);
        CREATE INDEX IF NOT EXISTS idx_push_run_logs_job ON push_run_logs(job_id, run_at);
    )sql"));
    return {};
}

// The version once held script plugins; they were withdrawn, the number stays.
Result<void> step_47(Connection& /*conn*/) {
    return {};
}

// Rewrites blanks in asset links inside stored note text. All candidates are loaded before the
// first write, so the loop does not update the table while still reading from it, at the cost of
// holding every non-empty note in memory. There is no filter on is_deleted, so deleted notes are
// repaired too.
Result<void> step_48(Connection& conn) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(
        "SELECT id, content FROM notes WHERE content IS NOT NULL AND content != ''"));
    log::info(kLogTarget, "[v49] 扫描 {} 条笔记里的 vl-asset:// URL", rows.size());
    // The hash follows the content it describes; the cleared scan time makes
    // the attachment scan look at the note again.
    auto update = TRY(
        conn.prepare("UPDATE notes SET content = ?1, content_hash = ?2, attachment_scan_at = NULL "
                     "WHERE id = ?3"));
    std::size_t fixed = 0;
    for (const auto& [id, content] : rows) {
        auto encoded = encode_blanks_in_asset_links(content);
        // No value means there is nothing to write; the note then keeps its hash and scan time,
        // and is not counted.
        if (!encoded) continue;
        // One prepared statement serves all notes. SQLite refuses new bindings on a statement that
        // has been stepped and not reset, so the reset comes before the bind.
        TRY(update.reset());
        // Argument order follows ?1, ?2, ?3. The hash is taken from the encoded text, not from the
        // text that was read; otherwise content and content_hash would disagree.
        TRY(update.bind_all(*encoded, vl_core::content_hash(*encoded), id));
        TRY(update.execute());
        ++fixed;
    }
    log::info(kLogTarget, "[v49] 修复完成：{} 条笔记的附件链接 URL 空格已编码", fixed);
    return {};
}

// The probe is only prepared, not run, so an empty table gives the same answer as a full one.
// Existing conversations get a NULL preset_id, and no foreign key ties the value to another table.
Result<void> step_49(Connection& conn) {
    // The column is missing exactly when a query naming it cannot be prepared.
    if (conn.prepare("SELECT preset_id FROM ai_conversations LIMIT 1")) return {};
    TRY(conn.exec_batch("ALTER TABLE ai_conversations ADD COLUMN preset_id INTEGER"));
    return {};
}

}  // namespace velmora::database::schema::detail
