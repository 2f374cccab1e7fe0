#include "services/sync_package_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "database/app_config.h"
#include "database/notes.h"
#include "services/sync.h"
#include "services/sync_cleanup.h"
#include "services/sync_container.h"
#include "services/sync_lock.h"
#include "services/sync_push_guard.h"
#include "services/sync_v1/pull_attachments.h"
#include "services/webdav/snapshot_files.h"
#include "util/file_write.h"
#include "util/user_file.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;

namespace {

// Entries are written without ZIP64, so no entry may reach 4 GiB.
constexpr std::uint64_t kMaxZipEntryBytes = std::uint64_t{0xFFFFFFFF};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Removes the file when the guard ends, unless released.
class RemoveOnExit {
  public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() { remove_quietly(path_); }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  private:
    fs::path path_;
};

// The open archive; discarded (nothing written) unless closed.
class ZipWriter {
  public:
    static Result<ZipWriter> create(const fs::path& target) {
        // A package holds the whole library: the owner's alone. The ZIP
        // writer gives the archive the mode of the file it finds, so an
        // empty one is there first.
        std::optional<fs::path> made;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            made = target;
        } else if (errno != EEXIST || ::chmod(target.c_str(), 0600) != 0) {
            return std::unexpected(AppError::io_errno(errno));
        }
        int code = 0;
        zip_t* zip = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (zip == nullptr) {
            if (made) remove_quietly(*made);
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            AppError failure = AppError::zip(zip_error_strerror(&error));
            zip_error_fini(&error);
            return std::unexpected(std::move(failure));
        }
        return ZipWriter(zip, std::move(made));
    }
    ZipWriter(ZipWriter&& o) noexcept
        : zip_(std::exchange(o.zip_, nullptr)), made_(std::move(o.made_)), mtime_(o.mtime_) {}
    ~ZipWriter() {
        if (!zip_) return;
        zip_discard(zip_);
        if (made_) remove_quietly(*made_);
    }

    // Adds the file at `path` as `name`; libzip reads it when the archive is closed.
    Result<std::uint64_t> add_file(const std::string& name, const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size >= kMaxZipEntryBytes)
            return std::unexpected(AppError::io_text(
                fmt::format("{} 有 {} 字节，快照包的单个条目须小于 4 GiB", path.string(), size)));
        zip_source_t* source = zip_source_file(zip_, path.c_str(), 0, -1);
        if (source == nullptr) return std::unexpected(AppError::zip(zip_strerror(zip_)));
        TRY(add_source(name, source));
        return size;
    }

    Result<void> add_bytes(const std::string& name, std::string bytes) {
        auto* copy = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
        if (copy == nullptr) return std::unexpected(AppError::io_errno(ENOMEM));
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_source_t* source = zip_source_buffer(zip_, copy, bytes.size(), 1);
        if (source == nullptr) {
            std::free(copy);
            return std::unexpected(AppError::zip(zip_strerror(zip_)));
        }
        return add_source(name, source);
    }

    // Writes the central directory; the sources are read here.
    Result<void> close() {
        if (zip_close(zip_) != 0) return std::unexpected(AppError::zip(zip_strerror(zip_)));
        zip_ = nullptr;
        return {};
    }

  private:
    ZipWriter(zip_t* zip, std::optional<fs::path> made) : zip_(zip), made_(std::move(made)) {
        // DOS times carry no zone and libzip writes them in local time: shift
        // now so that the stored wall clock is UTC.
        std::time_t now = std::chrono::system_clock::to_time_t(snapshot_seams().now());
        std::tm local{};
        localtime_r(&now, &local);
        mtime_ = now - local.tm_gmtoff;
    }

    Result<void> add_source(const std::string& name, zip_source_t* source) {
        zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(AppError::zip(zip_strerror(zip_)));
        }
        auto i = static_cast<zip_uint64_t>(index);
        // libzip's own default is level 9; the package uses zlib's default, 6.
        if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0100644) << 16) != 0 ||
            zip_file_set_mtime(zip_, i, mtime_, 0) != 0)
            return std::unexpected(AppError::zip(zip_strerror(zip_)));
        return {};
    }

    zip_t* zip_;
    // The empty file made for the archive, removed when it is discarded.
    std::optional<fs::path> made_;
    std::time_t mtime_ = 0;
};

struct FolderCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Whether the canonical path `p` lies in the canonical folder `base`.
bool lies_in(const fs::path& p, const fs::path& base) {
    if (base.empty()) return false;
    auto [b, _] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

// Every regular file below `folder`, at any depth, as prefix + relative path
// with "/" between components; unreadable entries are passed over. Links
// into other folders are not walked, nor the folder `left_out` (a path
// below `folder`, when given). A link to a file is packed as the file
// only when that file lies in the data directory (or in the folder itself,
// which may be a link of the user's choice): the package never carries
// what lies elsewhere on the machine.
Result<FolderCount> add_folder_to_zip(ZipWriter& zip, const fs::path& data_dir,
                                      const fs::path& folder, std::string_view prefix,
                                      const fs::path& left_out = {}) {
    FolderCount count;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return count;
    const fs::path data_real = fs::weakly_canonical(data_dir, ec);
    const fs::path folder_real = fs::weakly_canonical(folder, ec);
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return count;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code file_ec;
        const fs::file_status own = it->symlink_status(file_ec);
        if (file_ec) continue;
        fs::path source = it->path();
        if (fs::is_directory(own) && !left_out.empty() && it->path() == left_out) {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_symlink(own)) {
            fs::path real = fs::canonical(it->path(), file_ec);
            if (file_ec || !fs::is_regular_file(real, file_ec)) continue;
            if (!lies_in(real, data_real) && !lies_in(real, folder_real)) {
                vl_core::log::warn(kLogTarget, "[sync] 跳过指向数据目录之外的符号链接 {}",
                                   it->path().string());
                continue;
            }
            source = std::move(real);
        } else if (!fs::is_regular_file(own)) {
            continue;
        }
        fs::path relative = it->path().lexically_relative(folder);
        if (relative.empty())
            return std::unexpected(
                AppError::custom(fmt::format("路径拼接失败: {}", it->path().string())));
        std::string name = vl_core::utf8_lossy(relative.generic_string());
        std::replace(name.begin(), name.end(), '\\', '/');
        count.bytes += TRY(zip.add_file(std::string(prefix) + name, source));
        ++count.files;
    }
    return count;
}

// The database copy for the package: through its own read-only connection
// when the database has a file, else on the shared (in-memory) connection.
Result<void> copy_database(database::DbHandle& db, const fs::path& target) {
    auto path = TRY(db.path());
    if (path) {
        auto conn =
            vl_core::sql::Connection::open(*path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!conn) return std::unexpected(AppError(conn.error()));
        TRY(conn->set_busy_timeout(10'000));
        return database::vacuum_into(*conn, target);
    }
    auto guard = TRY(database::lock_conn(db));
    return database::vacuum_into(*guard, target);
}

Result<std::uint64_t> count_rows(database::DbHandle& db, std::string_view sql) {
    auto guard = TRY(database::lock_conn(db));
    auto n = TRY(guard->query_value<std::int64_t>(sql));
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Builds into `archive`, then seals it into `sealed` when a password is given.
// The file holding the result: `archive` or `sealed`.
Result<fs::path> build_package(const fs::path& data_dir, database::DbHandle& db,
                               const SyncScope& scope, std::string_view app_version,
                               const fs::path& archive, const fs::path& sealed,
                               const std::optional<std::string>& backup_password,
                               SyncStats& stats) {
    remove_quietly(archive);
    // The key first, while nothing of the build is held; a password that
    // cannot seal still fails once the archive is built, as sealing does.
    std::optional<Result<PreparedSeal>> seal;
    if (backup_password) seal = PreparedSeal::begin(*backup_password);
    stats = TRY(write_snapshot_zip(archive, data_dir, db, scope, app_version));
    if (!seal) return archive;
    RemoveOnExit drop_archive(archive);
    if (!*seal) return std::unexpected(seal->error());
    remove_quietly(sealed);
    TRY(seal_snapshot_file(archive, sealed, std::move(**seal)));
    return sealed;
}

}  // namespace

Result<SyncStats> write_snapshot_zip(const fs::path& target, const fs::path& data_dir,
                                     database::DbHandle& db, const SyncScope& scope,
                                     std::string_view app_version) {
    SyncStats stats;
    auto zip = TRY(ZipWriter::create(target));
    // libzip reads its file sources when the archive is closed: the database
    // copy stays until then.
    const fs::path db_copy = data_dir / kTempDatabase;
    RemoveOnExit drop_copy(db_copy);
    if (scope.notes) {
        remove_quietly(db_copy);
        TRY(copy_database(db, db_copy));
        TRY(zip.add_file(std::string(kDatabaseEntry), db_copy));
        auto live = TRY(database::notes::count_live_notes(db));
        stats.notes_count = live < 0 ? 0 : static_cast<std::uint64_t>(live);
        stats.folders_count = TRY(count_rows(db, "SELECT COUNT(*) FROM folders"));
        stats.tags_count = TRY(count_rows(db, "SELECT COUNT(*) FROM tags"));
    }
    if (scope.images) {
        // The pull's staging folder holds copies of attachments that lie at
        // their own paths already: packed, they would take their space twice.
        auto c = TRY(add_folder_to_zip(zip, data_dir, data_dir / "vl_assets", "vl_assets/",
                                       data_dir / sync_v1::pull::kSyncInDir));
        stats.images_count = c.files;
        stats.assets_size += c.bytes;
    }
    if (scope.pdfs) {
        auto c = TRY(add_folder_to_zip(zip, data_dir, data_dir / "pdfs", "pdfs/"));
        stats.pdfs_count = c.files;
        stats.assets_size += c.bytes;
    }
    if (scope.sources) {
        auto c = TRY(add_folder_to_zip(zip, data_dir, data_dir / "sources", "sources/"));
        stats.sources_count = c.files;
        stats.assets_size += c.bytes;
    }
    const fs::path settings = data_dir / kSettingsEntry;
    std::error_code ec;
    if (scope.settings && fs::exists(settings, ec))
        TRY(zip.add_file(std::string(kSettingsEntry), settings));

    SyncManifest manifest;
    auto host = snapshot_seams().host_name();
    manifest.device = host && vl_core::utf8_lossy(*host) == *host ? *host : "unknown";
    manifest.exported_at = now_local_iso();
    manifest.app_version = std::string(app_version);
    manifest.scope = scope;
    manifest.stats = stats;
    manifest.is_dev = false;
    manifest.db_user_version = kPackageDbUserVersion;
    TRY(zip.add_bytes(std::string(kManifestEntry), manifest_text(manifest)));
    TRY(zip.close());
    return stats;
}

Result<SyncResult> push_snapshot(const fs::path& data_dir, database::DbHandle& db,
                                 const SyncScope& scope, std::string_view app_version,
                                 const PushTarget& target,
                                 const std::optional<std::string>& backup_password) {
    auto lock = hold_snapshot_lock();
    const fs::path archive = data_dir / kTempUpload;
    const fs::path sealed = data_dir / kTempUploadSealed;
    SyncStats stats;
    auto upload =
        build_package(data_dir, db, scope, app_version, archive, sealed, backup_password, stats);
    if (!upload) return std::unexpected(upload.error());
    {
        RemoveOnExit drop_upload(*upload);
        RemoveOnExit drop_archive(archive);
        std::string name = device_snapshot_name();
        if (backup_password) name += ".enc";
        webdav::WebDavClient client(target.url, target.username, target.password);
        TRY(webdav::upload_file(client, name, *upload));
    }
    if (scope.notes)
        (void)database::app_config::set_value(db, kLastPushNotesKey,
                                              std::to_string(stats.notes_count));
    return SyncResult{stats, now_local_iso()};
}

Result<SyncResult> export_snapshot(const fs::path& data_dir, database::DbHandle& db,
                                   const SyncScope& scope, std::string_view app_version,
                                   const fs::path& target_path,
                                   const std::optional<std::string>& backup_password) {
    auto lock = hold_snapshot_lock();
    // The package is built in the data directory and then made the user's
    // file at the target (util::move_user_file), so a failure leaves an
    // earlier backup there untouched, and the target needs no writable
    // folder beside it when it exists.
    const fs::path partial = data_dir / kTempExportPackage;
    // Recorded first, so that a start after a kill finds what an export of
    // an earlier version, which built its package beside the target, left.
    std::error_code ec;
    const fs::path absolute = fs::absolute(target_path, ec);
    if (ec) return std::unexpected(AppError::io(ec));
    TRY(util::replace_file_through(data_dir / kExportRecord, data_dir / kExportRecordTemp,
                                   absolute.native()));
    RemoveOnExit drop_record(data_dir / kExportRecord);
    remove_export_leftovers(target_path);
    RemoveOnExit drop_partial(partial);
    const fs::path archive = backup_password ? data_dir / kTempExport : partial;
    SyncStats stats;
    auto built =
        build_package(data_dir, db, scope, app_version, archive, partial, backup_password, stats);
    if (!built) return std::unexpected(built.error());
    util::move_user_file(partial, target_path, ec, util::UserFileMode::OwnerOnly);
    if (ec) return std::unexpected(AppError::io(ec));
    return SyncResult{stats, now_local_iso()};
}

}  // namespace velmora::services::sync
