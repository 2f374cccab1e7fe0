// The chat's synchronous commands: listing, creating, configuring and
// deleting conversations, listing and retracting messages, stopping the
// running answers of a conversation, archiving a conversation into a note,
// a note's companion conversation, and the previews of attached files.
// None of them emits an event.
#include "database/ai_chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/ai_models.h"
#include "database/notes.h"
#include "services/ai/chat_attachments.h"
#include "services/ai/chat_store.h"
#include "state/app_state.h"
#include "util/local_time.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::commands {

namespace {

namespace chat = database::ai;

// A count of characters, not bytes, since it is handed to the UTF-8 helper first_chars. It limits
// only titles taken from a note.
constexpr std::size_t kCompanionTitleChars = 40;

Json conversation_list_json(const std::vector<chat::AiConversation>& list) {
    // Starting from an explicit array makes an empty list come out as [], where a default Json
    // would be null.
    Json out = Json::array();
    for (const auto& c : list) out.push_back(chat::to_json(c));
    return out;
}

CommandResult list_ai_conversations(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return conversation_list_json(TRY(chat::list_ai_conversations(*st->db)));
}

// Every argument is optional: a missing title falls back to the default title, a missing model to
// the default model, and a missing folder is passed on as an empty scope.
CommandResult create_ai_conversation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto title = TRY(opt_text(inv, "title"));
    auto model_id = TRY(opt_int(inv, "modelId"));
    auto scope = TRY(opt_int(inv, "scopeFolderId"));
    std::int64_t model = 0;
    // The default model is looked up only when no modelId came, so a caller that names one does
    // not depend on a default being set. The test is on presence, not value: a modelId of 0 is
    // used as given.
    if (model_id)
        model = *model_id;
    else
        model = TRY(chat::get_default_ai_model(*st->db)).id;
    return chat::to_json(TRY(chat::insert_conversation(
        *st->db, title ? std::string_view(*title) : chat::kDefaultConversationTitle, model,
        scope)));
}

CommandResult delete_ai_conversation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(chat::delete_conversation(*st->db, id));
    return Json(nullptr);
}

CommandResult delete_ai_conversations_before(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // A missing olderThanDays goes on as an empty optional, so what it means to give no age is
    // decided by the store function, whose result is the command's answer.
    auto days = TRY(opt_int(inv, "olderThanDays"));
    return TRY(chat::delete_conversations_before(*st->db, days));
}

CommandResult rename_ai_conversation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto title = TRY(arg_text(inv, "title"));
    TRY(chat::rename_conversation(*st->db, id, title));
    return Json(nullptr);
}

CommandResult update_ai_conversation_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto model_id = TRY(arg_int(inv, "modelId"));
    // Two kinds of failure are kept apart: TRY passes on an error of the call itself, while a
    // false result becomes the "does not exist" message with the conversation id.
    if (!TRY(chat::set_conversation_model(*st->db, id, model_id)))
        return std::unexpected(CommandError(fmt::format("对话 {} 不存在", id)));
    return Json(nullptr);
}

// Shared by the scope and preset setters, so that both report a missing conversation as a
// not_found error with the same text.
AppError conversation_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("对话 {} 不存在", id));
}

CommandResult set_ai_conversation_attached_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    auto note_ids = TRY(arg_int_list(inv, "noteIds"));
    TRY(chat::set_attached_note_ids(*st->db, id, note_ids));
    return Json(nullptr);
}

CommandResult set_ai_conversation_scope_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    // The folder is optional on purpose of the call: leaving it out passes an empty optional to
    // the setter instead of failing the command, unlike conversationId, which is required.
    auto folder = TRY(opt_int(inv, "scopeFolderId"));
    if (!TRY(chat::set_scope_folder(*st->db, id, folder)))
        return std::unexpected(conversation_not_found(id));
    return Json(nullptr);
}

CommandResult set_ai_conversation_preset(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    // Works like the scope setter: no presetId is a valid request and reaches set_preset as an
    // empty optional.
    auto preset = TRY(opt_int(inv, "presetId"));
    if (!TRY(chat::set_preset(*st->db, id, preset)))
        return std::unexpected(conversation_not_found(id));
    return Json(nullptr);
}

CommandResult list_ai_messages(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    Json out = Json::array();
    for (const auto& m : TRY(chat::list_ai_messages(*st->db, id))) out.push_back(chat::to_json(m));
    return out;
}

CommandResult delete_ai_messages_from(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    auto from = TRY(arg_int(inv, "fromMessageId"));
    auto messages = TRY(chat::list_ai_messages(*st->db, id));
    // The search covers only this conversation's messages, so an id that belongs to another
    // conversation is refused like an unknown one. With 10 (user), 11 (assistant) and 12 (user),
    // starting from 12 passes, 11 is refused for its role, and 99 is not found. Both checks come
    // before the deletion, so a refused request removes nothing.
    auto it = std::find_if(messages.begin(), messages.end(),
                           [from](const chat::AiMessage& m) { return m.id == from; });
    if (it == messages.end()) return std::unexpected(CommandError("要撤回的消息不在这个会话里"));
    if (it->role != "user") return std::unexpected(CommandError("只能从一条提问开始撤回"));
    return TRY(chat::delete_messages_from(*st->db, id, from));
}

CommandResult cancel_ai_generation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    // This is the registry in which send_ai_message places its ticket under the same conversation
    // id; cancelling goes through that shared state and does not touch the database.
    TRY(st->generations.cancel(id));
    return Json(nullptr);
}

// Builds a note from the whole conversation, links it back to its source, and answers with the
// stored note. The conversation and its messages are read first, so an unknown or empty
// conversation ends the command before any note is created.
CommandResult archive_ai_conversation_to_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "conversationId"));
    auto title = TRY(opt_text(inv, "title"));
    auto folder = TRY(opt_int(inv, "folderId"));
    auto conversation = TRY(chat::get_ai_conversation(*st->db, id));
    auto messages = TRY(chat::list_ai_messages(*st->db, id));
    if (messages.empty()) return std::unexpected(CommandError("对话还没有任何消息，无法归档"));

    database::notes::NoteInput input;
    input.content =
        fmt::format("> 由 AI 对话归档于 {}\n\n", util::local_time_text("%Y-%m-%d %H:%M")) +
        services::ai::render_conversation_markdown(messages);
    // trimmed is a view into title, so title has to outlive it. A missing title and one of only
    // blanks both end up empty and give way to the conversation's own title; " Plan " becomes
    // "Plan".
    std::string_view trimmed = title ? vl_core::trim_white_space(*title) : std::string_view();
    input.title = trimmed.empty() ? conversation.title : std::string(trimmed);
    input.folder_id = folder;
    auto note = TRY(database::notes::create_note(*st->db, input));
    // The link can be set only now, since it needs the id that create_note assigned.
    if (!TRY(chat::set_archived_from(*st->db, note.id, id)))
        return std::unexpected(AppError::not_found(fmt::format("笔记 {} 不存在", note.id)));
    // Read again because note was returned before the link was set; the answer should show the row
    // as it stands now.
    auto stored = TRY(database::notes::get_note(*st->db, note.id));
    if (!stored) return std::unexpected(CommandError("归档后查询笔记失败"));
    return database::notes::to_json(*stored);
}

// Returns the linked conversation if it can still be read, and otherwise makes one and links it,
// so repeated calls for a note normally lead to the same conversation.
CommandResult get_or_create_companion_conversation(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    if (auto linked = TRY(chat::companion_conversation_of(*st->db, note_id))) {
        // No TRY here, on purpose of the fallback: a failed read must lead on to creating a new
        // companion, not end the command.
        if (auto existing = chat::get_ai_conversation(*st->db, *linked))
            return chat::to_json(*existing);
        // A link to a conversation that cannot be read is dropped and a new
        // companion made; how the clearing ends does not matter.
        (void)chat::set_companion_conversation(*st->db, note_id, std::nullopt);
    }
    // The note is checked before anything is inserted, so an unknown id does not leave a
    // conversation behind.
    auto note = TRY(database::notes::get_note(*st->db, note_id));
    if (!note) return std::unexpected(CommandError(fmt::format("笔记 {} 不存在", note_id)));
    // Trimming only decides whether the title is blank; the text that gets shortened is the
    // untrimmed title. A blank title on note 7 gives "笔记 #7".
    std::string title = vl_core::trim_white_space(note->title).empty()
                            ? fmt::format("笔记 #{}", note_id)
                            : vl_core::utf8::first_chars(note->title, kCompanionTitleChars);
    auto model = TRY(chat::get_default_ai_model(*st->db));
    auto created = TRY(chat::insert_conversation(*st->db, title, model.id, std::nullopt));
    // The note is attached and the link stored after the insert, as both need the new id. The
    // final read then picks up the attached note, which created does not reflect.
    TRY(chat::set_attached_note_ids(*st->db, created.id, {note_id}));
    TRY(chat::set_companion_conversation(*st->db, note_id, created.id));
    return chat::to_json(TRY(chat::get_ai_conversation(*st->db, created.id)));
}

// Works on the path alone and needs neither the app state nor a conversation, so a file can be
// previewed before any message exists.
CommandResult ai_parse_attachment(Invocation& inv) {
    auto path = TRY(arg_text(inv, "filePath"));
    return services::ai::to_json(TRY(services::ai::parse_attachment(path)));
}

CommandResult ai_parse_excel(Invocation& inv) {
    auto path = TRY(arg_text(inv, "filePath"));
    return services::ai::to_json(TRY(database::ai::read_excel_for_chat(path)));
}

}  // namespace

// Appends at the end of the table, leaving entries from other registrations in place. Each name
// must stay paired with its own handler, as the handlers share one signature and a mix-up would
// still compile.
void register_ai_chat_commands(std::vector<CommandEntry>& table) {
    table.insert(
        table.end(),
        {
            {"list_ai_conversations", Mode::Sync, &list_ai_conversations},
            {"create_ai_conversation", Mode::Sync, &create_ai_conversation},
            {"delete_ai_conversation", Mode::Sync, &delete_ai_conversation},
            {"delete_ai_conversations_before", Mode::Sync, &delete_ai_conversations_before},
            {"rename_ai_conversation", Mode::Sync, &rename_ai_conversation},
            {"update_ai_conversation_model", Mode::Sync, &update_ai_conversation_model},
            {"list_ai_messages", Mode::Sync, &list_ai_messages},
            {"delete_ai_messages_from", Mode::Sync, &delete_ai_messages_from},
            {"cancel_ai_generation", Mode::Sync, &cancel_ai_generation},
            {"ai_parse_excel", Mode::Sync, &ai_parse_excel},
            {"ai_parse_attachment", Mode::Sync, &ai_parse_attachment},
            {"set_ai_conversation_attached_notes", Mode::Sync, &set_ai_conversation_attached_notes},
            {"set_ai_conversation_scope_folder", Mode::Sync, &set_ai_conversation_scope_folder},
            {"set_ai_conversation_preset", Mode::Sync, &set_ai_conversation_preset},
            {"archive_ai_conversation_to_note", Mode::Sync, &archive_ai_conversation_to_note},
            {"get_or_create_companion_conversation", Mode::Sync,
             &get_or_create_companion_conversation},
        });
}

}  // namespace velmora::commands
