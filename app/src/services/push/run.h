// One run of a push job: the job's prompt sent alone to its model (or the
// default model) in one non-streaming request of at most 800 output tokens
// and 90 seconds, the answer cleaned of pseudo tool-call markup, the run
// recorded in push_run_logs, and the answer delivered through the job's
// channels: a desktop notification, a pop-up window showing the run. A
// failed run is recorded too and reported by a notification. The database
// lock is held only for the model lookup and the log insert.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/push_jobs.h"
#include "services/push/jobs.h"
#include "state/window_shell.h"

namespace velmora::services::push {

inline constexpr int kMaxOutputTokens = 800;
inline constexpr std::chrono::seconds kRequestTimeout{90};
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kEmptyAnswer = "AI 未返回有效内容";

// Runs the job to its end; every outcome is recorded, notified and logged
// inside. last_run_at and next_run_at are left alone.
void run_push_job(const PushApp& app, database::DbHandle& db, const database::push::PushJob& job);

// The model step alone: the cleaned answer, or the error text the run records.
std::expected<std::string, std::string> generate_push_answer(database::DbHandle& db,
                                                             const database::push::PushJob& job);

// The channel names of the stored text: a JSON array of texts, else
// ["notification"]. At most kMaxChannels names are kept.
inline constexpr std::size_t kMaxChannels = 16;
std::vector<std::string> parse_channels(std::string_view stored);

}  // namespace velmora::services::push

namespace velmora::services::push::dispatch {

inline constexpr const char* kLogTarget = "velmora_lib::services::push::dispatch";
inline constexpr std::size_t kNotificationChars = 300;
inline constexpr std::size_t kFailureNotificationChars = 200;

// Title "📡 {name}", the body's first 300 characters; a failure to show it is ignored.
void send_notification(const PushApp& app, std::string_view job_name, std::string_view body);
// Title "📡 {name}（失败）", body "生成失败：{error}" cut to 200 characters.
void send_failure_notification(const PushApp& app, const database::push::PushJob& job,
                               std::string_view error);

// "push-popup-{run id}".
std::string popup_label(std::int64_t run_id);
// The run's pop-up: its page "index.html#/push-popup/{run id}", "定时推送",
// 440 x 300 (at least 360 x 200), undecorated, above other windows,
// resizable, visible and focused.
state::WebviewWindowOptions popup_window_options(std::int64_t run_id);
// Raises the run's window when it is open, else opens it; when it cannot be
// built, the answer goes out as a notification instead.
void open_popup(const PushApp& app, const database::push::PushJob& job, std::int64_t run_id,
                std::string_view answer);

}  // namespace velmora::services::push::dispatch
