#include "services/ai/builtin_tools.h"

namespace velmora::services::skills {

Result<std::string> execute_tool(database::DbHandle&, std::string_view, std::string_view,
                                 const std::optional<std::vector<std::int64_t>>&, std::uint64_t) {
    return std::unexpected(AppError::custom("not built"));
}
Result<std::string> today_tasks(database::DbHandle&, std::string_view) {
    return std::unexpected(AppError::custom("not built"));
}
Result<std::optional<nlohmann::json>> parse_tool_args(std::string_view) {
    return std::nullopt;
}
std::string clean_snippet(std::string_view snippet) {
    return std::string(snippet);
}

}  // namespace velmora::services::skills
