// Builds a sync store for tests through the Backend interface, so one
// fixture serves a local folder and a WebDAV server alike: note files in the
// form the push writes them, attachments, and a manifest that lists them.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/manifest.h"
#include "test_support.h"

namespace test_support {

class StoreWriter {
  public:
    // A manifest of version 1, hashAlgo "v2", device "fixture".
    StoreWriter();

    velmora::services::sync_v1::manifest::SyncManifestV1& manifest() { return manifest_; }

    // A plain note: entry with remotePath "notes/{stableId}.md" (unless set),
    // contentHash of title and body (unless set), the note file "---\ntitle:
    // ...\n---\n\n{body}". Returns the entry as added.
    velmora::services::sync_v1::manifest::ManifestEntry& add_note(
        velmora::services::sync_v1::manifest::ManifestEntry entry, std::string body);
    // An encrypted note: the file is the blob in standard Base64.
    velmora::services::sync_v1::manifest::ManifestEntry& add_encrypted_note(
        velmora::services::sync_v1::manifest::ManifestEntry entry, std::string_view blob);
    // An entry whose note file is not written (a dangling entry).
    velmora::services::sync_v1::manifest::ManifestEntry& add_entry_only(
        velmora::services::sync_v1::manifest::ManifestEntry entry);
    // An attachment under its hash, listed with `paths` (the hash is computed).
    velmora::services::sync_v1::manifest::AttachmentEntry& add_attachment(
        std::string bytes, std::vector<std::string> paths, std::string ext = "png");

    // Writes the files added since the last call, then the manifest.
    velmora::Result<void> write(velmora::services::sync_v1::Backend& backend);

  private:
    velmora::services::sync_v1::manifest::SyncManifestV1 manifest_;
    std::vector<std::pair<std::string, std::string>> pending_notes_;        // path, text
    std::vector<std::pair<std::string, std::string>> pending_attachments_;  // hash, bytes
};

// A live, plain note entry with these two fields (the stable id of `tag`,
// see uid in test_support.h); the writer fills the rest.
velmora::services::sync_v1::manifest::ManifestEntry note_entry(std::string_view tag,
                                                               std::string title);

// "YYYY-mm-dd HH:MM:SS" n seconds after 2024-05-01 08:00:00.
std::string fixture_time(int seconds_after);

}  // namespace test_support
