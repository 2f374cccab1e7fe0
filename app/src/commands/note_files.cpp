// The video and note attachment commands: store from Base64 or a local
// file, remove a note's folder, and the kind's folder of the asset tree.
// Each runs as a task on the blocking pool.
#include "services/note_files.h"

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "services/attachment.h"
#include "services/note_asset_dirs.h"
#include "services/video.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace note_files = services::note_files;
using note_files::Kind;

// save_video sends its content under `data`, the attachments under `base64Data`.
CommandResult save_bytes(Invocation& inv, Kind kind, std::string_view content_key) {
    // Arguments are read in this order and the first failure returns, so a missing noteId is
    // reported before a missing fileName or content.
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto file_name = TRY(arg_text(inv, "fileName"));
    auto base64 = TRY(arg_text(inv, content_key));
    // Decoding comes before the store is called, so content that is too large or malformed leaves
    // neither a file nor a database change behind. The same kind picks the size limit here and is
    // handed to the store below.
    auto bytes = TRY(media::decode_base64(base64, kind));
    return media::path_json(TRY(note_files::store_bytes(*st->db, st->vault_key, st->data_dir, kind,
                                                        note_id, file_name, bytes)));
}

// Only the path travels through the command, not the content, so no Base64 limit applies at this
// level. Any check of the source file beyond the NUL test is up to store_copy, whose failure is
// passed on through TRY.
CommandResult save_from_path(Invocation& inv, Kind kind) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto source = TRY(media::arg_path(inv, "sourcePath"));
    return media::path_json(
        TRY(note_files::store_copy(*st->db, st->vault_key, st->data_dir, kind, note_id, source)));
}

// The kind and the content key belong together. Reading a video under the attachments' key would
// fail as a missing argument.
CommandResult save_video(Invocation& inv) {
    return save_bytes(inv, Kind::Video, "data");
}

CommandResult save_video_from_path(Invocation& inv) {
    return save_from_path(inv, Kind::Video);
}

// Works from the data directory and the note id alone. No database handle or vault key is passed,
// so the command neither looks the note up nor depends on the vault being unlocked.
CommandResult delete_note_videos(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    TRY(services::video::delete_note_videos_dir(st->data_dir, note_id));
    return Json(nullptr);
}

// Takes no arguments from the page. The directory goes through path_json like the stored paths, so
// both reach the page in the same form.
CommandResult get_videos_dir(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return media::path_json(TRY(services::video::ensure_videos_dir(st->data_dir)));
}

CommandResult save_note_attachment(Invocation& inv) {
    return save_bytes(inv, Kind::Attachment, "base64Data");
}

CommandResult save_note_attachment_from_path(Invocation& inv) {
    return save_from_path(inv, Kind::Attachment);
}

// The attachment counterpart of delete_note_videos. The two call separate services, so removing
// all the media of a note takes both commands.
CommandResult delete_note_attachments(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    TRY(services::attachment::delete_note_attachments_dir(st->data_dir, note_id));
    return Json(nullptr);
}

CommandResult get_attachments_dir(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return media::path_json(TRY(services::attachment::ensure_attachments_dir(st->data_dir)));
}

}  // namespace

// Mode::Async fits the work: decoding, copying and removing files can take long for large media. A
// new handler here must therefore expect to run away from the thread that received the call.
void register_note_file_commands(std::vector<CommandEntry>& table) {
    table.push_back({"save_video", Mode::Async, save_video});
    table.push_back({"save_video_from_path", Mode::Async, save_video_from_path});
    table.push_back({"delete_note_videos", Mode::Async, delete_note_videos});
    table.push_back({"get_videos_dir", Mode::Async, get_videos_dir});
    table.push_back({"save_note_attachment", Mode::Async, save_note_attachment});
    table.push_back(
        {"save_note_attachment_from_path", Mode::Async, save_note_attachment_from_path});
    table.push_back({"delete_note_attachments", Mode::Async, delete_note_attachments});
    table.push_back({"get_attachments_dir", Mode::Async, get_attachments_dir});
}

}  // namespace velmora::commands
