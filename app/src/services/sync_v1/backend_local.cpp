// The local-directory backend over plain files. Writes go through
// util::replace_file: a temporary name unique to each write (so two writers
// never share one), created exclusively beside the target, synced and
// renamed over it.
#include "services/sync_v1/backend_local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/file_write.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeName = ".vl_sync_test";

// "Exists" follows links; a path whose metadata cannot be read counts as
// absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A new note or attachment file is not flushed on its own: nothing
// announces it before the next manifest, and write_manifest flushes the
// store's file system first. A file that replaces one an earlier manifest
// may announce is flushed before the rename, so it is never seen half
// written after a crash.
enum class Flush { Now, BeforeManifest };

Result<void> write_file_atomic(const fs::path& root, const fs::path& path, std::string_view bytes,
                               Flush flush = Flush::Now) {
    // A remote path of nothing but separators and dots names the root
    // itself, which is a folder and never a file.
    if (path == root) return fail(AppError::io_errno(EISDIR));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    if (flush == Flush::BeforeManifest && !path_exists(path))
        return util::replace_file_unflushed(path, bytes);
    return util::replace_file(path, bytes);
}

Result<std::optional<std::string>> read_if_present(const fs::path& path) {
    if (!path_exists(path)) return std::optional<std::string>();
    auto bytes = util::read_file(path);
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

fs::path resolve_under_root(const fs::path& root, std::string_view remote_path) {
    fs::path resolved = root;
    std::size_t start = 0;
    while (start <= remote_path.size()) {
        auto slash = remote_path.find('/', start);
        if (slash == std::string_view::npos) slash = remote_path.size();
        auto part = remote_path.substr(start, slash - start);
        if (!part.empty() && part != "." && part != "..") resolved /= fs::path(std::string(part));
        start = slash + 1;
    }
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

Result<void> LocalBackend::test_connection() {
    std::error_code ec;
    fs::create_directories(fs::path(root_), ec);
    if (ec) return fail(AppError::io(ec));
    auto probe = fs::path(root_) / kProbeName;
    TRY(write_ok_probe(probe));
    if (!fs::remove(probe, ec) && ec) return fail(AppError::io(ec));
    return {};
}

Result<std::optional<SyncManifestV1>> LocalBackend::read_manifest() {
    auto bytes = TRY(read_if_present(resolve_under_root(root_, "manifest.json")));
    if (!bytes) return std::optional<SyncManifestV1>();
    auto parsed = manifest::deserialize_manifest(*bytes);
    if (!parsed) return fail(manifest_parse_error(parsed.error().text()));
    return std::optional<SyncManifestV1>(std::move(*parsed));
}

Result<void> LocalBackend::write_manifest(const SyncManifestV1& manifest) {
    auto text = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    // Every file the manifest may name reaches the disk before it does.
    std::error_code ec;
    if (fs::is_directory(fs::path(root_), ec)) TRY(util::flush_filesystem(fs::path(root_)));
    return write_file_atomic(root_, resolve_under_root(root_, "manifest.json"), text);
}

Result<void> LocalBackend::put_note(std::string_view remote_path, std::string_view text) {
    return write_file_atomic(root_, resolve_under_root(root_, remote_path), text,
                             Flush::BeforeManifest);
}

std::vector<Result<void>> LocalBackend::put_notes_batch(std::span<const BatchItem> items,
                                                        unsigned) {
    std::vector<Result<void>> results;
    results.reserve(items.size());
    for (const auto& item : items) results.push_back(put_note(item.remote_path, item.text));
    return results;
}

Result<std::optional<std::string>> LocalBackend::get_note(std::string_view remote_path) {
    auto bytes = TRY(read_if_present(resolve_under_root(root_, remote_path)));
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(note_text_from_bytes(*bytes));
}

Result<void> LocalBackend::delete_note(std::string_view remote_path) {
    auto path = resolve_under_root(root_, remote_path);
    if (!path_exists(path)) return {};
    // unlink, not remove: a folder at the path is an error, never emptied.
    if (::unlink(path.c_str()) != 0) return fail(AppError::io_errno(errno));
    return {};
}

Result<void> LocalBackend::put_attachment(std::string_view hash, std::string_view bytes) {
    return write_file_atomic(root_, resolve_under_root(root_, attachment_remote_path(hash)), bytes,
                             Flush::BeforeManifest);
}

Result<std::optional<std::string>> LocalBackend::get_attachment(std::string_view hash) {
    return read_if_present(resolve_under_root(root_, attachment_remote_path(hash)));
}

Result<bool> LocalBackend::has_attachment(std::string_view hash) {
    return path_exists(resolve_under_root(root_, attachment_remote_path(hash)));
}

Result<std::vector<std::string>> LocalBackend::list_attachments() {
    std::vector<std::string> names;
    auto folder = resolve_under_root(root_, "attachments");
    if (!path_exists(folder)) return names;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return names;
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        auto name = it->path().filename().string();
        // Only names that pass the hash rule: what an interrupted write left
        // behind (a ".tmp" file) or a stray file is no attachment a peer
        // could fetch.
        if (!vl_core::utf8::is_valid(name) || name.starts_with("_")) continue;
        if (!validate_attachment_hash(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

Result<std::optional<std::vector<std::string>>> LocalBackend::list_root_files() {
    std::vector<std::string> names;
    fs::path root(root_);
    if (!path_exists(root)) return std::optional(names);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(AppError::io(ec));
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        auto name = it->path().filename().string();
        if (!vl_core::utf8::is_valid(name)) continue;
        names.push_back(std::move(name));
    }
    return std::optional(names);
}

}  // namespace velmora::services::sync_v1
