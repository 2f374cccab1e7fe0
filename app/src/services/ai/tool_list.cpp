#include "services/ai/tool_list.h"

namespace velmora::services::skills {

bool is_builtin_tool(std::string_view) {
    return false;
}
std::vector<ToolJson> tool_definitions() {
    return {};
}
ToolJson request_import_definition() {
    return ToolJson::object();
}
ToolJson function_tool(std::string_view, std::string_view, ToolJson) {
    return ToolJson::object();
}
std::string fit_tool_name(std::string_view composed) {
    return std::string(composed);
}
std::string hashed_tool_name(std::string_view composed) {
    return std::string(composed);
}

const OfferedTool* ToolList::find(std::string_view offered_name) const {
    auto it = offered.find(std::string(offered_name));
    return it == offered.end() ? nullptr : &it->second;
}

ToolList build_tool_list(state::AppState*) {
    return {};
}
std::string db_file_path(const state::AppState& state) {
    return state.data_dir + "/app.db";
}
std::string truncate_with_note(std::string_view text, std::uint64_t) {
    return std::string(text);
}
bool note_in_scope(const std::vector<std::int64_t>&, const ToolJson&) {
    return true;
}

}  // namespace velmora::services::skills
