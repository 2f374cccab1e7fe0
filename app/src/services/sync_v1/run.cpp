// The run frame of services/sync_v1/run.h.
#include "services/sync_v1/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "database/sync_v1_backends.h"
#include "services/lan_sync.h"
#include "services/sync_v1/backend_open.h"
#include "services/sync_v1_scheduler.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1 {

namespace db_sync = database::sync_v1;
namespace scheduler = services::sync_v1_scheduler;

namespace {

// The row and its open transport: steps 1 to 3 of a run.
struct Opened {
    db_sync::SyncBackend row;
    std::unique_ptr<Backend> backend;
};

// Failures are flattened to display text, because a run reports plain strings. A stored
// configuration that no longer decodes stops here, before a transport is opened.
RunResult<Opened> open_row(database::DbHandle& db, std::int64_t id) {
    auto row = db_sync::get_backend(db, id);
    if (!row) return std::unexpected(row.error().display());
    // The lookup has two layers: the outer one holds a database error, the inner one is empty when
    // there is no such row. Id 7 without a row gives "backend 7 不存在".
    if (!*row) return std::unexpected(fmt::format("backend {} 不存在", id));
    auto config = db_sync::decode_backend_config((*row)->kind, (*row)->config_json);
    if (!config) return std::unexpected(config.error().display());
    auto backend = backend::open_backend(*config);
    if (!backend) return std::unexpected(backend.error().display());
    return Opened{std::move(**row), std::move(*backend)};
}

// Steps 1 to 6 and the routine of a run; `call` gets the row, the transport
// and the conflict folder (pull only). The lease is dropped before the
// transport, both before the caller records the outcome.
template <class R, class Call>
RunResult<R> run_framed(const RunEnv& env, std::int64_t id, bool wants_conflict_dir, Call&& call) {
    database::DbHandle& db = *env.state.db;
    auto opened = open_row(db, id);
    if (!opened) return std::unexpected(opened.error());
    // Declared after `opened`, so an early return below destroys the lease before the transport,
    // the same order as the explicit resets at the end. Such a return skips both the routine and
    // the address write-back.
    auto lease = lan_sync::acquire_desktop_lease(env.state.lan->leases, db, id);
    if (!lease) return std::unexpected(lease.error());
    std::filesystem::path conflict_dir;
    if (wants_conflict_dir) {
        auto app_data = env.app.app_data_dir();
        if (!app_data) return std::unexpected(app_data.error());
        conflict_dir = conflict_dir_for(*app_data, id);
    }
    // Kept in a variable instead of returned directly: rediscovered addresses are written back
    // after a failed run as well, and that step still needs the open transport.
    RunResult<R> outcome = call(opened->row, *opened->backend, conflict_dir);
    scheduler::persist_lan_hosts(db, opened->row, *opened->backend);
    lease->reset();
    opened->backend.reset();
    return outcome;
}

}  // namespace

// A failure before the routine, such as a missing row or a lease error, is recorded like one from
// the routine itself, since both arrive as the same outcome. Only a run that reached the routine
// wakes the reminders.
RunResult<SyncPullResult> run_pull(const RunEnv& env, std::int64_t backend_id,
                                   bool allow_mass_delete, const PullRoutine& routine) {
    database::DbHandle& db = *env.state.db;
    auto outcome = run_framed<SyncPullResult>(
        env, backend_id, true,
        [&](const db_sync::SyncBackend&, Backend& backend,
            const std::filesystem::path& conflict_dir) -> RunResult<SyncPullResult> {
            // Filled by position, so the order must follow the members of PullContext. Version and
            // device name are both strings and the two folders are both paths: swapping either
            // pair would still compile. The context borrows the database and the transport, so the
            // routine must not keep it.
            PullContext ctx{db,
                            backend_id,
                            backend,
                            env.app.app_version(),
                            device_name(),
                            env.state.data_dir,
                            conflict_dir,
                            env.events,
                            allow_mass_delete};
            auto result = routine(ctx);
            // Reminders of tasks the pull brought in are planned at once,
            // whatever the outcome.
            env.state.reminder_wakeup.notify();
            if (!result) return std::unexpected(result.error().display());
            return std::move(*result);
        });
    scheduler::record_run_result(db, backend_id, "pull",
                                 outcome ? std::nullopt : std::optional(outcome.error()));
    // Has to follow record_run_result, which sets the same last_error and passes no message on
    // success; the other way round the notice would be overwritten. A pull that held 40 deletions
    // still returns its result as a success.
    if (outcome && outcome->deletions_held > 0) {
        (void)db_sync::set_last_error(db, backend_id,
                                      hold_notice(outcome->deletions_held, outcome->local_notes));
    }
    return outcome;
}

RunResult<SyncPushResult> run_push(const RunEnv& env, std::int64_t backend_id,
                                   const PushRoutine& routine) {
    database::DbHandle& db = *env.state.db;
    auto outcome =
        run_framed<SyncPushResult>(env, backend_id, false,
                                   [&](const db_sync::SyncBackend&, Backend& backend,
                                       const std::filesystem::path&) -> RunResult<SyncPushResult> {
                                       PushContext ctx{db,
                                                       backend_id,
                                                       backend,
                                                       env.app.app_version(),
                                                       device_name(),
                                                       env.state.data_dir,
                                                       env.events};
                                       auto result = routine(ctx);
                                       if (!result)
                                           return std::unexpected(result.error().display());
                                       return std::move(*result);
                                   });
    // A push whose manifest step failed returns its record, but the store
    // was not brought up to date: the row says so like any failed push.
    std::optional<std::string> failure;
    if (!outcome) {
        failure = outcome.error();
    } else if (outcome->manifest_error) {
        // The caller still gets the push result as a value in this case; only the row shows a
        // failure.
        failure = outcome->manifest_error;
    }
    scheduler::record_run_result(db, backend_id, "push", failure);
    return outcome;
}

RunResult<std::unique_ptr<Backend>> open_backend_by_id(const RunEnv& env, std::int64_t backend_id) {
    auto opened = open_row(*env.state.db, backend_id);
    if (!opened) return std::unexpected(opened.error());
    // Only the transport leaves; the row is dropped with `opened`, and addresses the transport
    // finds anew are not written back on this path.
    return std::move(opened->backend);
}

std::string device_name() {
    long max = sysconf(_SC_HOST_NAME_MAX);
    // sysconf returns -1 when it has no fixed limit to report. Anything below 255 is lifted to
    // 255, plus one byte for the terminator: -1 and 64 both give a 256-byte buffer.
    std::size_t size = static_cast<std::size_t>(std::max<long>(max, 255)) + 1;
    std::vector<char> buffer(size, '\0');
    if (gethostname(buffer.data(), buffer.size()) != 0) return "unknown-host";
    // POSIX does not promise a terminator when the name is cut to fit, so one is forced before the
    // buffer is read as a C string.
    buffer.back() = '\0';
    std::string name(buffer.data());
    if (vl_core::utf8_lossy(name) != name) return "unknown-host";
    return name;
}

std::filesystem::path conflict_dir_for(const std::filesystem::path& app_data_dir,
                                       std::int64_t backend_id) {
    return app_data_dir / "sync_conflicts" / fmt::format("backend_{}", backend_id);
}

std::string hold_notice(std::uint64_t deletions_held, std::uint64_t local_notes) {
    return fmt::format(
        "远端要求删除 {} 篇笔记（本机共 {} 篇），数量异常已暂停；请在「设置 → 同步」手动拉取并确认",
        deletions_held, local_notes);
}

}  // namespace velmora::services::sync_v1
