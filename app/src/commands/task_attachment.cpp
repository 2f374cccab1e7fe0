// The task attachment commands: list, add from Base64 content, a local file
// or an image URL, delete and reorder. Each runs as a task; the file work
// happens there, outside the connection lock.
#include "services/task_attachment.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "services/image_download.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace ta = services::task_attachment;
namespace download = services::image_download;

CommandResult list_task_attachments(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    Json out = Json::array();
    for (const auto& a : TRY(ta::list_attachments(*st->db, task_id)))
        out.push_back(ta::attachment_to_json(a));
    return out;
}

CommandResult add_task_attachment(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    auto file_name = TRY(arg_text(inv, "fileName"));
    auto base64 = TRY(arg_text(inv, "base64Data"));
    auto bytes = crypto::base64_decode(base64);
    if (!bytes)
        return std::unexpected(CommandError(fmt::format("base64 解码失败: {}", bytes.error())));
    return ta::attachment_to_json(
        TRY(ta::save_bytes(*st->db, st->data_dir, task_id, file_name, *bytes)));
}

CommandResult add_task_attachment_from_path(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    auto source = TRY(arg_text(inv, "sourcePath"));
    return ta::attachment_to_json(TRY(ta::add_from_path(*st->db, st->data_dir, task_id, source)));
}

CommandResult add_task_attachment_from_url(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    auto url = TRY(arg_text(inv, "url"));
    auto referer = TRY(opt_text(inv, "referer"));
    auto policy = st->fetch_admits_loopback.load() ? download::AddressPolicy::PublicAndLoopbackV4
                                                   : download::AddressPolicy::PublicOnly;
    auto image = download::fetch_image_bytes(url, referer, policy);
    if (!image) return std::unexpected(CommandError(image.error()));
    auto file_name = services::task_attachment::pasted_file_name(image->extension);
    return ta::attachment_to_json(
        TRY(ta::save_bytes(*st->db, st->data_dir, task_id, file_name, image->bytes)));
}

CommandResult delete_task_attachment(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return Json(TRY(ta::delete_attachment(*st->db, st->data_dir, id)));
}

CommandResult reorder_task_attachments(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    auto ids = TRY(arg_int_list(inv, "ids"));
    TRY(ta::reorder_attachments(*st->db, task_id, ids));
    return Json(nullptr);
}

}  // namespace

void register_task_attachment_commands(std::vector<CommandEntry>& table) {
    table.push_back({"list_task_attachments", Mode::Async, list_task_attachments});
    table.push_back({"add_task_attachment", Mode::Async, add_task_attachment});
    table.push_back({"add_task_attachment_from_path", Mode::Async, add_task_attachment_from_path});
    table.push_back({"add_task_attachment_from_url", Mode::Async, add_task_attachment_from_url});
    table.push_back({"delete_task_attachment", Mode::Async, delete_task_attachment});
    table.push_back({"reorder_task_attachments", Mode::Async, reorder_task_attachments});
}

}  // namespace velmora::commands
