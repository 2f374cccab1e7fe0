/*
 * Copies a file from anywhere on disk into a folder under the data directory, and turns a stored
 * path back into a file. attach_source_file runs the way in: it queries the note, prepares the
 * sources directory, has copy_into make the copy and then puts the relative path on the note's
 * row. resolve_stored_file goes the other way from the stored text alone. Nothing is kept between
 * calls, so both ways need the same data directory.
 */
#include "services/source_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/note_files.h"
#include "services/note_image.h"
#include "services/source_writeback.h"
#include "vl_core/text.h"

namespace velmora::services::source_files {

namespace fs = std::filesystem;

fs::path note_sources_dir(const fs::path& data_dir, std::int64_t note_id) {
    return data_dir / "sources" / std::to_string(note_id);
}

Result<std::string> copy_into(const fs::path& data_dir, const fs::path& folder,
                              const fs::path& source, std::string_view default_extension) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so it counts as not found
        // too.
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(AppError::not_found(fmt::format("文件不存在: {}", source.string())));
        return fail(AppError::io_errno(errno));
    }
    if (!S_ISREG(st.st_mode))
        return fail(AppError::invalid_input(fmt::format("不是普通文件: {}", source.string())));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly the limit passes. The message counts in units of 1 << 20 bytes: 5368709120
    // bytes read as 5120.0.
    if (size > note_files::kMaxCopyBytes)
        return fail(AppError::invalid_input(fmt::format("文件过大（{:.1f} MB），上限 {} MB",
                                                        static_cast<double>(size) / (1 << 20),
                                                        note_files::kMaxCopyBytes >> 20)));
    // The folder may be a link (from a sync or an archive): the copy goes
    // where it leads only inside the data directory.
    if (!asset_path::below_without_links(folder, data_dir)) {
        if (auto inside = asset_path::resolve_within(folder, data_dir); !inside)
            return fail(AppError::custom(fmt::format("拒绝写入源文件: {}", inside.error())));
    }
    auto name = attachment::stored_name(vl_core::utf8_lossy(source.filename().native()));
    if (name.extension.empty()) name.extension = std::string(default_extension);
    const fs::path copy =
        TRY(attachment::copy_unique_file(folder, name.stem, name.extension, source));
    auto relative = asset_path::relative_from_asset_marker(copy.string(), data_dir);
    if (!relative) return fail(AppError::custom(fmt::format("拒绝写入源文件: {}", copy.string())));
    return *relative;
}

Result<std::string> attach_source_file(database::DbHandle& db, const fs::path& data_dir,
                                       std::int64_t note_id, const fs::path& source,
                                       std::string_view kind) {
    // Only a failure matters here, the answer is dropped; standing first, it ends the call before
    // any directory or copy is made.
    TRY(database::notes::is_note_encrypted(db, note_id));
    TRY(asset_path::ensure_sources_dir(data_dir));
    std::string stored = TRY(copy_into(data_dir, note_sources_dir(data_dir, note_id), source, ""));
    // Stored last, so a failed copy leaves the row's earlier source path in place.
    TRY(source_writeback::set_note_source_file(db, note_id, stored, kind));
    return stored;
}

std::optional<fs::path> resolve_stored_file(const fs::path& data_dir, std::string_view stored) {
    // A NUL would end the text early at c_str(), and stat would then look at another path than the
    // stored one.
    if (stored.empty() || stored.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path path(stored);
    if (!path.is_absolute()) {
        auto joined = asset_path::safe_join_relative(stored, data_dir);
        if (!joined) return std::nullopt;
        if (!asset_path::resolve_within(*joined, data_dir)) return std::nullopt;
        path = std::move(*joined);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

}  // namespace velmora::services::source_files
