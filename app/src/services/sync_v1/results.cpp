/*
 * Makes outside text fit for a single message line, and turns the pull and push records into JSON
 * whose keys keep the order of the assignments.
 */
#include "services/sync_v1/results.h"

#include <algorithm>

#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

std::string shown_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size(); ++chars) {
        // Tested only while text remains, so a text of exactly max_chars characters gets no "…".
        // With a limit of 3, "abc" stays and "abcd" becomes "abc…".
        if (chars == max_chars) {
            out += "…";
            break;
        }
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = vl_core::utf8::sequence_at(text, pos, cp, bad);
        if (len == 0 || cp < 0x20 || cp == 0x7f) {
            out.push_back('?');
            // A broken sequence is skipped as a whole for one "?", and by at least one byte, so
            // the loop moves on even if bad is 0.
            pos += len == 0 ? std::max<std::size_t>(bad, 1) : len;
            continue;
        }
        out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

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
