// The trash commands: moving notes to the trash (one, many, all), the trash
// list, restoring, deleting for good (one, many, all) and the automatic
// purge's setting.
#include "database/trash.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/note_args.h"
#include "commands/registry.h"
#include "services/note.h"
#include "services/trash.h"
#include "state/app_state.h"
#include "util/json_mismatch.h"

namespace velmora::commands {

namespace {

namespace db_trash = database::trash;

// A required unsigned 32-bit argument: negative numbers, fractions and
// values above the range are refused like any other mismatch.
ArgResult<std::uint32_t> arg_u32(const Invocation& inv, std::string_view key) {
    auto value = TRY(arg_value(inv, key));
    // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed.
    // A fraction such as 3.5 is neither, so it falls through to the type error at the end.
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // The signed value is read only when the number is not stored as unsigned, because a value
        // above the signed 64-bit range would turn negative in that conversion.
        bool negative = value.is_number_integer() && !value.is_number_unsigned() &&
                        value.get<std::int64_t>() < 0;
        // The sign has to be tested first: -1 read as unsigned would become 18446744073709551615.
        // 4294967295 is the largest value accepted and 4294967296 is refused.
        if (!negative && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        // Each case is printed from the type that can hold it, so -5 shows as -5 and a very large
        // number keeps all its digits.
        std::string shown = negative ? std::to_string(value.get<std::int64_t>())
                                     : std::to_string(value.get<std::uint64_t>());
        return std::unexpected(invalid_args(
            inv, key, fmt::format("invalid value: integer `{}`, expected u32", shown)));
    }
    // Reached by values that are not whole numbers, such as strings, booleans and fractions. The
    // message names the type found and not a value out of range.
    return std::unexpected(invalid_args(inv, key, util::invalid_type(value, "u32").error()));
}

// ---- into the trash ----------------------------------------------------------

CommandResult soft_delete_note(Invocation& inv) {
    // Answers null on success, so the caller learns only that the call did not fail. It goes
    // through the trash service, while the batch and "all" forms below call the database layer
    // directly and answer with its result.
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(services::trash::soft_delete_note(*st->db, id));
    return Json(nullptr);
}

CommandResult trash_notes_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ids = TRY(arg_int_list(inv, "ids"));
    return Json(TRY(db_trash::trash_notes_batch(*st->db, ids)));
}

CommandResult trash_all_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(TRY(db_trash::trash_all_notes(*st->db)));
}

// ---- the list and restoring --------------------------------------------------

CommandResult list_trash(Invocation& inv) {
    // Both paging arguments may be left out; effective_paging turns the pair into the paging the
    // query uses, so the defaults and bounds are not decided here.
    auto* st = TRY(app_state(inv));
    auto page = TRY(notes::opt_u32(inv, "page"));
    auto page_size = TRY(notes::opt_u32(inv, "pageSize"));
    auto paging = database::notes::effective_paging(page, page_size);
    return answer_record_text(inv, TRY(db_trash::list_trash(*st->db, paging)));
}

CommandResult restore_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto in_folder = TRY(db_trash::restore_note(*st->db, id));
    // This tests whether there is a result at all, not the value it holds. An empty one means the
    // note is unknown or not in the trash and becomes "not found"; a database error has already
    // left through TRY.
    if (!in_folder)
        return std::unexpected(AppError::not_found(fmt::format("笔记 {} 不存在或不在回收站", id)));
    return Json(*in_folder);
}

CommandResult restore_notes_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ids = TRY(arg_int_list(inv, "ids"));
    return db_trash::to_json(TRY(db_trash::restore_notes_batch(*st->db, ids)));
}

// ---- for good ------------------------------------------------------------------

CommandResult permanent_delete_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Deleting for good is given the data folder as well as the database, unlike moving to the
    // trash and restoring, which get the database alone. The batch form and empty_trash do the
    // same.
    TRY(services::trash::permanent_delete_note(*st->db, st->data_dir, id));
    return Json(nullptr);
}

CommandResult permanent_delete_notes_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ids = TRY(arg_int_list(inv, "ids"));
    return Json(TRY(services::trash::permanent_delete_notes(*st->db, st->data_dir, ids)));
}

// Takes no ids and no confirmation argument: a call acts on the whole trash at once.
CommandResult empty_trash(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(TRY(services::trash::empty_trash(*st->db, st->data_dir)));
}

// ---- automatic purge -------------------------------------------------------------

CommandResult get_trash_auto_purge(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return services::trash::to_json(TRY(services::trash::get_auto_purge(*st->db)));
}

CommandResult set_trash_auto_purge(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The argument is required, and arg_u32 refuses a bad one before the stored setting is
    // touched. The answer is the setting as the service returns it, in the same JSON form as
    // get_trash_auto_purge.
    auto days = TRY(arg_u32(inv, "days"));
    return services::trash::to_json(TRY(services::trash::set_auto_purge(*st->db, days)));
}

}  // namespace

// The two commands that trash many notes are Sync; the rest, including soft_delete_note for a
// single note, are Async.
void register_trash_commands(std::vector<CommandEntry>& table) {
    table.push_back({"trash_notes_batch", Mode::Sync, trash_notes_batch});
    table.push_back({"trash_all_notes", Mode::Sync, trash_all_notes});
    table.push_back({"soft_delete_note", Mode::Async, soft_delete_note});
    table.push_back({"restore_note", Mode::Async, restore_note});
    table.push_back({"permanent_delete_note", Mode::Async, permanent_delete_note});
    table.push_back({"list_trash", Mode::Async, list_trash});
    table.push_back({"empty_trash", Mode::Async, empty_trash});
    table.push_back({"restore_notes_batch", Mode::Async, restore_notes_batch});
    table.push_back({"permanent_delete_notes_batch", Mode::Async, permanent_delete_notes_batch});
    table.push_back({"get_trash_auto_purge", Mode::Async, get_trash_auto_purge});
    table.push_back({"set_trash_auto_purge", Mode::Async, set_trash_auto_purge});
}

}  // namespace velmora::commands
