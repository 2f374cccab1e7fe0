// The bodies of the MCP tools (all but ping). Each decodes its arguments,
// refuses writes on a read-only server where it writes, takes the shared
// connection's lock and answers a compact JSON text or a JSON-RPC error.
#pragma once

#include <nlohmann/json.hpp>

#include "vl_core/tool_context.h"

namespace vl_core::tools {

// Notes: search and reading.
ToolResult search_notes(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult get_note(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult list_recent_notes(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult list_daily_notes(const ToolContext& ctx, const nlohmann::json& arguments);

// Notes: writing, trash and batch moves.
ToolResult create_note(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult update_note(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult delete_note(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult restore_note_from_trash(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult list_trash(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult move_notes_batch(const ToolContext& ctx, const nlohmann::json& arguments);

// Folders.
ToolResult list_folders(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult list_notes_by_folder(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult create_folder(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult rename_folder(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult move_folder(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult reorder_folders(const ToolContext& ctx, const nlohmann::json& arguments);

// Tags and backlinks.
ToolResult list_tags(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult search_by_tag(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult get_backlinks(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult add_tag_to_note(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult remove_tag_from_note(const ToolContext& ctx, const nlohmann::json& arguments);

// Note templates.
ToolResult list_templates(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult create_note_from_template(const ToolContext& ctx, const nlohmann::json& arguments);

// Tasks.
ToolResult list_tasks(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult list_subtasks(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult create_task(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult update_task(const ToolContext& ctx, const nlohmann::json& arguments);

// Prompt templates.
ToolResult list_prompts(const ToolContext& ctx, const nlohmann::json& arguments);
ToolResult get_prompt(const ToolContext& ctx, const nlohmann::json& arguments);

}  // namespace vl_core::tools
