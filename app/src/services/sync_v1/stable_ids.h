// The identities a remote manifest may carry. A record's stableId names its
// local row, its conflict copy's file and, by prefix, the copies that belong
// to it, so an identity in a form no program of ours writes (a path, a
// local note's id with a suffix, a megabyte of text) is refused before it
// reaches any of them. Our programs write lower-case version-4 UUIDs, and
// for the built-in prompt and note templates "builtin:" and "preset:"
// followed by the template's code or name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::stable_ids {

// 36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12,
// joined by "-".
bool is_uuid(std::string_view id);

// A prompt template's identity: a UUID, or "builtin:" and a code of
// lower-case letters, digits and "_".
bool is_prompt_id(std::string_view id);

// A note template's identity: a UUID, or "preset:" and a name without
// control characters or path separators.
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
