// The prompt library tools: list_prompts and get_prompt.
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

// Reads the prompt_templates table: one tool answers the whole list without the prompt texts, the
// other a single template with its text. Both take the connection lock, build ordered JSON
// straight from the columns by position, and write an absent optional column as null. The list
// includes disabled templates, so a caller has to look at enabled.
ToolResult list_prompts(const ToolContext& ctx, const nlohmann::json&) {
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    auto read = guard->for_each_row(
        "SELECT id, title, description, builtin_code, is_builtin, enabled FROM prompt_templates "
        "ORDER BY sort_order ASC, id ASC",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["id"] = TRY(row.get<std::int64_t>(0));
            item["title"] = TRY(row.get<std::string>(1));
            item["description"] = TRY(row.get<std::string>(2));
            item["builtin_code"] = nullable(TRY(row.get<std::optional<std::string>>(3)));
            item["is_builtin"] = TRY(row.get<bool>(4));
            item["enabled"] = TRY(row.get<bool>(5));
            list.push_back(std::move(item));
            return {};
        });
    if (!read) return std::unexpected(db_error("list_prompts", read.error()));
    return to_answer(list);
}

// An id wins when both keys are given; builtin_code is then ignored.
ToolResult get_prompt(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<GetPromptArgs>(arguments));
    if (!args.id && !args.builtin_code)
        return std::unexpected(Error::invalid_params("必须传 id 或 builtin_code 之一"));
    auto guard = TRY(lock_tool_connection(ctx));
    auto detail = [&]() -> sql::Result<std::optional<nlohmann::ordered_json>> {
        // Both forms use the single parameter ?1, so the condition chosen here and the value bound
        // below must follow the same test of args.id.
        auto stmt = TRY(guard->prepare(
            std::string("SELECT id, title, description, prompt, output_mode, icon, is_builtin, "
                        "builtin_code, enabled FROM prompt_templates WHERE ") +
            (args.id ? "id = ?1" : "builtin_code = ?1")));
        if (args.id)
            TRY(stmt.bind(1, *args.id));
        else
            TRY(stmt.bind(1, *args.builtin_code));
        // No row is an empty optional inside a good result, which keeps it apart from an SQL
        // failure: the first becomes an invalid-params error, the second an internal one.
        if (!TRY(stmt.step())) return std::optional<nlohmann::ordered_json>{};
        nlohmann::ordered_json j;
        // The indexes follow the SELECT above, whose order differs from that in list_prompts:
        // is_builtin is column 6 here and 4 there.
        j["id"] = TRY(stmt.get<std::int64_t>(0));
        j["title"] = TRY(stmt.get<std::string>(1));
        j["description"] = TRY(stmt.get<std::string>(2));
        j["prompt"] = TRY(stmt.get<std::string>(3));
        j["output_mode"] = TRY(stmt.get<std::string>(4));
        j["icon"] = nullable(TRY(stmt.get<std::optional<std::string>>(5)));
        j["is_builtin"] = TRY(stmt.get<bool>(6));
        j["builtin_code"] = nullable(TRY(stmt.get<std::optional<std::string>>(7)));
        j["enabled"] = TRY(stmt.get<bool>(8));
        return std::optional<nlohmann::ordered_json>{std::move(j)};
    }();
    if (!detail) return std::unexpected(db_error("get_prompt", detail.error()));
    if (!*detail) return std::unexpected(Error::invalid_params("提示词模板不存在"));
    return to_answer(**detail);
}

}  // namespace vl_core::tools
