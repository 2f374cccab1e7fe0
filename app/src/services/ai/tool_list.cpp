/*
 * Builds the list of tools offered to the chat model, together with a map from each offered name
 * to the route that a call has to take. build_tool_list feeds one ListBuilder with the built-in
 * tools, the import request, the internal MCP tools and the tools of enabled external servers, in
 * that order. The order matters because the first tool to claim a name keeps it, and a later one
 * gets a hashed name or is dropped. A source that cannot be listed is logged and skipped, so the
 * remaining tools are still offered. Separate helpers shorten long text and test whether a value
 * lies in a folder scope.
 */
#include "services/ai/tool_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "database/mcp.h"
#include "services/mcp_client/external.h"
#include "services/mcp_client/internal.h"
#include "services/mcp_client/self_registration.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/utf8.h"

namespace velmora::services::skills {

namespace {

constexpr std::string_view kNoDescription = "(无说明)";

ToolJson string_property(std::string_view description) {
    return ToolJson{{"type", "string"}, {"description", description}};
}

ToolJson integer_property(std::string_view description) {
    return ToolJson{{"type", "integer"}, {"description", description}};
}

ToolJson enum_property(std::initializer_list<std::string_view> values) {
    ToolJson out = ToolJson::object();
    out["type"] = "string";
    out["enum"] = ToolJson::array();
    for (auto v : values) out["enum"].push_back(v);
    return out;
}

// The "required" key is left out entirely when nothing is required, rather than written as an
// empty array.
ToolJson object_schema(ToolJson properties, std::initializer_list<std::string_view> required) {
    ToolJson out = ToolJson::object();
    out["type"] = "object";
    out["properties"] = std::move(properties);
    if (required.size() > 0) {
        out["required"] = ToolJson::array();
        for (auto r : required) out["required"].push_back(r);
    }
    return out;
}

ToolJson no_parameters() {
    return object_schema(ToolJson::object(), {});
}

// Only dataset_id and metric are required, because metric_column does not apply to "rows" and the
// other properties are refinements. The limits of 8 filters and 50 groups are stated in the
// description texts, so a changed limit means changing the texts as well.
ToolJson query_dataset_parameters() {
    ToolJson props = ToolJson::object();
    props["dataset_id"] = integer_property("来自 list_datasets");
    ToolJson metric =
        enum_property({"rows", "count", "count_distinct", "sum", "avg", "min", "max"});
    metric["description"] = "rows=数行数(不需要 metric_column)；count=某列非空计数；其余按字面";
    props["metric"] = std::move(metric);
    props["metric_column"] = string_property("除 rows 外必填；sum/avg 只能用数值列");
    props["group_by"] = string_property("分组列，如按「区域」分组");

    ToolJson filter_props = ToolJson::object();
    filter_props["column"] = ToolJson{{"type", "string"}};
    filter_props["op"] =
        enum_property({"eq", "ne", "gt", "gte", "lt", "lte", "contains", "starts_with", "ends_with",
                       "in", "is_empty", "is_not_empty"});
    // Has no "type", since the value may be a scalar or, for op "in", an array. It is also absent
    // from the required list below because is_empty and is_not_empty take none.
    filter_props["value"] =
        ToolJson{{"description", "op=in 时传数组；is_empty/is_not_empty 不用传"}};
    ToolJson filters = ToolJson::object();
    filters["type"] = "array";
    filters["description"] = "过滤条件，最多 8 个，彼此是 AND 关系";
    filters["items"] = object_schema(std::move(filter_props), {"column", "op"});
    props["filters"] = std::move(filters);

    props["sort_by"] = enum_property({"metric", "group"});
    props["sort_order"] = enum_property({"asc", "desc"});
    props["limit"] = integer_property("返回几个分组，最多 50");
    return object_schema(std::move(props), {"dataset_id", "metric"});
}

bool name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// One "_" per character that providers do not accept; an invalid byte
// counts as one character.
std::string sanitize_name(std::string_view composed) {
    // Works per character, not per byte: "a.b" becomes "a_b", and two Chinese characters of three
    // bytes each become "__". The result is pure ASCII, which with_hash relies on when it cuts by
    // bytes.
    std::string out;
    out.reserve(composed.size());
    for (std::size_t i = 0; i < composed.size();) {
        const auto c = static_cast<unsigned char>(composed[i]);
        if (c < 0x80) {
            out.push_back(name_char(c) ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(composed, i, cp, bad);
        out.push_back('_');
        // A length of 0 marks an invalid sequence. Stepping at least one byte then keeps the loop
        // moving.
        i += len > 0 ? len : std::max<std::size_t>(bad, 1);
    }
    return out;
}

std::string with_hash(std::string_view sanitized, std::string_view composed) {
    // Leaves room for the "_" and the digits, so the result never exceeds kMaxToolNameBytes. A
    // shorter name is kept whole and simply gains the suffix.
    constexpr std::size_t keep = kMaxToolNameBytes - kToolNameHashDigits - 1;
    std::string out(sanitized.substr(0, keep));
    out += '_';
    // The hash covers the composed name, not the sanitized one. "a.b" and "a b" both sanitize to
    // "a_b", yet their suffixes come from different input and tell them apart.
    out.append(vl_core::sha256_hex(composed), 0, kToolNameHashDigits);
    return out;
}

// Leaves offered_name empty, because the final name is known only once ListBuilder::add has
// settled collisions. The server fields are filled for external tools only.
OfferedTool route_to(ToolRoute route, std::string tool_name,
                     std::optional<std::int64_t> server_id = std::nullopt,
                     std::string server_name = {}) {
    OfferedTool out;
    out.route = route;
    out.tool_name = std::move(tool_name);
    out.server_id = server_id;
    out.server_name = std::move(server_name);
    return out;
}

// Keeps the definitions and the route map in step: every definition pushed has one map entry under
// the same name, so a name the model calls can be looked up again.
class ListBuilder {
  public:
    void add(std::string_view composed, std::string_view description, ToolJson parameters,
             OfferedTool route) {
        std::string name = fit_tool_name(composed);
        // Second try for a taken name. If the same short composed name is added three times, the
        // first gets the plain name, the second the hashed one, and the third is skipped. A name
        // already hashed for its length gives the same result here, so its second occurrence is
        // skipped.
        if (list_.offered.contains(name)) name = hashed_tool_name(composed);
        if (list_.offered.contains(name)) {
            vl_core::log::warn(kSkillsLogTarget, "[ai-mcp] 工具名冲突，跳过: {}", composed);
            return;
        }
        list_.definitions.push_back(function_tool(name, description, std::move(parameters)));
        // The route's tool_name keeps the original spelling for the call, while offered_name may
        // be sanitized or hashed. It is copied here because the next statement that uses the name
        // moves it into the map.
        route.offered_name = name;
        list_.offered.emplace(std::move(name), std::move(route));
    }

    // Moves the list out, so it must be the last call on the builder.
    ToolList take() { return std::move(list_); }

  private:
    ToolList list_;
};

// A missing internal service or a failed listing is only logged, and the tools added before stay
// offered.
void add_internal_tools(state::AppState& state, ListBuilder& builder) {
    if (!state.mcp_internal) {
        vl_core::log::warn(kSkillsLogTarget,
                           "[ai-mcp] state.mcp_internal 未就绪，跳过 vl__* schemas");
        return;
    }
    auto tools = state.mcp_internal->list_all_tools(mcp_client::kInternalRequest);
    if (!tools) {
        vl_core::log::warn(kSkillsLogTarget,
                           "[ai-mcp] list vl-core tools 失败: {}; skip vl__* schemas",
                           tools.error());
        return;
    }
    for (auto& tool : *tools) {
        // Compares the bare name, before the prefix is added. A tool that exists as a built-in is
        // thus offered once, without the prefix.
        if (is_builtin_tool(tool.name)) continue;
        OfferedTool route = route_to(ToolRoute::Internal, tool.name);
        builder.add(fmt::format("{}{}", kInternalPrefix, tool.name),
                    tool.description.value_or(std::string(kNoDescription)),
                    std::move(tool.input_schema), std::move(route));
    }
}

// Connects to the servers one after the other while the list is being built. A failure to connect
// or to list tools skips that server alone; only a failure to read the server table ends the whole
// step.
void add_external_tools(state::AppState& state, ListBuilder& builder) {
    auto servers = database::mcp::list_mcp_servers(*state.db);
    if (!servers) {
        vl_core::log::warn(kSkillsLogTarget, "[ai-mcp] list_mcp_servers 失败: {}",
                           servers.error().display());
        return;
    }
    const std::string db_path = db_file_path(state);
    for (const auto& server : *servers) {
        if (!server.enabled) continue;
        // Tested before connecting, so a registration that leads back to this app's own database
        // is never started. Its tools would repeat the internal ones.
        if (mcp_client::is_self_registration(server, db_path)) {
            vl_core::log::info(kSkillsLogTarget,
                               "[ai-mcp] server '{}' (id={}) 是指向本库的 vl-mcp，与内置 vl__* "
                               "工具重复，跳过",
                               server.name, server.id);
            continue;
        }
        auto client = mcp_client::connect_external_server(*state.external_clients, server);
        if (!client) {
            vl_core::log::warn(kSkillsLogTarget,
                               "[ai-mcp] spawn server '{}' (id={}) 失败: {}; skip", server.name,
                               server.id, client.error().display());
            continue;
        }
        auto tools = (*client)->list_all_tools(mcp_client::external_timeouts().list);
        if (!tools) {
            vl_core::log::warn(kSkillsLogTarget, "[ai-mcp] list_tools '{}' (id={}) 失败: {}; skip",
                               server.name, server.id, tools.error());
            continue;
        }
        for (auto& tool : *tools) {
            // The route carries the server id and the original tool name, so a call does not have
            // to parse them back out of an offered name that may have been sanitized or cut.
            OfferedTool route = route_to(ToolRoute::External, tool.name, server.id, server.name);
            // The server id in the name keeps equal tool names of two servers apart: "search" on
            // servers 3 and 7 ends in "3__search" and "7__search". The server's display name
            // appears only in the description, so renaming a server does not change the offered
            // names.
            builder.add(fmt::format("{}{}__{}", kExternalPrefix, server.id, tool.name),
                        fmt::format("[MCP/{}] {}", server.name,
                                    tool.description.value_or(std::string(kNoDescription))),
                        std::move(tool.input_schema), std::move(route));
        }
    }
}

}  // namespace

// Exact, case-sensitive comparison with the bare name.
bool is_builtin_tool(std::string_view name) {
    return std::find(kBuiltinToolNames.begin(), kBuiltinToolNames.end(), name) !=
           kBuiltinToolNames.end();
}

// Wraps a tool in the function-calling shape of the OpenAI chat API: an outer object of type
// "function" with the name, description and parameter schema nested inside.
ToolJson function_tool(std::string_view name, std::string_view description, ToolJson parameters) {
    ToolJson function = ToolJson::object();
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = std::move(parameters);
    ToolJson out = ToolJson::object();
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
}

// The descriptions are instructions to the model, not just documentation. They steer the order of
// calls, such as search_notes before get_note and list_datasets before query_dataset, so rewording
// them can change how the tools are used.
std::vector<ToolJson> tool_definitions() {
    std::vector<ToolJson> out;
    ToolJson search = ToolJson::object();
    search["query"] = string_property("搜索关键词，可中英文");
    ToolJson limit = integer_property("最多返回几条，默认 5，最大 20");
    // The default and the maximum are also spelled out in the description, so both places have to
    // agree.
    limit["default"] = 5;
    search["limit"] = std::move(limit);
    out.push_back(
        function_tool("search_notes",
                      "搜索用户的本地笔记，返回匹配的标题和摘要。用于找与用户问题相关的笔记内容。",
                      object_schema(std::move(search), {"query"})));
    out.push_back(function_tool(
        "get_note", "按 ID 读取一篇笔记的完整内容。在 search_notes 找到目标后，用这个取全文。",
        object_schema(ToolJson{{"id", integer_property("笔记 ID")}}, {"id"})));
    out.push_back(function_tool("list_tags",
                                "列出所有标签及每个标签关联的笔记数。用于了解Velmora的主题分布。",
                                no_parameters()));
    out.push_back(function_tool(
        "find_related", "查找与指定笔记相关的笔记（反向链接 [[wiki-link]]）。用于顺藤摸瓜。",
        object_schema(ToolJson{{"note_id", integer_property("起始笔记 ID")}}, {"note_id"})));
    out.push_back(function_tool("get_today_tasks",
                                "获取用户今天的待办任务（未完成）。用于回答\"我今天要做什么\"。",
                                no_parameters()));
    out.push_back(function_tool(
        "list_datasets",
        "列出用户已导入的 Excel/CSV 二维表（表名、来源文件、行数、每列的名称与类型）。"
        "想对表格做统计（求和/计数/分组/最值）时**必须先调它**拿到 dataset_id 和真实列名，"
        "再调 query_dataset。不要凭猜测填列名。",
        no_parameters()));
    out.push_back(function_tool(
        "query_dataset",
        "对某张二维表做精确统计。**涉及表格里的加总、计数、分组、最大最小值时一律用它，"
        "不要自己看着表格心算** —— 逐行心算容易算错，这里算的是准确值。列名必须来自 "
        "list_datasets 的返回。",
        query_dataset_parameters()));
    return out;
}

// Kept apart from tool_definitions because build_tool_list gives it the Import route instead of
// Builtin. Only the path is required; without folder_id the import goes to the root.
ToolJson request_import_definition() {
    ToolJson props = ToolJson::object();
    props["path"] = string_property("本地绝对路径，原样使用用户给的路径，如 D:\\14 Velmora");
    props["folder_id"] =
        integer_property("导入到哪个Velmora文件夹（来自 vl__list_folders）；不填 = 根目录");
    return function_tool(
        kRequestImportTool,
        "请求把用户电脑上的本地文件夹（或单个 .md 文件）导入Velmora。调用后会弹出导入预览窗，"
        "由用户确认要导入哪些文件；你读不到文件内容，导入完成后只会拿到导入统计和新笔记 id，"
        "再用Velmora工具（get_note / vl__* 等）按用户规则整理。用户给出本地路径、"
        "想把电脑里的笔记放进Velmora时使用。同一路径用户取消后不要重复发起。",
        object_schema(std::move(props), {"path"}));
}

std::string fit_tool_name(std::string_view composed) {
    std::string sanitized = sanitize_name(composed);
    // A name of exactly kMaxToolNameBytes still passes unhashed. Sanitizing comes first because it
    // can shorten a name: a three-byte character counts as one "_".
    if (sanitized.size() <= kMaxToolNameBytes) return sanitized;
    return with_hash(sanitized, composed);
}

// Adds the hash even to a name that would fit, which is how the builder resolves a collision.
std::string hashed_tool_name(std::string_view composed) {
    return with_hash(sanitize_name(composed), composed);
}

// Returns null for a name that was not offered. The pointer refers into this list's map, so it
// must not outlive the list.
const OfferedTool* ToolList::find(std::string_view offered_name) const {
    auto it = offered.find(std::string(offered_name));
    return it == offered.end() ? nullptr : &it->second;
}

ToolList build_tool_list(state::AppState* state) {
    ListBuilder builder;
    // Built-in tools go in first, which guarantees that a later tool cannot take their plain
    // names.
    for (auto& def : tool_definitions()) {
        std::string name = def["function"]["name"].get<std::string>();
        builder.add(name, def["function"]["description"].get<std::string>(),
                    def["function"]["parameters"], route_to(ToolRoute::Builtin, name));
    }
    {
        ToolJson def = request_import_definition();
        builder.add(kRequestImportTool, def["function"]["description"].get<std::string>(),
                    def["function"]["parameters"],
                    route_to(ToolRoute::Import, std::string(kRequestImportTool)));
    }
    // Without a state or database the list still holds the built-in tools and the import request;
    // only the MCP sources, which need both, are left out.
    if (state == nullptr || !state->db) {
        vl_core::log::warn(kSkillsLogTarget, "[ai-mcp] AppState not ready, skipping MCP tools");
        return builder.take();
    }
    add_internal_tools(*state, builder);
    add_external_tools(*state, builder);
    return builder.take();
}

// Gives add_external_tools the path by which it recognises a server that points at this app's own
// database.
std::string db_file_path(const state::AppState& state) {
    return (std::filesystem::path(state.data_dir) / "app.db").string();
}

std::string truncate_with_note(std::string_view text, std::uint64_t max_chars) {
    // Decoded so that the limit counts code points rather than bytes and the cut cannot fall
    // inside a character. With max_chars 3, "abcdef" becomes "abc" plus a note giving the total of
    // 6. The note comes on top of the limit, so the result is longer than max_chars.
    const std::u32string chars = vl_core::utf8::decode(text);
    if (chars.size() <= max_chars) return std::string(text);
    return fmt::format("{}…（已截断，共 {} 字符）",
                       vl_core::utf8::encode(std::u32string_view(chars).substr(0, max_chars)),
                       chars.size());
}

bool note_in_scope(const std::vector<std::int64_t>& scope, const ToolJson& value) {
    // A value that is not an object, or has no folder_id, counts as in scope. A folder_id that is
    // present must be an integer found in the scope, so null, a string or a fraction fails, and an
    // empty scope rejects every id.
    if (!value.is_object()) return true;
    auto it = value.find("folder_id");
    if (it == value.end()) return true;
    std::int64_t id = 0;
    // is_number_integer is also true for unsigned numbers, so the second test sends those to the
    // branch with the range check.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        id = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // A value above the int64 maximum would turn negative in the cast below and could then
        // match a wrong id.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        id = static_cast<std::int64_t>(u);
    } else {
        return false;
    }
    return std::find(scope.begin(), scope.end(), id) != scope.end();
}

}  // namespace velmora::services::skills
