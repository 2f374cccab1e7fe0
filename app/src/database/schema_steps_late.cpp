// Steps 50 to 72: model limits, whiteboards and the final full-text index,
// daily notes out of folders, scratch notes, snapshots, datasets, provider
// profiles, task attachments, the editor's word count, folder moves, and the
// sync identities of cards, prompts, note templates and folders.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "database/legacy_api_url.h"
#include "database/schema_rewrites.h"
#include "database/schema_steps_internal.h"
#include "vl_core/log.h"

namespace velmora::database::schema::detail {

namespace log = vl_core::log;

namespace {

// PRAGMA table_info leaves generated columns out; table_xinfo lists them.
Result<bool> has_generated_column(Connection& conn, std::string_view table,
                                  std::string_view column) {
    // The table name is formatted into the statement, so callers must pass a fixed name, as
    // step_52 does with 'notes'. A table that does not exist gives no rows and so the answer
    // false, not an error.
    auto rows = TRY(conn.query_rows<std::string>(
        fmt::format("SELECT name FROM pragma_table_xinfo('{}')", table)));
    for (const auto& [name] : rows) {
        // The comparison is exact, although SQLite ignores case in column names; pass the name as
        // it was declared.
        if (name == column) return true;
    }
    return false;
}

// Joins two pieces of SQL around kRandomUuidSql. The text goes into a trigger body as an
// expression, so SQLite evaluates it when the trigger fires. A value made here in C++ would be one
// constant shared by every row.
std::string with_uuid(std::string_view before, std::string_view after) {
    std::string sql(before);
    sql += kRandomUuidSql;
    sql += after;
    return sql;
}

}  // namespace

// Raises the default from step_24 for providers other than 'ollama'. The default is recognised by
// its value alone, so 32000 becomes 128000 and 64000 stays. step_61 later relies on 128000 in the
// same way.
Result<void> step_50(Connection& conn) {
    TRY(
        conn.exec_batch("UPDATE ai_models SET max_context = 128000 "
                        "WHERE max_context = 32000 AND provider != 'ollama'"));
    return {};
}

// Existing notes become 'markdown'. The columns come first because the batch indexes note_type and
// its triggers read search_text. The 'delete' rows must use the same COALESCE as the inserts:
// removing other text than was indexed would leave old words behind in the index.
Result<void> step_51(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "note_type", "TEXT NOT NULL DEFAULT 'markdown'"));
    TRY(add_column_if_missing(conn, "notes", "search_text", "TEXT"));
    // A whiteboard's content is its scene; its searchable words are in
    // search_text. Every note written so far has search_text NULL, so the
    // index entries already match the new expression.
    TRY(conn.exec_batch(R"sql(
        CREATE INDEX IF NOT EXISTS idx_notes_type ON notes(note_type);
        DROP TRIGGER IF EXISTS notes_fts_insert;
        DROP TRIGGER IF EXISTS notes_fts_update;
        DROP TRIGGER IF EXISTS notes_fts_delete;
        CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN
            INSERT INTO notes_fts(rowid, title, content)
                VALUES (new.id, new.title, COALESCE(new.search_text, new.content));
        END;
        CREATE TRIGGER notes_fts_update AFTER UPDATE OF title, content, search_text ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, content)
                VALUES ('delete', old.id, old.title, COALESCE(old.search_text, old.content));
            INSERT INTO notes_fts(rowid, title, content)
                VALUES (new.id, new.title, COALESCE(new.search_text, new.content));
        END;
        CREATE TRIGGER notes_fts_delete AFTER DELETE ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, content)
                VALUES ('delete', old.id, old.title, COALESCE(old.search_text, old.content));
        END;
    )sql"));
    return {};
}

// The check needs has_generated_column, because has_column reads table_info and would answer false
// even when fts_body exists; a second run would then fail on a duplicate column.
Result<void> step_52(Connection& conn) {
    // An external-content index re-reads its columns from the table (on
    // 'rebuild' and for snippets). With the body column reading `content`,
    // whiteboards were indexed by their search text but re-read as their
    // scene; a generated column with the triggers' exact expression makes
    // the table say what the triggers indexed.
    if (!TRY(has_generated_column(conn, "notes", "fts_body"))) {
        // VIRTUAL means the value is computed on reading and takes no space, and it is the only
        // kind of generated column that ALTER TABLE can add. With search_text NULL and content
        // 'abc', fts_body reads 'abc'.
        TRY(
            conn.exec_batch("ALTER TABLE notes ADD COLUMN fts_body TEXT "
                            "GENERATED ALWAYS AS (COALESCE(search_text, content)) VIRTUAL"));
    }
    // FTS5 columns cannot be altered, so the index is dropped and made anew. It reads its content
    // table by column name, which is why its second column must be called fts_body as in notes.
    // The new index is empty until 'rebuild' fills it from the table. Whoever changes the
    // generated expression has to change the three triggers with it, or later deletes will not
    // match what was indexed.
    TRY(conn.exec_batch(R"sql(
        DROP TRIGGER IF EXISTS notes_fts_insert;
        DROP TRIGGER IF EXISTS notes_fts_update;
        DROP TRIGGER IF EXISTS notes_fts_delete;
        DROP TABLE IF EXISTS notes_fts;
        CREATE VIRTUAL TABLE notes_fts USING fts5(
            title, fts_body, content='notes', content_rowid='id', tokenize='unicode61'
        );
        CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN
            INSERT INTO notes_fts(rowid, title, fts_body)
                VALUES (new.id, new.title, COALESCE(new.search_text, new.content));
        END;
        CREATE TRIGGER notes_fts_update AFTER UPDATE OF title, content, search_text ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, fts_body)
                VALUES ('delete', old.id, old.title, COALESCE(old.search_text, old.content));
            INSERT INTO notes_fts(rowid, title, fts_body)
                VALUES (new.id, new.title, COALESCE(new.search_text, new.content));
        END;
        CREATE TRIGGER notes_fts_delete AFTER DELETE ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, fts_body)
                VALUES ('delete', old.id, old.title, COALESCE(old.search_text, old.content));
        END;
        INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');
    )sql"));
    return {};
}

// The outcome of rewrite_v53 is passed on unchanged.
Result<void> step_53(Connection& conn) {
    return rewrite_v53(conn);
}

// A NULL folder_id puts the note at the top level. Once moved, a note no longer matches the
// condition, so a second run finds nothing to do.
Result<void> step_54(Connection& conn) {
    // A daily note inside a date folder made the folder look empty in the
    // tree yet took the note with it when the folder was deleted.
    auto moved = TRY(conn.execute(
        "UPDATE notes SET folder_id = NULL WHERE is_daily = 1 AND folder_id IS NOT NULL"));
    // No message when no note had to move. The trigger that records folder moves arrives only with
    // step_70, so these moves leave no folder_moved_at.
    if (moved > 0) {
        // clang-format off
        log::info(kLogTarget, "[v55] {} 篇日记已移出所在文件夹（内容与日期不变）；空掉的文件夹可在笔记侧栏「清理空文件夹」里批量删除", moved);
        // clang-format on
    }
    return {};
}

// Existing notes get 0, so none of them turns into a scratch note. The index serves a list ordered
// by latest change and, being partial, only queries that state is_deleted = 0.
Result<void> step_55(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "is_scratch", "INTEGER NOT NULL DEFAULT 0"));
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_notes_scratch ON notes(is_scratch, updated_at DESC) "
        "WHERE is_deleted = 0"));
    return {};
}

// Each row holds a full copy of the content, so any snapshot can be removed without harming
// another. Deleting a note for good takes its snapshots along; setting is_deleted does not.
Result<void> step_56(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS note_snapshots (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            note_id INTEGER NOT NULL,
            content TEXT NOT NULL,
            content_hash TEXT NOT NULL,
            byte_size INTEGER NOT NULL,
            reason TEXT NOT NULL DEFAULT 'auto',
            created_at DATETIME DEFAULT (datetime('now', 'localtime')),
            FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
        );
        CREATE INDEX IF NOT EXISTS idx_note_snapshots_note
            ON note_snapshots(note_id, created_at DESC);
    )sql"));
    return {};
}

// Snapshots taken before this step keep a NULL target_path. A query for them has to say IS NULL,
// since a comparison with = never matches NULL.
Result<void> step_57(Connection& conn) {
    TRY(add_column_if_missing(conn, "note_snapshots", "target_path", "TEXT"));
    TRY(
        conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_note_snapshots_target "
                        "ON note_snapshots(note_id, target_path, created_at DESC)"));
    return {};
}

// The outcome of rewrite_v58 is passed on unchanged.
Result<void> step_58(Connection& conn) {
    return rewrite_v58(conn);
}

// File, sheet and region together identify a dataset, so storing the same region again violates
// the UNIQUE rule unless the old row is removed or updated. Fields and rows are keyed by their
// position within the dataset and disappear with it. Each row is one JSON text, so datasets of any
// width fit the same table. header_row may be NULL for a region without one.
Result<void> step_59(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS datasets (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            source_path TEXT NOT NULL,
            sheet_name TEXT NOT NULL,
            region_index INTEGER NOT NULL,
            header_row INTEGER,
            row_count INTEGER NOT NULL,
            col_count INTEGER NOT NULL,
            source_hash TEXT NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            UNIQUE (source_path, sheet_name, region_index)
        );
        CREATE TABLE IF NOT EXISTS dataset_fields (
            dataset_id INTEGER NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
            col_index INTEGER NOT NULL,
            name TEXT NOT NULL,
            inferred_type TEXT NOT NULL,
            semantic_role TEXT,
            completeness REAL NOT NULL,
            distinct_count INTEGER NOT NULL,
            PRIMARY KEY (dataset_id, col_index)
        );
        CREATE TABLE IF NOT EXISTS dataset_rows (
            dataset_id INTEGER NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
            row_index INTEGER NOT NULL,
            data_json TEXT NOT NULL,
            PRIMARY KEY (dataset_id, row_index)
        );
        CREATE INDEX IF NOT EXISTS idx_datasets_source ON datasets(source_path);
    )sql"));
    return {};
}

// Models of other providers keep NULL, which is distinct from the -1 that stands for unlimited
// output.
Result<void> step_60(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_models", "max_tokens", "INTEGER"));
    // SQLite counts every row the condition matches, including one that already held -1. The match
    // on 'ollama' has to run before step_61 maps the provider names.
    auto changed =
        TRY(conn.execute("UPDATE ai_models SET max_tokens = -1 WHERE provider = 'ollama'"));
    log::info(kLogTarget, "数据库迁移: v60 -> v61 完成，{} 个 Ollama 模型设为无限输出", changed);
    return {};
}

// Rewrites every model row in one pass: the provider goes through profile_for_provider, the
// address through strip_chat_completions, and the context limit is either kept and marked as the
// user's or cleared to 0. The two new columns are added first because the update writes
// limits_source.
Result<void> step_61(Connection& conn) {
    namespace legacy = database::legacy_api_url;
    TRY(add_column_if_missing(conn, "ai_models", "limits_source", "TEXT"));
    TRY(add_column_if_missing(conn, "ai_models", "max_output", "INTEGER"));
    // Read to the end before the first update, so the loop works on the old values while the table
    // changes.
    auto rows = TRY(conn.query_rows<std::int64_t, std::string, std::string, std::int64_t>(
        "SELECT id, provider, api_url, max_context FROM ai_models"));
    auto update = TRY(conn.prepare(
        "UPDATE ai_models SET provider = ?1, api_url = ?2, max_context = ?3, limits_source = ?4 "
        "WHERE id = ?5"));
    for (const auto& [id, provider, api_url, max_context] : rows) {
        // 128000 was the program's own default since v51, not the user's
        // choice; only other positive values were set by hand.
        const bool set_by_user = max_context > 0 && max_context != 128000;
        // Stays empty unless the limit counts as the user's, so the column holds either 'user' or
        // NULL after this step.
        std::optional<std::string> limits_source;
        if (set_by_user) limits_source = "user";
        TRY(update.reset());
        // A limit of 64000 is kept with the source 'user'; 128000, 0 or a negative value becomes 0
        // without a source. The typed zero gives both branches of the choice the same type. A
        // second run leaves these limits as they are: 0 stays 0 and 64000 is still the user's.
        TRY(update.bind_all(legacy::profile_for_provider(provider),
                            legacy::strip_chat_completions(api_url),
                            set_by_user ? max_context : std::int64_t{0}, limits_source, id));
        TRY(update.execute());
    }
    log::info(kLogTarget, "数据库迁移: v61 -> v62 完成，修正 {} 个模型配置", rows.size());
    return {};
}

// Messages stored before this step keep NULL here.
Result<void> step_62(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_messages", "turn_meta_json", "TEXT"));
    return {};
}

// Fills gaps only. The step does not add the column, so stable_uuid must already exist on both
// tables.
Result<void> step_63(Connection& conn) {
    for (std::string_view table : {std::string_view("notes"), std::string_view("tasks")}) {
        // Rows that already have an identifier are not in the list and keep it; a changed one
        // would make the row look like a different one to a sync partner.
        auto ids = TRY(ids_without_stable_uuid(conn, table));
        if (ids.empty()) continue;
        log::info(kLogTarget, "[v64] 回填 {} 行 {}.stable_uuid", ids.size(), table);
        TRY(assign_stable_uuids(conn, table, ids));
    }
    return {};
}

// Deleting a task removes its attachment rows through the cascade. The files that rel_path names
// lie outside the database and are not touched by it.
Result<void> step_64(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS task_attachments (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
            rel_path TEXT NOT NULL,
            file_name TEXT NOT NULL,
            mime TEXT NOT NULL DEFAULT 'application/octet-stream',
            size INTEGER NOT NULL DEFAULT 0,
            sort_order INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_task_attachments_task
            ON task_attachments(task_id, sort_order);
    )sql"));
    return {};
}

// Unlike folders.parent_id, this column has no REFERENCES clause: the database neither checks the
// parent nor clears it when the parent goes, so that is up to the code that deletes categories.
// The index covers only categories that have a parent.
Result<void> step_65(Connection& conn) {
    TRY(add_column_if_missing(conn, "task_categories", "parent_id", "INTEGER"));
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_task_categories_parent ON task_categories(parent_id) "
        "WHERE parent_id IS NOT NULL"));
    return {};
}

// NULL, the value for all existing tasks, means that no snooze is set.
Result<void> step_66(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "snooze_until", "TEXT"));
    return {};
}

// Both error columns are in place before rewrite_v67 starts, and its outcome becomes that of the
// step.
Result<void> step_67(Connection& conn) {
    TRY(add_column_if_missing(conn, "sync_backends", "last_error", "TEXT"));
    TRY(add_column_if_missing(conn, "sync_backends", "last_error_at", "TEXT"));
    return rewrite_v67(conn);
}

// vl_word_count is not part of SQLite, so the program has to register it on each connection that
// writes notes; without it an insert fails inside the trigger. The update trigger lists every
// column the expression reads and leaves out word_count, so its own write does not fire it again.
// The last UPDATE has no condition because the stored numbers follow the old character count and
// all need replacing.
Result<void> step_68(Connection& conn) {
    // The count now matches the editor's: words of the text (a whiteboard's
    // search text), 0 for an encrypted note.
    TRY(conn.exec_batch(R"sql(
        DROP TRIGGER IF EXISTS notes_word_count_insert;
        DROP TRIGGER IF EXISTS notes_word_count_update;
        CREATE TRIGGER notes_word_count_insert AFTER INSERT ON notes BEGIN
            UPDATE notes SET word_count = vl_word_count(
                CASE WHEN new.note_type = 'whiteboard' THEN COALESCE(new.search_text, '')
                     ELSE new.content END,
                new.is_encrypted)
            WHERE id = new.id;
        END;
        CREATE TRIGGER notes_word_count_update
            AFTER UPDATE OF content, is_encrypted, search_text, note_type ON notes BEGIN
            UPDATE notes SET word_count = vl_word_count(
                CASE WHEN new.note_type = 'whiteboard' THEN COALESCE(new.search_text, '')
                     ELSE new.content END,
                new.is_encrypted)
            WHERE id = new.id;
        END;
        UPDATE notes SET word_count = vl_word_count(
            CASE WHEN note_type = 'whiteboard' THEN COALESCE(search_text, '') ELSE content END,
            is_encrypted);
    )sql"));
    return {};
}

// Existing conversations start unpinned, with 0.
Result<void> step_69(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_conversations", "is_pinned", "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

// IS NOT treats NULL as a value, so a move from the top level (NULL) into folder 3 is recorded;
// with <> the comparison would yield NULL and the move would be missed. The trigger writes only
// folder_moved_at, which does not fire it again. Notes not moved since this step keep NULL.
Result<void> step_70(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "folder_moved_at", "TEXT"));
    TRY(conn.exec_batch(R"sql(
        CREATE TRIGGER IF NOT EXISTS notes_folder_moved AFTER UPDATE OF folder_id ON notes
            WHEN old.folder_id IS NOT new.folder_id BEGIN
            UPDATE notes SET folder_moved_at = datetime('now', 'localtime') WHERE id = new.id;
        END;
    )sql"));
    return {};
}

// The order matters. First the columns, then the derived identifiers for built-in rows, then
// random ones for every row still without, since a random fill that came first would leave no NULL
// for the derived ones. The unique indexes follow once all values are in place, and the triggers
// then cover rows inserted later.
Result<void> step_71(Connection& conn) {
    // Drives both loops below. The names are formatted into ALTER TABLE, where SQLite takes no
    // bound parameter, so they must stay fixed strings.
    static constexpr std::array<std::string_view, 4> kTables = {
        "cards", "card_review_logs", "prompt_templates", "note_templates"};
    for (std::string_view table : kTables) {
        if (!TRY(has_column(conn, table, "stable_uuid"))) {
            TRY(conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN stable_uuid TEXT;", table)));
        }
    }
    // Added without a default because ALTER TABLE does not accept one computed by datetime(); the
    // old rows are filled further down.
    TRY(add_column_if_missing(conn, "note_templates", "updated_at", "TEXT"));

    // Built-in rows get identifiers derived from what they are, so that two
    // devices recognise their copies as the same row.
    TRY(
        conn.exec_batch("UPDATE prompt_templates SET stable_uuid = 'builtin:' || builtin_code "
                        "WHERE stable_uuid IS NULL AND builtin_code IS NOT NULL"));
    // These must equal the names in kBuiltinNoteTemplates. For each name, the row with the lowest
    // id gets the fixed identifier, so the first 周报 becomes 'preset:周报' and a second one gets a
    // random value later. NOT EXISTS keeps a repeated run from handing the same identifier to
    // another row, which the unique index would reject.
    for (std::string_view name : {"会议记录", "读书笔记", "周报", "项目文档"}) {
        TRY(
            conn.execute("UPDATE note_templates SET stable_uuid = ?1 "
                         "WHERE id = (SELECT MIN(id) FROM note_templates WHERE name = ?2 AND "
                         "stable_uuid IS NULL) "
                         "AND NOT EXISTS (SELECT 1 FROM note_templates WHERE stable_uuid = ?1)",
                         fmt::format("preset:{}", name), name));
    }
    // Takes the creation time and not the current one, so the migration does not make old
    // templates look freshly edited.
    TRY(conn.exec_batch(
        "UPDATE note_templates SET updated_at = created_at WHERE updated_at IS NULL"));

    std::size_t filled = 0;
    for (std::string_view table : kTables) {
        // Only rows that the two derived fills left at NULL turn up here. An empty list is
        // harmless and adds 0 to the total.
        auto ids = TRY(ids_without_stable_uuid(conn, table));
        TRY(assign_stable_uuids(conn, table, ids));
        filled += ids.size();
    }
    log::info(kLogTarget, "[v72] 回填 {} 行 stable_uuid", filled);

    // The fill triggers run after the insert, so a new row stands in its table with a NULL
    // identifier for a moment. The condition keeps such rows out of the index.
    std::string batch = R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS idx_cards_stable_uuid ON cards(stable_uuid)
            WHERE stable_uuid IS NOT NULL;
        CREATE UNIQUE INDEX IF NOT EXISTS idx_card_logs_stable_uuid ON card_review_logs(stable_uuid)
            WHERE stable_uuid IS NOT NULL;
        CREATE UNIQUE INDEX IF NOT EXISTS idx_prompt_templates_stable_uuid
            ON prompt_templates(stable_uuid) WHERE stable_uuid IS NOT NULL;
        CREATE UNIQUE INDEX IF NOT EXISTS idx_note_templates_stable_uuid
            ON note_templates(stable_uuid) WHERE stable_uuid IS NOT NULL;
    )sql";
    // Fires only when the writer gave no identifier, so a row copied from another device keeps the
    // one it came with. The same holds for the review logs below.
    batch += with_uuid(R"sql(
        CREATE TRIGGER IF NOT EXISTS cards_fill_stable_uuid AFTER INSERT ON cards
            WHEN new.stable_uuid IS NULL BEGIN
            UPDATE cards SET stable_uuid = )sql",
                       R"sql( WHERE id = new.id;
        END;)sql");
    batch += with_uuid(R"sql(
        CREATE TRIGGER IF NOT EXISTS card_logs_fill_stable_uuid AFTER INSERT ON card_review_logs
            WHEN new.stable_uuid IS NULL BEGIN
            UPDATE card_review_logs SET stable_uuid = )sql",
                       R"sql( WHERE id = new.id;
        END;)sql");
    // Follows the same rule as the update above: a row with the code 'expand' gets
    // 'builtin:expand', any other a random value. If the two spellings drifted apart, old and new
    // built-in rows would no longer match.
    batch += with_uuid(R"sql(
        CREATE TRIGGER IF NOT EXISTS prompt_templates_fill_stable_uuid AFTER INSERT ON prompt_templates
            WHEN new.stable_uuid IS NULL BEGIN
            UPDATE prompt_templates SET stable_uuid = CASE
                WHEN new.builtin_code IS NOT NULL THEN 'builtin:' || new.builtin_code
                ELSE )sql",
                       R"sql( END
            WHERE id = new.id;
        END;)sql");
    // Either column may be missing, so each is filled on its own and a given value is kept. The
    // second piece of text begins with the parenthesis that closes COALESCE.
    batch += with_uuid(R"sql(
        CREATE TRIGGER IF NOT EXISTS note_templates_fill_sync_cols AFTER INSERT ON note_templates
            WHEN new.stable_uuid IS NULL OR new.updated_at IS NULL BEGIN
            UPDATE note_templates SET
                stable_uuid = COALESCE(new.stable_uuid, )sql",
                       R"sql(),
                updated_at = COALESCE(new.updated_at, new.created_at)
            WHERE id = new.id;
        END;)sql");
    // A deleted row leaves its kind, identifier and time here, so the deletion is still known
    // after the row is gone. OR REPLACE renews the time when the same identifier is deleted again.
    // A row without an identifier leaves nothing, as the column is NOT NULL.
    batch += R"sql(
        CREATE TABLE IF NOT EXISTS sync_tombstones (
            kind TEXT NOT NULL,
            stable_uuid TEXT NOT NULL,
            deleted_at TEXT NOT NULL,
            PRIMARY KEY (kind, stable_uuid)
        );
        CREATE TRIGGER IF NOT EXISTS prompt_templates_tombstone AFTER DELETE ON prompt_templates
            WHEN old.stable_uuid IS NOT NULL BEGIN
            INSERT OR REPLACE INTO sync_tombstones (kind, stable_uuid, deleted_at)
                VALUES ('prompt', old.stable_uuid, datetime('now', 'localtime'));
        END;
        CREATE TRIGGER IF NOT EXISTS note_templates_tombstone AFTER DELETE ON note_templates
            WHEN old.stable_uuid IS NOT NULL BEGIN
            INSERT OR REPLACE INTO sync_tombstones (kind, stable_uuid, deleted_at)
                VALUES ('note_template', old.stable_uuid, datetime('now', 'localtime'));
        END;
    )sql";
    TRY(conn.exec_batch(batch));
    return {};
}

// Repeats the sequence of step_71 for folders and writes to the sync_tombstones table created
// there, so it has to come after that step.
Result<void> step_72(Connection& conn) {
    TRY(add_column_if_missing(conn, "folders", "stable_uuid", "TEXT"));
    TRY(add_column_if_missing(conn, "folders", "updated_at", "TEXT"));
    // As with the templates, the creation time stands in for the unknown time of the last change.
    TRY(conn.exec_batch("UPDATE folders SET updated_at = created_at WHERE updated_at IS NULL"));
    // Folders have no built-in rows, so each one without an identifier gets a random value.
    auto ids = TRY(ids_without_stable_uuid(conn, "folders"));
    TRY(assign_stable_uuids(conn, "folders", ids));
    log::info(kLogTarget, "[v73] 回填 {} 个文件夹的 stable_uuid", ids.size());

    std::string batch = R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS idx_folders_stable_uuid ON folders(stable_uuid)
            WHERE stable_uuid IS NOT NULL;
    )sql";
    // Differs from the template trigger in one point: a folder inserted without updated_at gets
    // the current time, not its created_at. The write names only the two sync columns, so it does
    // not set off folders_touch_updated_at.
    batch += with_uuid(R"sql(
        CREATE TRIGGER IF NOT EXISTS folders_fill_sync_cols AFTER INSERT ON folders
            WHEN new.stable_uuid IS NULL OR new.updated_at IS NULL BEGIN
            UPDATE folders SET
                stable_uuid = COALESCE(new.stable_uuid, )sql",
                       R"sql(),
                updated_at = COALESCE(new.updated_at, datetime('now', 'localtime'))
            WHERE id = new.id;
        END;)sql");
    // A writer that sets updated_at itself (a sync pull copying the remote
    // time) keeps its value; an update that changes nothing keeps the time.
    batch += R"sql(
        CREATE TRIGGER IF NOT EXISTS folders_touch_updated_at
            AFTER UPDATE OF name, parent_id, sort_order, color ON folders
            WHEN new.updated_at IS old.updated_at
             AND (new.name IS NOT old.name OR new.parent_id IS NOT old.parent_id
                  OR new.sort_order IS NOT old.sort_order OR new.color IS NOT old.color) BEGIN
            UPDATE folders SET updated_at = datetime('now', 'localtime') WHERE id = new.id;
        END;
        CREATE TRIGGER IF NOT EXISTS folders_tombstone AFTER DELETE ON folders
            WHEN old.stable_uuid IS NOT NULL BEGIN
            INSERT OR REPLACE INTO sync_tombstones (kind, stable_uuid, deleted_at)
                VALUES ('folder', old.stable_uuid, datetime('now', 'localtime'));
        END;
    )sql";
    // Renaming a folder without naming updated_at stamps the current time, and that stamp touches
    // none of the columns the trigger watches, so it ends there.
    TRY(conn.exec_batch(batch));
    return {};
}

}  // namespace velmora::database::schema::detail
