// Tools whose bodies are still being written answer an internal error.
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {
// Answers each call with an internal error that carries the tool's name, such as "create_task: not
// available yet". The tools ignore their context and arguments and share one helper, so no lock is
// taken, no database is read and no argument is checked.
ToolResult pending(const char* name) {
    return std::unexpected(Error::internal(std::string(name) + ": not available yet"));
}
}  // namespace

ToolResult list_tasks(const ToolContext&, const nlohmann::json&) { return pending("list_tasks"); }
ToolResult list_subtasks(const ToolContext&, const nlohmann::json&) { return pending("list_subtasks"); }
ToolResult create_task(const ToolContext&, const nlohmann::json&) { return pending("create_task"); }
ToolResult update_task(const ToolContext&, const nlohmann::json&) { return pending("update_task"); }
ToolResult list_prompts(const ToolContext&, const nlohmann::json&) { return pending("list_prompts"); }
ToolResult get_prompt(const ToolContext&, const nlohmann::json&) { return pending("get_prompt"); }

}  // namespace vl_core::tools
