/*
 * Picks the data directory for a process and tightens the permissions of what the program keeps
 * there. current_inputs gathers the environment value and the program's path, and resolve_data_dir
 * returns at the first rule that applies, asking portable_dir and read_pointer_file along the way.
 * Nothing is cached, so each call looks at the disk again. A rule that applies but fails ends the
 * resolution with an error instead of passing on to the next rule. Separately,
 * make_program_files_private uses is_program_entry to tell the program's entries from the user's
 * own in a directory outside the application's folders.
 */
#include "services/data_dir.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "services/data_dir_migration.h"
#include "services/folder_watch.h"
#include "services/sync_package.h"
#include "services/whiteboard_scene.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"

namespace velmora::services::data_dir {

namespace fs = std::filesystem;
namespace log = vl_core::log;

namespace {

// The operating system named in the cross-platform warnings.
constexpr std::string_view kOsName = "linux";

// A drive path ("C:\..." or "C:/...") or a UNC path ("\\server\share"):
// absolute on another operating system, meaningless here. Such text is left
// behind when a portable folder or a pointer file travels between machines.
bool is_foreign_absolute(std::string_view text) {
    // At least three characters are needed: "C:\x" matches, while "C:" and "C:x" do not. isalpha
    // needs the cast because a negative char is outside its domain, and the 0x80 test keeps out
    // bytes that some locales count as letters.
    bool drive = text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                 static_cast<unsigned char>(text[0]) < 0x80 && text[1] == ':' &&
                 (text[2] == '/' || text[2] == '\\');
    return drive || text.starts_with("\\\\");
}

// Leaves pending_dir and missing_dir unset; a caller that has something to report fills them in
// afterwards.
ResolvedDataDir default_result(const fs::path& default_dir) {
    ResolvedDataDir r;
    r.default_dir = default_dir;
    r.current_dir = default_dir;
    r.source = DataDirSource::Default;
    return r;
}

// The portable data directory named by `portable.txt` beside the program,
// created; none when the program's folder is unknown or has no marker.
Result<std::optional<fs::path>> portable_dir(const std::optional<fs::path>& executable) {
    if (!executable) return std::optional<fs::path>{};
    fs::path exe_dir = executable->parent_path();
    if (exe_dir.empty()) return std::optional<fs::path>{};
    fs::path marker = exe_dir / kPortableMarker;
    if (!util::entry_exists(marker)) return std::optional<fs::path>{};

    // An unreadable marker still means portable mode, with the default folder.
    std::string text;
    if (auto content = util::read_whole_file(marker);
        content && vl_core::sql::is_valid_utf8(*content)) {
        text = std::string(vl_core::trim_white_space(*content));
    }

    fs::path dir;
    // The order of these tests matters: the foreign test has to come before the last branch, or
    // "D:\data" would become a folder of that name beside the program.
    if (text.empty()) {
        dir = exe_dir / kPortableDataFolder;
    } else if (is_native_absolute(text)) {
        dir = fs::path(text);
    } else if (is_foreign_absolute(text)) {
        log::warn(
            kLogTarget,
            "[data_dir] portable.txt 里的 {} 不是本系统（{}）的路径形态，判定为跨平台搬迁残留 "
            "—— 回落到 exe 同级 data/ 目录",
            text, kOsName);
        dir = exe_dir / kPortableDataFolder;
    } else if (text.starts_with("/")) {
        // Only text with both a leading slash and a backslash gets here, such as "/srv/a\b",
        // because is_native_absolute refuses the backslash.
        dir = fs::path(text);
    } else {
        // Relative text counts from the program's folder, not from the working directory:
        // "../store" beside /opt/app/bin/prog means /opt/app/bin/../store.
        dir = exe_dir / text;
    }

    std::error_code ec;
    util::create_private_dirs(dir, ec);
    // A marker is present, so a failure is reported; going on to the pointer or the default folder
    // would open different data without a word.
    if (ec) {
        return fail(AppError::custom(
            fmt::format("便携模式目标目录创建失败 {}: {}", display_path(dir), ec.message())));
    }
    return std::optional<fs::path>{dir};
}

}  // namespace

// Default leaves the switch and shares the final return, which also serves a value outside the
// enumeration.
std::string_view source_json_name(DataDirSource source) {
    switch (source) {
        case DataDirSource::Env:
            return "env";
        case DataDirSource::Portable:
            return "portable";
        case DataDirSource::Pointer:
            return "pointer";
        case DataDirSource::Default:
            break;
    }
    return "default";
}

std::string_view source_log_name(DataDirSource source) {
    switch (source) {
        case DataDirSource::Env:
            return "Env";
        case DataDirSource::Portable:
            return "Portable";
        case DataDirSource::Pointer:
            return "Pointer";
        case DataDirSource::Default:
            break;
    }
    return "Default";
}

std::string display_path(const fs::path& path) {
    return vl_core::utf8_lossy(path.native());
}

nlohmann::ordered_json to_json(const ResolvedDataDir& r) {
    // The return type is spelled out because the two returns differ, null and text. An absent
    // directory therefore appears as null and its key is not left out.
    auto optional_path = [](const std::optional<fs::path>& p) -> nlohmann::ordered_json {
        if (!p) return nullptr;
        return display_path(*p);
    };
    // The ordered variant keeps the keys in the order they are assigned here.
    nlohmann::ordered_json j;
    j["defaultDir"] = display_path(r.default_dir);
    j["currentDir"] = display_path(r.current_dir);
    j["source"] = source_json_name(r.source);
    j["pendingDir"] = optional_path(r.pending_dir);
    j["missingDir"] = optional_path(r.missing_dir);
    return j;
}

std::expected<fs::path, std::string> default_data_dir(const state::AppHandle& app) {
    return app.app_data_dir();
}

std::expected<fs::path, std::string> default_data_dir_or_message(const state::AppHandle& app) {
    auto dir = default_data_dir(app);
    if (!dir) return std::unexpected(fmt::format("无法获取 app_data_dir: {}", dir.error()));
    return dir;
}

ResolveInputs current_inputs() {
    ResolveInputs in;
    // getenv needs a zero-terminated name, which a string_view does not promise; the temporary
    // string lives until the call is done. The value is copied into the inputs, so later changes
    // to the environment do not reach it.
    if (const char* value = std::getenv(std::string(kEnvVar).c_str())) in.env_data_dir = value;
    std::error_code ec;
    // If the link cannot be read, `executable` stays empty and portable_dir then finds no marker,
    // which switches the portable rule off.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) in.executable = exe;
    return in;
}

Result<ResolvedDataDir> resolve_data_dir(const fs::path& default_dir) {
    return resolve_data_dir(default_dir, current_inputs());
}

Result<ResolvedDataDir> resolve_data_dir(const fs::path& default_dir, const ResolveInputs& in) {
    // 1. The environment overrides everything; the pointer is only reported.
    if (in.env_data_dir && vl_core::sql::is_valid_utf8(*in.env_data_dir)) {
        // A value of white space only counts as unset and falls through to the portable rule, as
        // does one that is not valid UTF-8.
        std::string_view text = vl_core::trim_white_space(*in.env_data_dir);
        if (!text.empty()) {
            // Taken as written with no test for an absolute path, so a relative value counts from
            // the working directory.
            fs::path dir{std::string(text)};
            std::error_code ec;
            util::create_private_dirs(dir, ec);
            if (ec) return fail(AppError::io(ec));
            ResolvedDataDir r;
            r.default_dir = default_dir;
            r.current_dir = dir;
            r.source = DataDirSource::Env;
            // A failure to read the pointer is dropped here because the choice does not depend on
            // it; under the pointer rule below the same failure is an error.
            if (auto pointer = read_pointer_file(default_dir)) r.pending_dir = *pointer;
            return r;
        }
    }

    // 2. Portable mode.
    if (auto portable = TRY(portable_dir(in.executable))) {
        // The pointer file is not read in portable mode, so pending_dir stays empty even if one
        // exists.
        ResolvedDataDir r;
        r.default_dir = default_dir;
        r.current_dir = *portable;
        r.source = DataDirSource::Portable;
        return r;
    }

    // 3. The pointer file, then 4. the default folder.
    auto pointer = TRY(read_pointer_file(default_dir));
    if (!pointer) return default_result(default_dir);
    // A path of foreign shape is only logged. missing_dir stays empty, unlike in the next case,
    // where a path of this system's shape leads nowhere.
    if (!is_native_absolute(pointer->native())) {
        log::warn(
            kLogTarget,
            "[data_dir] 指针文件里的路径 {} 不是本系统（{}）的绝对路径形态，判定为跨平台搬迁残留 "
            "—— 本次启动忽略该指针，回落默认数据目录 {}。如需在本机使用自定义目录，请到「设置 → "
            "数据目录」重新选择。",
            display_path(*pointer), kOsName, display_path(default_dir));
        return default_result(default_dir);
    }
    std::error_code ec;
    // The directory is not created: it may lie on a volume that is not mounted now, and an empty
    // folder would hide that. A failed check counts as missing too.
    if (!fs::is_directory(*pointer, ec)) {
        log::warn(kLogTarget, "[data_dir] 指针指向的目录不存在: {}，本次启动回落默认目录 {}",
                  display_path(*pointer), display_path(default_dir));
        ResolvedDataDir r = default_result(default_dir);
        r.missing_dir = *pointer;
        return r;
    }
    ResolvedDataDir r;
    r.default_dir = default_dir;
    r.current_dir = *pointer;
    r.source = DataDirSource::Pointer;
    // Under this rule pending_dir equals current_dir; under the environment rule the two can
    // differ.
    r.pending_dir = *pointer;
    return r;
}

Result<std::optional<fs::path>> read_pointer_file(const fs::path& folder) {
    auto content = util::read_whole_file(folder / kPointerFile);
    if (!content) {
        // ENOTDIR means that something on the way to the file is no folder, so the file cannot
        // exist either. Other errors, such as a refused permission, are passed on, since treating
        // them as "no pointer" would switch to the default folder unnoticed.
        if (content.error() == ENOENT || content.error() == ENOTDIR) {
            return std::optional<fs::path>{};
        }
        return fail(AppError::io_errno(content.error()));
    }
    if (!vl_core::sql::is_valid_utf8(*content)) return fail(AppError::io_errno(EILSEQ));
    std::string_view text = vl_core::trim_white_space(*content);
    if (text.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>{fs::path(std::string(text))};
}

bool is_native_absolute(std::string_view text) {
    // Trims by itself, so raw file text may be passed: " /srv/data " is accepted, "C:\data" and
    // "/srv\data" are not.
    std::string_view t = vl_core::trim_white_space(text);
    return t.starts_with("/") && t.find('\\') == std::string_view::npos;
}

bool dir_has_database(const fs::path& folder) {
    for (std::string_view name : {"app.db", "app.db-wal", "dev-app.db", "dev-app.db-wal"}) {
        std::error_code ec;
        // This overload does not throw; an entry that cannot be examined counts as absent.
        if (fs::exists(folder / name, ec)) return true;
    }
    return false;
}

bool is_program_entry(std::string_view name) {
    // A database or an asset folder, its journal, and the copies set aside
    // beside them (".bak-…", ".before-upgrade-…", ".corrupt-…",
    // ".before-migrate-…", ".vl-migrating").
    for (std::string_view item : MIGRATION_ITEMS) {
        // The prefix alone is not enough: "pdfs-old" leaves "-old" and stays the user's, while
        // "app.db.bak-1" leaves ".bak-1" and matches. "app.db-wal" fails against "app.db" but
        // matches its own item later in the list.
        if (!name.starts_with(item)) continue;
        const std::string_view rest = name.substr(item.size());
        if (rest.empty() || rest.starts_with('.') || rest == "-journal") return true;
    }
    // Sync runs and imports: ".sync-tmp-…", ".sync-import-journal.json".
    if (name.starts_with(".sync-")) return true;
    // With the sync engine's upload ledgers and the LAN server's files.
    constexpr std::string_view kSingles[] = {kRecoveryNoticeFile,  folder_watch::kLedgerFile,
                                             sync::kSettingsEntry, whiteboard::kLibraryFileName,
                                             "sync_uploads",       "lan-vault"};
    for (std::string_view single : kSingles)
        if (name == single) return true;
    return false;
}

std::uint64_t make_program_files_private(const std::vector<fs::path>& own_folders,
                                         const fs::path& data_dir) {
    std::uint64_t changed = 0;
    bool data_dir_is_own = false;
    for (const fs::path& folder : own_folders) {
        std::error_code ec;
        // Compares the folders themselves, not their spelling, so a data directory reached through
        // a link is still recognised. If the comparison fails, the two count as different.
        if (fs::equivalent(folder, data_dir, ec)) data_dir_is_own = true;
        changed += util::make_private(folder);
    }
    if (!data_dir_is_own) {
        std::error_code ec;
        // An error while listing ends the loop without a report; entries handled up to then stay
        // changed and counted.
        for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_program_entry(it->path().filename().string()))
                changed += util::make_private(it->path());
        }
    }
    if (changed > 0) {
        log::info(kLogTarget,
                  "[data_dir] 已把 {} 个文件和文件夹改为仅本人可读写（其他用户不再能读取）",
                  changed);
    }
    return changed;
}

}  // namespace velmora::services::data_dir
