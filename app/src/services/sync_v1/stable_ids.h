// The identities a remote manifest may carry. A record's stableId is the key
// of its local row, and a note's also names its file on the store
// ("notes/{id}.md" when this device pushes it) and its conflict copy, whose
// older copies are found by the id followed by "_". Identities are taken as
// their writer wrote them (other programs write UUIDs in upper case) and
// matched exactly; refused are only those that cannot serve safely as such
// a key or name: empty or over-long ones, control characters, path
// separators and "..".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::stable_ids {

// The longest identity taken: far more than a UUID's 36 characters.
inline constexpr std::size_t kMaxIdBytes = 128;

// A record's identity: 1 to kMaxIdBytes bytes of UTF-8 without control
// characters, "/", "\" or "..".
bool is_safe_id(std::string_view id);

// A note's identity: a safe one without ":" (which a note path may not
// hold) and "_" (which ends the name of a conflict copy's owner).
bool is_note_id(std::string_view id);

// A prompt template's identity: "builtin:" and a code of lower-case
// letters, digits and "_", or a safe identity of another form.
bool is_prompt_id(std::string_view id);

// A note template's identity: "preset:" and a name without control
// characters or path separators, or a safe identity of another form.
bool is_note_template_id(std::string_view id);

// Takes out of `manifest` every note, folder and content record whose
// stableId is not of its kind's form, with one errors line each; the rest
// keep their order.
void refuse_malformed_ids(manifest::SyncManifestV1& manifest, std::vector<std::string>& errors);

// One errors line for each note stableId that more than one entry carries
// (the last of them is the one the comparison takes).
void report_duplicate_notes(const manifest::SyncManifestV1& manifest,
                            std::vector<std::string>& errors);

}  // namespace velmora::services::sync_v1::stable_ids
