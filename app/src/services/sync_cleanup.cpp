/*
 * Removes what interrupted exports, imports and backups left behind. cleanup_orphan_temp_files
 * first settles an export named by its record file, whose leftovers lie beside that export's
 * target, then walks the top level of the data directory once. While an import journal exists, the
 * files staged for that import are spared. A failed removal does not stop the walk, and the
 * returned count leaves out the export leftovers.
 */
#include "services/sync_cleanup.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "services/sync_import_journal.h"
#include "services/sync_replace.h"
#include "util/file_write.h"
#include "vl_core/log.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;

namespace {

// `removed` is the caller's running count. fs::remove reports no error for a file that is already
// gone, so such a file counts as well.
void remove_temp_file(const fs::path& path, std::size_t& removed) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        vl_core::log::warn(kLogTarget, "[sync] 删除孤儿临时文件 {} 失败: {}", path.string(),
                           ec.message());
        return;
    }
    vl_core::log::info(kLogTarget, "[sync] 启动清理临时孤儿文件: {}", path.string());
    ++removed;
}

// Counts the whole tree as one removal, however many files it held.
void remove_staging_dir(const fs::path& path, std::size_t& removed) {
    // remove_all deletes a link itself, never what it points to.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        vl_core::log::warn(kLogTarget, "[sync] 删除导入暂存目录 {} 失败: {}", path.string(),
                           ec.message());
        return;
    }
    vl_core::log::info(kLogTarget, "[sync] 启动清理导入暂存目录: {}", path.string());
    ++removed;
}

// The export that its record in `data_dir` names was cut short: what it left
// beside its target goes, then the record.
void finish_interrupted_export(const fs::path& data_dir) {
    const fs::path record = data_dir / kExportRecord;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(record, ec))) return;
    // A path, a few hundred bytes at most.
    auto target = util::read_file_at_most(record, 64 * 1024);
    // An empty text must not get through: as a target it would make remove_export_leftovers search
    // the working directory.
    if (target && *target && !(*target)->empty()) {
        remove_export_leftovers(fs::path(**target));
    } else {
        vl_core::log::warn(kLogTarget, "[sync] 上次导出的记录 {} 无法读取，已忽略",
                           record.string());
    }
    // The record goes last, so a stop during the removal leaves it for the next run. An unreadable
    // record goes too, or its warning would come back each time.
    fs::remove(record, ec);
}

}  // namespace

void remove_export_leftovers(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = target.filename().string() + std::string(kExportPartialSuffix);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(base)) continue;
        // The partial package itself, or the writer's "<name>.XXXXXX" of it.
        const std::string_view rest = std::string_view(name).substr(base.size());
        // The target's folder can hold unrelated files, so the rest of the name must fit exactly.
        // After the base, nothing or ".a1B2c3" (a dot and six letters or digits) matches; ".a1B2c"
        // does not.
        const bool ours = rest.empty() || (rest.size() == 7 && rest[0] == '.' &&
                                           std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                                               // isalnum is undefined for negative values, which a
                                               // plain char of a non-ASCII name can have.
                                               return std::isalnum(static_cast<unsigned char>(c));
                                           }));
        std::error_code type_ec;
        // On an error symlink_status gives a status that is not a regular file, so type_ec needs
        // no test of its own.
        if (!ours || !fs::is_regular_file(it->symlink_status(type_ec))) continue;
        std::error_code removed;
        if (fs::remove(it->path(), removed); !removed)
            vl_core::log::info(kLogTarget, "[sync] 清理上次中断的导出残留: {}",
                               it->path().string());
    }
}

// Consumes the name from the left, and the last comparison covers all that remains.
// "app.db.bak-12345678-123456.tmp" matches; the same name without ".tmp" does not, which keeps a
// backup under its plain name out of the cleanup.
bool is_partial_database_backup(std::string_view name) {
    constexpr std::string_view kPrefix = "app.db.bak-";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    constexpr std::string_view kStamp = "00000000-000000";
    if (name.size() < kStamp.size()) return false;
    // kStamp is a shape: '-' stands for itself and '0' for any digit. The calendar is not checked,
    // so 99999999-999999 passes. The length test above keeps name[i] in range.
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kStamp[i] == '-' ? name[i] != '-' : !digit) return false;
    }
    name.remove_prefix(kStamp.size());
    return name == ".tmp" || name == ".tmp-journal";
}

std::size_t cleanup_orphan_temp_files(const fs::path& data_dir) {
    // Done before the listing is opened, so it happens even when the data directory cannot be
    // listed.
    finish_interrupted_export(data_dir);
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) {
        vl_core::log::warn(kLogTarget, "[sync] cleanup_orphan_temp_files: 读取 {} 失败 {}",
                           data_dir.string(), ec.message());
        return 0;
    }

    // An import still to be finished needs its staged files.
    std::error_code journal_ec;
    // The journal's mere presence counts; its content is not read here, and a link of that name
    // counts even if its target is gone.
    const bool pending_import =
        fs::exists(fs::symlink_status(data_dir / kImportJournal, journal_ec));
    // The database's name is matched whole or with one of three SQLite side-file endings; a bare
    // prefix match would also spare unrelated names, such as one ending in "-old".
    auto staged_for_import = [](std::string_view name) {
        return name == kImportAssetsStagingDir || name == kStagedSettings ||
               (name.starts_with(kStagedDatabase) &&
                (name.size() == kStagedDatabase.size() ||
                 name.substr(kStagedDatabase.size()) == "-wal" ||
                 name.substr(kStagedDatabase.size()) == "-shm" ||
                 name.substr(kStagedDatabase.size()) == "-journal"));
    };
    if (pending_import)
        vl_core::log::warn(kLogTarget, "[sync] 有尚未处理完的导入（{}），保留其暂存文件",
                           (data_dir / kImportJournal).string());

    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const fs::path& path = entry.path();
        std::string name = path.filename().native();

        // Must come before the type test, since it spares both the staged files and the staging
        // directory.
        if (pending_import && staged_for_import(name)) continue;

        std::error_code type_ec;
        fs::file_status own = entry.symlink_status(type_ec);
        if (!type_ec && fs::is_regular_file(own)) {
            if (vl_core::utf8::is_valid(name) &&
                (name.starts_with(kSyncTempPrefix) || is_partial_database_backup(name)))
                remove_temp_file(path, removed);
        } else if (name == kImportAssetsStagingDir) {
            // Reached only by an entry not seen as a regular file; a regular file of this name
            // stays unless the test above matches it.
            remove_staging_dir(path, removed);
        }
    }
    return removed;
}

}  // namespace velmora::services::sync
