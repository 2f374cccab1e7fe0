// The local-directory backend: a sync store kept as plain files in a folder
// (one the user picked, often carried to other devices by a cloud drive,
// or the LAN server's "lan-vault"). Plain blocking file I/O on the calling
// thread; every write replaces its file in one step, so a reader sees the
// old or the new content, never a part. New note and attachment files reach
// the disk at the latest when the next manifest is written, which flushes
// the store's file system first; a file replaced is flushed at once.
//
// The folder is written by others too, so every file is reached below the
// root without following a symbolic link: a link in the store (at a name or
// on the way to it) is an Io error that names the path, and is never read
// through or written through.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "services/sync_v1/backend.h"

namespace velmora::util {
class BeneathRoot;
}

namespace velmora::services::sync_v1 {

class LocalBackend final : public Backend {
  public:
    // `root` exactly as configured; a relative text is taken relative to
    // the working directory. Nothing is checked or created here.
    explicit LocalBackend(std::string root);

    const std::string& root() const { return root_; }

    std::string_view kind() const override { return "local"; }
    Result<void> test_connection() override;
    Result<std::optional<SyncManifestV1>> read_manifest() override;
    Result<void> write_manifest(const SyncManifestV1& manifest) override;
    Result<void> put_note(std::string_view remote_path, std::string_view text) override;
    std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                              unsigned concurrency) override;
    Result<std::optional<std::string>> get_note(std::string_view remote_path) override;
    Result<void> delete_note(std::string_view remote_path) override;
    Result<void> put_attachment(std::string_view hash, std::string_view bytes) override;
    using Backend::get_attachment;
    Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                      std::uint64_t max_bytes) override;
    Result<bool> has_attachment(std::string_view hash) override;
    // A stored file counts only when its size is the wanted one.
    std::vector<Result<bool>> holds_attachments(std::span<const AttachmentWanted> wanted) override;
    Result<std::vector<std::string>> list_attachments() override;
    Result<std::optional<std::vector<std::string>>> list_root_files() override;

  private:
    enum class Flush { Now, BeforeManifest };
    // Whether the write first clears its folder of what a killed push left
    // there (once per folder and backend object: the push's writes do, the
    // LAN server's single requests do not).
    enum class Leftovers { Remove, Keep };
    Result<void> write_below(std::string_view rel, std::string_view bytes, Flush flush,
                             Leftovers leftovers);
    void remove_leftovers_once(const util::BeneathRoot& root, std::string_view folder);

    std::string root_;
    // Folders this object has made or found, and cleared of leftovers.
    std::set<std::string, std::less<>> made_;
    std::set<std::string, std::less<>> swept_;
};

// The file for a remote path: its parts between "/" appended to `root` one
// by one, empty parts, "." and ".." dropped, so the result always lies
// lexically under `root`.
std::filesystem::path resolve_under_root(const std::filesystem::path& root,
                                         std::string_view remote_path);

// Writes the two bytes "ok" to the path, creating or truncating the file
// (the probe of the connection test and of the data directory's check).
Result<void> write_ok_probe(const std::filesystem::path& path);

}  // namespace velmora::services::sync_v1
