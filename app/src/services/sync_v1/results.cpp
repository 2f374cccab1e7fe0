#include "services/sync_v1/results.h"

namespace velmora::services::sync_v1 {

nlohmann::ordered_json to_json(const SyncPullResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["downloaded"] = r.downloaded;
    out["deletedLocal"] = r.deleted_local;
    out["conflicts"] = r.conflicts;
    out["attachmentsDownloaded"] = r.attachments_downloaded;
    out["encryptedSkipped"] = r.encrypted_skipped;
    out["deletionsHeld"] = r.deletions_held;
    out["localNotes"] = r.local_notes;
    out["errors"] = r.errors;
    return out;
}

nlohmann::ordered_json to_json(const SyncPushResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["uploaded"] = r.uploaded;
    out["deletedRemote"] = r.deleted_remote;
    out["skipped"] = r.skipped;
    out["attachmentsUploaded"] = r.attachments_uploaded;
    out["attachmentsSkipped"] = r.attachments_skipped;
    out["errors"] = r.errors;
    return out;
}

}  // namespace velmora::services::sync_v1
