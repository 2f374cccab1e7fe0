// The Markdown import commands: the folder scan the UI picks from, the import
// of the picked files (with progress events), and opening one outside file
// as a note. Each runs as a task on the blocking pool.
#include "services/markdown_import.h"

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace md = services::markdown_import;

CommandResult scan_markdown_folder(Invocation& inv) {
    TRY(app_state(inv));
    auto path = TRY(media::arg_path(inv, "path"));
    return md::to_json(TRY(md::scan_folder(path)));
}

CommandResult import_selected_files(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto paths = TRY(arg_text_list(inv, "filePaths"));
    md::ImportOptions options;
    options.folder_id = TRY(opt_int(inv, "folderId"));
    if (auto root = TRY(opt_text(inv, "rootPath")); root && !root->empty()) options.root = *root;
    options.preserve_root = TRY(opt_bool(inv, "preserveRoot")).value_or(false);
    auto policy = TRY(opt_text(inv, "policy"));
    options.policy = TRY(md::parse_policy(policy));
    options.daily_mode = TRY(opt_bool(inv, "dailyMode")).value_or(false);
    state::EventSink* events = inv.events;
    // One event per file up to a few hundred files, then one per percent.
    auto progress = [events](std::size_t done, std::size_t total, const std::string& path) {
        if (!events) return;
        const std::size_t step = total > 500 ? total / 100 : 1;
        if (done % step != 0 && done != total) return;
        events->emit("import:progress", {{"current", done}, {"total", total}, {"path", path}});
    };
    auto summary = TRY(md::import_files(*st, paths, options, progress));
    auto answer = md::to_json(summary);
    if (events) events->emit("import:done", answer);
    return answer;
}

CommandResult open_markdown_file(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto path = TRY(media::arg_path(inv, "filePath"));
    const bool as_scratch = TRY(opt_bool(inv, "asScratch")).value_or(false);
    return database::notes::to_json(TRY(md::open_file(*st, path, as_scratch)));
}

}  // namespace

void register_markdown_import_commands(std::vector<CommandEntry>& table) {
    table.push_back({"scan_markdown_folder", Mode::Async, scan_markdown_folder});
    table.push_back({"import_selected_files", Mode::Async, import_selected_files});
    table.push_back({"open_markdown_file", Mode::Async, open_markdown_file});
}

}  // namespace velmora::commands
