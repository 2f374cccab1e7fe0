// Stored configurations of the sync backends (their secrets kept sealed
// inside the configuration JSON), and the sync state queries: the attachment
// contents known locally, the per-backend memory of synced notes and the
// tombstones of records deleted for good. Each query locks the connection
// for its one statement and reads its text columns strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::sync_v1 {

// The configuration with the backend kind's secret field sealed ('webdav'
// password, 's3' secretKey, 'lan' token; other kinds have none) and the
// marker "_secretUnreadable" removed; member order is kept. Text that is not
// a JSON object comes back unchanged. A sealing failure is returned as it is;
// a failure to write the JSON again is a Custom error.
Result<std::string> encrypt_config_secrets(std::string_view kind, std::string_view config_json);

// One distinct attachment content of the attachment index.
struct AttachmentRow {
    std::int64_t note_id = 0;
    std::string local_rel_path;
    std::string sha256_hex;
    std::int64_t size = 0;
    std::optional<std::string> mime;
};

// One row per distinct sha256_hex, ascending; the other columns come from
// whichever row of the group SQLite picks.
Result<std::vector<AttachmentRow>> list_attachment_rows(DbHandle& db);
// How many rows list_attachment_rows would give now.
Result<std::uint64_t> count_attachment_rows(DbHandle& db);

struct RemoteStateRow {
    std::int64_t backend_id = 0;
    std::int64_t note_id = 0;
    std::string remote_path;
    std::string last_synced_hash;
    std::string last_synced_ts;
    bool tombstone = false;
};

// What was last synced with `backend_id`, by note id.
Result<std::unordered_map<std::int64_t, RemoteStateRow>> load_remote_state(DbHandle& db,
                                                                           std::int64_t backend_id);

// A record deleted for good: its identity and when.
struct TombstonePair {
    std::string stable_uuid;
    std::string deleted_at;
};

// The tombstones of `kind` ("prompt", "note_template", "folder") whose
// deleted_at is not before `since`, in the order the table yields them.
Result<std::vector<TombstonePair>> list_tombstones(DbHandle& db, std::string_view kind,
                                                   std::string_view since);

}  // namespace velmora::database::sync_v1
