// The push-job commands: the list and one job, creating, changing, deleting
// and switching jobs (each successful write wakes the push scheduler, which
// recomputes its sleep), a job's run history, the data of one run's pop-up
// window, and running a job at once.
#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "database/push_jobs.h"
#include "services/push/jobs.h"
#include "services/push/run.h"
#include "services/push/schedule.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace db_push = database::push;
namespace push = services::push;
using namespace records;

// Used only when the caller names no limit; a limit that is given goes to the query unchanged.
constexpr std::int64_t kDefaultRunLogLimit = 20;

// Shared by create and update, which differ only in the record name given to the reader. The keys
// are in snake_case, unlike the camelCase job and log ids of the commands below. Indexes follow
// the name list, so schedule_time is 5. Name, prompt and schedule_time are required even for an
// update.
Decoded<push::PushJobInput> job_input_from_json(const RawJson& value,
                                                std::string_view record_name) {
    RecordReader record(value, record_name,
                        {"name", "prompt", "model_id", "source_kind", "source_config",
                         "schedule_time", "repeat_kind", "repeat_weekdays", "channels", "enabled"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    push::PushJobInput in;
    in.name = TRY(required_field<std::string>(record, 0, decode_string));
    in.prompt = TRY(required_field<std::string>(record, 1, decode_string));
    in.model_id = TRY(optional_field(record, 2, decode_i64));
    in.source_kind = TRY(optional_field(record, 3, decode_string));
    in.source_config = TRY(optional_field(record, 4, decode_string));
    in.schedule_time = TRY(required_field<std::string>(record, 5, decode_string));
    in.repeat_kind = TRY(optional_field(record, 6, decode_string));
    in.repeat_weekdays = TRY(optional_field(record, 7, decode_string));
    in.channels = TRY(optional_field(record, 8, decode_string));
    in.enabled = TRY(optional_field(record, 9, decode_bool));
    return in;
}

// Binds the record name, because read_record_arg takes a decoder whose one parameter is the raw
// value.
Decoded<push::PushJobInput> create_input(const RawJson& value) {
    return job_input_from_json(value, "CreatePushJobInput");
}
Decoded<push::PushJobInput> update_input(const RawJson& value) {
    return job_input_from_json(value, "UpdatePushJobInput");
}

CommandResult list_push_jobs(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& job : TRY(db_push::list_push_jobs(*st->db)))
        out.push_back(push::push_job_to_json(job));
    return out;
}

CommandResult get_push_job(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto id = TRY(arg_int(inv, "id"));
    return push::push_job_to_json(TRY(db_push::get_push_job(*st->db, id)));
}

CommandResult create_push_job(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto input = TRY(read_record_arg(inv, "input", &create_input));
    // The write is built from the input and the clock alone. Taking the clock from inv.states
    // keeps one source of time for create, update and enabling.
    const auto write = push::job_write(input, push::push_clock(inv.states));
    const auto id = TRY(db_push::insert_push_job(*st->db, write));
    // Has to follow the insert: a scheduler woken earlier could work out its sleep from the jobs
    // as they were before. A failed insert returns above and wakes nobody.
    st->push_wakeup.notify();
    return Json(id);
}

CommandResult update_push_job(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto id = TRY(arg_int(inv, "id"));
    const auto input = TRY(read_record_arg(inv, "input", &update_input));
    // job_write does not see the stored job, so it cannot fill a field left out of the input from
    // the old row. A caller should send the complete job, not just the changed fields.
    const auto write = push::job_write(input, push::push_clock(inv.states));
    const bool changed = TRY(db_push::update_push_job(*st->db, id, write));
    // Sent even when changed is false. In that case the caller gets false as the answer, not an
    // error.
    st->push_wakeup.notify();
    return Json(changed);
}

CommandResult delete_push_job(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto id = TRY(arg_int(inv, "id"));
    const bool deleted = TRY(db_push::delete_push_job(*st->db, id));
    st->push_wakeup.notify();
    return Json(deleted);
}

CommandResult set_push_job_enabled(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto id = TRY(arg_int(inv, "id"));
    const auto enabled = TRY(arg_bool(inv, "enabled"));
    // Stays empty when the job is switched off, so the same call that stores the flag also passes
    // on that there is no next run.
    std::optional<std::string> next_run;
    if (enabled) {
        // Enabling works out the next run afresh from the stored schedule and the current clock. A
        // job switched off on Monday and on again on Thursday thus gets a time reckoned from
        // Thursday, not the one left from Monday. If the job cannot be read, the command ends
        // before anything is written.
        const auto job = TRY(db_push::get_push_job(*st->db, id));
        next_run = push::next_run_for_job(job.schedule_time, job.repeat_kind, job.repeat_weekdays,
                                          push::push_clock(inv.states));
    }
    const bool changed = TRY(db_push::set_push_job_enabled(*st->db, id, enabled, next_run));
    st->push_wakeup.notify();
    return Json(changed);
}

CommandResult list_push_run_logs(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto job_id = TRY(arg_int(inv, "jobId"));
    const auto limit = TRY(opt_int(inv, "limit")).value_or(kDefaultRunLogLimit);
    Json out = Json::array();
    for (const auto& log : TRY(db_push::list_push_run_logs(*st->db, job_id, limit)))
        out.push_back(push::push_run_log_to_json(log));
    return out;
}

// Keyed by the id of one run's log entry, not by the job's id, since a job can have many runs.
CommandResult get_push_popup_data(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto log_id = TRY(arg_int(inv, "logId"));
    return push::push_popup_data_to_json(TRY(db_push::get_push_popup_data(*st->db, log_id)));
}

// Runs the job whatever its switch and the module switch say; the outcome
// shows in the notification, the pop-up and the run history, not here.
CommandResult run_push_job_now(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    const auto id = TRY(arg_int(inv, "id"));
    // The job is loaded before the run starts, so a failed look-up is still reported to the caller
    // as an error.
    const auto job = TRY(db_push::get_push_job(*st->db, id));
    push::run_push_job(push::push_app(inv.states), *st->db, job);
    return Json(nullptr);
}

}  // namespace

// Running a job is the one Async entry; the listings are Sync here, unlike those of projects and
// prompts.
void register_push_commands(std::vector<CommandEntry>& table) {
    table.push_back({"list_push_jobs", Mode::Sync, list_push_jobs});
    table.push_back({"get_push_job", Mode::Sync, get_push_job});
    table.push_back({"create_push_job", Mode::Sync, create_push_job});
    table.push_back({"update_push_job", Mode::Sync, update_push_job});
    table.push_back({"delete_push_job", Mode::Sync, delete_push_job});
    table.push_back({"set_push_job_enabled", Mode::Sync, set_push_job_enabled});
    table.push_back({"list_push_run_logs", Mode::Sync, list_push_run_logs});
    table.push_back({"get_push_popup_data", Mode::Sync, get_push_popup_data});
    table.push_back({"run_push_job_now", Mode::Async, run_push_job_now});
}

}  // namespace velmora::commands
