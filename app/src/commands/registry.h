// Registration functions of the command areas: each appends its entries,
// one line per command, to the table the dispatcher is built from.
#pragma once

#include <vector>

#include "commands/dispatcher.h"

namespace velmora::commands {

void register_config_commands(std::vector<CommandEntry>& table);  // settings, text health
void register_vault_commands(std::vector<CommandEntry>& table);
void register_system_commands(std::vector<CommandEntry>& table);        // greeting, files, paths
void register_import_commands(std::vector<CommandEntry>& table);        // the launch file
void register_notes_commands(std::vector<CommandEntry>& table);         // notes, lists, dashboard
void register_notes_search_commands(std::vector<CommandEntry>& table);  // search, dataview
void register_snapshot_commands(std::vector<CommandEntry>& table);      // version history
void register_whiteboard_commands(std::vector<CommandEntry>& table);    // whiteboards, excerpts
void register_trash_commands(std::vector<CommandEntry>& table);         // trash, auto-purge
void register_template_commands(std::vector<CommandEntry>& table);      // note templates
void register_popout_commands(std::vector<CommandEntry>& table);        // pop-out windows
void register_protect_commands(std::vector<CommandEntry>& table);       // PIN, app lock, encryption
void register_data_dir_commands(std::vector<CommandEntry>& table);      // data directory, migration
void register_diagnostics_commands(std::vector<CommandEntry>& table);   // system info, diagnostics
void register_folder_commands(std::vector<CommandEntry>& table);  // folder tree and folder writes
void register_tag_commands(std::vector<CommandEntry>& table);     // tags and note tags
void register_links_commands(std::vector<CommandEntry>& table);   // wiki links, graph, note images
void register_daily_commands(std::vector<CommandEntry>& table);   // daily notes, quick capture
void register_task_read_commands(std::vector<CommandEntry>& table);   // task lists, search, stats
void register_task_write_commands(std::vector<CommandEntry>& table);  // task writes and links
void register_task_occurrence_commands(std::vector<CommandEntry>& table);  // status flip, series
void register_task_reminder_commands(std::vector<CommandEntry>& table);    // reminder snooze
void register_task_category_commands(std::vector<CommandEntry>& table);    // the category tree
void register_project_commands(std::vector<CommandEntry>& table);          // projects
void register_card_commands(std::vector<CommandEntry>& table);             // flashcards and reviews
void register_task_attachment_commands(std::vector<CommandEntry>& table);  // task attachments
void register_reminder_sound_commands(std::vector<CommandEntry>& table);   // custom reminder sounds
void register_paste_image_commands(std::vector<CommandEntry>& table);      // a pasted image
void register_ocr_commands(std::vector<CommandEntry>& table);              // image and PDF OCR
void register_orphan_asset_commands(std::vector<CommandEntry>& table);     // orphan asset folders
void register_image_commands(std::vector<CommandEntry>& table);      // note images, asset links
void register_note_file_commands(std::vector<CommandEntry>& table);  // note videos, attachments
void register_markdown_import_commands(
    std::vector<CommandEntry>& table);  // Markdown files and folders, the watched folder
void register_workbook_import_commands(
    std::vector<CommandEntry>& table);                             // workbook previews and imports
void register_dataset_commands(std::vector<CommandEntry>& table);  // datasets of attachment tables
void register_text_import_commands(
    std::vector<CommandEntry>& table);  // text and PDF files, source files
void register_web_clip_commands(std::vector<CommandEntry>& table);   // web pages clipped into notes
void register_converter_commands(std::vector<CommandEntry>& table);  // the document converter
void register_export_commands(std::vector<CommandEntry>& table);     // Markdown files and trees
void register_export_merged_commands(std::vector<CommandEntry>& table);  // one merged document
void register_export_html_commands(std::vector<CommandEntry>& table);    // HTML page, print HTML
void register_export_word_commands(std::vector<CommandEntry>& table);    // Word document
void register_writeback_commands(std::vector<CommandEntry>& table);      // outside .md write-back
void register_mcp_http_commands(std::vector<CommandEntry>& table);       // MCP over HTTP
void register_mcp_config_commands(
    std::vector<CommandEntry>& table);  // MCP settings, clients, plugins
void register_mcp_client_commands(
    std::vector<CommandEntry>& table);                             // outside servers, MCP clients
void register_sync_v1_commands(std::vector<CommandEntry>& table);  // sync backends
void register_sync_v1_conflict_commands(std::vector<CommandEntry>& table);    // conflict copies
void register_sync_v1_attachment_commands(std::vector<CommandEntry>& table);  // attachments
void register_sync_v1_run_commands(std::vector<CommandEntry>& table);         // runs, inspection
void register_lan_sync_commands(std::vector<CommandEntry>& table);            // switch, pairing
void register_ai_model_commands(
    std::vector<CommandEntry>& table);  // model services, presets, profile texts
void register_prompt_commands(std::vector<CommandEntry>& table);    // prompt templates
void register_asr_commands(std::vector<CommandEntry>& table);       // speech-to-text settings
void register_ai_check_commands(std::vector<CommandEntry>& table);  // endpoint check, model test
void register_snapshot_backup_commands(
    std::vector<CommandEntry>& table);  // snapshot push, export, passwords, browsing, history
void register_sync_restore_commands(std::vector<CommandEntry>& table);  // snapshot pull, import
void register_updater_commands(std::vector<CommandEntry>& table);       // check, download, install
void register_window_commands(
    std::vector<CommandEntry>& table);  // shortcuts, window size, theme, fonts
void register_ai_chat_commands(
    std::vector<CommandEntry>& table);  // conversations, messages, cancel, attachments
void register_ai_turn_commands(std::vector<CommandEntry>& table);  // send_ai_message
void register_ai_tool_commands(std::vector<CommandEntry>& table);  // ai_resolve_import
void register_ai_assist_commands(
    std::vector<CommandEntry>& table);  // task extraction, day and goal plans, note drafts
void register_push_commands(std::vector<CommandEntry>& table);     // push jobs, runs
void register_ai_write_commands(
    std::vector<CommandEntry>& table);  // writing assistance, suggestion, conversation tools

}  // namespace velmora::commands
