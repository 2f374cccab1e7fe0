/*
 * Finds folders named after note ids that have no row in the notes table, and deletes the ones a
 * caller lists. Both jobs open an area folder through open_area and from there work with names
 * relative to open descriptors, so a link put in place of a folder below it is not followed. The
 * scan compares folders with one snapshot of the ids; the clean-up does not rely on an earlier
 * scan and parses, queries and inspects each item afresh. tally_folder and empty_folder are the
 * counting and the deleting walk, both with the note folder as depth 1.
 */
#include "services/orphan_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "services/asset_path.h"
#include "vl_core/log.h"

namespace velmora::services::orphan_assets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velmora_lib::services::orphan_assets";

// Reasons given for skipped items. kMissing and kOutside are also the error values of open_area,
// which callers tell apart by comparing the text, so the two must stay different.
constexpr std::string_view kNotAssetFolder = "不是笔记资源目录";
constexpr std::string_view kNoteExists = "笔记仍存在";
constexpr std::string_view kSymbolicLink = "是符号链接";
constexpr std::string_view kMissing = "目录不存在";
constexpr std::string_view kNotFolder = "不是目录";
constexpr std::string_view kOutside = "位于数据目录之外";

// Owns one descriptor, with -1 for none. A move empties the source, so the descriptor is closed
// once; after release() closing it is up to the caller.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The last component: "vl_assets/images" gives "images". For "pdfs" rfind finds nothing and npos +
// 1 wraps to 0, so the whole name is kept.
std::string_view kind_of(std::string_view area) {
    return area.substr(area.rfind('/') + 1);
}

// A note id in canonical decimal form: digits only, no leading zero.
std::optional<std::int64_t> note_id_from_name(std::string_view name) {
    // Leading zeros are refused, so "7" names note 7 and "007" names none. The largest int64 has
    // 19 digits, so a longer name cannot fit.
    if (name.empty() || name.size() > 19 || (name.size() > 1 && name[0] == '0'))
        return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    // A 19-digit name can still overflow, as 9999999999999999999 does, which from_chars reports in
    // ec. For "12a" it stops at the "a", so end falls short of the name's end.
    if (ec != std::errc() || end != name.data() + name.size() || id < 0) return std::nullopt;
    return id;
}

// The area folder opened without following a link at its end, when its
// path with links resolved stays inside the data directory. Missing:
// none with ENOENT in errno.
std::expected<Fd, std::string_view> open_area(const fs::path& data_dir, std::string_view area) {
    auto resolved = asset_path::resolve_within(data_dir / area, data_dir);
    if (!resolved) return std::unexpected(kOutside);
    int fd = ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Any failure to open, a plain file at this path included, is reported as kMissing; errno
    // keeps the precise cause.
    if (fd < 0) return std::unexpected(kMissing);
    return Fd(fd);
}

struct Tally {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

// Adds up the regular files inside the folder open at `fd` (taken over),
// without following links; folders deeper than kMaxDepth are passed over.
void tally_folder(int fd, int depth, Tally& tally) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            tally.bytes += static_cast<std::uint64_t>(info.st_size);
            ++tally.files;
        } else if (S_ISDIR(info.st_mode) && depth < kMaxDepth) {
            // The sub-folder's descriptor passes to the recursive call, which closes it. A folder
            // at depth 64 is still read, but the folders in it are not entered.
            int sub = ::openat(::dirfd(dir), entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) tally_folder(sub, depth + 1, tally);
        }
    }
    ::closedir(dir);
}

// Ascending order is required: scan_orphan_assets looks ids up by binary search. The lock ends
// with this function, so the walk that follows does not hold up the database.
Result<std::vector<std::int64_t>> note_ids(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    auto stmt = TRY(guard->prepare("SELECT id FROM notes ORDER BY id"));
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
    return ids;
}

// Removes everything inside the folder open at `fd` (taken over), links
// as themselves; the bytes of the regular files removed are added to
// `freed`. The reason of the first failure, or none.
std::optional<std::string> empty_folder(int fd, int depth, std::uint64_t& freed) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Read before close(), which may change errno.
        std::string reason = std::strerror(errno);
        ::close(fd);
        return reason;
    }
    // The names are collected first because POSIX leaves open what readdir returns once entries
    // are removed during the listing.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Borrowed from `dir`, so closedir has to wait until the loop is done.
    const int at = ::dirfd(dir);
    std::optional<std::string> failure;
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            failure = std::strerror(errno);
            break;
        }
        if (S_ISDIR(info.st_mode)) {
            // Deeper folders are a failure here, where the scan passes them over: with one left
            // inside, the parent folders could not be removed.
            if (depth >= kMaxDepth) {
                failure = "目录层级过深";
                break;
            }
            int sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                failure = std::strerror(errno);
                break;
            }
            // The assignment is the test: a reason from below ends this level too, so what has not
            // been removed yet stays. A folder must be empty before AT_REMOVEDIR can take it.
            if ((failure = empty_folder(sub, depth + 1, freed))) break;
            if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) {
                failure = std::strerror(errno);
                break;
            }
        } else {
            if (::unlinkat(at, name.c_str(), 0) != 0) {
                if (errno == ENOENT) continue;
                failure = std::strerror(errno);
                break;
            }
            // The size was read before the unlink. Bytes freed before a later failure stay
            // counted, since `freed` is shared by all levels.
            if (S_ISREG(info.st_mode)) freed += static_cast<std::uint64_t>(info.st_size);
        }
    }
    ::closedir(dir);
    return failure;
}

// The components of a path, empty ones (a trailing "/") left out.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        if (!part.empty()) out.push_back(part.string());
    }
    return out;
}

// `area` is a view of an entry of kAssetAreas, not of the item's text, so it outlives the parsing.
// `relative` joins area and name, as in "pdfs/12".
struct Target {
    std::string_view area;
    std::string name;
    std::int64_t id = 0;
    std::string relative;
};

// The note folder an item names, or none when it names anything else.
std::optional<Target> parse_item(std::string_view text, const std::vector<std::string>& base) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path given{std::string(text)};
    auto parts = components(given);
    for (const auto& part : parts) {
        if (part == "." || part == "..") return std::nullopt;
    }
    if (given.is_absolute()) {
        // The size test comes first because std::equal reads as many parts as `base` has. With
        // base "/data/app", the item "/data/app/pdfs/7/" leaves the parts "pdfs" and "7".
        if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin()))
            return std::nullopt;
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
    }
    if (parts.empty()) return std::nullopt;
    auto id = note_id_from_name(parts.back());
    if (!id) return std::nullopt;
    std::string folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) folder += '/';
        folder += parts[i];
    }
    // The rest must equal an area in full, so "pdfs/old/7" gives the folder "pdfs/old" and is
    // refused.
    for (std::string_view area : kAssetAreas) {
        if (folder == area) return Target{area, parts.back(), *id, folder + "/" + parts.back()};
    }
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const OrphanScan& scan) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : scan.items) {
        items.push_back({{"kind", item.kind},
                         {"noteId", item.note_id},
                         {"path", item.path},
                         {"sizeBytes", item.size_bytes},
                         {"fileCount", item.file_count}});
    }
    return {{"items", std::move(items)}, {"totalBytes", scan.total_bytes}};
}

nlohmann::ordered_json to_json(const CleanResult& result) {
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    for (const auto& s : result.skipped)
        skipped.push_back({{"path", s.path}, {"reason", s.reason}});
    return {{"removed", result.removed},
            {"removedBytes", result.removed_bytes},
            {"skipped", std::move(skipped)}};
}

Result<OrphanScan> scan_orphan_assets(database::DbHandle& db, const fs::path& data_dir) {
    const std::vector<std::int64_t> ids = TRY(note_ids(db));
    OrphanScan scan;
    for (std::string_view area : kAssetAreas) {
        auto folder = open_area(data_dir, area);
        if (!folder) {
            if (folder.error() == kOutside)
                vl_core::log::warn(kLogTarget, "[orphan] {} 位于数据目录之外，跳过", area);
            continue;
        }
        // On success the DIR owns the descriptor, and `folder` must give it up or it would be
        // closed twice; on failure `folder` still closes it.
        DIR* dir = ::fdopendir(folder->get());
        if (dir == nullptr) continue;
        (void)folder->release();
        std::vector<OrphanFolder> found;
        while (dirent* entry = ::readdir(dir)) {
            auto id = note_id_from_name(entry->d_name);
            if (!id || std::binary_search(ids.begin(), ids.end(), *id)) continue;
            bool is_dir = entry->d_type == DT_DIR;
            // Some file systems do not fill in d_type; there the type is asked for, without
            // following a link.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(info.st_mode);
            }
            if (!is_dir) continue;
            Tally tally;
            int sub = ::openat(::dirfd(dir), entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            tally_folder(sub, 1, tally);
            found.push_back({std::string(kind_of(area)), *id,
                             fmt::format("{}/{}", area, entry->d_name), tally.bytes, tally.files});
        }
        ::closedir(dir);
        // readdir promises no order. Sorting within the area keeps the areas themselves in
        // kAssetAreas order.
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.note_id < b.note_id; });
        for (auto& item : found) {
            scan.total_bytes += item.size_bytes;
            scan.items.push_back(std::move(item));
        }
    }
    vl_core::log::info(kLogTarget, "[orphan] 扫描到 {} 个孤立资源目录，共 {} 字节",
                       scan.items.size(), scan.total_bytes);
    return scan;
}

Result<CleanResult> clean_orphan_assets(database::DbHandle& db, const fs::path& data_dir,
                                        std::span<const std::string> items) {
    // All bounds are checked before the first removal. Exactly kMaxCleanItems items, or an item of
    // exactly kMaxItemBytes, still passes.
    if (items.size() > kMaxCleanItems)
        return fail(AppError::invalid_input(
            fmt::format("一次最多清理 {} 个目录（收到 {} 个）", kMaxCleanItems, items.size())));
    for (const auto& item : items) {
        if (item.size() > kMaxItemBytes)
            return fail(
                AppError::invalid_input(fmt::format("路径过长（超过 {} 字节）", kMaxItemBytes)));
    }
    const auto base = components(data_dir.lexically_normal());
    CleanResult result;
    auto skip = [&](const std::string& item, std::string reason) {
        result.skipped.push_back({item, std::move(reason)});
    };
    for (const auto& item : items) {
        auto target = parse_item(item, base);
        if (!target) {
            skip(item, std::string(kNotAssetFolder));
            continue;
        }
        // Held through the removal: a note made with this id meanwhile
        // would find its folder half gone.
        auto guard = TRY(database::lock_conn(db));
        // Asked per item, since the note may have come back after the scan. The guard lives for
        // one round of the loop, so other database work can get in between items.
        if (TRY(guard->query_value<bool>("SELECT EXISTS(SELECT 1 FROM notes WHERE id = ?1)",
                                         target->id))) {
            skip(item, std::string(kNoteExists));
            continue;
        }
        auto area = open_area(data_dir, target->area);
        if (!area) {
            skip(item, std::string(area.error() == kOutside ? kOutside : kMissing));
            continue;
        }
        // Looked up relative to the open area folder and without following a link, so a link gets
        // its own reason. An item listed twice is removed the first time and skipped with kMissing
        // here the second.
        struct stat info {};
        if (::fstatat(area->get(), target->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            skip(item, errno == ENOENT ? std::string(kMissing) : std::string(std::strerror(errno)));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            skip(item, std::string(kSymbolicLink));
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            skip(item, std::string(kNotFolder));
            continue;
        }
        // O_NOFOLLOW again because the entry may have changed since fstatat; a link put there
        // makes the open fail.
        int sub = ::openat(area->get(), target->name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::optional<std::string> failure;
        if (sub < 0)
            failure = std::strerror(errno);
        else
            failure = empty_folder(sub, 1, result.removed_bytes);
        // The emptied folder itself goes last; if a file was added meanwhile, this fails and the
        // item is skipped.
        if (!failure && ::unlinkat(area->get(), target->name.c_str(), AT_REMOVEDIR) != 0)
            failure = std::strerror(errno);
        if (failure) {
            vl_core::log::warn(kLogTarget, "[orphan] 删除 {} 失败: {}", target->relative, *failure);
            skip(item, fmt::format("删除失败: {}", *failure));
            continue;
        }
        result.removed.push_back(target->relative);
    }
    vl_core::log::info(kLogTarget, "[orphan] 清理孤立资源目录 {} 个，释放 {} 字节，跳过 {} 个",
                       result.removed.size(), result.removed_bytes, result.skipped.size());
    return result;
}

}  // namespace velmora::services::orphan_assets
