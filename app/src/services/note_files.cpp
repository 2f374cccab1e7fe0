/*
 * Stores a note's images, videos and attachments, either from bytes in memory or as a copy of a
 * local file. Both ways first build a Target, which settles folder, name and sealing, and only
 * then write through the attachment helpers that find a free name. Sizes are checked against one
 * limit for content held in memory and a larger one for plain copies. Whether the note is live and
 * encrypted is asked of the database, except for a note still being created. No lock is held here
 * between that answer and the write.
 */
#include "services/note_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "crypto/vault.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/image.h"
#include "services/image_crypt.h"
#include "services/note_image.h"
#include "services/video.h"
#include "util/byte_view.h"
#include "util/file_write.h"
#include "vl_core/text.h"

namespace velmora::services::note_files {

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The limits are binary, so "MB" in the message means 1024 * 1024 bytes: an image of 62,914,560
// bytes is reported as 60.0 MB against a limit of 50 MB.
AppError too_large(Kind kind, std::uint64_t size, std::uint64_t limit) {
    return AppError::invalid_input(fmt::format("{}过大（{:.1f} MB），上限 {} MB", kind_name(kind),
                                               static_cast<double>(size) / kMiB,
                                               static_cast<std::uint64_t>(limit / kMiB)));
}

// Where and under which name a file of the note goes, and whether it is
// sealed.
struct Target {
    fs::path folder;
    std::string stem;
    std::string extension;
    bool seal = false;
};

// Works out the target without creating or writing anything, so each refusal here leaves the disk
// as it was. `encrypted` is the caller's word for the note's state; it leads to sealing for images
// only.
Result<Target> prepare_for(const fs::path& data_dir, Kind kind, std::int64_t note_id,
                           std::string_view file_name, bool encrypted) {
    auto name = attachment::stored_name(file_name);
    if (kind == Kind::Attachment) {
        // Compared in lower case, so "EXE" is treated like "exe"; the stored name keeps the case
        // it came with.
        std::string lower = vl_core::to_lower(name.extension);
        if (attachment::is_blocked_extension(lower)) {
            return fail(
                AppError::custom(fmt::format("出于安全考虑，禁止保存 .{} 文件为附件", lower)));
        }
    }
    Target target{note_folder(data_dir, kind, note_id), std::move(name.stem),
                  std::move(name.extension), encrypted && kind == Kind::Image};
    // The folder may be a link (from a sync or an archive): the file goes
    // where it leads only inside the data directory. Checked before the
    // folder is created, so a refusal makes nothing outside.
    if (!asset_path::below_without_links(target.folder, data_dir)) {
        // Reached only when the first check does not hold. A linked folder that still resolves
        // inside the data directory is accepted, and the target keeps the path as built, not the
        // resolved one.
        if (auto inside = asset_path::resolve_within(target.folder, data_dir); !inside) {
            return fail(AppError::custom(
                fmt::format("拒绝写入笔记 {} 的{}: {}", note_id, kind_name(kind), inside.error())));
        }
    }
    if (target.seal) {
        // Extensions are held without their leading dot: "png" becomes "png.enc", and a name
        // without an extension gets just "enc", the suffix minus its dot. The image reader decides
        // by this ending whether to unseal, so a sealed file must carry it.
        target.extension = target.extension.empty()
                               ? std::string(image::kSealedImageSuffix.substr(1))
                               : fmt::format("{}{}", target.extension, image::kSealedImageSuffix);
    }
    return target;
}

Result<Target> prepare(database::DbHandle& db, const fs::path& data_dir, Kind kind,
                       std::int64_t note_id, std::string_view file_name) {
    // Also the check that the note is there: a missing or trashed note is
    // NotFound for every kind.
    const bool encrypted = TRY(database::notes::is_note_encrypted(db, note_id));
    return prepare_for(data_dir, kind, note_id, file_name, encrypted);
}

// A plain copy of a regular file of at most kMaxCopyBytes into the target.
Result<fs::path> copy_into(const Target& target, Kind kind, const fs::path& source,
                           std::uint64_t size) {
    if (size > kMaxCopyBytes) return fail(too_large(kind, size, kMaxCopyBytes));
    return attachment::copy_unique_file(target.folder, target.stem, target.extension, source);
}

Result<fs::path> write_target(const state::VaultKeySlot& slot, const Target& target,
                              std::span<const std::uint8_t> bytes) {
    if (!target.seal) {
        return attachment::write_unique_file(target.folder, target.stem, target.extension, bytes);
    }
    // Sealing happens in memory before the write, so a locked vault returns its error with no file
    // made, and the plain bytes are not written in place of the sealed ones.
    auto sealed = TRY(crypto::encrypt_with_vault_key(slot, bytes));
    return attachment::write_unique_file(target.folder, target.stem, target.extension, sealed);
}

}  // namespace

std::uint64_t max_bytes(Kind kind) {
    switch (kind) {
        case Kind::Image:
            return kMaxImageBytes;
        case Kind::Video:
            return kMaxVideoBytes;
        case Kind::Attachment:
            return kMaxAttachmentBytes;
    }
    // Reached only by a value outside the enumerators; it gets the smallest of the three limits.
    // Leaving out a default case lets the compiler warn when a new kind is not handled.
    return kMaxImageBytes;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Image:
            return "图片";
        case Kind::Video:
            return "视频";
        case Kind::Attachment:
            return "附件";
    }
    return "文件";
}

fs::path note_folder(const fs::path& data_dir, Kind kind, std::int64_t note_id) {
    switch (kind) {
        case Kind::Image:
            return image::note_images_dir(data_dir, note_id);
        case Kind::Video:
            return video::note_videos_dir(data_dir, note_id);
        case Kind::Attachment:
            return attachment::note_attachments_dir(data_dir, note_id);
    }
    return image::note_images_dir(data_dir, note_id);
}

Result<fs::path> store_bytes(database::DbHandle& db, const state::VaultKeySlot& slot,
                             const fs::path& data_dir, Kind kind, std::int64_t note_id,
                             std::string_view file_name, std::span<const std::uint8_t> bytes) {
    // Checked before the database is asked, and on the plain size: an image of exactly 52,428,800
    // bytes passes and one byte more is refused, whatever size the sealed form has.
    if (bytes.size() > max_bytes(kind)) return fail(too_large(kind, bytes.size(), max_bytes(kind)));
    auto target = TRY(prepare(db, data_dir, kind, note_id, file_name));
    return write_target(slot, target, bytes);
}

namespace {

// The size of the regular file `source` (links followed).
Result<std::uint64_t> regular_file_size(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        // ENOTDIR means that a part of the path is a file and not a folder, so it counts as not
        // found too. Other failures, such as a denied permission, keep their system error.
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(AppError::not_found(fmt::format("文件不存在: {}", source.string())));
        return fail(AppError::io_errno(errno));
    }
    // Folders, pipes and devices stop here: their st_size does not tell how much a read would
    // give, and reading a pipe could block.
    if (!S_ISREG(st.st_mode))
        return fail(AppError::invalid_input(fmt::format("不是普通文件: {}", source.string())));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<fs::path> store_copy_for_new_note(const fs::path& data_dir, Kind kind, std::int64_t note_id,
                                         const fs::path& source) {
    const auto size = TRY(regular_file_size(source));
    const std::string name = vl_core::utf8_lossy(source.filename().native());
    // The database must not be asked here: the caller's transaction is still open and the new row
    // cannot be seen yet. Passing false for `encrypted` also means that no vault key is needed.
    auto target = TRY(prepare_for(data_dir, kind, note_id, name, false));
    return copy_into(target, kind, source, size);
}

Result<fs::path> store_copy(database::DbHandle& db, const state::VaultKeySlot& slot,
                            const fs::path& data_dir, Kind kind, std::int64_t note_id,
                            const fs::path& source) {
    const auto size = TRY(regular_file_size(source));

    const std::string name = vl_core::utf8_lossy(source.filename().native());
    auto target = TRY(prepare(db, data_dir, kind, note_id, name));
    // Only a file to be sealed has to fit in memory. A 60 MiB image is therefore refused for an
    // encrypted note but copied for a plain one, where kMaxCopyBytes applies.
    if (target.seal) {
        if (size > max_bytes(kind)) return fail(too_large(kind, size, max_bytes(kind)));
        // The size was measured earlier and the file may have grown since, so the read carries its
        // own bound and gives none when the file exceeds it.
        auto bytes = TRY(util::read_file_at_most(source, max_bytes(kind)));
        if (!bytes) return fail(too_large(kind, size, max_bytes(kind)));
        return write_target(slot, target, util::byte_view(*bytes));
    }
    return copy_into(target, kind, source, size);
}

}  // namespace velmora::services::note_files
