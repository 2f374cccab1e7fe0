// Note drafting: a Markdown note on a topic, written by the default model,
// with a proposed folder path chosen from the paths of the existing folders.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/folders.h"
#include "database/mod.h"
#include "error.h"
#include "util/strict_json.h"

namespace velmora::services::ai {

struct DraftNoteResponse {
    std::string title;
    std::string content;
    std::string folder_path;
    std::optional<std::string> reason;
};

// Keys title, content, folderPath, reason.
nlohmann::ordered_json to_json(const DraftNoteResponse& draft);

// title, content and folderPath required strings; reason absent or null.
util::strict_json::Result<DraftNoteResponse> read_draft_note_response(
    util::strict_json::Reader& reader);

// Appends each node's path (its name, below a parent "parent/name"), then
// its children's, depth first in tree order. Names are used as stored.
void collect_folder_paths(const std::vector<database::folders::Folder>& nodes,
                          std::string_view parent, std::vector<std::string>& out);

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

enum class DraftLength { Short, Medium, Long };

struct DraftNoteRequest {
    std::string topic;
    std::optional<std::string> reference;
    DraftLength target_length = DraftLength::Medium;
};

// The folder list of the prompt: "- path" lines, or the no-folder sentence.
std::string folder_path_list(const std::vector<database::folders::Folder>& tree);

// A blank topic fails with Custom "主题不能为空" before anything is read.
Result<ai::DraftNoteResponse> draft_note(database::DbHandle& db, const DraftNoteRequest& request);

}  // namespace velmora::services::ai_assist
