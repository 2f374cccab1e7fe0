/*
 * Holds the ordered table of migration steps and the helpers for schema changes, stable ids and
 * link repair. A step's place in the table is the version it starts from, so the order of the
 * entries is the order of migration. The helpers build on each other: adding a column first looks
 * it up, ids found without a UUID are handed on to be filled, and the link scan passes each link
 * with blanks to the encoder. Database errors go up to the caller through TRY.
 */
#include "database/schema_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/schema_steps_internal.h"
#include "vl_core/hash.h"

namespace velmora::database::schema {

namespace detail {

// Compares byte for byte with the names from table_columns, whereas SQLite ignores case in column
// names. Pass the column in the spelling the table uses.
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto columns = TRY(table_columns(conn, table));
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Returns true only if the column was added now, which lets a caller tell a fresh column from one
// that was there. The lookup is needed because SQLite has no IF NOT EXISTS for ADD COLUMN and
// fails on a duplicate name.
Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition) {
    if (TRY(has_column(conn, table, column))) return false;
    // Identifiers and definitions cannot be bound as parameters, so they go into the SQL as text
    // and must be fixed strings of the program. SQLite also limits the definition: no PRIMARY KEY
    // or UNIQUE, and NOT NULL needs a default that is not NULL.
    TRY(conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)));
    return true;
}

// Only NULL counts as missing; a row with an empty string is not returned. The ids are read in
// full, so the caller can update the same table afterwards.
Result<std::vector<std::int64_t>> ids_without_stable_uuid(Connection& conn,
                                                          std::string_view table) {
    auto rows = TRY(conn.query_rows<std::int64_t>(
        fmt::format("SELECT id FROM {} WHERE stable_uuid IS NULL", table)));
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& [id] : rows) ids.push_back(id);
    return ids;
}

// Overwrites whatever the listed rows hold, so pass only ids known to lack a UUID, such as those
// from ids_without_stable_uuid. A new value for an existing row would break its match with other
// devices.
Result<void> assign_stable_uuids(Connection& conn, std::string_view table,
                                 const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto update =
        TRY(conn.prepare(fmt::format("UPDATE {} SET stable_uuid = ?1 WHERE id = ?2", table)));
    // Each row needs a UUID of its own, hence one update per id instead of a single statement for
    // the table.
    for (std::int64_t id : ids) {
        TRY(update.reset());
        TRY(update.bind_all(vl_core::new_uuid_v4(), id));
        TRY(update.execute());
    }
    return {};
}

// Changes blanks and tabs only. A "%" is copied as it is, so "a%20b c" becomes "a%20b%20c" and a
// second run changes nothing.
void append_with_encoded_blanks(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == ' ')
            out += "%20";
        else if (c == '\t')
            out += "%09";
        else
            out += c;
    }
}

std::optional<std::string> encode_blanks_in_asset_links(std::string_view text) {
    static constexpr std::string_view kPrefix = "vl-asset://";
    // Characters that end a link: quotes, backtick, closing brackets, tags, line ends.
    static constexpr std::string_view kLinkEnd = "\"'`)]<>\r\n";
    // Blank and tab are not among the end characters: a link cut at its first blank would never
    // show the blanks this function looks for. Testing single bytes is fine for UTF-8, since the
    // bytes of a multi-byte character never equal an ASCII one.
    auto ends_link = [](char c) { return kLinkEnd.find(c) != std::string_view::npos; };

    std::string out;
    bool changed = false;
    std::size_t copied = 0;  // text[0, copied) is already in `out`
    std::size_t pos = text.find(kPrefix);
    while (pos != std::string_view::npos) {
        std::size_t end = pos + kPrefix.size();
        while (end < text.size() && !ends_link(text[end])) ++end;
        std::string_view link = text.substr(pos, end - pos);
        if (link.find_first_of(" \t") != std::string_view::npos) {
            // Brings over the text since the last changed link, including links passed over
            // because they had no blanks. `copied` moves only here, so nothing is lost or written
            // twice.
            out.append(text.substr(copied, pos - copied));
            append_with_encoded_blanks(out, link);
            copied = end;
            changed = true;
        }
        // Goes on from the end of this link, so a second prefix inside it is not taken as a new
        // link. `end` is always past `pos`, which makes the loop finish.
        pos = text.find(kPrefix, end);
    }
    if (!changed) return std::nullopt;
    // The rest after the last changed link; it is empty if that link ended the text.
    out.append(text.substr(copied));
    return out;
}

}  // namespace detail

using namespace detail;

// Entry N must be the step from version N, so new steps go at the end and none may be removed or
// moved; a step with nothing left to do keeps its place. Raise kCurrentVersion together with the
// new entry: too many entries do not compile, but a missing one would leave a null `run` pointer
// without an error.
const std::array<Step, kCurrentVersion>& steps() {
    // Messages are logged as they stand; files in the field were migrated under them.
    static const std::array<Step, kCurrentVersion> table{{
        Step{"数据库迁移: v0 -> v1", &step_00},
        Step{"数据库迁移: v1 -> v2", &step_01},
        Step{"数据库迁移: v2 -> v3", &step_02},
        Step{"数据库迁移: v3 -> v4", &step_03},
        Step{"数据库迁移: v4 -> v5", &step_04},
        Step{"数据库迁移: v5 -> v6 (修复 FTS 触发器级联)", &step_05},
        Step{"数据库迁移: v6 -> v7 (笔记模板)", &step_06},
        Step{"数据库迁移: v7 -> v8 (notes.pdf_path)", &step_07},
        Step{"数据库迁移: v8 -> v9 (pdf_path → source_file_path + source_file_type)", &step_08},
        Step{"数据库迁移: v9 -> v10 (自愈 source_file_path / source_file_type)", &step_09},
        Step{"数据库迁移: v10 -> v11（同步历史表）", &step_10},
        Step{"数据库迁移: v11 -> v12（待办任务）", &step_11},
        Step{"数据库迁移: v12 -> v13 (notes 新增 content_html 备份字段)", &step_12},
        Step{"数据库迁移: v13 -> v14 (notes.content HTML → Markdown)", &step_13},
        Step{"数据库迁移: v14 -> v15 (tasks 定时提醒字段)", &step_14},
        Step{"数据库迁移: v15 -> v16 (补 note_links.source_id 索引)", &step_15},
        Step{"数据库迁移: v16 -> v17 (notes.title_normalized + 索引)", &step_16},
        Step{"数据库迁移: v17 -> v18 (tasks 循环提醒字段)", &step_17},
        Step{"数据库迁移: v18 -> v19 (prompt_templates + 内置模板)", &step_18},
        Step{"数据库迁移: v19 -> v20 (ai_messages.skill_calls_json)", &step_19},
        Step{"数据库迁移: v20 -> v21 (notes.is_hidden)", &step_20},
        Step{"数据库迁移: v21 -> v22 (notes.content_hash)", &step_21},
        Step{"数据库迁移: v22 -> v23 (notes 加密字段 + vault 基础)", &step_22},
        Step{"数据库迁移: v23 -> v24 (T-024 同步 V1: sync_backends + sync_remote_state)", &step_23},
        Step{"数据库迁移: v24 -> v25", &step_24},
        Step{"数据库迁移: v25 -> v26", &step_25},
        Step{"数据库迁移: v26 -> v27 (tasks 新增 source_batch_id)", &step_26},
        Step{"数据库迁移: v27 -> v28 (外部 .md 双向同步: note_url_mapping + last_writeback_mtime)",
             &step_27},
        Step{"数据库迁移: v28 -> v29 (笔记 content 绝对资产路径 → vl-asset://)", &step_28},
        Step{"数据库迁移: v29 -> v30 (待办分类: task_categories + tasks.category_id)", &step_29},
        Step{"数据库迁移: v30 -> v31 (notes.sort_order 自定义排序)", &step_30},
        Step{"数据库迁移: v31 -> v32 (tasks.parent_task_id 子任务)", &step_31},
        Step{"数据库迁移: v32 -> v33 (mcp_servers 外部 MCP 注册表)", &step_32},
        Step{"数据库迁移: v33 -> v34 (闪卡 + FSRS 复习)", &step_33},
        Step{"数据库迁移: v34 -> v35 (folders.color 自定义颜色)", &step_34},
        Step{"数据库迁移: v35 -> v36 (notes.stable_uuid 多端稳定标识)", &step_35},
        Step{"数据库迁移: v36 -> v37 (note_attachments 索引表 - sidecar CAS)", &step_36},
        Step{"数据库迁移: v37 -> v38 (notes.attachment_scan_at 增量扫描标记)", &step_37},
        Step{"数据库迁移: v38 -> v39 (tags.parent_id 树形结构支持)", &step_38},
        Step{"数据库迁移: v39 -> v40 (tasks.kanban_stage 工作流看板)", &step_39},
        Step{"数据库迁移: v40 -> v41 (projects 表 + tasks.project_id / start_date)", &step_40},
        Step{"数据库迁移: v41 -> v42 (projects 跨端同步：stable_uuid + is_deleted + "
             "sync_remote_state_project)",
             &step_41},
        Step{"数据库迁移: v42 -> v43 (tasks 跨端同步：stable_uuid + is_deleted + "
             "sync_remote_state_task)",
             &step_42},
        Step{"数据库迁移: v43 -> v44 (task_categories.stable_uuid 跨端识别)", &step_43},
        Step{"数据库迁移: v44 -> v45 (tags.sort_order 自定义排序)", &step_44},
        Step{"数据库迁移: v45 -> v46 (ai_conversations.scope_folder_id 文件夹范围问答)", &step_45},
        Step{"数据库迁移: v46 -> v47 (定时推送 push_jobs / push_run_logs)", &step_46},
        Step{"数据库迁移: v47 -> v48 (脚本插件已撤销，空迁移占位)", &step_47},
        Step{"数据库迁移: v48 -> v49 (修复附件链接 vl-asset:// URL 裸空格)", &step_48},
        Step{"数据库迁移: v49 -> v50 (AI 对话角色预设)", &step_49},
        Step{"数据库迁移: v50 -> v51 (max_context 默认值 32000 -> 128000，Ollama 除外)", &step_50},
        Step{"数据库迁移: v51 -> v52 (notes.note_type + search_text — 白板笔记)", &step_51},
        Step{"数据库迁移: v52 -> v53 (FTS external-content 一致性：fts_body 生成列)", &step_52},
        Step{"数据库迁移: v53 -> v54 (笔记素材路径全量归一化 → vl-asset://<相对路径>)", &step_53},
        Step{"数据库迁移: v54 -> v55 (日记脱离日期文件夹，修「看着空、删了却带走日记」)", &step_54},
        Step{"数据库迁移: v55 -> v56 (notes.is_scratch 临时编辑标记)", &step_55},
        Step{"数据库迁移: v56 -> v57 (note_snapshots 内容快照)", &step_56},
        Step{"数据库迁移: v57 -> v58 (note_snapshots.target_path 内嵌白板)", &step_57},
        Step{"数据库迁移: v58 -> v59 (API Key 加密入库)", &step_58},
        Step{"数据库迁移: v59 -> v60 (Excel 二维数据集)", &step_59},
        Step{"数据库迁移: v60 -> v61 (ai_models.max_tokens)", &step_60},
        Step{"数据库迁移: v61 -> v62 (模型服务接入 provdeck)", &step_61},
        Step{"数据库迁移: v62 -> v63 (ai_messages.turn_meta_json)", &step_62},
        Step{"数据库迁移: v63 -> v64 (回填 notes / tasks 缺失的 stable_uuid)", &step_63},
        Step{"数据库迁移: v64 -> v65 (task_attachments)", &step_64},
        Step{"数据库迁移: v65 -> v66 (task_categories.parent_id 多级分类)", &step_65},
        Step{"数据库迁移: v66 -> v67 (tasks.snooze_until 稍后提醒)", &step_66},
        Step{"数据库迁移: v67 -> v68 (同步后端 last_error + 凭据加密)", &step_67},
        Step{"数据库迁移: v68 -> v69 (字数改为编辑器口径)", &step_68},
        Step{"数据库迁移: v69 -> v70 (AI 会话置顶)", &step_69},
        Step{"数据库迁移: v70 -> v71 (记录笔记移动文件夹的时间)", &step_70},
        Step{"数据库迁移: v71 -> v72 (闪卡 / 提示词 / 笔记模板加入多端同步)", &step_71},
        Step{"数据库迁移: v72 -> v73 (文件夹加入多端同步)", &step_72},
    }};
    // The table is built at the first call and lives until the program ends, so the reference can
    // be kept. A file at version 70 still needs entries 70, 71 and 72.
    return table;
}

}  // namespace velmora::database::schema
