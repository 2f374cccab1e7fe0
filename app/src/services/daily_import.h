// Same-day daily notes: two devices can each write a daily note for one day,
// and sync then brings both into this database. The merge folds every such
// group into its first note and moves the others to the trash; the joining
// of bodies is shared with the daily conversion of ordinary notes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::daily_import {

inline constexpr const char* kLogTarget = "velmora_lib::services::daily_import";

// The heading over a merged note whose title equals the kept note's title.
inline constexpr std::string_view kOtherDeviceHeading = "另一台设备上的当天日记";

// One part of a joined body: a heading (may be empty) and a body.
struct BodyPart {
    std::string_view heading;
    std::string_view body;
};

// The parts in order: each heading (trimmed, with &, < and > escaped) as
// "<h2>…</h2>" when it is not empty and the part is not the first one or
// `heading_first` is set, then the body unchanged; "<p></p>" between two
// parts. Never fails.
std::string join_bodies_html(std::span<const BodyPart> parts, bool heading_first);

// Folds every group of live daily notes sharing a daily_date into the group's
// first note (by daily_date, stable_uuid, id) and moves the others to the
// trash; the number of notes moved. A group with an encrypted note is left as
// it is. Hidden notes and whiteboards stay out of every merge: appending a
// hidden note's text to a visible note would reveal it, and a whiteboard's
// scene is no text to append to or from. The first error ends the merge;
// groups handled before it stay merged.
Result<std::size_t> merge_same_day_dailies(database::DbHandle& db);

}  // namespace velmora::services::daily_import
