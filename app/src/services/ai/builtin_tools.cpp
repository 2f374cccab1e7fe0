/*
 * Answers a chat model's tool calls from the database. execute_tool picks a handler by name;
 * handlers with arguments read them into plain values, query the database and return text, mostly
 * one-line JSON from compact. The folder scope goes from execute_tool into search_notes, get_note
 * and find_related, where no value means no restriction. Errors pass up as they are, while
 * successful text is cut on the way out. parse_tool_args stands apart, preparing arguments for
 * calls that execute_tool does not run.
 */
#include "services/ai/builtin_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "database/dataset_query.h"
#include "database/link_queries.h"
#include "database/notes.h"
#include "database/tags.h"
#include "database/tasks.h"
#include "services/ai/retrieval.h"
#include "services/ai/tool_list.h"
#include "services/dataset.h"
#include "util/local_time.h"
#include "util/strict_json.h"
#include "vl_core/in_list.h"
#include "vl_core/json_describe.h"
#include "vl_core/json_input.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::skills {

namespace {

namespace sj = util::strict_json;
using Json = nlohmann::ordered_json;

// Backlink ids bound in one scope lookup; SQLite refuses statements with
// more than 32766 parameters.
constexpr std::size_t kScopeLookupChunk = 500;

// An indent of -1 gives a single line, and with ASCII escaping off Chinese text stays UTF-8. The
// replace handler matters for note text with broken UTF-8: the default one would throw from dump,
// this one writes U+FFFD for the bad bytes.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AppError args_error(std::string_view tool, const sj::ReadError& e) {
    return AppError::custom(fmt::format("{} 参数非法: {}", tool, e.text()));
}

// Reads one record from the whole text; trailing text is refused.
template <class OnField>
sj::Result<void> read_args(std::string_view text, std::string_view record,
                           std::span<const sj::Field> fields, OnField on_field) {
    // on_field gets the index into `fields` and must consume that field's value from this same
    // reader, or the record reader would go on from the wrong place. Unknown keys do not fail the
    // call.
    sj::Reader reader(text);
    auto ok = sj::read_record_or_array(reader, record, fields, sj::UnknownFields::Ignore,
                                       [&](std::size_t i) { return on_field(reader, i); });
    if (!ok) return ok;
    return reader.finish();
}

struct SearchNotesArgs {
    std::string query;
    std::optional<std::uint32_t> limit;
};

sj::Result<SearchNotesArgs> read_search_args(std::string_view text) {
    static constexpr sj::Field kFields[] = {{"query", true}, {"limit", false}};
    SearchNotesArgs args;
    auto ok = read_args(text, "struct SearchNotesArgs", kFields,
                        [&](sj::Reader& r, std::size_t i) -> sj::Result<void> {
                            // Index 0 is query and 1 is limit, after the order of kFields; a field
                            // added or moved there needs its branch changed here.
                            if (i == 0) {
                                args.query = TRY(sj::read_string(r));
                            } else {
                                args.limit = TRY(sj::read_optional(r, sj::read_u32));
                            }
                            return {};
                        });
    if (!ok) return std::unexpected(ok.error());
    return args;
}

// Shared by get_note and find_related, whose single argument differs in its key, so the field
// table is built per call. TRY inside the lambda leaves only the lambda; the error comes back
// through ok.
sj::Result<std::int64_t> read_id_args(std::string_view text, std::string_view record,
                                      std::string_view key) {
    const sj::Field fields[] = {{key, true}};
    std::int64_t id = 0;
    auto ok = read_args(text, record, fields, [&](sj::Reader& r, std::size_t) -> sj::Result<void> {
        id = TRY(sj::read_i64(r));
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return id;
}

Result<std::string> search_notes(database::DbHandle& db, std::string_view args_json,
                                 const std::optional<std::vector<std::int64_t>>& scope) {
    auto args = read_search_args(args_json);
    if (!args) return std::unexpected(args_error("search_notes", args.error()));
    // Out-of-range limits are adjusted, not refused: a missing limit gives 5, 0 becomes 1 and 100
    // becomes 20.
    std::uint32_t limit = args->limit.value_or(kDefaultSearchLimit);
    limit = std::clamp<std::uint32_t>(limit, 1, kMaxSearchLimit);
    auto hits = TRY(ai::keyword_search_notes(db, args->query, limit, scope));
    // No hit is a success with a plain sentence, so callers cannot count on JSON from this tool.
    if (hits.empty()) return std::string("未找到相关笔记");
    Json list = Json::array();
    for (const auto& hit : hits) {
        Json item = Json::object();
        item["id"] = hit.id;
        item["title"] = hit.title;
        item["snippet"] = clean_snippet(hit.text);
        list.push_back(std::move(item));
    }
    return compact(Json{{"hits", std::move(list)}});
}

// A note without a folder is outside every scope, and an empty scope holds no note. Callers must
// first check that a scope is set, since having none means no restriction.
bool in_scope(const std::vector<std::int64_t>& scope, const std::optional<std::int64_t>& folder) {
    return folder && std::find(scope.begin(), scope.end(), *folder) != scope.end();
}

Result<std::string> get_note(database::DbHandle& db, std::string_view args_json,
                             const std::optional<std::vector<std::int64_t>>& scope) {
    auto id = read_id_args(args_json, "struct GetNoteArgs", "id");
    if (!id) return std::unexpected(args_error("get_note", id.error()));
    auto note = TRY(database::notes::get_note(db, *id));
    // A hidden note is behind the PIN of the hidden area: the model gets the
    // answer it would get for an id without a note, so ids cannot be walked
    // into that area.
    if (!note || note->is_hidden)
        return std::unexpected(AppError::custom(fmt::format("笔记 #{} 不存在", *id)));
    // Must stay after the hidden check: for a hidden note in another folder this message would
    // confirm that the note exists.
    if (scope && !in_scope(*scope, note->folder_id)) {
        return std::unexpected(AppError::custom(
            fmt::format("笔记 #{} 不在当前对话限定的文件夹范围内，无法读取。", *id)));
    }
    Json out = Json::object();
    out["id"] = note->id;
    out["title"] = note->title;
    out["content"] = note->content;
    out["folder_id"] = note->folder_id ? Json(*note->folder_id) : Json(nullptr);
    out["updated_at"] = note->updated_at;
    return compact(out);
}

Result<std::string> list_tags(database::DbHandle& db) {
    auto tags = TRY(database::tags::list_tags_with_counts(db));
    Json out = Json::array();
    for (const auto& tag : tags) {
        Json item = Json::object();
        item["id"] = tag.id;
        item["name"] = tag.name;
        item["note_count"] = tag.note_count;
        out.push_back(std::move(item));
    }
    return compact(out);
}

// The folder of each note id that still exists.
Result<std::map<std::int64_t, std::optional<std::int64_t>>> folders_of(
    database::DbHandle& db, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, std::optional<std::int64_t>> out;
    auto conn = TRY(database::lock_conn(db));
    // With 1201 ids the rounds take 500, 500 and 201; min keeps the last one inside the vector. An
    // empty list runs no statement.
    for (std::size_t from = 0; from < ids.size(); from += kScopeLookupChunk) {
        const std::size_t count = std::min(kScopeLookupChunk, ids.size() - from);
        // Gives "?1,?2,?3" for three ids. Numbering restarts at 1 in each round because each round
        // prepares its own statement; the ids themselves are bound, not written into the SQL.
        std::string markers;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) markers += ',';
            markers += fmt::format("?{}", i + 1);
        }
        auto stmt = TRY(conn->prepare(
            fmt::format("SELECT id, folder_id FROM notes WHERE id IN ({})", markers)));
        for (std::size_t i = 0; i < count; ++i)
            TRY(stmt.bind(static_cast<int>(i + 1), ids[from + i]));
        while (TRY(stmt.step())) {
            out[TRY(stmt.get<std::int64_t>(0))] = TRY(stmt.get<std::optional<std::int64_t>>(1));
        }
    }
    return out;
}

Result<std::string> find_related(database::DbHandle& db, std::string_view args_json,
                                 const std::optional<std::vector<std::int64_t>>& scope) {
    auto note_id = read_id_args(args_json, "struct FindRelatedArgs", "note_id");
    if (!note_id) return std::unexpected(args_error("find_related", note_id.error()));
    auto links = TRY(database::links::get_backlinks(db, *note_id));
    if (scope && !links.empty()) {
        std::vector<std::int64_t> ids;
        ids.reserve(links.size());
        for (const auto& l : links) ids.push_back(l.source_id);
        auto folders = TRY(folders_of(db, ids));
        // A source without an entry, such as a note deleted after the links were read, counts as
        // out of scope: with its folder unknown, the link is withheld.
        std::erase_if(links, [&](const database::links::NoteLink& l) {
            auto it = folders.find(l.source_id);
            return it == folders.end() || !in_scope(*scope, it->second);
        });
    }
    // Also reached when the scope filter removed every link, so the answer does not reveal that
    // links exist elsewhere. The shape matches the result built below.
    if (links.empty()) return std::string(R"({"backlinks":[]})");
    Json list = Json::array();
    for (const auto& l : links) {
        Json item = Json::object();
        item["source_id"] = l.source_id;
        item["source_title"] = l.source_title;
        item["context"] = l.context ? Json(*l.context) : Json(nullptr);
        list.push_back(std::move(item));
    }
    return compact(Json{{"backlinks", std::move(list)}});
}

// Cuts after the last slash or backslash: "a/b.csv" and "a\b.csv" both give "b.csv". A bare name
// comes back whole, and a trailing separator gives an empty text.
std::string file_part(std::string_view path) {
    auto at = path.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

Result<std::string> list_datasets(database::DbHandle& db) {
    // The ids are collected first so that the inner block can release conn before
    // load_dataset_with_fields gets the same handle; the lock is not held across the loop below.
    std::vector<std::int64_t> ids;
    {
        auto conn = TRY(database::lock_conn(db));
        auto rows = TRY(conn->query_rows<std::int64_t>(
            "SELECT id FROM datasets ORDER BY created_at DESC, id DESC LIMIT ?1", kListedDatasets));
        for (const auto& [id] : rows) ids.push_back(id);
    }
    if (ids.empty()) {
        return std::string(
            "当前没有已导入的二维表。用户需要先在笔记里打开一个 Excel/CSV "
            "附件、切到「数据集」标签页，表格才会入库。");
    }
    Json out = Json::array();
    for (std::int64_t id : ids) {
        auto schema = TRY(database::datasets::load_dataset_with_fields(db, id));
        Json columns = Json::array();
        for (const auto& f : schema.fields) {
            Json c = Json::object();
            c["name"] = f.name;
            c["type"] = f.inferred_type;
            c["role"] = f.semantic_role ? Json(*f.semantic_role) : Json(nullptr);
            // JSON has no number for NaN or infinity, so such a value is sent as null.
            c["completeness"] =
                std::isfinite(f.completeness) ? Json(f.completeness) : Json(nullptr);
            c["distinct_count"] = f.distinct_count;
            columns.push_back(std::move(c));
        }
        Json item = Json::object();
        item["dataset_id"] = schema.dataset.id;
        item["file"] = file_part(schema.dataset.source_path);
        item["sheet"] = schema.dataset.sheet_name;
        item["row_count"] = schema.dataset.row_count;
        item["columns"] = std::move(columns);
        out.push_back(std::move(item));
    }
    return compact(out);
}

// Feeds the unknown-tool message. kBuiltinToolNames and the chain of names in execute_tool are
// separate, so a new tool has to be entered in both.
std::string available_tools() {
    std::string out;
    for (std::size_t i = 0; i < kBuiltinToolNames.size(); ++i) {
        if (i > 0) out += ", ";
        out += kBuiltinToolNames[i];
    }
    return out;
}

}  // namespace

// Tags go before white space is collapsed, so blanks left on both sides of a removed tag merge
// into one. The cut comes last, so the 250 characters are counted on cleaned text and not on
// markup.
std::string clean_snippet(std::string_view snippet) {
    const std::u32string joined =
        vl_core::collapse_white_space(vl_core::strip_tags(vl_core::utf8::decode(snippet)));
    return truncate_with_note(vl_core::utf8::encode(joined), kSnippetChars);
}

Result<std::string> today_tasks(database::DbHandle& db, std::string_view today) {
    database::tasks::TaskQuery query;
    query.status = 0;
    auto tasks = TRY(database::tasks::query_tasks(db, query));
    Json list = Json::array();
    for (const auto& t : tasks) {
        // Drops only tasks due after today; overdue ones and those without a due date stay. The
        // comparison is of text, which follows the calendar while due dates start with year, month
        // and day in fixed width. starts_with keeps a due text that goes on with a time, which
        // sorts after the bare date.
        if (t.due_date && !t.due_date->starts_with(today) && !(*t.due_date < today)) continue;
        Json item = Json::object();
        item["id"] = t.id;
        item["title"] = t.title;
        item["priority"] = t.priority;
        item["due_date"] = t.due_date ? Json(*t.due_date) : Json(nullptr);
        item["important"] = t.important;
        list.push_back(std::move(item));
    }
    Json out = Json::object();
    out["date"] = today;
    out["tasks"] = std::move(list);
    return compact(out);
}

// list_tags, get_today_tasks and list_datasets never look at args_json, so malformed argument text
// does not fail them.
Result<std::string> execute_tool(database::DbHandle& db, std::string_view name,
                                 std::string_view args_json,
                                 const std::optional<std::vector<std::int64_t>>& scope_folder_ids,
                                 std::uint64_t max_result_chars) {
    Result<std::string> result;
    if (name == "search_notes") {
        result = search_notes(db, args_json, scope_folder_ids);
    } else if (name == "get_note") {
        result = get_note(db, args_json, scope_folder_ids);
    } else if (name == "list_tags") {
        result = list_tags(db);
    } else if (name == "find_related") {
        result = find_related(db, args_json, scope_folder_ids);
    } else if (name == "get_today_tasks") {
        result = today_tasks(db, util::local_time_text("%Y-%m-%d"));
    } else if (name == "list_datasets") {
        result = list_datasets(db);
    } else if (name == "query_dataset") {
        result = database::dataset_query::run_dataset_query(db, args_json);
    } else {
        return std::unexpected(
            AppError::custom(fmt::format("未知 skill: {}。可用：{}", name, available_tools())));
    }
    if (!result) return result;
    return truncate_with_note(*result, max_result_chars);
}

Result<std::optional<nlohmann::json>> parse_tool_args(std::string_view args_json) {
    // Comes before parsing because empty text is not valid JSON and would end in the error below.
    if (vl_core::trim_white_space(args_json).empty()) return std::nullopt;
    auto value = vl_core::read_json_input(args_json);
    if (!value) {
        return std::unexpected(AppError::custom(fmt::format(
            "工具参数不是合法 JSON（{}，参数共 {} 字符）。常见原因：正文里的双引号、反斜杠、"
            "换行没有转义，或参数太长被截断。请修正转义后重新调用。",
            value.error().message, vl_core::utf8::decode(args_json).size())));
    }
    if (value->is_null()) return std::nullopt;
    if (value->is_object()) return std::optional<nlohmann::json>(std::move(*value));
    // Null and object have already returned, so after number, string and array only a boolean is
    // left for the last branch.
    std::string_view kind = value->is_number()   ? "数字"
                            : value->is_string() ? "字符串"
                            : value->is_array()  ? "数组"
                                                 : "布尔值";
    return std::unexpected(
        AppError::custom(fmt::format("工具参数应为 JSON object，收到的是 {}", kind)));
}

}  // namespace velmora::services::skills
