// The local-directory backend over plain files, all of them reached through
// util::BeneathRoot: below the root and through no symbolic link, since the
// folder is often shared and anyone who can write to it could plant one.
// Writes go through a temporary name of their own beside the target
// (created exclusively, renamed over it); what a killed push left behind is
// removed by the next one.
#include "services/sync_v1/backend_local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/file_beneath.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

namespace fs = std::filesystem;
using util::BeneathRoot;

namespace {

constexpr const char* kProbeName = ".vl_sync_test";

// The remote path's parts between "/", empty parts, "." and ".." dropped,
// joined again: the path below the root that resolve_under_root names.
std::string relative_path(std::string_view remote_path) {
    std::string out;
    std::size_t start = 0;
    while (start <= remote_path.size()) {
        auto slash = remote_path.find('/', start);
        if (slash == std::string_view::npos) slash = remote_path.size();
        auto part = remote_path.substr(start, slash - start);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = slash + 1;
    }
    return out;
}

std::string_view parent_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool is_link_error(const AppError& error) {
    return error.io_code() && *error.io_code() == std::errc::too_many_symbolic_link_levels;
}

// A link in the store, at the name or on the way to it, named in the error
// so that the run's report says which entry it was.
AppError refused_link(std::string_view rel) {
    return AppError::io_text(
        fmt::format("{} 是符号链接（或在符号链接之下），同步目录里的链接不读也不写", rel));
}

AppError worded(const AppError& error, std::string_view rel) {
    return is_link_error(error) ? refused_link(rel) : error;
}

// The root for reading: none when it does not exist (so nothing in it does).
Result<std::optional<BeneathRoot>> open_for_reading(const std::string& root) {
    auto opened = BeneathRoot::open(fs::path(root));
    if (opened) return std::optional<BeneathRoot>(std::move(*opened));
    // A root that is missing, or a file, holds nothing.
    const auto& code = opened.error().io_code();
    if (code &&
        (*code == std::errc::no_such_file_or_directory || *code == std::errc::not_a_directory))
        return std::optional<BeneathRoot>();
    return fail(std::move(opened.error()));
}

// The root for writing, made with its missing parents when it is not
// there. The root's own path is the user's choice and may run through
// links; nothing below it may.
Result<BeneathRoot> open_for_writing(const std::string& root) {
    // The store is the user's folder, which other machines may read as
    // other users (a shared folder): what is written there is not made
    // private.
    constexpr auto kShared = BeneathRoot::NewEntries::Shared;
    if (auto opened = BeneathRoot::open(fs::path(root), kShared); opened) return opened;
    std::error_code ec;
    fs::create_directories(fs::path(root), ec);
    if (ec) return fail(AppError::io(ec));
    return BeneathRoot::open(fs::path(root), kShared);
}

Result<std::optional<std::string>> read_below(const std::string& root, std::string_view rel,
                                              std::optional<std::uint64_t> max_bytes = {}) {
    // Nothing but separators and dots names the root itself, a folder.
    if (rel.empty()) return fail(AppError::io_errno(EISDIR));
    auto opened = TRY(open_for_reading(root));
    if (!opened) return std::optional<std::string>();
    auto bytes = max_bytes ? opened->read_at_most(rel, *max_bytes) : opened->read(rel);
    if (!bytes) return fail(worded(bytes.error(), rel));
    return bytes;
}

// Names of the temporary files the earlier writer of this backend made
// beside the files a push writes: "{name}.{8 hex}.tmp" where the name is a
// note file, a JSON file of the store or an attachment.
bool older_temp_name(std::string_view name) {
    constexpr std::size_t kSuffix = 13;  // ".{8 hex}.tmp"
    if (name.size() <= kSuffix || !name.ends_with(".tmp") || name[name.size() - kSuffix] != '.')
        return false;
    for (char c : name.substr(name.size() - kSuffix + 1, 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const std::string_view base = name.substr(0, name.size() - kSuffix);
    return base.ends_with(".md") || base.ends_with(".json") ||
           validate_attachment_hash(base).has_value();
}

}  // namespace

fs::path resolve_under_root(const fs::path& root, std::string_view remote_path) {
    fs::path resolved = root;
    const std::string rel = relative_path(remote_path);
    if (!rel.empty()) resolved /= fs::path(rel);
    return resolved;
}

Result<void> write_ok_probe(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(AppError::io_errno(errno));
    const char ok[] = {'o', 'k'};
    std::size_t written = 0;
    while (written < sizeof ok) {
        ssize_t n = ::write(fd, ok + written, sizeof ok - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(AppError::io_errno(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(AppError::io_errno(errno));
    return {};
}

LocalBackend::LocalBackend(std::string root) : root_(std::move(root)) {}

Result<void> LocalBackend::write_below(std::string_view rel, std::string_view bytes, Flush flush,
                                       Leftovers leftovers) {
    if (rel.empty()) return fail(AppError::io_errno(EISDIR));
    auto root = TRY(open_for_writing(root_));
    const std::string_view folder = parent_of(rel);
    // A folder made (or found) once in this object's life is not made
    // again: replace opens it below the root without following links each
    // time, so a link put in its place later is refused all the same.
    if (!made_.contains(folder)) {
        if (auto made = root.create_dirs(folder); !made) return fail(worded(made.error(), rel));
        made_.emplace(folder);
    }
    if (leftovers == Leftovers::Remove) remove_leftovers_once(root, folder);
    // A new file is not flushed on its own: nothing announces it before the
    // next manifest, and write_manifest flushes the store's file system
    // first. A file that replaces one an earlier manifest may announce is
    // flushed before the rename, so it is never seen half written after a
    // crash.
    const auto mode = flush == Flush::BeforeManifest ? BeneathRoot::Flush::NowIfReplacing
                                                     : BeneathRoot::Flush::Now;
    auto written = root.replace(rel, bytes, mode);
    // The folder went away since it was made (another program tidied the
    // store): made again, once.
    if (!written && written.error().io_code() == std::errc::no_such_file_or_directory) {
        if (auto made = root.create_dirs(folder); !made) return fail(worded(made.error(), rel));
        written = root.replace(rel, bytes, mode);
    }
    if (!written) return fail(worded(written.error(), rel));
    return {};
}

void LocalBackend::remove_leftovers_once(const BeneathRoot& root, std::string_view folder) {
    if (!swept_.emplace(folder).second) return;
    // Best effort: a folder that cannot be listed keeps its leftovers, and
    // the write goes on.
    (void)root.remove_leftovers(folder, older_temp_name);
}

Result<void> LocalBackend::test_connection() {
    auto root = TRY(open_for_writing(root_));
    TRY(root.replace(kProbeName, "ok"));
    return root.remove_file(kProbeName);
}

Result<std::optional<SyncManifestV1>> LocalBackend::read_manifest() {
    auto bytes = read_below(root_, "manifest.json", kMaxRemoteManifestBytes);
    if (!bytes) {
        if (bytes.error().io_code() == std::make_error_code(std::errc::file_too_large))
            return fail(remote_manifest_too_large());
        return fail(std::move(bytes.error()));
    }
    if (!*bytes) return std::optional<SyncManifestV1>();
    return std::optional<SyncManifestV1>(TRY(decode_remote_manifest(**bytes)));
}

Result<void> LocalBackend::write_manifest(const SyncManifestV1& manifest) {
    auto text = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    // Every file the manifest may name reaches the disk before it does.
    if (auto root = open_for_reading(root_); root && *root) TRY((*root)->flush_all());
    return write_below("manifest.json", text, Flush::Now, Leftovers::Remove);
}

Result<void> LocalBackend::put_note(std::string_view remote_path, std::string_view text) {
    return write_below(relative_path(remote_path), text, Flush::BeforeManifest, Leftovers::Keep);
}

std::vector<Result<void>> LocalBackend::put_notes_batch(std::span<const BatchItem> items,
                                                        unsigned) {
    // The push writes its notes here: the folders it writes to lose what a
    // killed push left in them, once per run.
    std::vector<Result<void>> results;
    results.reserve(items.size());
    for (const auto& item : items)
        results.push_back(write_below(relative_path(item.remote_path), item.text,
                                      Flush::BeforeManifest, Leftovers::Remove));
    return results;
}

Result<std::optional<std::string>> LocalBackend::get_note(std::string_view remote_path) {
    auto bytes = read_below(root_, relative_path(remote_path), kMaxNoteFileBytes);
    if (!bytes) {
        if (bytes.error().io_code() == std::make_error_code(std::errc::file_too_large))
            return fail(note_file_too_large());
        return fail(std::move(bytes.error()));
    }
    if (!*bytes) return std::optional<std::string>();
    return std::optional<std::string>(note_text_from_bytes(std::move(**bytes)));
}

Result<void> LocalBackend::delete_note(std::string_view remote_path) {
    const std::string rel = relative_path(remote_path);
    if (rel.empty()) return fail(AppError::io_errno(EISDIR));
    auto root = TRY(open_for_reading(root_));
    if (!root) return {};
    // A folder at the path is an error, never emptied.
    if (auto removed = root->remove_file(rel); !removed) return fail(worded(removed.error(), rel));
    return {};
}

Result<void> LocalBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    return write_below(relative_path(attachment_remote_path(hash)), bytes, Flush::BeforeManifest,
                       Leftovers::Remove);
}

Result<std::optional<std::string>> LocalBackend::get_attachment(std::string_view hash,
                                                                std::uint64_t max_bytes) {
    auto bytes = read_below(root_, relative_path(attachment_remote_path(hash)), max_bytes);
    if (!bytes && bytes.error().io_code() == std::make_error_code(std::errc::file_too_large))
        return fail(attachment_file_too_large(max_bytes));
    return bytes;
}

Result<bool> LocalBackend::has_attachment(std::string_view hash) {
    auto root = open_for_reading(root_);
    if (!root || !*root) return false;
    auto entry = (*root)->stat(relative_path(attachment_remote_path(hash)));
    return entry && entry->type == BeneathRoot::Entry::Type::File;
}

std::vector<Result<bool>> LocalBackend::holds_attachments(
    std::span<const AttachmentWanted> wanted) {
    std::vector<Result<bool>> held;
    held.reserve(wanted.size());
    auto root = open_for_reading(root_);
    for (const auto& w : wanted) {
        if (!root || !*root) {
            held.emplace_back(false);
            continue;
        }
        // A file of another size is what a cut copy (or another program)
        // left: not the attachment, and replaced by the next upload. So is a
        // link at the name.
        auto entry = (*root)->stat(relative_path(attachment_remote_path(w.hash)));
        held.emplace_back(entry && entry->type == BeneathRoot::Entry::Type::File &&
                          entry->size == w.size);
    }
    return held;
}

Result<std::vector<std::string>> LocalBackend::list_attachments() {
    std::vector<std::string> names;
    auto folder = resolve_under_root(root_, "attachments");
    std::error_code ec;
    // The folder itself must not be a link either.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return names;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return names;
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        // Links are not followed, to files no more than to folders.
        if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
        auto name = it->path().filename().string();
        // Only names that pass the hash rule: what an interrupted write left
        // behind or a stray file is no attachment a peer could fetch.
        if (!vl_core::utf8::is_valid(name) || name.starts_with("_")) continue;
        if (!validate_attachment_hash(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

Result<std::optional<std::vector<std::string>>> LocalBackend::list_root_files() {
    std::vector<std::string> names;
    fs::path root(root_);
    std::error_code ec;
    if (!fs::exists(fs::status(root, ec))) return std::optional(names);
    fs::directory_iterator it(root, ec);
    if (ec) return fail(AppError::io(ec));
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
        auto name = it->path().filename().string();
        if (!vl_core::utf8::is_valid(name)) continue;
        names.push_back(std::move(name));
    }
    return std::optional(names);
}

}  // namespace velmora::services::sync_v1
