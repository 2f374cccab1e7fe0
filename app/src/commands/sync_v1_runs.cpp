// The sync run and inspection commands: a pull or a push of one backend, a
// background two-way sync, and the looks at a backend (connection test,
// remote manifest, why it holds no sync data) and at the local manifest
// that change nothing. Each runs on the blocking pool; a body that ends
// abnormally answers its command's own "…任务异常终止: {}" text.
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/sync_v1_backends.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/no_manifest.h"
#include "services/sync_v1/run.h"
#include "services/sync_v1_scheduler.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace velmora::commands {

namespace {

namespace sv = services::sync_v1;
namespace scheduler = services::sync_v1_scheduler;
namespace db_sync = database::sync_v1;

constexpr const char* kLogTarget = "velmora_lib::commands::sync_v1";

// The registered state as a shared handle: the in-flight guard of a run
// keeps it alive.
ArgResult<std::shared_ptr<state::AppState>> shared_state(const Invocation& inv) {
    // Stays null both when the invocation carries no state registry and when the registry holds no
    // AppState, so one test below covers the two cases.
    std::shared_ptr<state::AppState> found;
    if (inv.states != nullptr) found = inv.states->try_get<state::AppState>();
    // The error is the one app_state gives, so commands using either lookup answer the same text.
    // This relies on app_state failing whenever no shared handle was found.
    if (!found) return std::unexpected(app_state(inv).error());
    return found;
}

// The body's outcome, or "{prefix}{what}" when it ended abnormally.
template <class Body>
CommandResult unless_abnormal(std::string_view prefix, Body&& body) {
    // An error the body returns passes through unchanged; only a throw gets the prefix. A
    // connection test that throws "boom" answers "连接测试任务异常终止: boom".
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(CommandError(fmt::format("{}{}", prefix, e.what())));
    } catch (...) {
        // Something thrown that is not a std::exception has no message to show, so a fixed text
        // stands in its place.
        return std::unexpected(CommandError(fmt::format("{}未知异常", prefix)));
    }
}

// Shared by pull and push, whose reports differ in type: T needs an sv::to_json overload. A failed
// run becomes a CommandError with the run's own text.
template <class T>
CommandResult run_answer(const sv::RunResult<T>& outcome) {
    if (!outcome) return std::unexpected(CommandError(outcome.error()));
    return Json(sv::to_json(*outcome));
}

CommandResult sync_pull(Invocation& inv) {
    const auto id = TRY(arg_int(inv, "id"));
    // A missing `allowMassDelete` counts as false, so the caller has to ask for a mass deletion
    // explicitly on each pull.
    const bool allow_mass_delete = TRY(opt_bool(inv, "allowMassDelete")).value_or(false);
    auto st = TRY(shared_state(inv));
    auto* app = TRY(checked_app_handle(inv));
    // The environment is built from the object behind `st`, so the local shared handle must stay
    // in scope until the guarded call has returned.
    const sv::RunEnv env{*app, *st, inv.events};
    // The in-flight set is made from the shared handle and not from a plain reference, which is
    // why this command uses shared_state instead of app_state. The pull routine is passed in as an
    // argument.
    return run_answer(scheduler::guarded_pull(env, scheduler::in_flight_set(st), id,
                                              allow_mass_delete,
                                              scheduler::Routines::program().pull));
}

CommandResult sync_push(Invocation& inv) {
    const auto id = TRY(arg_int(inv, "id"));
    auto st = TRY(shared_state(inv));
    auto* app = TRY(checked_app_handle(inv));
    const sv::RunEnv env{*app, *st, inv.events};
    // The same path as sync_pull with the push routine, but without a mass-delete switch.
    return run_answer(scheduler::guarded_push(env, scheduler::in_flight_set(st), id,
                                              scheduler::Routines::program().push));
}

CommandResult trigger_background_sync(Invocation& inv) {
    const auto id = TRY(arg_int(inv, "id"));
    auto st = TRY(shared_state(inv));
    auto* app = TRY(checked_app_handle(inv));
    // The backend is looked up before anything is started, so an unknown id fails in the answer
    // itself, for example "backend 7 不存在", and not later in the background where the caller would
    // not see it.
    if (!TRY(db_sync::get_backend(*st->db, id)))
        return std::unexpected(CommandError(fmt::format("backend {} 不存在", id)));
    // A second trigger while the same backend is syncing is dropped, not queued. It is logged and
    // answered with null just like a started one, so the caller cannot tell the two apart from the
    // answer.
    if (scheduler::is_syncing(st->sync_in_flight, id)) {
        vl_core::log::info(kLogTarget, "[sync_v1] backend #{} 已在同步中，忽略本次后台同步触发",
                           id);
        return Json(nullptr);
    }
    // The background work is given the state registry and not the local `st`, whose handle is
    // released when this command returns. The null answer says nothing about how the sync went.
    scheduler::spawn_background_sync({inv.states, app, inv.events}, id);
    return Json(nullptr);
}

// The backend of `id` for one inspection, released when the body ends.
ArgResult<std::unique_ptr<sv::Backend>> open_for_inspection(Invocation& inv) {
    const auto id = TRY(arg_int(inv, "id"));
    auto* st = TRY(app_state(inv));
    auto* app = TRY(checked_app_handle(inv));
    auto opened = sv::open_backend_by_id(sv::RunEnv{*app, *st, inv.events}, id);
    if (!opened) return std::unexpected(CommandError(opened.error()));
    // A unique_ptr cannot be copied, so it is moved out of the result; the caller becomes the sole
    // owner.
    return std::move(*opened);
}

CommandResult test_connection(Invocation& inv) {
    // The backend is opened inside the body so that a throw while opening it also gets the prefix.
    // TRY in the lambda returns from the lambda only, and the return type is spelled out because
    // the error returns and the Json return differ in type.
    return unless_abnormal("连接测试任务异常终止: ", [&]() -> CommandResult {
        auto backend = TRY(open_for_inspection(inv));
        TRY(backend->test_connection());
        return Json(nullptr);
    });
}

CommandResult read_remote_manifest(Invocation& inv) {
    return unless_abnormal("读取远端 manifest 任务异常终止: ", [&]() -> CommandResult {
        auto backend = TRY(open_for_inspection(inv));
        auto manifest = TRY(backend->read_manifest());
        // A remote without a manifest is a normal outcome and answers null; a failed read has
        // already returned its error from the TRY above.
        if (!manifest) return Json(nullptr);
        // The manifest goes out as finished compact text through answer_json_text, so no Json
        // value is built from it here.
        answer_json_text(
            inv, sv::manifest::serialize_manifest(*manifest, sv::manifest::ManifestForm::Compact));
        return Json(nullptr);
    });
}

CommandResult remote_data_hint(Invocation& inv) {
    return unless_abnormal("检查远端数据任务异常终止: ", [&]() -> CommandResult {
        auto backend = TRY(open_for_inspection(inv));
        // The hint is for a backend without a manifest. When one is found there is nothing to
        // explain and the answer is null; a failed read is an error and gives no hint.
        if (TRY(backend->read_manifest())) return Json(nullptr);
        // A listing that fails tells as much as none: the hint says so.
        std::optional<std::vector<std::string>> names;
        // The optional keeps two cases apart: empty means the listing failed, while an empty
        // vector inside it means the listing worked and found no files.
        if (auto listed = backend->list_root_files()) names = std::move(*listed);
        return Json(sv::no_manifest_message(names));
    });
}

CommandResult get_local_manifest(Invocation& inv) {
    // The device name, the version and the state are fetched before the guarded body starts, so a
    // throw from these steps would not get this command's prefix.
    const std::string device = sv::device_name();
    const std::string version = TRY(checked_app_handle(inv))->app_version();
    auto* st = TRY(app_state(inv));
    return unless_abnormal("计算本地 manifest 任务异常终止: ", [&]() -> CommandResult {
        // Takes the database, version and device name only; no backend is opened, so this command
        // needs no id.
        auto manifest = TRY(sv::manifest::compute_local_manifest(*st->db, version, device));
        answer_json_text(
            inv, sv::manifest::serialize_manifest(manifest, sv::manifest::ManifestForm::Compact));
        return Json(nullptr);
    });
}

}  // namespace

// The first string is the registered command name and is independent of the function's name, so
// renaming a function leaves its command as it was.
void register_sync_v1_run_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_v1_pull", Mode::Async, sync_pull});
    table.push_back({"sync_v1_push", Mode::Async, sync_push});
    table.push_back({"sync_v1_trigger_background_sync", Mode::Async, trigger_background_sync});
    table.push_back({"sync_v1_test_connection", Mode::Async, test_connection});
    table.push_back({"sync_v1_read_remote_manifest", Mode::Async, read_remote_manifest});
    table.push_back({"sync_v1_remote_data_hint", Mode::Async, remote_data_hint});
    table.push_back({"sync_v1_get_local_manifest", Mode::Async, get_local_manifest});
}

}  // namespace velmora::commands
