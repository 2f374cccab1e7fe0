// The commands that guard notes: the hidden flag and the hidden-notes view,
// the hidden-notes PIN, the application lock with its auto-lock delay, and
// encrypted notes under the vault key.
#include <vector>

#include "commands/dispatcher.h"
#include "commands/note_args.h"
#include "commands/registry.h"
#include "database/hidden_notes.h"
#include "database/note_lists.h"
#include "services/app_lock.h"
#include "services/hidden_pin.h"
#include "services/note_crypt.h"
#include "services/secret_lock.h"
#include "state/app_state.h"
#include "util/json_null.h"

namespace velmora::commands {

namespace {

// ---- hidden notes ----------------------------------------------------------

CommandResult set_note_hidden(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto hidden = TRY(arg_bool(inv, "hidden"));
    TRY(database::hidden_notes::set_note_hidden(*st->db, id, hidden));
    // Echoes the requested flag once the write has succeeded; it is not read back from the
    // database.
    return Json(hidden);
}

// Both page arguments may be missing; effective_paging turns them into the paging the query uses,
// so no default belongs here. folderId and uncategorized are not checked against each other: the
// scope carries both to the query, with a missing uncategorized counted as false.
CommandResult list_hidden_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto page = TRY(notes::opt_u32(inv, "page"));
    auto page_size = TRY(notes::opt_u32(inv, "pageSize"));
    database::hidden_notes::HiddenScope scope;
    scope.folder_id = TRY(opt_int(inv, "folderId"));
    scope.uncategorized = TRY(opt_bool(inv, "uncategorized")).value_or(false);
    auto paging = database::notes::effective_paging(page, page_size);
    return answer_record_text(
        inv, TRY(database::hidden_notes::list_hidden_notes(*st->db, scope, paging)));
}

CommandResult list_hidden_folder_ids(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    // An id in this list can be absent. It goes into the array as null instead of being skipped,
    // so the answer has one entry for each one the query returned.
    for (const auto& id : TRY(database::hidden_notes::list_hidden_folder_ids(*st->db)))
        out.push_back(util::or_null(id));
    return out;
}

// ---- the hidden-notes PIN --------------------------------------------------

CommandResult is_hidden_pin_set(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(TRY(services::hidden_pin::is_pin_set(*st->db)));
}

// oldPin may be left out but newPin may not. Whether an old PIN was needed is decided in
// set_secret, which receives the optional unchanged; this command must not replace a missing one
// with empty text, or the two cases could no longer be told apart.
CommandResult set_hidden_pin(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto old_pin = TRY(opt_text(inv, "oldPin"));
    auto new_pin = TRY(arg_text(inv, "newPin"));
    auto hint = TRY(opt_text(inv, "hint"));
    TRY(services::secret_lock::set_secret(*st->db, services::hidden_pin::scheme(), old_pin, new_pin,
                                          hint));
    return Json(nullptr);
}

CommandResult verify_hidden_pin(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto pin = TRY(arg_text(inv, "pin"));
    // The answer is null when this succeeds, and a failure reaches the caller as an error. The
    // page must therefore look at whether the call failed, not at the value it returned.
    TRY(services::hidden_pin::verify_pin(*st->db, pin));
    return Json(nullptr);
}

// Here the current PIN is a required argument, unlike oldPin in set_hidden_pin: a call without it
// ends before clear_secret is reached.
CommandResult clear_hidden_pin(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto current = TRY(arg_text(inv, "currentPin"));
    TRY(services::secret_lock::clear_secret(*st->db, services::hidden_pin::scheme(), current));
    return Json(nullptr);
}

// Takes no PIN, so the hint can be shown to someone still trying to remember it. A missing hint is
// answered as null.
CommandResult get_hidden_pin_hint(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return util::or_null(TRY(services::secret_lock::hint(*st->db, services::hidden_pin::scheme())));
}

// ---- the application lock --------------------------------------------------

CommandResult app_lock_status(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return services::app_lock::to_json(TRY(services::app_lock::status(*st->db)));
}

// Goes through the same set_secret as the hidden-notes PIN. The scheme argument is what selects
// the secret, so passing the wrong scheme in one of these commands would act on the other secret.
CommandResult app_lock_set_password(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto old_password = TRY(opt_text(inv, "oldPassword"));
    auto new_password = TRY(arg_text(inv, "newPassword"));
    auto hint = TRY(opt_text(inv, "hint"));
    TRY(services::secret_lock::set_secret(*st->db, services::app_lock::scheme(), old_password,
                                          new_password, hint));
    return Json(nullptr);
}

CommandResult app_lock_verify(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto password = TRY(arg_text(inv, "password"));
    // As with the PIN, success is a null answer and failure is an error; no true or false is
    // returned.
    TRY(services::app_lock::verify_password(*st->db, password));
    return Json(nullptr);
}

// Turning the lock off means clearing its secret, and the current password has to be supplied for
// that.
CommandResult app_lock_disable(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto current = TRY(arg_text(inv, "currentPassword"));
    TRY(services::secret_lock::clear_secret(*st->db, services::app_lock::scheme(), current));
    return Json(nullptr);
}

CommandResult app_lock_get_hint(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return util::or_null(TRY(services::secret_lock::hint(*st->db, services::app_lock::scheme())));
}

CommandResult app_lock_set_auto_minutes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto minutes = TRY(arg_int(inv, "minutes"));
    // The number is handed over as it came, zero and negative values included; no range is applied
    // in this command.
    TRY(services::app_lock::set_auto_minutes(*st->db, minutes));
    return Json(nullptr);
}

// ---- encrypted notes -------------------------------------------------------

CommandResult encrypt_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(services::note::encrypt_note(*st, id));
    return Json(nullptr);
}

CommandResult decrypt_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // The note's content is itself the answer, while encrypt_note and disable_note_encrypt answer
    // null.
    return Json(TRY(services::note::decrypt_note_content(*st, id)));
}

CommandResult disable_note_encrypt(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(services::note::disable_note_encrypt(*st, id));
    return Json(nullptr);
}

}  // namespace

// Only the two listings of hidden notes and folders are Async. The other entries, the password
// checks and note encryption among them, are Sync.
void register_protect_commands(std::vector<CommandEntry>& table) {
    table.push_back({"set_note_hidden", Mode::Sync, set_note_hidden});
    table.push_back({"is_hidden_pin_set", Mode::Sync, is_hidden_pin_set});
    table.push_back({"set_hidden_pin", Mode::Sync, set_hidden_pin});
    table.push_back({"verify_hidden_pin", Mode::Sync, verify_hidden_pin});
    table.push_back({"clear_hidden_pin", Mode::Sync, clear_hidden_pin});
    table.push_back({"get_hidden_pin_hint", Mode::Sync, get_hidden_pin_hint});
    table.push_back({"app_lock_status", Mode::Sync, app_lock_status});
    table.push_back({"app_lock_set_password", Mode::Sync, app_lock_set_password});
    table.push_back({"app_lock_verify", Mode::Sync, app_lock_verify});
    table.push_back({"app_lock_disable", Mode::Sync, app_lock_disable});
    table.push_back({"app_lock_get_hint", Mode::Sync, app_lock_get_hint});
    table.push_back({"app_lock_set_auto_minutes", Mode::Sync, app_lock_set_auto_minutes});
    table.push_back({"encrypt_note", Mode::Sync, encrypt_note});
    table.push_back({"decrypt_note", Mode::Sync, decrypt_note});
    table.push_back({"disable_note_encrypt", Mode::Sync, disable_note_encrypt});
    table.push_back({"list_hidden_notes", Mode::Async, list_hidden_notes});
    table.push_back({"list_hidden_folder_ids", Mode::Async, list_hidden_folder_ids});
}

}  // namespace velmora::commands
