#include "lib/setup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "database/app_config.h"
#include "database/mod.h"
#include "lib/background_tasks.h"
#include "lib/data_version_watcher.h"
#include "lib/db_start.h"
#include "lib/deliver_watcher.h"
#include "lib/desktop_migration.h"
#include "lib/desktop_popout.h"
#include "lib/desktop_startup.h"
#include "lib/discovery_file.h"
#include "lib/named_thread.h"
#include "lib/native_components.h"
#include "lib/single_instance.h"
#include "lib/startup_cleanup.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/daily_import.h"
#include "services/data_dir.h"
#include "services/image.h"
#include "services/mcp_client/internal.h"
#include "services/sync_v1/pull.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/paths.h"
#include "shell/window.h"
#include "state/app_state.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "util/user_file.h"
#include "vl_core/log.h"
#include "window_memory/glue.h"

namespace velmora::lib {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using services::data_dir::display_path;

namespace {

constexpr const char* kLogTarget = "velmora_lib";
constexpr std::string_view kStartMinimizedArg = "--start-minimized";
// Test-only: a named thread that fails at the end of the set-up step, so the
// black-box tests can see a crash record of a thread other than the main one.
constexpr const char* kTestCrashThreadEnv = "VL_TEST_CRASH_THREAD";

Result<void> create_folder(const fs::path& dir) {
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError(ec));
    return {};
}

// The folders the program keeps for itself: the application home (the
// default data folder), and its configuration and cache folders.
std::vector<fs::path> program_folders(shell::App& app, const fs::path& default_dir) {
    std::vector<fs::path> folders{default_dir};
    const std::string& identifier = app.context().identifier;
    for (const shell::PathResult& base : {shell::paths::config_home(), shell::paths::cache_home()})
        if (base && !identifier.empty()) folders.push_back(*base / identifier);
    return folders;
}

// Step 6: the database opened, recovered, or (through `exit_code`) the end of
// the process. The open runs on a worker while the main loop goes on
// drawing. Its outcomes may end the process, and ending it from the worker
// would run the process's exit handlers while the main loop and the other
// threads still run; the worker only records the status, and the set-up
// step ends the process from the main thread.
std::unique_ptr<database::DbHandle> open_on_worker(shell::App& app, const fs::path& db_path,
                                                   std::optional<int>& exit_code) {
    std::unique_ptr<database::DbHandle> db;
    auto requested = std::make_shared<std::atomic<int>>(-1);
    DbStartDeps deps;
    deps.app_version = app.handle().app_version();
    deps.exit = [requested](int code) { requested->store(code); };
    app.block_on([&] { db = open_database(db_path, deps); });
    if (int code = requested->load(); code >= 0) exit_code = code;
    return db;
}

// Step 8: one asset folder, logged either way.
void ensure_asset_folder(const Result<fs::path>& made, std::string_view ok_text,
                         std::string_view fail_text) {
    if (made) {
        log::info(kLogTarget, "{}{}", ok_text, display_path(*made));
    } else {
        log::error(kLogTarget, "{}{}", fail_text, made.error().display());
    }
}

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

// "--start-minimized" was given and the setting "start_minimized" is "1"; a
// missing setting or a read error counts as not "1".
bool start_minimized(const std::vector<std::string>& args, database::DbHandle& db) {
    if (!has_arg(args, kStartMinimizedArg)) return false;
    auto value = database::app_config::get_value(db, "start_minimized");
    return value && *value == std::optional<std::string>("1");
}

// Step 21: the background tasks, each on a thread of its own for the life
// of the process.
void start_background_tasks(shell::App& app) {
    for (BackgroundTask& task : background_tasks({app.states(), app.handle(), app})) {
        spawn_named_thread(std::move(task.name), [body = std::move(task.body)] { body({}); });
    }
}

// Step 0: as many open descriptors as the system lets the program have,
// before any server sizes its bounds by the limit; logged either way.
void raise_descriptor_limit() {
    const util::DescriptorLimit limit = util::raise_descriptor_limit();
    if (limit.error != 0)
        log::warn(kLogTarget, "[startup] 提高可同时打开的文件数上限失败（仍为 {}，硬上限 {}）: {}",
                  limit.now, limit.hard, std::strerror(limit.error));
    else if (limit.before != limit.now)
        log::info(kLogTarget, "[startup] 可同时打开的文件数上限已从 {} 提高到 {}（硬上限）",
                  limit.before, limit.now);
    else
        log::info(kLogTarget, "[startup] 可同时打开的文件数上限: {}（已是硬上限）", limit.now);
}

void start_test_crash_thread_if_asked() {
    const char* asked = std::getenv(kTestCrashThreadEnv);
    if (asked == nullptr || std::string_view(asked) != "1") return;
    log::warn(kLogTarget, "[test] {}=1：启动一个会抛出异常的测试线程", kTestCrashThreadEnv);
    spawn_named_thread("vl-test-crash", [] {
        throw std::runtime_error("VL_TEST_CRASH_THREAD: 测试线程按要求抛出的异常");
    });
}

}  // namespace

void (*extra_setup)(shell::App& app) = nullptr;

void show_main_window(shell::App& app, std::string_view reason) {
    if (!shell::App::on_main_thread()) {
        shell::App::run_on_main(
            [&app, reason = std::string(reason)] { show_main_window(app, reason); });
        return;
    }
    window_memory::glue::show_main_window(app, reason);
}

Result<void> setup(shell::App& app, std::string_view lock_name_prefix) {
    const std::vector<std::string> args = process_launch_args();

    // 0. The descriptor limit.
    raise_descriptor_limit();

    // 1. Main-window geometry and first show.
    prepare_main_window(app);

    // 2. Default data folder: the home of the pointer file, the migration
    // marker, the instance lock and the discovery file.
    auto default_dir_found = services::data_dir::default_data_dir(app.handle());
    if (!default_dir_found) return fail(AppError::io_text(default_dir_found.error()));
    const fs::path default_dir = *default_dir_found;
    TRY(create_folder(default_dir));

    // 3. A data-directory move asked for in the UI.
    services::data_dir::run_startup_migration(app, default_dir);

    // 4. The data directory.
    auto resolved = TRY(services::data_dir::resolve_data_dir(default_dir));
    const fs::path data_dir = resolved.current_dir;
    log::info(kLogTarget, "[data_dir] 当前数据根: {} (source={})", display_path(data_dir),
              services::data_dir::source_log_name(resolved.source));
    TRY(create_folder(data_dir));
    // What an earlier version left open to other users of the machine, made
    // the owner's alone before the database is opened (SQLite gives its side
    // files the database's mode).
    services::data_dir::make_program_files_private(program_folders(app, default_dir), data_dir);
    // Files of the user's that a write cut short (a kill, a failing disk)
    // get their old bytes back.
    if (const std::uint64_t mended = util::finish_user_file_writes(); mended > 0)
        log::warn(kLogTarget, "[files] 已恢复 {} 个写入中断的文件的原内容", mended);

    // 5. The instance lock, held for the life of the process. The process
    // entry only tested it; a lock another process holds leaves -1 here.
    const int lock_fd = try_instance_lock(
        default_dir / (std::string(lock_name_prefix) + std::string(kInstanceLockName)));
    log::info(kLogTarget, "单实例模式");

    // A snapshot import that a kill cut short, finished or undone before
    // anything reads the data.
    recover_snapshot_import(data_dir);

    // 6. The database.
    const fs::path db_path = data_dir / "app.db";
    std::optional<int> exit_code;
    std::unique_ptr<database::DbHandle> db = open_on_worker(app, db_path, exit_code);
    if (!db) {
        if (lock_fd >= 0) ::close(lock_fd);
        app.exit(exit_code.value_or(1));
        return {};
    }
    log::info(kLogTarget, "数据库初始化完成: {}", display_path(db_path));

    // 7. The discovery file for vl-mcp.
    write_discovery_file(default_dir, db_path, app.handle().app_version());

    // 8. Asset folders.
    ensure_asset_folder(services::image::ensure_images_dir(data_dir),
                        "图片存储目录: ", "图片目录创建失败（图片功能降级，不影响启动）: ");
    ensure_asset_folder(services::attachment::ensure_attachments_dir(data_dir),
                        "附件存储目录: ", "附件目录创建失败（附件功能降级，不影响启动）: ");
    ensure_asset_folder(
        [&]() -> Result<fs::path> {
            fs::path pdfs = services::asset_path::pdfs_dir(data_dir);
            TRY(create_folder(pdfs));
            return pdfs;
        }(),
        "PDF 存储目录: ", "PDF 目录创建失败（PDF 功能降级，不影响启动）: ");

    // 9. PDF library and OCR engine.
    init_pdf_and_ocr(app.resource_dir());

    // 10. Source-documents folder.
    ensure_asset_folder(services::asset_path::ensure_sources_dir(data_dir),
                        "源文件存储目录: ", "源文件目录创建失败（源文件写回降级，不影响启动）: ");

    // 11. The data directory for the asset protocol.
    if (auto allowed = app.allow_asset_directory(data_dir, true); allowed) {
        log::info(kLogTarget, "[asset_scope] 已允许 asset 协议读取: {}", display_path(data_dir));
    } else {
        log::warn(kLogTarget,
                  "[asset_scope] 注册数据目录到 asset 协议失败（图片/PDF 可能无法显示）: {} ({})",
                  display_path(data_dir), allowed.error());
    }

    // 12. The in-process MCP server and its client; start-up goes on without them.
    auto internal_mcp = services::mcp_client::init_internal_mcp(db_path.string());
    if (internal_mcp) {
        log::info(kLogTarget, "[mcp-internal] 进程内 MCP 服务已就绪");
    } else {
        log::warn(kLogTarget, "[mcp-internal] 初始化失败，自家 AI 对话页将无法用 MCP 内置工具: {}",
                  internal_mcp.error());
    }

    // 13. AppState.
    auto state = std::make_shared<state::AppState>();
    state->data_dir = data_dir.string();
    state->db = std::move(db);
    state->instance_lock = state::OpenFile(lock_fd);
    if (internal_mcp) {
        state->mcp_internal = std::move(internal_mcp->client);
        state->mcp_internal_conn = std::move(internal_mcp->connection);
    }

    // 14. The launch file, for the UI to take with take_pending_open_md_path.
    if (auto md = next_md_launch_arg(args)) {
        log::info(kLogTarget, "[launch] 启动参数带入 md: {}", *md);
        if (auto pending = state->pending_open_path.lock()) **pending = *md;
    }

    // 15. Registration; a state registered before stays, and the rest of the
    // step works on whichever is registered.
    app.states().manage<state::AppState>(state);
    std::shared_ptr<state::AppState> registered = app.states().try_get<state::AppState>();
    // The windows and notifications, for the commands that open pop-out
    // windows and for the reminders.
    register_window_shell(app);

    // 16. Temporary files of a sync run that was cut short, and the links
    // of the notes of a pull that was.
    cleanup_sync_temp_files(registered->data_dir);
    services::sync_v1::pull::finish_interrupted_link_passes(*registered->db);

    // 17. Same-day daily notes.
    if (auto merged = services::daily_import::merge_same_day_dailies(*registered->db); !merged) {
        log::warn(kLogTarget, "[startup] 合并同日日记失败: {}", merged.error().display());
    } else if (*merged > 0) {
        log::info(kLogTarget, "[startup] 合并同日日记，{} 篇移入回收站", *merged);
    }

    // 18. The hand-over watcher on the default data folder, its file emptied
    // here.
    spawn_named_thread(
        "deliver-watch",
        [watcher = DeliverMdWatcher(default_dir, app, [&app](std::string_view reason) {
             show_main_window(app, reason);
         })]() mutable { watch_deliver_md(std::move(watcher)); });

    // 19. Global shortcuts, then the tray.
    register_shortcuts_and_tray(app, *registered);

    // 20. Start minimised (the start-at-login entry).
    const bool minimized = start_minimized(args, *registered->db);
    if (shell::Window* main = app.window("main"); main != nullptr && minimized) {
        main->hide();
        log::info(kLogTarget, "[autostart] 启动最小化已启用，主窗口已隐藏到托盘");
    }

    // 21. The background tasks.
    start_background_tasks(app);

    // 22. The database change watcher, its first reading taken here.
    spawn_named_thread("db-watch", [watcher = DataVersionWatcher(app.states(), app)] {
        watch_data_version(watcher);
    });

    // 23. Final visibility.
    if (!minimized) {
        if (shell::Window* main = app.window("main")) {
            main->show();
            main->set_focus();
        }
    }

    start_test_crash_thread_if_asked();
    if (extra_setup != nullptr) extra_setup(app);
    log::info(kLogTarget, "[startup] 启动完成");
    return {};
}

}  // namespace velmora::lib
