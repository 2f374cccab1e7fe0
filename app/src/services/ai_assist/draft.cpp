/*
 * Drafts a note on a topic with the default model and converts the draft to and from JSON.
 * draft_note checks the topic, loads the model and the folder tree, and builds the user prompt
 * from the topic, the length text, the optional reference and the folder paths. The reply is then
 * parsed through read_draft_note_response. Any failing step ends the call with its error.
 */
#include "services/ai_assist/draft.h"

#include <array>

#include "database/ai_models.h"
#include "database/folder_queries.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/prompts.h"
#include "vl_core/text.h"

namespace velmora::services::ai {

namespace sj = util::strict_json;

nlohmann::ordered_json to_json(const DraftNoteResponse& draft) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["title"] = draft.title;
    j["content"] = draft.content;
    j["folderPath"] = draft.folder_path;
    // A missing reason is written as null, so the key is present in every object.
    j["reason"] =
        draft.reason ? nlohmann::ordered_json(*draft.reason) : nlohmann::ordered_json(nullptr);
    return j;
}

sj::Result<DraftNoteResponse> read_draft_note_response(sj::Reader& reader) {
    // The order is part of the logic: the callback gets a field's index in this table, and 0, 1, 2
    // and 3 stand for title, content, folderPath and reason. Moving an entry means changing the
    // index tests too.
    static constexpr std::array<sj::Field, 4> kFields{
        {{"title", true}, {"content", true}, {"folderPath", true}, {"reason", false}}};
    DraftNoteResponse draft;
    auto read = sj::read_record(reader, "struct DraftNoteResponse", kFields,
                                [&](std::size_t field) -> sj::Result<void> {
                                    if (field == 3) {
                                        // Reason goes through read_optional, so it may lack a
                                        // value; the other fields must hold a string.
                                        auto reason = sj::read_optional(reader, sj::read_string);
                                        if (!reason) return std::unexpected(reason.error());
                                        draft.reason = std::move(*reason);
                                        return {};
                                    }
                                    auto text = sj::read_string(reader);
                                    if (!text) return std::unexpected(text.error());
                                    (field == 0   ? draft.title
                                     : field == 1 ? draft.content
                                                  : draft.folder_path) = std::move(*text);
                                    return {};
                                });
    if (!read) return std::unexpected(read.error());
    return draft;
}

// Walks the tree depth first, each parent before its children: Work with child A, then Home, gives
// "Work", "Work/A", "Home". Paths are appended to `out` without clearing it, which the recursion
// depends on.
void collect_folder_paths(const std::vector<database::folders::Folder>& nodes,
                          std::string_view parent, std::vector<std::string>& out) {
    for (const auto& node : nodes) {
        std::string path = parent.empty() ? node.name : std::string(parent) + "/" + node.name;
        out.push_back(path);
        if (!node.children.empty()) collect_folder_paths(node.children, path, out);
    }
}

}  // namespace velmora::services::ai

namespace velmora::services::ai_assist {

namespace {

constexpr std::string_view kFile = "draft_note";

std::string_view length_key(DraftLength length) {
    switch (length) {
        case DraftLength::Short:
            return "length_short";
        case DraftLength::Long:
            return "length_long";
        case DraftLength::Medium:
            break;
    }
    // Reached for Medium and for a value outside the enumerators.
    return "length_medium";
}

}  // namespace

std::string folder_path_list(const std::vector<database::folders::Folder>& tree) {
    std::vector<std::string> paths;
    ai::collect_folder_paths(tree, "", paths);
    // An empty tree gives a prompt text in place of an empty list.
    if (paths.empty()) return std::string(prompt(kFile, "no_folders"));
    std::string list;
    for (const auto& path : paths) {
        // The line feed goes before each entry but the first, so the list has no trailing one.
        if (!list.empty()) list += '\n';
        list += "- ";
        list += path;
    }
    return list;
}

Result<ai::DraftNoteResponse> draft_note(database::DbHandle& db, const DraftNoteRequest& request) {
    auto topic = vl_core::trim_white_space(request.topic);
    // Tested before any database or model work, so a blank topic costs nothing.
    if (topic.empty()) return std::unexpected(AppError::custom("主题不能为空"));
    auto model = TRY(database::ai::get_default_ai_model(db));
    auto folders = folder_path_list(TRY(database::folders::list_folders(db)));
    // Stays empty when the reference is absent or blank, so the prompt gets no reference section
    // around missing text.
    std::string reference;
    if (request.reference) {
        auto trimmed = vl_core::trim_white_space(*request.reference);
        if (!trimmed.empty()) reference = render_prompt(kFile, "reference", {trimmed});
    }
    // The values are passed by position, so their order must match what the "user" template
    // expects.
    auto user = render_prompt(
        kFile, "user",
        {topic, prompt(kFile, length_key(request.target_length)), reference, folders});
    auto body = ai::json_completion_body(model, prompt(kFile, "system"), user, std::nullopt);
    auto reply = TRY(ai::send_json_completion(model, std::move(body)));
    return ai::parse_json_reply(reply, &ai::read_draft_note_response,
                                ai::ReplyAttempts::NoBraceCut);
}

}  // namespace velmora::services::ai_assist
