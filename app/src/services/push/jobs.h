// Push jobs as the UI and the background tasks see them: the JSON of the
// records, the job input with its defaults, and what a push task reaches of
// the running program (its shared states and the local clock it reads).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/push_jobs.h"
#include "services/tasks.h"
#include "state/registry.h"

namespace velmora::services::push {

using Json = nlohmann::ordered_json;

inline constexpr const char* kLogTarget = "velmora_lib::services::push";
inline constexpr const char* kDefaultChannels = R"(["notification"])";

// What the push tasks reach of the running program.
struct PushApp {
    const state::StateRegistry* states = nullptr;  // AppState, WindowShell, DesktopNotifier
    const tasks::Clock* clock = &tasks::Clock::system();
};

// The clock registered with the states (tests), else the process's local clock.
const tasks::Clock& push_clock(const state::StateRegistry* states);
PushApp push_app(const state::StateRegistry* states);

// The job fields as the UI sends them; absent and null alike.
struct PushJobInput {
    std::string name;
    std::string prompt;
    std::optional<std::int64_t> model_id;
    std::optional<std::string> source_kind;
    std::optional<std::string> source_config;
    std::string schedule_time;
    std::optional<std::string> repeat_kind;
    std::optional<std::string> repeat_weekdays;
    std::optional<std::string> channels;
    std::optional<bool> enabled;
};

// The stored values: every absent field at its default ("none", "{}",
// "daily", ["notification"], enabled), the next run computed on the clock
// when enabled, none when not. Texts are kept as given.
database::push::PushJobWrite job_write(const PushJobInput& input, const tasks::Clock& clock);

// Keys in the order of the columns, `enabled` a boolean, `channels` the stored text.
Json push_job_to_json(const database::push::PushJob& job);
// id, job_id, run_at, status, item_count, payload, error.
Json push_run_log_to_json(const database::push::PushRunLog& log);
// name, content, status, run_at.
Json push_popup_data_to_json(const database::push::PushPopupData& data);

}  // namespace velmora::services::push
