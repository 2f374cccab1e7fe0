// The set-up texts of the MCP settings page: the guide, and the CLAUDE.md
// template with configuration snippets filled with this installation's paths.
#include "commands/mcp_guide.h"

#include "commands/dispatcher.h"
#include "commands/mcp_config.h"
#include "commands/sidecar.h"
#include "services/data_dir.h"
#include "services/mcp_http/settings.h"

namespace velmora::commands::mcp {

namespace {

// Hands out the fixed texts of mcp_guide.h: the guide unchanged, the template with its placeholder
// filled and two configuration snippets beside it. The snippets name the database through the same
// database_path that start_mcp_http uses.
CommandResult mcp_get_setup_doc(Invocation&) {
    return Json(std::string(kSetupDoc));
}

CommandResult mcp_get_claude_md_template(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const std::string db_path =
        services::data_dir::display_path(services::mcp_http::database_path(*st));
    auto found = system::find_sidecar_binary();
    // A program that was not found is no error: the snippets then carry the placeholder text where
    // the path would stand, and the rest of the answer is unchanged.
    const std::string program =
        found ? services::data_dir::display_path(*found) : std::string(kMissingProgramPlaceholder);

    std::string claude_md(kClaudeMdTemplate);
    constexpr std::string_view kPlaceholder = "{entry}";
    // The search resumes behind the inserted name, so the inserted text is never scanned again and
    // the loop ends whatever kEntryName holds.
    for (auto at = claude_md.find(kPlaceholder); at != std::string::npos;
         at = claude_md.find(kPlaceholder, at + kEntryName.size()))
        claude_md.replace(at, kPlaceholder.size(), kEntryName);

    Json result;
    result["claudeMd"] = std::move(claude_md);
    result["settingsSnippetReadonly"] = client_config_snippet(program, db_path, false);
    result["settingsSnippetWritable"] = client_config_snippet(program, db_path, true);
    return result;
}

}  // namespace

// Both handlers have internal linkage, so other files reach them only through these entries.
void add_guide_commands(std::vector<CommandEntry>& table) {
    table.push_back({"mcp_get_setup_doc", Mode::Sync, &mcp_get_setup_doc});
    table.push_back({"mcp_get_claude_md_template", Mode::Sync, &mcp_get_claude_md_template});
}

}  // namespace velmora::commands::mcp
