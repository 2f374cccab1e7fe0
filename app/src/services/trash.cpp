// Deleting trashed notes for good and removing their files.
#include "services/trash.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "database/trash.h"
#include "services/asset_path.h"
#include "services/note_asset_dirs.h"
#include "vl_core/log.h"

namespace velmora::services::trash {

namespace {

namespace fs = std::filesystem;

// The folders of the data directory that hold the program's own copies of
// source files; a stored source path may only ever delete inside them.
constexpr std::array<std::string_view, 2> kOwnCopyFolders{"pdfs", "sources"};

// True when `inner` lies strictly below `outer` (both absolute and normal).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() && i != inner.end();
}

// The file a stored source path names when it is one of the program's own
// copies: a relative path without "..", whose first component is "pdfs" or
// "sources" and that names something below that folder, also after
// symbolic links are followed. None for every other path.
std::optional<fs::path> own_copy_of_source(const fs::path& data_dir, const std::string& stored) {
    if (stored.empty() || stored.front() == '/') return std::nullopt;
    fs::path relative(stored);
    if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    auto joined = asset_path::safe_join_relative(stored, data_dir);
    if (!joined) return std::nullopt;

    std::vector<fs::path> parts;
    for (const auto& part : relative)
        if (!part.empty() && part != ".") parts.push_back(part);
    if (parts.size() < 2) return std::nullopt;
    if (std::find(kOwnCopyFolders.begin(), kOwnCopyFolders.end(), parts.front().string()) ==
        kOwnCopyFolders.end())
        return std::nullopt;

    std::error_code ec;
    fs::path folder = fs::weakly_canonical(data_dir / parts.front(), ec);
    if (ec) return std::nullopt;
    fs::path target = fs::weakly_canonical(*joined, ec);
    if (ec || !strictly_inside(target, folder)) return std::nullopt;
    return *joined;
}

void remove_source_file(const fs::path& data_dir, std::int64_t note_id, const std::string& stored) {
    auto path = own_copy_of_source(data_dir, stored);
    if (!path) {
        vl_core::log::debug(kLogTarget, "笔记 {} 的源文件不在数据目录的副本文件夹内，保留: {}",
                            note_id, stored);
        return;
    }
    std::error_code ec;
    auto status = fs::symlink_status(*path, ec);
    if (ec || !fs::is_regular_file(status)) return;  // missing, or not a plain file
    if (!fs::remove(*path, ec) || ec) {
        if (ec)
            vl_core::log::warn(kLogTarget, "删除源文件 {} 失败: {}", path->string(), ec.message());
        return;
    }
    vl_core::log::info(kLogTarget, "已删除笔记 {} 源文件: {}", note_id, stored);
}

void remove_pdf_folder(const fs::path& data_dir, std::int64_t note_id) {
    fs::path dir = asset_path::pdfs_dir(data_dir) / std::to_string(note_id);
    std::error_code ec;
    // Not followed: a link named like the folder is no folder of ours.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    fs::remove_all(dir, ec);
    if (ec) {
        vl_core::log::warn(kLogTarget, "删除笔记 {} PDF 子目录失败: {}", note_id, ec.message());
        return;
    }
    vl_core::log::info("velmora_lib::services::pdf", "已删除笔记 {} 的 PDF 子目录: {}", note_id,
                       dir.string());
}

}  // namespace

void cleanup_note_assets(const fs::path& data_dir, std::int64_t note_id,
                         const std::optional<std::string>& source_file_path) {
    if (auto done = image::delete_note_images_dir(data_dir, note_id); !done)
        vl_core::log::warn(kLogTarget, "删除笔记 {} 图片目录失败: {}", note_id,
                           done.error().display());
    if (auto done = attachment::delete_note_attachments_dir(data_dir, note_id); !done)
        vl_core::log::warn(kLogTarget, "删除笔记 {} 附件目录失败: {}", note_id,
                           done.error().display());
    if (source_file_path) remove_source_file(data_dir, note_id, *source_file_path);
    remove_pdf_folder(data_dir, note_id);
}

Result<void> permanent_delete_note(database::DbHandle& db, const fs::path& data_dir,
                                   std::int64_t id) {
    auto deleted = TRY(database::trash::delete_trashed_note(db, id));
    if (!deleted) return fail(AppError::not_found(fmt::format("笔记 {} 不存在或不在回收站", id)));
    cleanup_note_assets(data_dir, id, deleted->source_file_path);
    return {};
}

Result<std::int64_t> permanent_delete_notes(database::DbHandle& db, const fs::path& data_dir,
                                            std::span<const std::int64_t> ids) {
    std::int64_t count = 0;
    for (std::int64_t id : ids) {
        auto deleted = TRY(database::trash::delete_trashed_note(db, id));
        if (!deleted) continue;
        cleanup_note_assets(data_dir, id, deleted->source_file_path);
        ++count;
    }
    return count;
}

Result<std::int64_t> empty_trash(database::DbHandle& db, const fs::path& data_dir) {
    auto emptied = TRY(database::trash::empty_trash(db));
    for (const auto& note : emptied.notes)
        cleanup_note_assets(data_dir, note.id, note.source_file_path);
    vl_core::log::info(kLogTarget, "清空回收站: DB 删除 {} 条，清理 {} 个笔记的资产",
                       emptied.rows_deleted, emptied.notes.size());
    return emptied.rows_deleted;
}

}  // namespace velmora::services::trash
