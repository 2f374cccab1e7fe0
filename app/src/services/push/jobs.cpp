/*
 * Converts push jobs between their input, stored and JSON forms, and supplies the clock that
 * schedules are computed on. Input gets its defaults and next run time on the way to the database;
 * records read back become JSON objects with a fixed set of keys.
 */
#include "services/push/jobs.h"

#include "services/push/schedule.h"

namespace velmora::services::push {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    // An empty optional becomes an explicit null, so the key is present in the JSON either way.
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

const tasks::Clock& push_clock(const state::StateRegistry* states) {
    if (states != nullptr) {
        // The result is a plain reference without ownership, so a registered clock has to stay
        // alive for as long as callers use it.
        if (auto registered = states->try_get<tasks::Clock>()) return *registered;
    }
    return tasks::Clock::system();
}

PushApp push_app(const state::StateRegistry* states) {
    // Holds bare pointers only: the registry must outlive the returned value.
    return PushApp{states, &push_clock(states)};
}

database::push::PushJobWrite job_write(const PushJobInput& input, const tasks::Clock& clock) {
    database::push::PushJobWrite w;
    w.name = input.name;
    w.prompt = input.prompt;
    w.model_id = input.model_id;
    w.source_kind = input.source_kind.value_or("none");
    w.source_config = input.source_config.value_or("{}");
    w.schedule_time = input.schedule_time;
    w.repeat_kind = input.repeat_kind.value_or("daily");
    w.repeat_weekdays = input.repeat_weekdays;
    w.channels = input.channels.value_or(kDefaultChannels);
    w.enabled = input.enabled.value_or(true);
    // Runs after the defaults are filled in and reads the stored fields, not the input: a job sent
    // without repeat_kind is scheduled as "daily". A disabled job keeps an empty next run.
    if (w.enabled)
        w.next_run_at = next_run_for_job(w.schedule_time, w.repeat_kind, w.repeat_weekdays, clock);
    return w;
}

Json push_job_to_json(const database::push::PushJob& job) {
    // The ordered JSON type keeps insertion order, so moving an assignment changes the order of
    // the keys in the output.
    Json j;
    j["id"] = job.id;
    j["name"] = job.name;
    j["prompt"] = job.prompt;
    j["model_id"] = or_null(job.model_id);
    j["source_kind"] = job.source_kind;
    j["source_config"] = job.source_config;
    j["schedule_time"] = job.schedule_time;
    j["repeat_kind"] = job.repeat_kind;
    j["repeat_weekdays"] = or_null(job.repeat_weekdays);
    j["channels"] = job.channels;
    j["enabled"] = job.enabled;
    j["last_run_at"] = or_null(job.last_run_at);
    j["next_run_at"] = or_null(job.next_run_at);
    j["created_at"] = job.created_at;
    j["updated_at"] = job.updated_at;
    return j;
}

Json push_run_log_to_json(const database::push::PushRunLog& log) {
    Json j;
    j["id"] = log.id;
    j["job_id"] = log.job_id;
    j["run_at"] = log.run_at;
    j["status"] = log.status;
    j["item_count"] = log.item_count;
    j["payload"] = or_null(log.payload);
    j["error"] = or_null(log.error);
    return j;
}

Json push_popup_data_to_json(const database::push::PushPopupData& data) {
    Json j;
    j["name"] = data.name;
    j["content"] = data.content;
    j["status"] = data.status;
    j["run_at"] = data.run_at;
    return j;
}

}  // namespace velmora::services::push
