// Same-day daily notes: two devices can each write a daily note for one day,
// and sync then brings both into this database. The merge folds every such
// group into its first note and moves the others to the trash; the joining
// of bodies is shared with the daily conversion of ordinary notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- days named by folders and titles, and the conversion's row steps -----

// The day one name gives, as "YYYY-MM-DD": the trimmed name is either eight
// digits (YYYYMMDD; when it is, that reading is final) or year, month and
// day with a separator (- _ . / 年, then - _ . / 月) and white space between,
// an optional 日 and optionally any text that begins with white space, -, _,
// ·, ( or （. The year must lie in 1970..9999 and the three numbers must
// form a real calendar date.
std::optional<std::string> date_regexes(std::string_view name);

// The same recognition, under the name the conversion's keep-first rule
// uses for a title.
inline std::optional<std::string> date_from_name(std::string_view name) {
    return date_regexes(name);
}

// The day a "/"-separated path names: its parts (trimmed, empty ones
// dropped) from the deepest up, the first that names a day winning; else,
// for more than two parts, the last three joined by "-" (2024/5/1).
std::optional<std::string> parse_date_from_name(std::string_view path);

// Marks a live note as the daily note of `day` and touches updated_at; its
// folder stays. NotFound "笔记 {id} 不存在" when no live note has the id.
Result<void> mark_note_daily(database::DbHandle& db, std::int64_t note_id, std::string_view day);

// Takes the notes out of their folders in one transaction (chunks of at most
// 500 ids) and answers the distinct folders they were in, ascending.
Result<std::vector<std::int64_t>> detach_notes_from_date_folders(database::DbHandle& db,
                                                                 std::span<const std::int64_t> ids);

// Deletes, in one transaction and in list order, each folder that has
// neither a child folder nor a live note; the number deleted. An empty list
// answers 0 without touching the database.
Result<std::size_t> remove_folder_if_empty(database::DbHandle& db,
                                           std::span<const std::int64_t> folder_ids);

}  // namespace velmora::services::daily_import
