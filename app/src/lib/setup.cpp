// The set-up step: data directory, database, AppState, asset scope, and the
// main window shown and focused.
#include "lib/setup.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "database/mod.h"
#include "shell/app.h"
#include "shell/window.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";

// VL_DATA_DIR when set, else the application data folder.
Result<fs::path> data_directory(shell::App& app) {
    if (const char* env = std::getenv("VL_DATA_DIR"); env != nullptr && *env != '\0') {
        std::error_code ec;
        fs::path dir = fs::absolute(fs::path(env), ec);
        if (ec) return fail(AppError(ec));
        return dir.lexically_normal();
    }
    auto dir = app.handle().app_data_dir();
    if (!dir) return fail(AppError::io_text(dir.error()));
    return *dir;
}

}  // namespace

Result<void> setup(shell::App& app, std::string_view /*lock_name_prefix*/) {
    fs::path dir = TRY(data_directory(app));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError(ec));

    // Opening may migrate and back up a large file: the main loop keeps
    // running meanwhile, so the windows stay responsive.
    std::optional<Result<std::unique_ptr<database::DbHandle>>> opened;
    std::string db_path = (dir / "app.db").string();
    app.block_on([&] { opened = database::DbHandle::open(db_path); });
    if (!*opened) return fail(opened->error());

    auto state = std::make_shared<state::AppState>();
    state->data_dir = dir.string();
    state->db = std::move(**opened);
    app.states().manage<state::AppState>(state);

    if (auto allowed = app.allow_asset_directory(dir, true); allowed)
        vl_core::log::info(kLogTarget, "[asset_scope] 已允许 asset 协议读取: {}", dir.string());
    else
        vl_core::log::warn(
            kLogTarget,
            "[asset_scope] 注册数据目录到 asset 协议失败（图片/PDF 可能无法显示）: {} ({})",
            dir.string(), allowed.error());

    if (shell::Window* main = app.window("main")) {
        main->show();
        main->set_focus();
    }
    return {};
}

}  // namespace velmora::lib
