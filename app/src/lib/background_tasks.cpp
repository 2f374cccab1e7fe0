/*
 * Builds the list of background tasks without starting anything: each entry pairs a thread name
 * with a closure that calls one service. The caller runs the bodies later, and whatever a body
 * reads through its captured pointers it reads at that time.
 */
#include "lib/background_tasks.h"

#include "services/folder_watch.h"
#include "services/lan_sync_autostart.h"
#include "services/mcp_http_autostart.h"
#include "services/push_scheduler.h"
#include "services/search_index.h"
#include "services/sync_scheduler.h"
#include "services/sync_v1_scheduler.h"
#include "services/task_reminder.h"
#include "services/trash.h"

namespace velmora::lib {

std::vector<BackgroundTask> background_tasks(const TaskHost& host) {
    // The closures copy these pointers, not the TaskHost, so the host may be a temporary, but the
    // three objects it refers to must live as long as a task runs.
    const state::StateRegistry* states = &host.states;
    state::AppHandle* app = &host.app;
    state::EventSink* events = &host.events;
    std::vector<BackgroundTask> tasks;
    tasks.push_back(
        {"sync-scheduler", [=](std::stop_token stop) {
             // app_version() is called when the body runs, on the task's thread, not while the
             // list is built.
             services::sync_scheduler::run_scheduler({states, events, app->app_version()}, stop);
         }});
    // The full "sync-v1-scheduler" would take 17 bytes, over the limit of 15; this name takes 13.
    tasks.push_back({"sync-v1-sched", [=](std::stop_token stop) {
                         services::sync_v1_scheduler::run_scheduler({states, app, events}, stop);
                     }});
    tasks.push_back({"task-reminder", [=](std::stop_token stop) {
                         services::task_reminder::run_scheduler(
                             services::task_reminder::ReminderApp{states, events}, stop);
                     }});
    // A start-up ignores its stop token, so a stop request does not cut it short.
    tasks.push_back({"mcp-http-start", [=](std::stop_token) { autostart_mcp_http(*states); }});
    tasks.push_back({"lan-sync-start", [=](std::stop_token) {
                         autostart_lan_sync({states, app, events});
                     }});
    tasks.push_back({"folder-watch", [=](std::stop_token stop) {
                         services::folder_watch::run_scheduler(*states, stop);
                     }});
    tasks.push_back({"trash-purge", [=](std::stop_token stop) {
                         services::trash::auto_purge_task(*states, services::trash::Clock::system(),
                                                          stop);
                     }});
    tasks.push_back({"push-scheduler", [=](std::stop_token stop) {
                         services::push::scheduler::run_push_scheduler(*states, stop);
                     }});
    tasks.push_back({"search-index", [=](std::stop_token stop) {
                         services::search_index::run_task(*states, stop);
                     }});
    return tasks;
}

}  // namespace velmora::lib
