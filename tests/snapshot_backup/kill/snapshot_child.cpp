// The program's side of the kill tests: a snapshot import or push run as the
// running program runs it, in a process of its own that the test kills with
// SIGKILL at a chosen point.
//   snapshot_child count  <data dir> <package> <mode>            runs the import, prints "<op>
//   <calls>" snapshot_child import <data dir> <package> <mode> <op> <nth> stops at the nth call of
//   op snapshot_child run    <data dir> <package> <mode>            runs the import (for strace)
//   snapshot_child push   <data dir> <url>                       begins the history row and pushes
//   snapshot_child export <data dir> <target> plain|sealed       exports everything to the target
// <mode> is "overwrite" or "merge"; backups are named with the stamp
// 20250301-140509. A stopped import prints "stopped" and waits to be killed;
// at copy_database it first writes a few pages of the new database into the
// live file.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "commands/sync_hot_swap.h"
#include "database/mod.h"
#include "services/sync_file_ops.h"
#include "services/sync_history.h"
#include "services/sync_import.h"
#include "services/sync_package_writer.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
namespace snap = velmora::services::sync;

namespace {

[[noreturn]] void stop_here() {
    std::printf("stopped\n");
    std::fflush(stdout);
    for (;;) pause();
}

// Counts the calls of each operation, and stops at the nth call of one.
class Ops : public snap::FileOps {
  public:
    Ops(std::string op, int nth) : op_(std::move(op)), nth_(nth) {}

    std::error_code create_directories(const fs::path& p) override {
        at("create_directories");
        return FileOps::create_directories(p);
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        at("rename");
        return FileOps::rename(from, to);
    }
    std::error_code remove(const fs::path& p) override {
        at("remove");
        return FileOps::remove(p);
    }
    std::error_code remove_all(const fs::path& p) override {
        at("remove_all");
        return FileOps::remove_all(p);
    }
    std::error_code copy_file(const fs::path& from, const fs::path& to) override {
        at("copy_file");
        return FileOps::copy_file(from, to);
    }
    velmora::Result<void> vacuum_copy(const fs::path& db, const fs::path& target) override {
        at("vacuum_copy");
        return FileOps::vacuum_copy(db, target);
    }
    velmora::Result<void> copy_database(sqlite3* source, sqlite3* target) override {
        if (hit("copy_database")) {
            // Part of the copy is in the live file when the process dies.
            sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
            if (backup != nullptr) sqlite3_backup_step(backup, 8);
            stop_here();
        }
        return FileOps::copy_database(source, target);
    }

    const std::map<std::string, int>& calls() const { return calls_; }

  private:
    bool hit(const std::string& op) { return ++calls_[op] == nth_ && op == op_; }
    void at(const std::string& op) {
        if (hit(op)) stop_here();
    }
    std::string op_;
    int nth_;
    std::map<std::string, int> calls_;
};

// The import as sync_import_from_file runs it, with `ops`.
int run_import(const fs::path& data, const fs::path& package, const std::string& mode,
               snap::FileOps& ops) {
    velmora::state::AppState state;
    state.data_dir = data.string();
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    if (!db) return 2;
    state.db = std::move(*db);
    velmora::Result<snap::SyncManifest> result = velmora::fail(velmora::AppError::custom(""));
    {
        velmora::commands::sync::HotSwap swap(state);
        snap::ImportEnv env;
        env.ops = &ops;
        env.backup_stamp = [] { return std::string("20250301-140509"); };
        result = snap::import_snapshot({data, swap.database_path(), mode == "overwrite"},
                                       snap::PackageReader::open_file(package), env);
        swap.finish(result.has_value(), nullptr);
    }
    if (!result) std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return result ? 0 : 1;
}

int run_push(const fs::path& data, const std::string& url) {
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    if (!db) return 2;
    auto row = velmora::services::sync::begin_history(**db, "push");
    if (!row) return 2;
    auto pushed = snap::push_snapshot(data, **db, snap::SyncScope::all(), "1.0", {url, "u", "p"},
                                      std::nullopt);
    velmora::services::sync::finish_history(**db, *row, pushed);
    return pushed ? 0 : 1;
}

int run_export(const fs::path& data, const fs::path& target, bool sealed) {
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    if (!db) return 2;
    auto exported = snap::export_snapshot(data, **db, snap::SyncScope::all(), "1.0", target,
                                          sealed ? std::optional<std::string>("pw") : std::nullopt);
    if (!exported) std::fprintf(stderr, "%s\n", exported.error().display().c_str());
    return exported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    vl_core::log::set_level(vl_core::log::Level::Warn);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "push" && argc == 4) return run_push(argv[2], argv[3]);
    if (mode == "export" && argc == 5)
        return run_export(argv[2], argv[3], std::string(argv[4]) == "sealed");
    if (mode == "count" && argc == 5) {
        Ops ops("", 0);
        int rc = run_import(argv[2], argv[3], argv[4], ops);
        for (const auto& [op, n] : ops.calls()) std::printf("%s %d\n", op.c_str(), n);
        return rc;
    }
    if (mode == "import" && argc == 7) {
        Ops ops(argv[5], std::stoi(argv[6]));
        return run_import(argv[2], argv[3], argv[4], ops);
    }
    if (mode == "run" && argc == 5)
        return run_import(argv[2], argv[3], argv[4], snap::system_file_ops());
    std::fprintf(stderr, "usage: snapshot_child count|import|run|push|export ...\n");
    return 64;
}
