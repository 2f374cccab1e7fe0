// The one interface through which every sync run reaches its store: a local
// folder, a WebDAV server, an S3 bucket or the desktop's LAN server. The
// sync engine drives pulls, pushes, connection tests and the attachment
// clean-up through these operations alone.
//
// Paths are relative to the store's root ("manifest.json", a note's remote
// path, "attachments/_gc_marks.json", attachment_remote_path of a hash).
// Texts are UTF-8; "bytes" are held in std::string and never interpreted.
// A backend object is used by one thread at a time and never from a worker
// of the sync runtime (see runtime.h): the network backends block their
// caller while their I/O runs there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1 {

using manifest::SyncManifestV1;

// One note file of a batch upload: where it goes and its full text.
struct BatchItem {
    std::string remote_path;
    std::string text;
};

// An attachment a push wants on the store: its hash and the size of the
// local file.
struct AttachmentWanted {
    std::string hash;
    std::uint64_t size = 0;
};

// A temporary upload of an attachment that a push may have left on its
// store: the push's tag (32 lower-case hex digits, the end of the temporary
// name) and the attachment's hash.
struct LeftUpload {
    std::string tag;
    std::string hash;

    bool operator==(const LeftUpload&) const = default;
};

// A store that writes an attachment under a temporary name and then moves
// it into place (WebDAV) keeps that name when the process is killed in
// between, or when the move and the clean-up both fail. A push names its
// temporary uploads after a tag of its own, records each before it starts
// (services/sync_v1/upload_ledger.h), and has the next push remove them;
// names another device left are removed once they are a day old, never
// sooner, since that device may still be uploading.
class TemporaryUploads {
  public:
    virtual ~TemporaryUploads() = default;
    // The temporary uploads that follow are named after `tag`.
    virtual void name_uploads(std::string tag) = 0;
    // The uploads under the tag last named that may still be on the store:
    // the ones cut short, and those whose temporary file could not be
    // removed.
    virtual std::vector<LeftUpload> uploads_left() const = 0;
    // Deletes the temporary uploads `own` names and, where the store can be
    // listed, every temporary upload of any tag (and every temporary file a
    // cut write of the manifest left) last changed more than `older_than`
    // seconds before the store's time of that listing. The part of `own`
    // that may still be on the store.
    virtual std::vector<LeftUpload> remove_left_uploads(std::span<const LeftUpload> own,
                                                        std::int64_t older_than) = 0;
};

// The most bytes of one attachment any backend reads. A pull asks for no
// more than the size the manifest's entry declares (a larger file cannot
// hash to the entry's hash), and never for more than this, so that an entry
// declaring more (a store another program wrote) cannot make it take memory
// without end. The push holds an attachment whole in memory as the pull
// does; 4 GiB is also the largest file a snapshot package carries. The LAN
// peer takes no body over 512 MiB, so it holds no larger attachment.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = std::uint64_t{4} << 30;

class Backend {
  public:
    virtual ~Backend() = default;

    // "local", "webdav", "s3" or "lan" (the kind of the sync_backends row).
    virtual std::string_view kind() const = 0;
    // Success means the store can be reached; the error's display text is
    // the test's failure as the user sees it.
    virtual Result<void> test_connection() = 0;
    // None: the store holds no "manifest.json". A file that is not a valid
    // manifest fails with "远端 manifest 解析失败: {}".
    virtual Result<std::optional<SyncManifestV1>> read_manifest() = 0;
    // Stores the manifest, indented by two spaces, as "manifest.json"; a
    // reader sees the old or the new document, never a part.
    virtual Result<void> write_manifest(const SyncManifestV1& manifest) = 0;
    // Creates or replaces the file at the path with the text's bytes.
    virtual Result<void> put_note(std::string_view remote_path, std::string_view text) = 0;
    // One result per item, in input order, every item attempted. A shorter
    // list (the WebDAV backend answers one error only) means the batch did
    // not start; the caller then treats the whole batch as failed. Only the
    // WebDAV backend uses `concurrency`.
    virtual std::vector<Result<void>> put_notes_batch(std::span<const BatchItem> items,
                                                      unsigned concurrency) = 0;
    // None: no file at the path. Bytes that are not UTF-8 come back with each
    // bad sequence replaced by U+FFFD.
    virtual Result<std::optional<std::string>> get_note(std::string_view remote_path) = 0;
    // A missing file is success.
    virtual Result<void> delete_note(std::string_view remote_path) = 0;
    virtual Result<void> put_attachment(std::string_view hash, std::string_view bytes) = 0;
    // None: no such attachment. A stored file of more than `max_bytes` is
    // not read: attachment_file_too_large of the bound the backend applied
    // (the LAN peer takes no body over its own limit).
    virtual Result<std::optional<std::string>> get_attachment(std::string_view hash,
                                                              std::uint64_t max_bytes) = 0;
    // The same up to kMaxAttachmentFileBytes.
    Result<std::optional<std::string>> get_attachment(std::string_view hash) {
        return get_attachment(hash, kMaxAttachmentFileBytes);
    }
    virtual Result<bool> has_attachment(std::string_view hash) = 0;
    // For each wanted attachment, in order: whether the store holds it whole,
    // or why it could not tell. Where a store can keep a cut file (a folder
    // other programs write to, a WebDAV server that writes in place) a file
    // of another size does not count, so the next push replaces it; stores
    // whose objects are only ever whole answer has_attachment. The default
    // asks has_attachment once per attachment.
    virtual std::vector<Result<bool>> holds_attachments(std::span<const AttachmentWanted> wanted);
    // Says that holds_attachments will soon be asked about `count`
    // attachments, so that a store may begin to find out now, beside the
    // caller's own work (WebDAV starts its deep listing). Nothing by default.
    virtual void will_check_attachments(std::size_t count) { (void)count; }
    // The hashes of the stored attachment files, in no particular order;
    // names beginning with "_" (the clean-up marks) are left out.
    virtual Result<std::vector<std::string>> list_attachments() = 0;
    // The plain files directly under the root; none when the store cannot
    // tell (S3).
    virtual Result<std::optional<std::vector<std::string>>> list_root_files() = 0;
    // The store's temporary uploads, for a store that makes them; null for
    // every other.
    virtual TemporaryUploads* temporary_uploads() { return nullptr; }
    // Hands out, once, the hosts the backend found again during this run;
    // none when it found none (always, but for the LAN backend).
    virtual std::optional<std::vector<std::string>> take_rediscovered_hosts() {
        return std::nullopt;
    }
};

// The hash rule of attachment names: exactly 64 characters, each "0"-"9" or
// "a"-"f" (the lower-case hex of a SHA-256 digest). Custom error
// "附件 hash 格式不对" otherwise.
Result<void> validate_attachment_hash(std::string_view hash);

// "attachments/ab/cd/abcd..." for a hash beginning "abcd";
// "attachments/_/_/{hash}" for a text of at most three bytes, and for a
// text whose first four bytes are not four whole ASCII characters.
std::string attachment_remote_path(std::string_view hash);

// "/attachment/{hash}" on the LAN API, after validate_attachment_hash.
Result<std::string> attachment_api_path(std::string_view hash);

// The checks the network backends run before any request, so that no
// remote manifest can steer a request out of their folder, prefix or
// bucket: a note path must pass the relative-path rule ("笔记路径「{}」不可用：{}"
// with the path and the rule's reason), and an attachment's path is made
// only from a valid hash.
Result<void> check_remote_note_path(std::string_view path);
Result<std::string> checked_attachment_remote_path(std::string_view hash);

// The common failure texts of the backends.
inline constexpr const char* kBadAttachmentHash = "附件 hash 格式不对";
// "远端 manifest 解析失败: {}" around the reader's text.
AppError manifest_parse_error(std::string_view reader_text);

// The most bytes of a remote manifest any backend reads. A library of
// 100,000 notes writes about 40 MiB; a store holding more was not written by
// a device of ours, and reading it would take memory without end.
inline constexpr std::uint64_t kMaxRemoteManifestBytes = std::uint64_t{256} << 20;
// The failure of a manifest over that size.
AppError remote_manifest_too_large();
// The most bytes of one note file any backend reads: the LAN server's body
// limit, so that every note a device can hand another through any store
// comes through, while a larger file (a sparse file in a shared folder, a
// store another program wrote) is refused before it is read.
inline constexpr std::uint64_t kMaxNoteFileBytes = std::uint64_t{512} << 20;
// The failure of a note file over that size, and whether an error is one
// (also as a peer's answer quotes it): the pull reports that note and goes
// on with the others.
AppError note_file_too_large();
bool is_note_file_too_large(const AppError& error);
// The failure of an attachment file over the bound its read was given, and
// whether an error is one (also as a peer's answer quotes it).
AppError attachment_file_too_large(std::uint64_t max_bytes);
bool is_attachment_file_too_large(const AppError& error);
// A remote manifest's bytes as a record: the reader's failures as
// manifest_parse_error, a manifest of more than
// manifest::kMaxManifestRecords records with a text of its own.
Result<SyncManifestV1> decode_remote_manifest(std::string_view bytes);

// A note file's bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string note_text_from_bytes(std::string_view bytes);
// The same for bytes the caller gives up: valid UTF-8 is handed back as it
// is, without a copy.
std::string note_text_from_bytes(std::string&& bytes);

}  // namespace velmora::services::sync_v1
