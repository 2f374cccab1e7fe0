/*
 * Imports files from a watched folder into notes at a fixed interval, using a ledger of size and
 * modification time to tell which files are new or changed. run_scheduler rereads the settings
 * each round, loads the ledger on the first active round and then keeps it in memory. scan_once
 * lists the folder, looks at each candidate twice with a pause between, and imports those that
 * held still. The ledger goes back to disk after the import, so files whose import ended in an
 * error are tried again.
 */
#include "services/folder_watch.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/app_config.h"
#include "services/markdown_import.h"
#include "services/task_wait.h"
#include "util/file_write.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::folder_watch {

namespace fs = std::filesystem;

namespace {

// A missing value and a failed read both give an empty string, which run_scheduler treats as
// switched off or as no folder.
std::string setting(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    return value && *value ? **value : std::string();
}

// None for a path that stat cannot reach or that is not a regular file; stat follows links, so a
// link counts as its target. The time is kept in nanoseconds: 5 s and 7 ns become 5000000007.
std::optional<Seen> look(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Seen{static_cast<std::uint64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// A missing, unreadable or damaged ledger gives an empty one instead of an error; the next scan
// then takes the listed files for new.
Ledger load_ledger(const fs::path& data_dir) {
    Ledger ledger;
    const fs::path file = data_dir / kLedgerFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) return ledger;
    auto bytes = util::read_file_at_most(file, kMaxLedgerBytes);
    if (!bytes || !*bytes) {
        vl_core::log::warn(kLogTarget, "[folder-watch] 无法读取导入记录 {}", file.string());
        return ledger;
    }
    auto json = nlohmann::json::parse(**bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("files") ||
        !json["files"].is_object()) {
        vl_core::log::warn(kLogTarget, "[folder-watch] 导入记录 {} 已损坏，重新记录",
                           file.string());
        return ledger;
    }
    for (const auto& [path, entry] : json["files"].items()) {
        if (!entry.is_object()) continue;
        const auto size = entry.value("size", nlohmann::json());
        const auto mtime = entry.value("mtimeNs", nlohmann::json());
        // A bad entry is skipped alone, which costs no more than treating that file as new.
        if (!size.is_number_unsigned() || !mtime.is_number_integer()) continue;
        ledger[path] = Seen{size.get<std::uint64_t>(), mtime.get<std::int64_t>()};
    }
    return ledger;
}

Result<void> save_ledger(const fs::path& data_dir, const Ledger& ledger) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [path, seen] : ledger) {
        files[path] = {{"size", seen.size}, {"mtimeNs", seen.mtime_ns}};
    }
    nlohmann::ordered_json doc = {{"version", 1}, {"files", std::move(files)}};
    // A file name need not be valid UTF-8, and dump would throw on such a name by default; here
    // the bad bytes are replaced.
    return util::replace_file(data_dir / kLedgerFile,
                              doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<ScanReport> scan_once(state::AppState& st, const fs::path& dir, Ledger& ledger,
                             const std::function<bool()>& between_looks) {
    ScanReport report;
    auto listing = TRY(markdown_import::scan_folder(dir));
    std::vector<std::pair<std::string, Seen>> candidates;
    for (const auto& entry : listing.files) {
        auto seen = look(entry.path);
        if (!seen) continue;
        if (auto it = ledger.find(entry.path); it != ledger.end() && it->second == *seen) continue;
        candidates.emplace_back(entry.path, *seen);
    }
    bool ledger_changed = false;
    // Entries of files that are gone are dropped, so the ledger stays small.
    for (auto it = ledger.begin(); it != ledger.end();) {
        if (!look(it->first)) {
            it = ledger.erase(it);
            ledger_changed = true;
        } else {
            ++it;
        }
    }
    if (!candidates.empty()) {
        // A false answer ends the scan with nothing imported or saved; entries dropped above are
        // found gone again after the next load.
        if (between_looks && !between_looks()) return report;
        std::vector<std::string> steady;
        for (const auto& [path, first] : candidates) {
            auto second = look(path);
            if (second && *second == first) {
                steady.push_back(path);
            } else {
                ++report.changing;
            }
        }
        if (!steady.empty()) {
            markdown_import::ImportOptions options;  // skip what a note already holds
            // On an error TRY returns before these files enter the ledger, so the next scan picks
            // them up again.
            auto summary = TRY(markdown_import::import_files(st, steady, options));
            report.imported = static_cast<std::size_t>(summary.created);
            report.failed = summary.failed.size();
            // Failed files are recorded too: they are tried again only once
            // they change, not at every scan.
            for (const auto& path : steady) {
                for (const auto& [p, seen] : candidates) {
                    // Records the look taken before the import, not a fresh one: a file altered
                    // during the import then differs from its entry and comes up again.
                    if (p == path) ledger[path] = seen;
                }
            }
            ledger_changed = true;
            vl_core::log::info(
                kLogTarget, "[folder-watch] 导入 {} 个文件：新建 {}，跳过 {}，失败 {}",
                steady.size(), summary.created, summary.skipped, summary.failed.size());
        }
        if (report.changing > 0) {
            vl_core::log::debug(kLogTarget, "[folder-watch] {} 个文件仍在写入，下次再扫",
                                report.changing);
        }
    }
    if (ledger_changed) TRY(save_ledger(st.data_dir, ledger));
    return report;
}

void run_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    run_scheduler(states, Options{}, stop);
}

void run_scheduler(const state::StateRegistry& states, const Options& options,
                   std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[folder-watch] 调度器已启动（每 {}s 扫一次）",
                       std::chrono::duration_cast<std::chrono::seconds>(options.interval).count());
    std::optional<Ledger> ledger;
    // The wait comes first, so the first scan runs one interval after the start; a false answer
    // ends the loop.
    while (task_wait::sleep_for(options.interval, stop)) {
        auto st = task_wait::app_state(states);
        if (!st) continue;
        if (setting(*st->db, "folder_watch_enabled") != "1") continue;
        std::string dir(vl_core::trim_white_space(setting(*st->db, "folder_watch_dir")));
        if (dir.empty()) continue;
        if (!ledger) ledger = load_ledger(st->data_dir);
        auto report = scan_once(*st, dir, *ledger,
                                [&] { return task_wait::sleep_for(options.settle, stop); });
        if (!report) {
            vl_core::log::warn(kLogTarget, "[folder-watch] 扫描 {} 失败: {}", dir,
                               report.error().display());
        }
        vl_core::log::debug(kLogTarget, "[folder-watch] 扫描完成 {}", dir);
    }
}

}  // namespace velmora::services::folder_watch
