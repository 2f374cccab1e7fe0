// Steps 0 to 24: settings, notes and their full-text index, AI chat, note
// templates, source files, tasks, prompt templates, hidden, hashed and
// encrypted notes, and the first sync tables.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "database/schema_rewrites.h"
#include "database/schema_steps_internal.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::database::schema::detail {

namespace log = vl_core::log;

// Each function takes a connection to a file at the version in its name and brings it one version
// further; the log texts name the version reached, so step_16 reports v17. The steps share no
// state except the database, and they depend on ascending order: notes and folders come from
// step_01, ai_models from step_03, tasks from step_11, and later steps alter, index and fill them.
// IF NOT EXISTS, column checks and guarded inserts let a step meet objects that are already there.
// A failing statement ends the step and its error goes back to the caller.
Result<void> step_00(Connection& conn) {
    // INSERT OR IGNORE leans on the primary key: a key that already has a value keeps it, so a
    // theme changed from 'light' survives a second run.
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS app_config (
            key TEXT PRIMARY KEY,
            value TEXT NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        INSERT OR IGNORE INTO app_config (key, value) VALUES ('theme', 'light');
        INSERT OR IGNORE INTO app_config (key, value) VALUES ('language', 'zh-CN');
        INSERT OR IGNORE INTO app_config (key, value) VALUES ('sidebar_collapsed', 'false');
    )sql"));
    return {};
}

// Folders nest through parent_id. Deleting a folder does not delete what it holds: child folders
// and notes get NULL there and so move to the top level. SQLite acts on these clauses only while
// foreign keys are switched on for the connection.
Result<void> step_01(Connection& conn) {
    // idx_notes_daily is not unique: it speeds up finding a daily note by date but does not limit
    // a date to one note.
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS folders (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            parent_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
            sort_order INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS notes (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            title TEXT NOT NULL,
            content TEXT NOT NULL DEFAULT '',
            folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
            is_daily INTEGER NOT NULL DEFAULT 0,
            daily_date TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_notes_folder ON notes(folder_id);
        CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at DESC);
        CREATE INDEX IF NOT EXISTS idx_notes_daily ON notes(is_daily, daily_date);
    )sql"));
    return {};
}

// The columns come before the batch because idx_notes_deleted and the partial idx_notes_pinned
// name them. The triggers see only later writes, so the batch ends by copying the notes that
// already exist into the index. An update touches the index twice: the 'delete' row must carry
// exactly the old title and content, because FTS5 uses those values to find the entries to remove,
// and then the new text goes in.
Result<void> step_02(Connection& conn) {
    // SQLite adds a NOT NULL column to an existing table only with a non-null default, so the
    // flags and the count start at 0 for old notes.
    TRY(add_column_if_missing(conn, "notes", "is_pinned", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(conn, "notes", "is_deleted", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(conn, "notes", "deleted_at", "TEXT"));
    TRY(add_column_if_missing(conn, "notes", "word_count", "INTEGER NOT NULL DEFAULT 0"));
    // The index keeps no text of its own (external content); the triggers feed
    // it the same values the table holds.
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS tags (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL UNIQUE,
            color TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS note_tags (
            note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
            tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
            PRIMARY KEY (note_id, tag_id)
        );
        CREATE TABLE IF NOT EXISTS note_links (
            source_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
            target_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
            context TEXT,
            PRIMARY KEY (source_id, target_id)
        );
        CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(
            title, content, content='notes', content_rowid='id', tokenize='unicode61'
        );
        CREATE TRIGGER IF NOT EXISTS notes_fts_insert AFTER INSERT ON notes BEGIN
            INSERT INTO notes_fts(rowid, title, content) VALUES (new.id, new.title, new.content);
        END;
        CREATE TRIGGER IF NOT EXISTS notes_fts_update AFTER UPDATE ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, content)
                VALUES ('delete', old.id, old.title, old.content);
            INSERT INTO notes_fts(rowid, title, content) VALUES (new.id, new.title, new.content);
        END;
        CREATE TRIGGER IF NOT EXISTS notes_fts_delete AFTER DELETE ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, content)
                VALUES ('delete', old.id, old.title, old.content);
        END;
        CREATE INDEX IF NOT EXISTS idx_notes_deleted ON notes(is_deleted, deleted_at);
        CREATE INDEX IF NOT EXISTS idx_notes_pinned ON notes(is_pinned, updated_at DESC)
            WHERE is_deleted = 0;
        CREATE INDEX IF NOT EXISTS idx_note_tags_tag ON note_tags(tag_id);
        CREATE INDEX IF NOT EXISTS idx_note_links_target ON note_links(target_id);
        INSERT INTO notes_fts(rowid, title, content) SELECT id, title, content FROM notes;
    )sql"));
    return {};
}

// Deleting a model removes its conversations and, through the second cascade, their messages.
// is_default is a plain flag with no constraint behind it, so keeping a single default is up to
// the code that writes it.
Result<void> step_03(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS ai_models (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            provider TEXT NOT NULL,
            api_url TEXT NOT NULL,
            api_key TEXT,
            model_id TEXT NOT NULL,
            is_default INTEGER NOT NULL DEFAULT 0,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS ai_conversations (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            title TEXT NOT NULL DEFAULT '新对话',
            model_id INTEGER NOT NULL REFERENCES ai_models(id) ON DELETE CASCADE,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS ai_messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            conversation_id INTEGER NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
            role TEXT NOT NULL,
            content TEXT NOT NULL,
            references_json TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_ai_conv_updated ON ai_conversations(updated_at DESC);
        CREATE INDEX IF NOT EXISTS idx_ai_msg_conv ON ai_messages(conversation_id, created_at);
    )sql"));
    // Only into an empty table: a file whose earlier attempt already seeded it
    // must not get a second default model.
    TRY(conn.execute(
        "INSERT INTO ai_models (name, provider, api_url, api_key, model_id, is_default) "
        "SELECT ?1, ?2, ?3, NULL, ?4, 1 WHERE NOT EXISTS (SELECT 1 FROM ai_models)",
        "Ollama Llama3", "ollama", "http://localhost:11434", "llama3"));
    return {};
}

// The count here is the number of characters other than the plain space: 'ab cd' gives 4, and a
// line break still counts as one. The update trigger listens to content alone, so its own write to
// word_count does not fire it again. step_68 replaces both triggers with a real word count.
Result<void> step_04(Connection& conn) {
    // The UPDATE near the end fills in notes written before the triggers existed. A note made only
    // of spaces is picked up on each run and gets 0 again, which changes nothing. ANALYZE stands
    // last so that the planner's statistics cover the new indexes.
    TRY(conn.exec_batch(R"sql(
        CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title) WHERE is_deleted = 0;
        CREATE INDEX IF NOT EXISTS idx_notes_created ON notes(created_at DESC) WHERE is_deleted = 0;
        CREATE TRIGGER IF NOT EXISTS notes_word_count_insert AFTER INSERT ON notes BEGIN
            UPDATE notes SET word_count = length(replace(new.content, ' ', '')) WHERE id = new.id;
        END;
        CREATE TRIGGER IF NOT EXISTS notes_word_count_update AFTER UPDATE OF content ON notes BEGIN
            UPDATE notes SET word_count = length(replace(new.content, ' ', '')) WHERE id = new.id;
        END;
        UPDATE notes SET word_count = length(replace(content, ' ', ''))
            WHERE word_count = 0 AND content != '';
        ANALYZE;
    )sql"));
    return {};
}

// The old trigger has to be dropped first, since a trigger of the same name exists since step_02.
// UPDATE OF goes by the columns named in the SET clause, not by changed values: saving an
// unchanged title still re-indexes the note, while setting is_pinned does not. 'rebuild' then
// throws the index content away and reads every note again, which clears any mismatch left from
// earlier.
Result<void> step_05(Connection& conn) {
    // Firing on every update re-indexed a note for each flag change.
    TRY(conn.exec_batch(R"sql(
        DROP TRIGGER IF EXISTS notes_fts_update;
        CREATE TRIGGER notes_fts_update AFTER UPDATE OF title, content ON notes BEGIN
            INSERT INTO notes_fts(notes_fts, rowid, title, content)
                VALUES ('delete', old.id, old.title, old.content);
            INSERT INTO notes_fts(rowid, title, content) VALUES (new.id, new.title, new.content);
        END;
        INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');
    )sql"));
    return {};
}

namespace {

// One row that step_06 puts into note_templates. The pointers refer to string literals, which live
// as long as the program, so nothing owns or frees them.
struct BuiltinNoteTemplate {
    // Doubles as the identity of the template: step_06 looks for it before inserting, and step_71
    // lists the same four names to build identifiers such as 'preset:周报'. A name changed here but
    // not there would end up with a random identifier.
    const char* name;
    const char* description;
    const char* content;
};

// The editor wrote HTML when these were made; the HTML-to-Markdown step
// converts note content, not templates.
// clang-format off
constexpr BuiltinNoteTemplate kBuiltinNoteTemplates[] = {
    {"会议记录", "记录会议要点、决策和待办事项",
     R"html(<h2>会议信息</h2><p><strong>日期：</strong></p><p><strong>参与人：</strong></p><p><strong>主题：</strong></p><h2>议题与讨论</h2><ol><li><p></p></li></ol><h2>决策事项</h2><ul><li><p></p></li></ul><h2>待办事项</h2><ul data-type="taskList"><li data-type="taskItem" data-checked="false"><label><input type="checkbox"><span></span></label><div><p></p></div></li></ul>)html"},
    {"读书笔记", "记录书籍要点、摘抄和感想",
     R"html(<h2>书籍信息</h2><p><strong>书名：</strong></p><p><strong>作者：</strong></p><p><strong>阅读日期：</strong></p><h2>核心观点</h2><ol><li><p></p></li></ol><h2>精彩摘录</h2><blockquote><p></p></blockquote><h2>我的思考</h2><p></p>)html"},
    {"周报", "总结本周工作和下周计划",
     R"html(<h2>本周完成</h2><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><label><input type="checkbox"><span></span></label><div><p></p></div></li></ul><h2>进行中</h2><ul data-type="taskList"><li data-type="taskItem" data-checked="false"><label><input type="checkbox"><span></span></label><div><p></p></div></li></ul><h2>下周计划</h2><ol><li><p></p></li></ol><h2>问题与风险</h2><p></p>)html"},
    {"项目文档", "记录项目背景、方案和进展",
     R"html(<h2>项目概述</h2><p></p><h2>背景与目标</h2><p></p><h2>技术方案</h2><p></p><h2>里程碑</h2><ul data-type="taskList"><li data-type="taskItem" data-checked="false"><label><input type="checkbox"><span></span></label><div><p></p></div></li></ul><h2>参考资料</h2><ul><li><p></p></li></ul>)html"},
};
// clang-format on

struct BuiltinPrompt {
    // Goes into builtin_code, whose UNIQUE constraint keeps out a second copy. step_71 builds the
    // sync identifier from it, for example 'builtin:continue', so changing a code changes the
    // identity of the row.
    const char* code;
    const char* title;
    const char* description;
    // Stored as plain text; the entries below use append, popup and replace.
    const char* output_mode;
    // An icon name such as ArrowRight, not image data.
    const char* icon;
    // Runs from 10 to 70 in steps of ten, so a row can be placed between two built-in ones without
    // renumbering. Equal values fall back to the id in idx_prompt_templates_sort.
    int sort_order;
    // Holds placeholders in double braces: {{selection}} in every entry, {{context}} only in the
    // first. They are stored untouched, so a changed placeholder name must also be known to the
    // code that fills them in.
    const char* prompt;
};

// clang-format off
constexpr BuiltinPrompt kBuiltinPrompts[] = {
    {"continue", "续写", "根据上下文自然地续写", "append", "ArrowRight", 10,
     "你是一个写作助手。请根据下面的上下文和已有内容，自然地续写下去。只输出续写的新内容，不要重复已有内容。使用中文。\n\n【上下文】\n{{context}}\n\n【已有内容】\n{{selection}}"},
    {"summarize", "总结", "提炼关键信息", "popup", "FileText", 20,
     "你是一个写作助手。请对以下文本进行简洁的总结概括，突出关键信息和核心观点。使用中文。\n\n【原文】\n{{selection}}"},
    {"rewrite", "改写", "优化表达让文本更流畅", "replace", "RefreshCw", 30,
     "你是一个写作助手。请改写以下文本，使其表达更加流畅、专业。保持原意不变。只输出改写后的内容，不要解释。使用中文。\n\n【原文】\n{{selection}}"},
    {"expand", "扩展", "补充细节和论述", "replace", "Expand", 40,
     "你是一个写作助手。请对以下文本进行扩展，补充更多细节、论据或例子。保持原有观点不变。使用中文。\n\n【原文】\n{{selection}}"},
    {"shorten", "精简", "去掉冗余保留核心", "replace", "Shrink", 50,
     "你是一个写作助手。请精简以下文本，保留核心信息，去除冗余表达。只输出精简后的内容。使用中文。\n\n【原文】\n{{selection}}"},
    {"translate_en", "译英", "翻译成地道英文", "replace", "Languages", 60,
     "你是一个翻译助手。请将以下文本翻译成地道的英文。只输出翻译结果，不要解释。\n\n【原文】\n{{selection}}"},
    {"translate_zh", "译中", "翻译成准确中文", "replace", "Languages", 70,
     "你是一个翻译助手。请将以下文本翻译成准确、通顺的中文。只输出翻译结果，不要解释。\n\n【原文】\n{{selection}}"},
};
// clang-format on

}  // namespace

// Each template is checked on its own: if only 会议记录 is there, the other three are still added. A
// user's own template with one of these names counts as present too.
Result<void> step_06(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS note_templates (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            description TEXT NOT NULL DEFAULT '',
            content TEXT NOT NULL DEFAULT '',
            created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
    )sql"));
    // Names are not unique, so a repeated attempt is recognised by the name.
    for (const auto& t : kBuiltinNoteTemplates) {
        // ?1 is bound once and used twice, as the name to insert and in the check. Check and
        // insert are one statement, so the row appears only if the name is missing at that moment.
        TRY(conn.execute(
            "INSERT INTO note_templates (name, description, content) SELECT ?1, ?2, ?3 "
            "WHERE NOT EXISTS (SELECT 1 FROM note_templates WHERE name = ?1)",
            t.name, t.description, t.content));
    }
    return {};
}

// The name pdf_path lasts for one version only, since step_08 renames the column. Existing notes
// start with NULL.
Result<void> step_07(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "pdf_path", "TEXT"));
    return {};
}

// Turns the PDF path into a general source file path with a type beside it. The type column is
// added first because the update at the end writes to it.
Result<void> step_08(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "source_file_type", "TEXT"));
    // Renames only when the old name is there and the new one is not, because SQLite refuses a
    // rename to a column that exists. When both exist, the values stay in pdf_path until step_09
    // merges them.
    if (TRY(has_column(conn, "notes", "pdf_path")) &&
        !TRY(has_column(conn, "notes", "source_file_path"))) {
        TRY(conn.exec_batch("ALTER TABLE notes RENAME COLUMN pdf_path TO source_file_path"));
    }
    // A file without either column is repaired by the next step.
    if (TRY(has_column(conn, "notes", "source_file_path"))) {
        // A note without a path keeps a NULL type.
        TRY(conn.exec_batch(
            "UPDATE notes SET source_file_type = 'pdf' WHERE source_file_path IS NOT NULL"));
    }
    return {};
}

// Brings notes to one known shape from any starting mix. For the two path columns there are four
// cases: only the old name is renamed, both are merged, neither adds an empty column, and only the
// new name needs nothing. In each case source_file_path exists afterwards, which the last update
// relies on.
Result<void> step_09(Connection& conn) {
    // Files that went through older builds can have any mix of the two
    // names; the column list is read once, before anything changes.
    auto columns = TRY(table_columns(conn, "notes"));
    // Searches the list read above, not the table, so the answers stay those from before the first
    // ALTER.
    auto present = [&](std::string_view name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    // These flags describe the table on entry and are not refreshed. After the rename below,
    // has_source_path is still false although the column now exists, so the branches work only
    // because their conditions exclude each other.
    const bool has_source_path = present("source_file_path");
    const bool has_source_type = present("source_file_type");
    const bool has_pdf_path = present("pdf_path");

    // A rename keeps the stored paths, so this case needs no copying.
    if (has_pdf_path && !has_source_path) {
        log::info(kLogTarget, "[v10 自愈] RENAME COLUMN pdf_path -> source_file_path");
        TRY(conn.exec_batch("ALTER TABLE notes RENAME COLUMN pdf_path TO source_file_path"));
    }
    // A path already in source_file_path wins, and pdf_path only fills gaps: NULL with a.pdf
    // becomes a.pdf, while b.pdf with a.pdf stays b.pdf. The pdf_path column itself remains in the
    // table.
    if (has_pdf_path && has_source_path) {
        log::info(kLogTarget, "[v10 自愈] 合并残留 pdf_path 数据到 source_file_path");
        TRY(
            conn.exec_batch("UPDATE notes SET source_file_path = pdf_path "
                            "WHERE source_file_path IS NULL AND pdf_path IS NOT NULL"));
    }
    // Both flags are needed. Testing has_source_path alone would also be true after the rename
    // above, and adding the column a second time would fail the step.
    if (!has_pdf_path && !has_source_path) {
        log::info(kLogTarget, "[v10 自愈] ADD COLUMN source_file_path");
        TRY(conn.exec_batch("ALTER TABLE notes ADD COLUMN source_file_path TEXT"));
    }
    if (!has_source_type) {
        log::info(kLogTarget, "[v10 自愈] ADD COLUMN source_file_type");
        TRY(conn.exec_batch("ALTER TABLE notes ADD COLUMN source_file_type TEXT"));
    }
    // Runs in every case, after both columns are certain to exist. Only a missing type is filled,
    // so a type other than 'pdf' is kept.
    TRY(
        conn.exec_batch("UPDATE notes SET source_file_type = 'pdf' "
                        "WHERE source_file_path IS NOT NULL AND source_file_type IS NULL"));
    return {};
}

// success starts at 0 and finished_at may be NULL, so a row written when a sync begins reads as
// unsuccessful until it is updated.
Result<void> step_10(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS sync_history (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            direction TEXT NOT NULL,
            started_at TEXT NOT NULL,
            finished_at TEXT,
            success INTEGER NOT NULL DEFAULT 0,
            error TEXT,
            stats_json TEXT NOT NULL DEFAULT '{}'
        );
        CREATE INDEX IF NOT EXISTS idx_sync_history_started ON sync_history(started_at DESC);
    )sql"));
    return {};
}

// A link names its target by kind and text, not by a foreign key. Deleting a task removes its
// links, but deleting the thing a link points to leaves the link row in place.
Result<void> step_11(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS tasks (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            title TEXT NOT NULL,
            description TEXT,
            priority INTEGER NOT NULL DEFAULT 1,
            important INTEGER NOT NULL DEFAULT 0,
            status INTEGER NOT NULL DEFAULT 0,
            due_date TEXT,
            completed_at TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
        CREATE TABLE IF NOT EXISTS task_links (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
            kind TEXT NOT NULL,
            target TEXT NOT NULL,
            label TEXT,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
        CREATE INDEX IF NOT EXISTS idx_tasks_due_date ON tasks(due_date);
        CREATE INDEX IF NOT EXISTS idx_tasks_priority ON tasks(priority);
        CREATE INDEX IF NOT EXISTS idx_task_links_task ON task_links(task_id);
    )sql"));
    return {};
}

// Keeps a copy of the content as it was before rewrite_v13 runs in the next step. Only rows
// without a copy are filled, so a repeated run cannot replace the first copy with content that has
// changed since.
Result<void> step_12(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "content_html", "TEXT"));
    TRY(
        conn.exec_batch("UPDATE notes SET content_html = content WHERE content_html IS NULL AND "
                        "content IS NOT NULL"));
    return {};
}

// The outcome of rewrite_v13 is the outcome of the step, including its error.
Result<void> step_13(Connection& conn) {
    return rewrite_v13(conn);
}

// Neither column has a default, so tasks that already exist hold NULL in both.
Result<void> step_14(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "remind_before_minutes", "INTEGER"));
    TRY(add_column_if_missing(conn, "tasks", "reminded_at", "TEXT"));
    return {};
}

// Counterpart of idx_note_links_target from step_02, so links can be looked up from either end.
Result<void> step_15(Connection& conn) {
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_note_links_source ON note_links(source_id)"));
    return {};
}

// Stores the output of vl_core::normalize_title beside each title, so that a lookup can compare
// prepared values through an index. The function is C++, hence the rows are read, converted and
// written back one by one. The step adds no trigger for the column: a writer that changes a title
// has to supply the new value itself.
Result<void> step_16(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "title_normalized", "TEXT"));
    // All rows are in memory before the first update, so the updates cannot disturb a SELECT that
    // is still running. The NULL test limits a repeated run to the rows that still lack a value.
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(
        "SELECT id, title FROM notes WHERE title_normalized IS NULL"));
    log::info(kLogTarget, "[v17] 准备回填 {} 条笔记的 title_normalized", rows.size());
    auto update = TRY(conn.prepare("UPDATE notes SET title_normalized = ?1 WHERE id = ?2"));
    for (const auto& [id, title] : rows) {
        // One prepared statement serves every row. SQLite refuses new bindings on a statement that
        // has run and was not reset, so the reset comes before the bind; on the first round it has
        // no effect.
        TRY(update.reset());
        // The arguments follow the parameter numbers: the title is ?1 and the id is ?2.
        TRY(update.bind_all(vl_core::normalize_title(title), id));
        TRY(update.execute());
    }
    // Created after the backfill, so the index is built once over finished values and not adjusted
    // for each updated row.
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_notes_title_normalized ON notes(title_normalized) "
        "WHERE is_deleted = 0"));
    return {};
}

// Existing tasks become non-repeating: kind 'none', interval 1 and a done count of 0. The
// weekdays, the end date and the count stay NULL.
Result<void> step_17(Connection& conn) {
    TRY(add_column_if_missing(conn, "tasks", "repeat_kind", "TEXT NOT NULL DEFAULT 'none'"));
    TRY(add_column_if_missing(conn, "tasks", "repeat_interval", "INTEGER NOT NULL DEFAULT 1"));
    TRY(add_column_if_missing(conn, "tasks", "repeat_weekdays", "TEXT"));
    TRY(add_column_if_missing(conn, "tasks", "repeat_until", "TEXT"));
    TRY(add_column_if_missing(conn, "tasks", "repeat_count", "INTEGER"));
    TRY(add_column_if_missing(conn, "tasks", "repeat_done_count", "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

// builtin_code is UNIQUE yet nullable. SQLite lets any number of NULLs into such a column, so rows
// without a code do not collide with one another.
Result<void> step_18(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS prompt_templates (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            title TEXT NOT NULL,
            description TEXT NOT NULL DEFAULT '',
            prompt TEXT NOT NULL,
            output_mode TEXT NOT NULL DEFAULT 'replace',
            icon TEXT,
            is_builtin INTEGER NOT NULL DEFAULT 0,
            builtin_code TEXT UNIQUE,
            sort_order INTEGER NOT NULL DEFAULT 0,
            enabled INTEGER NOT NULL DEFAULT 1,
            created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
        );
        CREATE INDEX IF NOT EXISTS idx_prompt_templates_sort ON prompt_templates(sort_order, id);
    )sql"));
    for (const auto& p : kBuiltinPrompts) {
        // OR IGNORE skips a prompt whose code is already stored, so a built-in row that was edited
        // keeps its text. It would also skip, without an error, a row that breaks a NOT NULL rule,
        // so new entries need all their strings.
        TRY(conn.execute(
            "INSERT OR IGNORE INTO prompt_templates "
            "(title, description, prompt, output_mode, icon, is_builtin, builtin_code, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
            p.title, p.description, p.prompt, p.output_mode, p.icon, p.code, p.sort_order));
    }
    return {};
}

// Messages stored before this step keep NULL here.
Result<void> step_19(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_messages", "skill_calls_json", "TEXT"));
    return {};
}

// Notes that already exist start out visible, with 0.
Result<void> step_20(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "is_hidden", "INTEGER NOT NULL DEFAULT 0"));
    // SQLite uses a partial index only for a query whose own condition implies is_deleted = 0, so
    // a list of hidden notes has to state that term.
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_notes_hidden ON notes(is_hidden, updated_at DESC) "
        "WHERE is_deleted = 0"));
    return {};
}

// Works like step_16, with the hash of the content in place of the normalized title. The text of
// all selected notes is held in memory while the loop runs.
Result<void> step_21(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "content_hash", "TEXT"));
    auto rows = TRY(conn.query_rows<std::int64_t, std::string>(
        "SELECT id, content FROM notes WHERE content_hash IS NULL"));
    log::info(kLogTarget, "[v22] 准备回填 {} 条笔记的 content_hash", rows.size());
    auto update = TRY(conn.prepare("UPDATE notes SET content_hash = ?1 WHERE id = ?2"));
    for (const auto& [id, content] : rows) {
        TRY(update.reset());
        // The hash covers the content as stored now, after rewrite_v13 has run. Code that changes
        // content later has to renew the hash, or the two no longer match.
        TRY(update.bind_all(vl_core::content_hash(content), id));
        TRY(update.execute());
    }
    TRY(
        conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_notes_content_hash ON notes(content_hash) "
                        "WHERE is_deleted = 0"));
    return {};
}

// Existing notes get 0 and an empty blob column, so they count as plain text. step_68 passes this
// flag to the word count.
Result<void> step_22(Connection& conn) {
    TRY(add_column_if_missing(conn, "notes", "is_encrypted", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(conn, "notes", "encrypted_blob", "BLOB"));
    TRY(
        conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_notes_encrypted ON notes(is_encrypted) "
                        "WHERE is_deleted = 0"));
    return {};
}

// UNIQUE (backend_id, note_id) allows one state row per note and backend. Deleting a backend
// removes its rows, but note_id has no foreign key, so a row can outlive its note and carry the
// tombstone flag for it.
Result<void> step_23(Connection& conn) {
    TRY(conn.exec_batch(R"sql(
        CREATE TABLE IF NOT EXISTS sync_backends (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            kind TEXT NOT NULL,
            name TEXT NOT NULL,
            config_json TEXT NOT NULL DEFAULT '{}',
            enabled INTEGER NOT NULL DEFAULT 1,
            auto_sync INTEGER NOT NULL DEFAULT 0,
            sync_interval_min INTEGER NOT NULL DEFAULT 30,
            last_push_ts TEXT,
            last_pull_ts TEXT,
            created_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime')),
            updated_at DATETIME NOT NULL DEFAULT (datetime('now', 'localtime'))
        );
        CREATE TABLE IF NOT EXISTS sync_remote_state (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            backend_id INTEGER NOT NULL,
            note_id INTEGER NOT NULL,
            remote_path TEXT NOT NULL,
            last_synced_hash TEXT NOT NULL,
            last_synced_ts TEXT NOT NULL,
            tombstone INTEGER NOT NULL DEFAULT 0,
            UNIQUE (backend_id, note_id),
            FOREIGN KEY (backend_id) REFERENCES sync_backends(id) ON DELETE CASCADE
        );
        CREATE INDEX IF NOT EXISTS idx_sync_remote_state_backend ON sync_remote_state(backend_id);
        CREATE INDEX IF NOT EXISTS idx_sync_remote_state_note ON sync_remote_state(note_id);
    )sql"));
    return {};
}

// Existing models get a context limit of 32000. step_50 later finds this default again by its
// value, so the two numbers belong together.
Result<void> step_24(Connection& conn) {
    TRY(add_column_if_missing(conn, "ai_models", "max_context", "INTEGER NOT NULL DEFAULT 32000"));
    // The default is an empty JSON array, so a reader can parse the column without a NULL case.
    TRY(add_column_if_missing(conn, "ai_conversations", "attached_note_ids",
                              "TEXT NOT NULL DEFAULT '[]'"));
    // With foreign keys on, SQLite accepts an added column with REFERENCES only if its default is
    // NULL. ON DELETE SET NULL lets the note outlive the conversation it came from.
    TRY(add_column_if_missing(conn, "notes", "from_ai_conversation_id",
                              "INTEGER REFERENCES ai_conversations(id) ON DELETE SET NULL"));
    // Only notes that have a source conversation are in the index, which keeps it small when few
    // do.
    TRY(conn.exec_batch(
        "CREATE INDEX IF NOT EXISTS idx_notes_from_ai_conv ON notes(from_ai_conversation_id) "
        "WHERE from_ai_conversation_id IS NOT NULL"));
    return {};
}

}  // namespace velmora::database::schema::detail
