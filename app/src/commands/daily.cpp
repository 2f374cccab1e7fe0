// The daily-note commands: the note of a day (read, or found-claimed-created),
// the days of a month, the neighbouring days, the list of all daily notes,
// quick capture into today's note, and the conversion of dated folders.
#include "services/daily.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/note_args.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "database/daily_notes.h"
#include "services/daily_convert.h"
#include "services/quick_capture.h"
#include "state/app_state.h"
#include "util/json_null.h"

namespace velmora::commands {

namespace {

namespace db_notes = database::notes;
namespace convert = services::daily_convert;

CommandResult get_daily(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto date = TRY(arg_text(inv, "date"));
    // The parsed date is dropped: the call is there to reject bad text before the database is
    // asked. The lookup then uses the text exactly as it was sent.
    TRY(services::daily::parse_date(date));
    // A day without a note is answered with null and nothing is created; get_or_create_daily is
    // the command that makes one.
    auto note = TRY(db_notes::get_daily_note_by_date(*st->db, date));
    return note ? db_notes::to_json(*note) : Json(nullptr);
}

// Always answers with a note or an error, never with null, as a day without a note gets one.
// Repeating the call for the same date is therefore meant to find the note made by the first.
CommandResult get_or_create_daily(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto date = TRY(arg_text(inv, "date"));
    // Matters more here than in get_daily: without it, text that is no date could become the day
    // of a new note.
    TRY(services::daily::parse_date(date));
    return db_notes::to_json(TRY(db_notes::get_or_create_daily(*st->db, date)));
}

CommandResult list_daily_dates(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Both numbers must fit in 32 bits. Their range is not tested in this function, so a month of
    // 13 is passed on to the query.
    auto year = TRY(notes::arg_i32(inv, "year"));
    auto month = TRY(notes::arg_i32(inv, "month"));
    return Json(TRY(db_notes::list_daily_dates(*st->db, year, month)));
}

CommandResult get_daily_neighbors(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto date = TRY(arg_text(inv, "date"));
    TRY(services::daily::parse_date(date));
    auto [before, after] = TRY(db_notes::get_daily_neighbors(*st->db, date));
    // The array has two places whatever was found, the earlier day first. With no earlier note it
    // is [null, after], so the UI can read by position.
    return Json::array({util::or_null(before), util::or_null(after)});
}

// An empty collection gives [], not null, because the array is created before the loop.
CommandResult list_all_dailies(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& entry : TRY(db_notes::list_all_dailies(*st->db)))
        out.push_back(db_notes::to_json(entry));
    return out;
}

CommandResult append_quick_capture(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto text = TRY(arg_text(inv, "text"));
    // The text is handed over as it came, without trimming or a test for blank text at this point.
    return Json(TRY(services::quick_capture::append_quick_capture(*st->db, text)));
}

CommandResult scan_daily_convert(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return convert::to_json(TRY(convert::scan_daily_convert(*st->db)));
}

// Works from the plan sent by the caller and does not scan again, so the plan may be older than
// the notes it describes. Plan and options are both decoded before the conversion starts, and a
// malformed one therefore changes nothing.
CommandResult apply_daily_convert(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto plan = TRY(
        records::read_record_arg<convert::DailyConvertPlan>(inv, "plan", convert::plan_from_json));
    auto options = TRY(records::read_record_arg<convert::DailyConvertOptions>(
        inv, "options", convert::options_from_json));
    // There is no TRY around the conversion itself: it yields a result object and not an error, so
    // the caller has to read the outcome from the returned JSON.
    return convert::to_json(convert::apply_daily_convert(*st->db, plan, options));
}

}  // namespace

// The three Sync entries can change notes; the Async ones read, including the scan that precedes a
// conversion.
void register_daily_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_or_create_daily", Mode::Sync, get_or_create_daily});
    table.push_back({"append_quick_capture", Mode::Sync, append_quick_capture});
    table.push_back({"apply_daily_convert", Mode::Sync, apply_daily_convert});
    table.push_back({"get_daily", Mode::Async, get_daily});
    table.push_back({"list_daily_dates", Mode::Async, list_daily_dates});
    table.push_back({"get_daily_neighbors", Mode::Async, get_daily_neighbors});
    table.push_back({"list_all_dailies", Mode::Async, list_all_dailies});
    table.push_back({"scan_daily_convert", Mode::Async, scan_daily_convert});
}

}  // namespace velmora::commands
