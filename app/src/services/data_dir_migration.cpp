#include "services/data_dir_migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "services/data_dir_copy.h"
#include "services/db_takeover.h"
#include "services/isolated_read.h"
#include "util/file_write.h"
#include "util/local_time.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::data_dir {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using Json = nlohmann::ordered_json;

namespace {

// The start-up step logs under the set-up step's target.
constexpr const char* kStartupLogTarget = "velmora_lib";
constexpr std::string_view kPointerTemp = "data_dir.txt.tmp";
constexpr std::string_view kPointerRollbackTemp = "data_dir.txt.rollback.tmp";
constexpr std::string_view kMarkerTemp = "migration.json.tmp";
constexpr double kMiB = 1024.0 * 1024.0;

AppError io_at(int err) {
    return AppError(std::error_code(err, std::system_category()));
}

Result<void> write_whole(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return fail(io_at(errno));
    if (!util::write_all(fd, text)) {
        int err = errno;
        ::close(fd);
        return fail(io_at(err));
    }
    ::fsync(fd);
    if (::close(fd) != 0) return fail(io_at(errno));
    return {};
}

// Writes `text` under the temporary name, then puts it in place of `name`:
// a reader, or a start after a crash at any moment, finds the old content or
// the new one, never a half-written file and never none.
Result<void> replace_through(const fs::path& folder, std::string_view temp_name,
                             std::string_view name, std::string_view text) {
    return util::replace_file_through(folder / name, folder / temp_name, text);
}

// JSON text parsed with every member name of an object required to be unique.
std::expected<nlohmann::json, std::string> parse_unique_keys(std::string_view text) {
    std::vector<std::set<std::string>> objects;
    auto check = [&objects](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            objects.emplace_back();
        } else if (event == E::object_end) {
            if (!objects.empty()) objects.pop_back();
        } else if (event == E::key && !objects.empty()) {
            std::string key = parsed.get<std::string>();
            if (!objects.back().insert(key).second) {
                throw std::runtime_error(fmt::format("duplicate field `{}`", key));
            }
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), check);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<MigrationStatus> status_from_text(std::string_view text) {
    if (text == "pending") return MigrationStatus::Pending;
    if (text == "in_progress") return MigrationStatus::InProgress;
    if (text == "crashed") return MigrationStatus::Crashed;
    if (text == "done") return MigrationStatus::Done;
    return std::nullopt;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the pointer would be worth at the next start: the environment
// variable and portable mode both come before it.
std::optional<std::string> pointer_ignored_reason(std::string_view trimmed,
                                                  const ResolveInputs& inputs) {
    if (trimmed.find('\\') != std::string_view::npos) {
        return "路径中含有反斜杠“\\”，下次启动时这样的数据目录会被忽略，请换一个不含反斜杠的路径";
    }
    if (inputs.env_data_dir && !vl_core::trim_white_space(*inputs.env_data_dir).empty()) {
        return fmt::format(
            "当前数据目录由环境变量 {} "
            "指定，下次启动时新的数据目录不会生效；请先去掉该环境变量再更改",
            kEnvVar);
    }
    if (inputs.executable && inputs.executable->has_parent_path() &&
        util::entry_exists(inputs.executable->parent_path() / kPortableMarker)) {
        return fmt::format(
            "当前为便携模式（程序旁有 {}），下次启动时新的数据目录不会生效；请先移除该文件再更改",
            kPortableMarker);
    }
    return std::nullopt;
}

// The marker's temporary file with no marker beside it. Earlier versions of
// the program removed the marker before renaming the new content into place;
// a crash between the two left only this file, flushed and complete, and it
// holds the run's state. A crash of the very first marker write just before
// its rename leaves the same, and the move it asks for is the one the pointer
// already names. Otherwise the marker is replaced in one step and removed
// after its temporary file, so nothing else leaves the file alone. Content
// that does not parse is the remnant of a write that never finished.
Result<std::optional<MigrationMarker>> orphaned_marker(const fs::path& default_dir) {
    const fs::path temp = default_dir / kMarkerTemp;
    if (!util::entry_exists(temp)) return std::optional<MigrationMarker>{};
    auto text = util::read_whole_file(temp);
    if (!text) return std::optional<MigrationMarker>{};
    auto marker = parse_migration_marker(*text);
    if (!marker) return std::optional<MigrationMarker>{};
    log::warn(kLogTarget, "[migration] {} 缺失，按留下的 {} 继续: {} → {}", kMigrationMarkerFile,
              kMarkerTemp, marker->from, marker->to);
    return std::optional<MigrationMarker>{std::move(*marker)};
}

struct ScannedItem {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
};

std::string replaced_readme(const fs::path& base, std::string_view db_name) {
    return fmt::format(
        "迁移前本目录已有Velmora数据，未被删除，已改名保留为：\n{}\n\n"
        "要找回：关闭应用，先把现在的 {}（及 -wal / -shm）移到别处，再把它（连同同名的 -wal / "
        "-shm）"
        "改回 {}（及 -wal / -shm），然后重启。\n",
        display_path(base), db_name, db_name);
}

std::string migrated_readme(const MigrationMarker& marker) {
    return fmt::format(
        "本目录的数据已于 {} 迁移到：\n{}\n\n确认新目录数据正常后，可手动删除本目录。\n"
        "（应用不会自动清理旧数据，避免误删。）\n",
        marker.updated_at, marker.to);
}

// Step 7 of a run: an existing database group in the target is renamed
// under one ".before-migrate-" base name so nothing in it is overwritten.
Result<void> set_aside_target_databases(const fs::path& to, const MigrationMarker& marker,
                                        const std::vector<ScannedItem>& items) {
    for (std::string_view n : DATABASE_NAMES) {
        const std::string name(n);
        const std::string group[3] = {name, name + "-wal", name + "-shm"};
        bool scanned = false, completed = false, present = false;
        for (const auto& member : group) {
            for (const auto& item : items) scanned = scanned || item.name == member;
            completed = completed || contains(marker.completed_items, member);
            present = present || util::entry_exists(to / member);
        }
        if (!scanned || completed || !present) continue;
        const fs::path base =
            unique_path(to / (name + std::string(kBeforeMigrateInfix) + archive_timestamp()));
        const std::string suffixes[3] = {"", "-wal", "-shm"};
        for (int i = 0; i < 3; ++i) {
            const fs::path member = to / group[i];
            if (!util::entry_exists(member)) continue;
            const fs::path archived = path_with_suffix(base, suffixes[i]);
            if (::rename(member.c_str(), archived.c_str()) != 0) {
                int err = errno;
                return fail(AppError::custom(
                    fmt::format("目标目录已有数据，留档 {} 失败，已取消迁移以免覆盖: {}",
                                display_path(member), io_at(err).message())));
            }
        }
        util::sync_folder(to);
        log::warn(kLogTarget, "[migration] 目标目录已有数据库，已整组留档为 {}",
                  display_path(base));
        (void)write_whole(to / kReplacedReadme, replaced_readme(base, name));
    }
    return {};
}

// A database that an interrupted run had already copied into the target
// before it could record that in the marker: the target's file holds exactly
// the bytes of the source (read through the take-over, which keeps it
// unchanged) and has no log or index of its own beside it. It is recorded as
// complete here, so that it is neither set aside as data the target held
// before the move nor copied again.
Result<void> record_finished_copies(
    const fs::path& default_dir, const fs::path& to, MigrationMarker& marker,
    const std::vector<ScannedItem>& items,
    const std::map<std::string, std::unique_ptr<DatabaseTakeover>>& takeovers) {
    for (const auto& [name, takeover] : takeovers) {
        const fs::path copy = to / name;
        std::error_code st;
        const bool scanned = std::any_of(
            items.begin(), items.end(), [&](const ScannedItem& item) { return item.name == name; });
        if (!scanned || contains(marker.completed_items, name) || !fs::is_regular_file(copy, st) ||
            util::entry_exists(to / (name + "-wal")) || util::entry_exists(to / (name + "-shm"))) {
            continue;
        }
        const std::uint64_t size = TRY(takeover->size());
        if (!TRY(same_bytes(takeover->reader(), size, copy))) continue;
        log::info(
            kLogTarget,
            "[migration] 目标目录里的 {} 与源数据库完全相同（上次迁移已复制完成），记为已完成",
            display_path(copy));
        marker.completed_items.push_back(name);
        marker.updated_at = local_time_text();
        TRY(write_migration_marker(default_dir, marker));
    }
    return {};
}

std::string mib_text(std::uint64_t bytes) {
    return fmt::format("{:.2f}", static_cast<double>(bytes) / kMiB);
}

}  // namespace

std::string_view status_json_name(MigrationStatus status) {
    switch (status) {
        case MigrationStatus::Pending:
            return "pending";
        case MigrationStatus::InProgress:
            return "in_progress";
        case MigrationStatus::Crashed:
            return "crashed";
        case MigrationStatus::Done:
            return "done";
    }
    return "pending";
}

std::string_view status_log_name(MigrationStatus status) {
    switch (status) {
        case MigrationStatus::Pending:
            return "Pending";
        case MigrationStatus::InProgress:
            return "InProgress";
        case MigrationStatus::Crashed:
            return "Crashed";
        case MigrationStatus::Done:
            return "Done";
    }
    return "Pending";
}

Json to_json(const MigrationMarker& marker) {
    Json j;
    j["from"] = marker.from;
    j["to"] = marker.to;
    j["status"] = status_json_name(marker.status);
    j["started_at"] = marker.started_at;
    j["updated_at"] = marker.updated_at;
    j["completed_items"] = marker.completed_items;
    j["last_error"] = marker.last_error ? Json(*marker.last_error) : Json(nullptr);
    return j;
}

std::expected<MigrationMarker, std::string> parse_migration_marker(std::string_view text) {
    auto parsed = parse_unique_keys(text);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return std::unexpected("invalid type: expected an object");
    MigrationMarker m;
    for (const char* key : {"from", "to", "status", "started_at", "updated_at"}) {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) {
            return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
        }
    }
    m.from = j["from"].get<std::string>();
    m.to = j["to"].get<std::string>();
    auto status = status_from_text(j["status"].get<std::string>());
    if (!status) {
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of `pending`, "
                        "`in_progress`, `crashed`, `done`",
                        j["status"].get<std::string>()));
    }
    m.status = *status;
    m.started_at = j["started_at"].get<std::string>();
    m.updated_at = j["updated_at"].get<std::string>();
    if (auto it = j.find("completed_items"); it != j.end()) {
        if (!it->is_array()) {
            return std::unexpected("invalid type for `completed_items`: expected an array");
        }
        for (const auto& item : *it) {
            if (!item.is_string()) {
                return std::unexpected("invalid type in `completed_items`: expected a string");
            }
            m.completed_items.push_back(item.get<std::string>());
        }
    }
    if (auto it = j.find("last_error"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::unexpected("invalid type for `last_error`: expected a string or null");
        }
        m.last_error = it->get<std::string>();
    }
    return m;
}

Json to_json(const MigrationProgress& p) {
    Json j;
    j["phase"] = p.phase;
    j["currentFile"] = p.current_file;
    j["itemIndex"] = p.item_index;
    j["itemTotal"] = p.item_total;
    j["bytesDone"] = p.bytes_done;
    j["bytesTotal"] = p.bytes_total;
    j["message"] = p.message;
    return j;
}

void emit_migrate_progress(state::EventSink* events, const MigrationProgress& progress) {
    if (events == nullptr) return;
    try {
        events->emit_to(kSplashLabel, kProgressEvent, to_json(progress));
    } catch (...) {
        // The splash only shows progress; the move goes on without it.
    }
}

std::string local_time_text() {
    return util::local_time_text("%Y-%m-%d %H:%M:%S");
}

Result<void> check_target_dir(const fs::path& default_dir, std::string_view text) {
    return check_target_dir(default_dir, text, current_inputs());
}

Result<void> check_target_dir(const fs::path& default_dir, std::string_view text,
                              const ResolveInputs& inputs) {
    const std::string trimmed(vl_core::trim_white_space(text));
    if (trimmed.empty()) return fail(AppError::invalid_input("路径不能为空"));
    if (!trimmed.starts_with('/')) {
        return fail(AppError::invalid_input("请提供绝对路径（如 D:\\MyVL\\ 或 /Users/me/vl/）"));
    }
    if (auto reason = pointer_ignored_reason(trimmed, inputs)) {
        return fail(AppError::invalid_input(*reason));
    }
    const fs::path dir(trimmed);
    std::error_code ec;
    util::create_private_dirs(dir, ec);
    if (ec) return fail(AppError(ec));

    const fs::path probe = dir / kWritableProbe;
    if (auto written = write_whole(probe, "ok"); !written) {
        return fail(AppError::custom(
            fmt::format("目标目录不可写: {} ({})", trimmed, written.error().message())));
    }
    fs::remove(probe, ec);

    util::create_private_dirs(default_dir, ec);
    if (ec) return fail(AppError(ec));
    TRY(replace_through(default_dir, kPointerTemp, kPointerFile, trimmed));
    log::info(kLogTarget, "[data_dir] 已写入新指针: {}（重启生效）", trimmed);
    return {};
}

Result<void> clear_pointer_file(const fs::path& default_dir) {
    const fs::path pointer = default_dir / kPointerFile;
    if (!util::entry_exists(pointer)) return {};
    std::error_code ec;
    fs::remove(pointer, ec);
    if (ec) return fail(AppError(ec));
    util::sync_folder(default_dir);
    log::info(kLogTarget, "[data_dir] 已清除指针文件，重启后回到默认目录");
    return {};
}

Result<void> rollback_pointer(const fs::path& default_dir, std::string_view source) {
    const std::string trimmed(vl_core::trim_white_space(source));
    if (trimmed.empty()) return fail(AppError::invalid_input("回滚目标路径为空"));
    if (same_dir(trimmed, default_dir)) return clear_pointer_file(default_dir);
    TRY(replace_through(default_dir, kPointerRollbackTemp, kPointerFile, trimmed));
    log::warn(kLogTarget, "[migration] 迁移失败，指针已回滚到源目录: {}", trimmed);
    return {};
}

std::string normalize_dir_text(const fs::path& path) {
    std::string text = display_path(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool same_dir(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea);
    fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return normalize_dir_text(a) == normalize_dir_text(b);
}

std::string describe_source_read_error(std::error_code error) {
    const std::string text = AppError(error).message();
    if (error == std::errc::no_such_file_or_directory) {
        return fmt::format("源数据目录或其中的文件已不存在（{}）。", text);
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return fmt::format(
            "没有读取源数据目录的权限（{}）。可尝试以管理员身份运行，或检查该目录的访问权限。",
            text);
    }
    return fmt::format("读取源数据目录失败（{}）。", text);
}

Result<void> check_source_readable(const fs::path& source) {
    if (!util::entry_exists(source)) {
        return fail(
            AppError::custom(fmt::format("源数据目录不存在：{} —— 如果它在移动硬盘 / "
                                         "网盘挂载盘上，请先接上（或启动网盘客户端）再重试迁移。",
                                         display_path(source))));
    }
    auto listing_error = [&](std::error_code ec) {
        return AppError::custom(
            fmt::format("{}：{}", display_path(source), describe_source_read_error(ec)));
    };
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(listing_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
    }
    if (ec) return fail(listing_error(ec));

    for (std::string_view name : MIGRATION_ITEMS) {
        const fs::path p = source / name;
        std::error_code st;
        if (!fs::is_regular_file(p, st)) continue;
        // The running program may hold this file open (the check also runs
        // when a move is requested): read it without touching its locks.
        int err = read_one_byte_isolated(p);
        if (err != 0) {
            return fail(AppError::custom(fmt::format(
                "{}：{}", display_path(p),
                describe_source_read_error(std::error_code(err, std::system_category())))));
        }
        break;
    }
    return {};
}

Result<std::optional<MigrationMarker>> read_migration_marker(const fs::path& default_dir) {
    const fs::path path = default_dir / kMigrationMarkerFile;
    if (!util::entry_exists(path)) return orphaned_marker(default_dir);
    auto text = util::read_whole_file(path);
    if (!text) return fail(io_at(text.error()));
    auto marker = parse_migration_marker(*text);
    if (!marker) {
        return fail(AppError::custom(fmt::format("迁移 marker 解析失败: {}", marker.error())));
    }
    return std::optional<MigrationMarker>{std::move(*marker)};
}

Result<void> write_migration_marker(const fs::path& default_dir, const MigrationMarker& marker) {
    std::string text;
    try {
        text = to_json(marker).dump(2);
    } catch (const std::exception& e) {
        return fail(AppError::custom(e.what()));
    }
    return replace_through(default_dir, kMarkerTemp, kMigrationMarkerFile, text);
}

Result<void> remove_migration_marker(const fs::path& default_dir) {
    // The temporary file goes first: one without the marker beside it is
    // taken for the marker (see orphaned_marker).
    std::error_code ec;
    fs::remove(default_dir / kMarkerTemp, ec);
    if (ec) return fail(AppError(ec));
    const fs::path path = default_dir / kMigrationMarkerFile;
    if (!util::entry_exists(path)) return {};
    fs::remove(path, ec);
    if (ec) return fail(AppError(ec));
    util::sync_folder(default_dir);
    return {};
}

Result<void> run_pending_migration(state::EventSink* events, const fs::path& default_dir,
                                   MigrationMarker marker) {
    const fs::path from(marker.from);
    const fs::path to(marker.to);
    std::error_code ec;
    util::create_private_dirs(to, ec);
    if (ec) return fail(AppError(ec));

    if (same_dir(from, to)) {
        log::warn(
            kLogTarget,
            "[migration] marker 的源与目标是同一目录（{}），无需迁移 —— 跳过复制并清除 marker",
            marker.from);
        TRY(remove_migration_marker(default_dir));
        emit_migrate_progress(events, {"done", "", 0, 0, 0, 0, "数据目录未变化，无需迁移"});
        return {};
    }
    TRY(check_source_readable(from));

    marker.status = MigrationStatus::InProgress;
    TRY(write_migration_marker(default_dir, marker));

    // Each database still to move is taken over before anything is counted:
    // its log is folded in (so the -wal item disappears) and no other
    // process can write to it until the run ends.
    std::map<std::string, std::unique_ptr<DatabaseTakeover>> takeovers;
    for (std::string_view n : DATABASE_NAMES) {
        const std::string name(n);
        std::error_code st;
        if (contains(marker.completed_items, name) || !fs::is_regular_file(from / name, st)) {
            continue;
        }
        takeovers[name] = TRY(DatabaseTakeover::acquire(from / name));
    }

    emit_migrate_progress(events, {"scan", "", 0, 0, 0, 0, "正在统计文件大小…"});

    std::vector<ScannedItem> items;
    std::uint64_t total = 0;
    for (std::string_view n : MIGRATION_ITEMS) {
        const std::string name(n);
        // The shared-memory index belongs to the connections of the old
        // folder; it is rebuilt beside the database and never moved.
        if (name.ends_with("-shm")) continue;
        const fs::path p = from / name;
        if (!util::entry_exists(p)) continue;
        ScannedItem item{name, false, 0};
        std::error_code st;
        if (fs::is_directory(p, st)) {
            item.is_dir = true;
            item.size = TRY(dir_size(p));
        } else if (auto it = takeovers.find(name); it != takeovers.end()) {
            item.size = it->second->size().value_or(0);
        } else {
            std::error_code len;
            auto size = fs::file_size(p, len);
            item.size = len ? 0 : size;
        }
        total += item.size;
        items.push_back(std::move(item));
    }
    log::info(kLogTarget, "[migration] 扫描完成：{} 项，共 {} MB", items.size(), mib_text(total));

    TRY(record_finished_copies(default_dir, to, marker, items, takeovers));
    TRY(set_aside_target_databases(to, marker, items));

    CopyCounter counter{0, total, events};
    const std::uint64_t item_total = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ScannedItem& item = items[i];
        if (contains(marker.completed_items, item.name)) {
            counter.done += item.size;
            continue;
        }
        emit_migrate_progress(events,
                              {item.is_dir ? "copy_dir" : "copy_file", item.name, i + 1, item_total,
                               counter.done, total, fmt::format("正在复制 {}", item.name)});
        const fs::path source = from / item.name;
        const fs::path target = to / item.name;
        util::create_private_dirs(target.parent_path(), ec);
        if (ec) return fail(AppError(ec));
        if (::rename(source.c_str(), target.c_str()) == 0) {
            util::sync_folder(from);
            counter.done += item.size;
        } else if (item.is_dir) {
            TRY(copy_dir_recursive(source, target, counter, item.name));
        } else if (auto it = takeovers.find(item.name); it != takeovers.end()) {
            const std::uint64_t size = TRY(it->second->size());
            TRY(copy_from_reader(it->second->reader(), size, target, counter, item.name));
        } else {
            TRY(copy_file_with_progress(source, target, counter, item.name));
        }
        // The item's name in the target lasts a crash before the marker says
        // it is there.
        util::sync_folder(to);
        marker.completed_items.push_back(item.name);
        marker.updated_at = local_time_text();
        TRY(write_migration_marker(default_dir, marker));
    }
    takeovers.clear();

    (void)write_whole(from / kMigratedReadme, migrated_readme(marker));
    TRY(remove_migration_marker(default_dir));
    emit_migrate_progress(events,
                          {"done", "", item_total, item_total, total, total,
                           fmt::format("迁移完成：{} 项，{} MB", item_total, mib_text(total))});
    return {};
}

namespace {

// Step 7 of the start-up step: the marker records the failure; the pointer
// goes back to the source unless something already moved.
void record_failure(const fs::path& default_dir, const AppError& error) {
    const std::string text = error.display();
    log::error(kStartupLogTarget, "[migration] 迁移失败，降级继续启动: {}", text);
    auto read = read_migration_marker(default_dir);
    if (!read) {
        log::error(kStartupLogTarget, "[migration] 标记迁移失败状态时出错: {}",
                   read.error().display());
        return;
    }
    if (!*read) return;
    MigrationMarker marker = std::move(**read);
    marker.status = MigrationStatus::Crashed;
    marker.last_error = text;
    marker.updated_at = local_time_text();
    if (auto written = write_migration_marker(default_dir, marker); !written) {
        log::error(kStartupLogTarget, "[migration] 标记迁移失败状态时出错: {}",
                   written.error().display());
        return;
    }
    if (!marker.completed_items.empty()) {
        log::warn(kStartupLogTarget,
                  "[migration] 已迁移 {} 项后失败，指针保持指向新目录 {}，等用户在界面里重试",
                  marker.completed_items.size(), marker.to);
        return;
    }
    if (auto rolled = rollback_pointer(default_dir, marker.from); !rolled) {
        log::error(kStartupLogTarget, "[migration] 指针回滚失败: {}", rolled.error().display());
    }
}

}  // namespace

void run_startup_migration(MigrationHost& host, const fs::path& default_dir) {
    auto read = read_migration_marker(default_dir);
    if (!read || !*read) return;
    const MigrationMarker marker = **read;
    if (marker.status != MigrationStatus::Pending && marker.status != MigrationStatus::InProgress) {
        return;
    }
    log::info(kStartupLogTarget, "[migration] 检测到 marker: {} → {} (status={})", marker.from,
              marker.to, status_log_name(marker.status));

    std::optional<AppError> failure;
    if (auto opened = host.open_splash(); !opened) {
        failure = AppError::custom(fmt::format("splash 窗口创建失败: {}", opened.error()));
    } else {
        host.pause(std::chrono::milliseconds(300));
        Result<void> ran;
        host.run_blocking([&] { ran = run_pending_migration(host.events(), default_dir, marker); });
        auto closing_delay = std::chrono::milliseconds(800);
        if (ran) {
            log::info(kStartupLogTarget, "[migration] 迁移完成");
        } else {
            log::error(kStartupLogTarget, "[migration] 迁移失败: {}", ran.error().display());
            emit_migrate_progress(host.events(), {"error", "", 0, 0, 0, 0, ran.error().display()});
            closing_delay = std::chrono::milliseconds(6000);
            failure = ran.error();
        }
        host.pause(closing_delay);
        host.close_splash();
    }
    if (failure) record_failure(default_dir, *failure);
}

Json to_json(const RecoveryNoticeRecord& notice) {
    Json j;
    j["archivedPath"] = notice.archived_path ? Json(*notice.archived_path) : Json(nullptr);
    j["restoredFrom"] = notice.restored_from ? Json(*notice.restored_from) : Json(nullptr);
    j["error"] = notice.error;
    j["at"] = notice.at;
    return j;
}

std::optional<RecoveryNoticeRecord> read_recovery_notice(const fs::path& folder) {
    auto text = util::read_whole_file(folder / kRecoveryNoticeFile);
    if (!text) return std::nullopt;
    auto parsed = parse_unique_keys(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    RecoveryNoticeRecord notice;
    for (auto [key, slot] : {std::pair{"archivedPath", &notice.archived_path},
                             std::pair{"restoredFrom", &notice.restored_from}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    for (auto [key, slot] : {std::pair{"error", &notice.error}, std::pair{"at", &notice.at}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return notice;
}

}  // namespace velmora::services::data_dir
