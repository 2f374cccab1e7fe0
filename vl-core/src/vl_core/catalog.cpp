// The catalogue data (names, descriptions, argument fields in declaration
// order) and the derivation of the advertised JSON Schemas.
#include "vl_core/catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "vl_core/tools.h"

namespace vl_core {

namespace {

using nlohmann::ordered_json;

// The split between tools that only look things up and tools that change data. It is read by
// read_tool_names() and is_write_tool() alone; tool_router() does not copy it into the table
// entries, so the kind of a tool has to be asked for by name.
enum class ToolKind { Read, Write };

// One advertised tool. The strings are literals, so the pointers stay valid for the whole run and
// rows can be constexpr. A row's position matters as well as its content: the schemas and the
// handler of a tool are found by the same index.
struct ToolRow {
    const char* name;
    ToolKind kind;
    // Matched by text against FieldRow::record. A name that matches no field row still compiles,
    // but its schema then comes out without a "properties" member.
    const char* record;  // argument record, nullptr for a tool without arguments
    const char* description;
};

// Registration order.
constexpr ToolRow kTools[] = {
    {"ping", ToolKind::Read, nullptr,
     "健康检查。返回 'pong' + sidecar 版本。用于客户端验证 MCP server 已就绪。"},
    {"search_notes", ToolKind::Read, "SearchNotesArgs",
     "全文搜索本地Velmora笔记（FTS5 + LIKE 兜底）。自动过滤回收站 / 隐藏 / "
     "加密笔记。返回命中列表（id / title / snippet / updated_at）的 JSON。"},
    {"get_note", ToolKind::Read, "GetNoteArgs",
     "按 id 或 stable_id 读取单条笔记的完整内容（返回 JSON）。数字 id 每台电脑不同，跨设备请用 "
     "stable_id。加密笔记的 content 会被替换为占位符（不泄露密文）。隐藏笔记拒绝访问，返回错误。"},
    {"list_tags", ToolKind::Read, nullptr,
     "列出所有标签，附带每个标签下的笔记数（按笔记数降序）。已删除笔记不计入 count。"},
    {"search_by_tag", ToolKind::Read, "SearchByTagArgs",
     "按标签名筛选笔记列表，按更新时间降序。自动过滤回收站 / 隐藏 / 加密笔记。"},
    {"get_backlinks", ToolKind::Read, "GetBacklinksArgs",
     "获取目标笔记的所有反向链接（哪些笔记 [[链接]] 到了它）。隐藏 / 已删除的源笔记不计入。"},
    {"list_daily_notes", ToolKind::Read, "ListDailyArgs",
     "列出最近 N 天的日记（is_daily=1 的笔记），按 daily_date 降序。默认最近 7 天、最多 30 条。"},
    {"list_tasks", ToolKind::Read, "ListTasksArgs",
     "列出主任务（不含子任务），可按 status / keyword 过滤。排序：priority ASC → due_date NULLS "
     "LAST → updated_at DESC。status: 0=todo, 1=done。"},
    {"get_prompt", ToolKind::Read, "GetPromptArgs",
     "按 id 或 builtin_code 取一条提示词模板（Prompt Library）。二选一传参，至少一个；同时传以 id "
     "优先。"},
    {"list_prompts", ToolKind::Read, nullptr,
     "列出所有 Prompt 模板的索引（id / title / description / builtin_code / enabled），不返回完整 "
     "prompt 内容（太长，按需 get_prompt(id) 取）。内置在前，按 sort_order 排序。"},
    {"list_subtasks", ToolKind::Read, "ListSubtasksArgs",
     "列出指定主任务的子任务（parent_task_id = X 的所有 tasks）。配合 list_tasks "
     "看主任务进度。排序：未完成在前，priority ASC，created_at ASC。"},
    {"list_templates", ToolKind::Read, nullptr,
     "列出所有笔记模板（会议记录 / 读书笔记 / 周报 等内置 + 用户自建）。配合 "
     "create_note_from_template 用来按模板建笔记。"},
    {"list_trash", ToolKind::Read, "ListTrashArgs",
     "列出回收站里的笔记（is_deleted=1，按删除时间倒序）。配合 restore_note_from_trash 还原。隐藏 "
     "/ 加密笔记不暴露。"},
    {"list_recent_notes", ToolKind::Read, "ListRecentArgs",
     "列出最近更新的笔记（按 updated_at "
     "降序），不限文件夹和标签。用于「我最近写了啥」这类无关键词查询。自动过滤回收站 / 隐藏 / "
     "加密。"},
    {"list_folders", ToolKind::Read, nullptr,
     "列出所有文件夹（含层级 parent_id 和未删除笔记数）。按 sort_order 排序。LLM "
     "决定把笔记放哪个文件夹前先看这个。"},
    {"list_notes_by_folder", ToolKind::Read, "ListNotesByFolderArgs",
     "按文件夹 id 列笔记（folder_id=null 表示未分类）。可选 include_descendants "
     "递归子文件夹。自动过滤回收站 / 隐藏 / 加密笔记。"},
    {"move_notes_batch", ToolKind::Write, "MoveNotesBatchArgs",
     "批量把多条笔记移动到目标文件夹（folder_id=null 移到未分类）。只改 folder_id，不动 "
     "updated_at（避免大量笔记被冒泡到最近更新）。仅 --writable 模式可用。返回受影响行数。"},
    {"create_folder", ToolKind::Write, "CreateFolderArgs",
     "创建新文件夹。parent_id=null 表示顶级。仅 --writable 模式可用。返回 {id, name}。"},
    {"rename_folder", ToolKind::Write, "RenameFolderArgs",
     "重命名文件夹（先 list_folders 取 id）。仅 --writable 模式可用。返回 {id, name}。"},
    {"move_folder", ToolKind::Write, "MoveFolderArgs",
     "把文件夹移到另一个父文件夹下（parent_id=null 移到顶级）。不能移到自身或自己的子孙下。仅 "
     "--writable 模式可用。返回 {id, parent_id}。"},
    {"reorder_folders", ToolKind::Write, "ReorderFoldersArgs",
     "调整同一父文件夹下兄弟文件夹的显示顺序：ordered_ids "
     "按期望顺序传入（第一个排最前），必须全部属于同一个父文件夹。建议传入该父文件夹下的全部子文件"
     "夹，漏传的会排在后面。仅 --writable 模式可用。返回 {count}。"},
    {"create_note_from_template", ToolKind::Write, "CreateNoteFromTemplateArgs",
     "按模板建笔记。title 不传则自动用「模板名 · YYYY-MM-DD」。仅 --writable 模式可用。返回 {id, "
     "title}。"},
    {"restore_note_from_trash", ToolKind::Write, "RestoreNoteArgs",
     "把回收站里的笔记还原（is_deleted: 1 → 0）。仅 --writable 模式可用。"},
    {"delete_note", ToolKind::Write, "DeleteNoteArgs",
     "把笔记软删到回收站（is_deleted=1）。原数据仍在，可在主应用 UI "
     "回收站恢复。拒绝删除加密笔记。仅 --writable 模式可用。这是 LLM "
     "处理「创建错了」/「不要这条了」的标准撤销方式。"},
    {"remove_tag_from_note", ToolKind::Write, "RemoveTagArgs",
     "撤回笔记的某个标签（仅删 note_tags 关联，不删 tags 表里的标签本身）。仅 --writable "
     "模式可用。LLM 处理「加错标签」时用。"},
    {"create_task", ToolKind::Write, "CreateTaskArgs",
     "创建一个新任务（主任务，不带子任务）。priority: 0=紧急/1=普通(默认)/2=低；status 自动 "
     "0=todo。仅 --writable 模式可用。返回 {id, title}。"},
    {"update_task", ToolKind::Write, "UpdateTaskArgs",
     "更新任务字段或标记完成。所有字段都可选，只更新传入的。mark_done=true → 同时设 status=1 + "
     "completed_at=now；mark_done=false → 重置为未完成。仅 --writable 模式可用。"},
    {"create_note", ToolKind::Write, "CreateNoteArgs",
     "创建一条新笔记（仅 --writable 模式可用）。自动同步 title_normalized / content_hash / FTS5 "
     "索引。返回 {id, title} JSON。"},
    {"update_note", ToolKind::Write, "UpdateNoteArgs",
     "按 id 更新笔记。title / content / folder_id 都是可选，只更新传入的字段。会拒绝改加密笔记。仅 "
     "--writable 模式可用。"},
    {"add_tag_to_note", ToolKind::Write, "AddTagArgs",
     "给笔记加标签（标签不存在自动创建）。仅 --writable 模式可用。返回 {tag_id, note_id, "
     "created_tag} JSON。"},
};

// The JSON shapes an argument can take. The Optional forms add "null" to the advertised type,
// nothing more; whether a field may be left out is decided by FieldRow::required. The two are set
// separately in each row and have to agree: in kFields every Optional form has required false and
// the other forms have it true.
enum class FieldForm {
    Text,
    OptionalText,
    Integer,
    OptionalInteger,
    // Advertised as an integer or null with a minimum of 0. The upper limits are stated only in
    // the description texts, so the schema itself does not carry a maximum.
    OptionalCount,
    OptionalFlag,
    IntegerList,
};

// One argument of one record. Rows with the same record text together make up the input schema of
// that tool, and their relative order becomes the order of the properties.
struct FieldRow {
    const char* record;
    const char* name;
    FieldForm form;
    // True puts the name in the schema's "required" list; false gives the property a null default
    // instead.
    bool required;
    const char* description;
};

// The fields of every argument record, records in the registration order of
// their tools and fields in declaration order.
constexpr FieldRow kFields[] = {
    {"SearchNotesArgs", "query", FieldForm::Text, true,
     "搜索关键词，支持中英文混合；空格分隔多个词（AND 逻辑）。\nFTS5 优先，无结果自动降级到 LIKE "
     "模糊匹配。"},
    {"SearchNotesArgs", "limit", FieldForm::OptionalCount, false,
     "返回结果数上限，默认 20，最大 100"},
    {"GetNoteArgs", "id", FieldForm::OptionalInteger, false,
     "笔记 id，从 search_notes 的结果中取。与 stable_id 二选一"},
    {"GetNoteArgs", "stable_id", FieldForm::OptionalText, false,
     "跨设备不变的笔记 ID（结果里的 stable_id）。之前记下的笔记换了电脑，用这个找"},
    {"SearchByTagArgs", "tag", FieldForm::Text, true, "标签名（精确匹配，区分大小写）"},
    {"SearchByTagArgs", "limit", FieldForm::OptionalCount, false,
     "返回结果数上限，默认 30，最大 100"},
    {"GetBacklinksArgs", "id", FieldForm::Integer, true,
     "目标笔记 id（要查\"哪些笔记链接到了我\"）"},
    {"ListDailyArgs", "days", FieldForm::OptionalInteger, false, "最近多少天，默认 7"},
    {"ListDailyArgs", "limit", FieldForm::OptionalCount, false, "上限条数，默认 30"},
    {"ListTasksArgs", "status", FieldForm::OptionalInteger, false,
     "任务状态过滤：0=todo / 1=done。不传则全部"},
    {"ListTasksArgs", "keyword", FieldForm::OptionalText, false,
     "关键词模糊匹配 title / description"},
    {"ListTasksArgs", "limit", FieldForm::OptionalCount, false, "返回数上限，默认 50，最大 200"},
    {"GetPromptArgs", "id", FieldForm::OptionalInteger, false,
     "提示词模板 id（与 builtin_code 二选一）"},
    {"GetPromptArgs", "builtin_code", FieldForm::OptionalText, false,
     "内置模板代码（与 id 二选一），如 \"summarize\" / \"translate\" 等"},
    {"ListSubtasksArgs", "parent_task_id", FieldForm::Integer, true, "父任务 id"},
    {"ListSubtasksArgs", "limit", FieldForm::OptionalCount, false, "上限条数，默认 50，最大 200"},
    {"ListTrashArgs", "limit", FieldForm::OptionalCount, false, "上限条数，默认 30，最大 100"},
    {"ListRecentArgs", "limit", FieldForm::OptionalCount, false, "上限条数，默认 20，最大 100"},
    {"ListNotesByFolderArgs", "folder_id", FieldForm::OptionalInteger, false,
     "文件夹 id；不传或 null 表示「未分类」（folder_id IS NULL）"},
    {"ListNotesByFolderArgs", "include_descendants", FieldForm::OptionalFlag, false,
     "是否包含子文件夹下的笔记，默认 false（只取直接子项）"},
    {"ListNotesByFolderArgs", "limit", FieldForm::OptionalCount, false,
     "上限条数，默认 50，最大 200"},
    {"MoveNotesBatchArgs", "ids", FieldForm::IntegerList, true, "要移动的笔记 id 列表"},
    {"MoveNotesBatchArgs", "folder_id", FieldForm::OptionalInteger, false,
     "目标文件夹 id；不传或 null 表示移到「未分类」"},
    {"CreateFolderArgs", "name", FieldForm::Text, true, "文件夹名称（必填，前后空白会被 trim）"},
    {"CreateFolderArgs", "parent_id", FieldForm::OptionalInteger, false,
     "父文件夹 id；不传或 null 表示创建顶级文件夹"},
    {"RenameFolderArgs", "id", FieldForm::Integer, true, "文件夹 id（从 list_folders 取）"},
    {"RenameFolderArgs", "name", FieldForm::Text, true, "新名称（必填，前后空白会被 trim）"},
    {"MoveFolderArgs", "id", FieldForm::Integer, true, "要移动的文件夹 id"},
    {"MoveFolderArgs", "parent_id", FieldForm::OptionalInteger, false,
     "新的父文件夹 id；不传或 null 表示移到顶级"},
    {"ReorderFoldersArgs", "ordered_ids", FieldForm::IntegerList, true,
     "同一父文件夹下的兄弟文件夹 id，按期望的显示顺序排列（第一个排最前）"},
    {"CreateNoteFromTemplateArgs", "template_id", FieldForm::Integer, true,
     "模板 id（从 list_templates 取）"},
    {"CreateNoteFromTemplateArgs", "title", FieldForm::OptionalText, false,
     "新笔记标题（不传则用模板 name + 当前日期）"},
    {"CreateNoteFromTemplateArgs", "folder_id", FieldForm::OptionalInteger, false,
     "目标文件夹 id；不传则进未分类"},
    {"RestoreNoteArgs", "id", FieldForm::Integer, true, "回收站里笔记的 id"},
    {"DeleteNoteArgs", "id", FieldForm::Integer, true, "笔记 id"},
    {"RemoveTagArgs", "note_id", FieldForm::Integer, true, "笔记 id"},
    {"RemoveTagArgs", "tag", FieldForm::Text, true, "标签名"},
    {"CreateTaskArgs", "title", FieldForm::Text, true, "任务标题（必填）"},
    {"CreateTaskArgs", "description", FieldForm::OptionalText, false, "描述（可选）"},
    {"CreateTaskArgs", "priority", FieldForm::OptionalInteger, false,
     "优先级：0=紧急 / 1=普通(默认) / 2=低"},
    {"CreateTaskArgs", "important", FieldForm::OptionalFlag, false,
     "是否重要（艾森豪威尔矩阵的\"重要性\"维度），默认 false"},
    {"CreateTaskArgs", "due_date", FieldForm::OptionalText, false, "截止日期，格式 YYYY-MM-DD"},
    {"UpdateTaskArgs", "id", FieldForm::Integer, true, "任务 id"},
    {"UpdateTaskArgs", "title", FieldForm::OptionalText, false, "新标题（不传则不变）"},
    {"UpdateTaskArgs", "description", FieldForm::OptionalText, false, "新描述"},
    {"UpdateTaskArgs", "priority", FieldForm::OptionalInteger, false, "新优先级"},
    {"UpdateTaskArgs", "important", FieldForm::OptionalFlag, false, "新重要性"},
    {"UpdateTaskArgs", "due_date", FieldForm::OptionalText, false,
     "新截止日期，格式 YYYY-MM-DD；显式传 null 不支持，要清空请去主应用 UI"},
    {"UpdateTaskArgs", "mark_done", FieldForm::OptionalFlag, false,
     "是否标记完成。true → status=1 + completed_at=now；false → status=0 + completed_at=null"},
    {"CreateNoteArgs", "title", FieldForm::Text, true, "笔记标题（必填，不能为空字符串）"},
    {"CreateNoteArgs", "content", FieldForm::Text, true,
     "笔记正文（HTML 或 Markdown 都行，主应用前端用 TipTap 渲染）"},
    {"CreateNoteArgs", "folder_id", FieldForm::OptionalInteger, false,
     "可选：归属文件夹 id。不传则进\"未分类\""},
    {"UpdateNoteArgs", "id", FieldForm::Integer, true, "笔记 id"},
    {"UpdateNoteArgs", "title", FieldForm::OptionalText, false, "新标题（不传则保持不变）"},
    {"UpdateNoteArgs", "content", FieldForm::OptionalText, false, "新内容（不传则保持不变）"},
    {"UpdateNoteArgs", "folder_id", FieldForm::OptionalInteger, false,
     "新文件夹 id（不传则保持不变）。\n限制：暂不支持把笔记\"移回未分类\"，需要的话请在主应用 UI "
     "操作"},
    {"AddTagArgs", "note_id", FieldForm::Integer, true, "笔记 id"},
    {"AddTagArgs", "tag", FieldForm::Text, true, "标签名（不存在会自动创建）"},
};

// Ties a tool name to the function that runs it. The name is there for the compile-time check
// against kTools; tool_router() takes only the handler from the row.
struct HandlerRow {
    const char* name;
    ToolHandler handler;
};

// Parallel to kTools: row i here serves row i there. A new tool needs a row in both tables at the
// same position, otherwise the build stops at one of the assertions below.
constexpr HandlerRow kHandlers[] = {
    {"ping", &ping},
    {"search_notes", &tools::search_notes},
    {"get_note", &tools::get_note},
    {"list_tags", &tools::list_tags},
    {"search_by_tag", &tools::search_by_tag},
    {"get_backlinks", &tools::get_backlinks},
    {"list_daily_notes", &tools::list_daily_notes},
    {"list_tasks", &tools::list_tasks},
    {"get_prompt", &tools::get_prompt},
    {"list_prompts", &tools::list_prompts},
    {"list_subtasks", &tools::list_subtasks},
    {"list_templates", &tools::list_templates},
    {"list_trash", &tools::list_trash},
    {"list_recent_notes", &tools::list_recent_notes},
    {"list_folders", &tools::list_folders},
    {"list_notes_by_folder", &tools::list_notes_by_folder},
    {"move_notes_batch", &tools::move_notes_batch},
    {"create_folder", &tools::create_folder},
    {"rename_folder", &tools::rename_folder},
    {"move_folder", &tools::move_folder},
    {"reorder_folders", &tools::reorder_folders},
    {"create_note_from_template", &tools::create_note_from_template},
    {"restore_note_from_trash", &tools::restore_note_from_trash},
    {"delete_note", &tools::delete_note},
    {"remove_tag_from_note", &tools::remove_tag_from_note},
    {"create_task", &tools::create_task},
    {"update_task", &tools::update_task},
    {"create_note", &tools::create_note},
    {"update_note", &tools::update_note},
    {"add_tag_to_note", &tools::add_tag_to_note},
};

constexpr std::size_t kToolCount = std::size(kTools);
// Equal lengths are needed because the name check below runs over kToolCount rows only, and would
// not notice surplus handlers at the end.
static_assert(std::size(kHandlers) == kToolCount);

// Compares the two tables row by row during compilation. The names are wrapped in string_view so
// that their characters are compared, not the addresses of the literals. The check covers the
// names only: a row with the right name but the function of another tool passes.
constexpr bool handlers_follow_tools() {
    for (std::size_t i = 0; i < kToolCount; ++i)
        if (std::string_view(kTools[i].name) != std::string_view(kHandlers[i].name)) return false;
    return true;
}
static_assert(handlers_follow_tools(), "kHandlers must list the tools in registration order");

// The type of a nullable value as a two-element array: type_pair("integer") gives
// ["integer","null"].
ordered_json type_pair(const char* base) {
    return ordered_json::array({base, "null"});
}

// The property schema of one field, members in the order they are added.
ordered_json property_schema(const FieldRow& f) {
    // ordered_json keeps members in insertion order, so the sequence of assignments below is
    // visible in the output. For the "limit" of SearchNotesArgs it gives type ["integer","null"],
    // format "uint", minimum 0, the description, then default null.
    ordered_json p = ordered_json::object();
    // There is no default branch: a new FieldForm needs its own case, or its properties would be
    // advertised without a "type".
    switch (f.form) {
        case FieldForm::Text:
            p["type"] = "string";
            break;
        case FieldForm::OptionalText:
            p["type"] = type_pair("string");
            break;
        case FieldForm::Integer:
            p["type"] = "integer";
            p["format"] = "int64";
            break;
        case FieldForm::OptionalInteger:
            p["type"] = type_pair("integer");
            p["format"] = "int64";
            break;
        case FieldForm::OptionalCount:
            p["type"] = type_pair("integer");
            p["format"] = "uint";
            p["minimum"] = 0;
            break;
        case FieldForm::OptionalFlag:
            p["type"] = type_pair("boolean");
            break;
        case FieldForm::IntegerList:
            p["type"] = "array";
            // Each inner pair starts with a string, so the library reads the braces as an object
            // with two members and not as nested arrays.
            p["items"] = ordered_json{{"type", "integer"}, {"format", "int64"}};
            break;
    }
    p["description"] = f.description;
    // The null default goes with the nullable type set in the switch; a required field gets no
    // "default" member at all.
    if (!f.required) p["default"] = nullptr;
    return p;
}

// Builds the schema of one argument record by scanning all of kFields, or the short form for a
// null record. Members appear as type, properties, required, title, $schema. For CreateFolderArgs
// the properties are name and parent_id, and required is ["name"].
ordered_json derive_schema(const char* record) {
    ordered_json schema = ordered_json::object();
    schema["type"] = "object";
    // Tools without arguments get just the type and an empty "properties" object, with no title or
    // $schema. This test must come before the loop, since strcmp cannot take a null pointer.
    if (!record) {
        schema["properties"] = ordered_json::object();
        return schema;
    }
    for (const FieldRow& f : kFields) {
        // The record names are separate literals in two tables, so their text is compared; equal
        // text does not guarantee equal addresses.
        if (std::strcmp(f.record, record) != 0) continue;
        // Indexing creates "properties" as an object on the first matching field, which also
        // places it ahead of "required".
        schema["properties"][f.name] = property_schema(f);
        // The array comes into being with the first push_back. A record with optional fields only,
        // such as ListDailyArgs, therefore has no "required" member instead of an empty list.
        if (f.required) schema["required"].push_back(f.name);
    }
    schema["title"] = record;
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    return schema;
}

// A copy whose objects, at every depth, list their members by name.
ordered_json sorted_by_name(const ordered_json& value) {
    // Elements keep their positions, because order carries meaning in lists such as "required";
    // only objects found inside the elements are rearranged.
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& v : value) out.push_back(sorted_by_name(v));
        return out;
    }
    // Strings, numbers, booleans and null have no members to sort and end the recursion.
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // Plain byte order, so a derived schema with all its members comes out as $schema, properties,
    // required, title, type. The properties are sorted too, and lose their declaration order.
    std::sort(keys.begin(), keys.end());
    // Created explicitly as an object so that an empty one, like the "properties" of ping, stays
    // {} and does not turn into null.
    ordered_json out = ordered_json::object();
    for (const auto& k : keys) out[k] = sorted_by_name(value.at(k));
    return out;
}

// The same schema in two member orders. Both documents are const behind shared pointers, so
// several holders can use one copy without any of them altering it for the others.
struct DerivedSchemas {
    // Members in the order derive_schema() added them.
    std::shared_ptr<const ordered_json> insertion;
    // The result of sorted_by_name() on the other document.
    std::shared_ptr<const ordered_json> by_name;
};

// Schemas are derived once per thread and shared by every table built there.
const std::array<DerivedSchemas, kToolCount>& schemas_of_this_thread() {
    // The lambda runs on a thread's first call and later calls on that thread reuse the array. The
    // array is destroyed when its thread ends, so the returned reference must not be kept beyond
    // that or passed to a thread that may live longer.
    thread_local std::array<DerivedSchemas, kToolCount> schemas = [] {
        std::array<DerivedSchemas, kToolCount> out;
        std::shared_ptr<const ordered_json> empty_insertion, empty_by_name;
        for (std::size_t i = 0; i < kToolCount; ++i) {
            // All argumentless tools share one pair of documents. ping, at index 0, builds the
            // pair; list_tags, at index 3, is the first to reuse it.
            if (!kTools[i].record && empty_insertion) {
                out[i] = {empty_insertion, empty_by_name};
                continue;
            }
            auto schema = std::make_shared<const ordered_json>(derive_schema(kTools[i].record));
            auto sorted = std::make_shared<const ordered_json>(sorted_by_name(*schema));
            out[i] = {schema, sorted};
            // Both pointers are set together, which is why testing empty_insertion alone is enough
            // above.
            if (!kTools[i].record) {
                empty_insertion = schema;
                empty_by_name = sorted;
            }
        }
        return out;
    }();
    return schemas;
}

}  // namespace

// The order argument affects the schema only. The three outer members are written as name,
// description, inputSchema whichever order is asked for.
ordered_json ToolEntry::to_json(MemberOrder order) const {
    ordered_json tool = ordered_json::object();
    tool["name"] = name;
    tool["description"] = description;
    tool["inputSchema"] = input_schema(order);
    return tool;
}

// Appends without looking for an entry of the same name. With a duplicate, find() returns the
// earlier entry and remove() erases only that one, which brings the later one into view.
void ToolTable::add(ToolEntry entry) {
    entries_.push_back(std::move(entry));
}

// A linear search that returns null for an unknown name. The pointer refers to an element inside
// entries_, so a later add() or remove() on this table can invalidate it; use it before changing
// the table.
const ToolEntry* ToolTable::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

// Returns false and leaves the table alone if the name is unknown. Otherwise the entries behind
// the erased one move up, so the registration order of the rest is kept.
bool ToolTable::remove(std::string_view name) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const ToolEntry& e) { return e.name == name; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// Sorts a copy, so entries_ itself stays in registration order. In a full table add_tag_to_note
// comes first here although it is registered last.
std::vector<ToolEntry> ToolTable::list() const {
    std::vector<ToolEntry> out = entries_;
    std::sort(out.begin(), out.end(),
              [](const ToolEntry& a, const ToolEntry& b) { return a.name < b.name; });
    return out;
}

// Gives registration order, unlike list(), which sorts by name.
std::vector<std::string> ToolTable::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

// Builds a new table with every tool, write tools included, on each call. Removing entries from
// one table does not affect another, and a caller that must not offer write tools has to take them
// out itself.
ToolTable tool_router() {
    const auto& schemas = schemas_of_this_thread();
    ToolTable table;
    for (std::size_t i = 0; i < kToolCount; ++i) {
        // Index i refers to the same tool in all three arrays, which the static assertions and
        // schemas_of_this_thread() ensure. The two schema pointers have the same type, so swapping
        // them would still compile and would exchange the two member orders.
        table.add(ToolEntry{kTools[i].name, kTools[i].description, schemas[i].insertion,
                            schemas[i].by_name, kHandlers[i].handler});
    }
    return table;
}

// Built on the first call and then shared by all threads, since initialisation of a function-local
// static is synchronised. It reflects kTools, so removing a tool from a ToolTable does not change
// it.
const std::set<std::string>& read_tool_names() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const ToolRow& t : kTools)
            if (t.kind == ToolKind::Read) out.insert(t.name);
        return out;
    }();
    return names;
}

// False means either a read tool or a name that kTools does not contain. A caller that must tell
// these apart needs a second lookup, for instance in read_tool_names().
bool is_write_tool(std::string_view name) {
    for (const ToolRow& t : kTools)
        if (name == t.name) return t.kind == ToolKind::Write;
    return false;
}

// Uses neither the context nor the arguments, so the reply is the same for any input. The version
// in the text is part of the literal and changes only when this line is edited.
ToolResult ping(const ToolContext&, const nlohmann::json&) {
    return std::string("pong (vl-core v1.0.0)");
}

}  // namespace vl_core
