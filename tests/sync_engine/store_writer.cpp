/*
 * Collects a manifest and the contents of notes and attachments in memory, then puts them into a
 * sync backend in one write. The add calls for notes complete the fields the caller left empty,
 * work out the content hash if none was given and append the entry to the shared manifest; those
 * with a file also queue its content. Each returns a reference to the element inside the manifest,
 * so a test can still alter it before the write. The files go out before the manifest, which stays
 * in memory, so later adds extend it and a further write publishes it whole.
 */
#include "store_writer.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "crypto/crypto.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "util/hash.h"

namespace test_support {

namespace sv = velmora::services::sync_v1;
using sv::manifest::AttachmentEntry;
using sv::manifest::ManifestEntry;

StoreWriter::StoreWriter() {
    manifest_.manifest_version = 1;
    manifest_.app_version = "3.5.3";
    manifest_.device = "fixture";
    manifest_.generated_at = fixture_time(0);
    manifest_.hash_algo = "v2";
}

namespace {

void fill_defaults(ManifestEntry& e) {
    // Needs stable_id to be set already: an id "x" gives "notes/x.md".
    if (e.remote_path.empty()) e.remote_path = "notes/" + e.stable_id + ".md";
    // With the defaults a note is updated at 08:01:00, one minute after its creation at 08:00:00.
    if (e.updated_at.empty()) e.updated_at = fixture_time(60);
    if (!e.created_at) e.created_at = fixture_time(0);
}

}  // namespace

ManifestEntry& StoreWriter::add_note(ManifestEntry entry, std::string body) {
    fill_defaults(entry);
    // A preset hash is kept, so a test can list a hash that does not match the body.
    if (entry.content_hash.empty())
        entry.content_hash = sv::content_sync::note_hash_v2(
            entry.title, false, velmora::util::sha256_hex(body), std::nullopt);
    pending_notes_.emplace_back(entry.remote_path, sv::note_md::note_file_text(entry.title, body));
    manifest_.entries.push_back(std::move(entry));
    return manifest_.entries.back();
}

ManifestEntry& StoreWriter::add_encrypted_note(ManifestEntry entry, std::string_view blob) {
    fill_defaults(entry);
    entry.encrypted = true;
    // The view carries its length, so zero bytes inside the blob survive the copy.
    std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
    if (entry.content_hash.empty())
        entry.content_hash = sv::content_sync::note_hash_v2(entry.title, true, std::nullopt, bytes);
    pending_notes_.emplace_back(entry.remote_path, velmora::crypto::base64_encode(bytes));
    manifest_.entries.push_back(std::move(entry));
    return manifest_.entries.back();
}

ManifestEntry& StoreWriter::add_entry_only(ManifestEntry entry) {
    fill_defaults(entry);
    // Passes an empty content text, where add_note with an empty body would pass the SHA-256 of
    // nothing; the two hashes differ.
    if (entry.content_hash.empty())
        entry.content_hash = sv::content_sync::note_hash_v2(entry.title, false, "", std::nullopt);
    manifest_.entries.push_back(std::move(entry));
    return manifest_.entries.back();
}

AttachmentEntry& StoreWriter::add_attachment(std::string bytes, std::vector<std::string> paths,
                                             std::string ext) {
    AttachmentEntry a;
    // Hash and size must be taken before bytes is moved into the queue below.
    a.hash = velmora::util::sha256_hex(bytes);
    a.size = static_cast<std::int64_t>(bytes.size());
    a.ext = std::move(ext);
    a.paths = std::move(paths);
    pending_attachments_.emplace_back(a.hash, std::move(bytes));
    manifest_.attachments.push_back(std::move(a));
    return manifest_.attachments.back();
}

velmora::Result<void> StoreWriter::write(sv::Backend& backend) {
    for (const auto& [path, text] : pending_notes_) TRY(backend.put_note(path, text));
    for (const auto& [hash, bytes] : pending_attachments_) TRY(backend.put_attachment(hash, bytes));
    // The queues are emptied before the manifest is written, so a repeated call after a failed
    // manifest write sends the manifest alone.
    pending_notes_.clear();
    pending_attachments_.clear();
    return backend.write_manifest(manifest_);
}

ManifestEntry note_entry(std::string_view tag, std::string title) {
    ManifestEntry e;
    e.stable_id = uid(tag);
    e.title = std::move(title);
    return e;
}

std::string fixture_time(int seconds_after) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 4 is May.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 8;
    t.tm_sec = seconds_after;
    // 90 seconds, for example, become 08:01:30.
    timegm(&t);  // normalises the fields
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace test_support
