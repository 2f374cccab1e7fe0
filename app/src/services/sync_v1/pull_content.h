// The pull's step for the records beside notes and folders: task
// categories, projects, tasks, flashcards, review logs, prompt templates and
// note templates from the comparison's download lists, written into the
// local tables in that order (a task then finds a category or project made
// earlier in the same run). Rows are matched by stable_uuid alone, remote
// times are stored as the remote has them, and each failed item becomes one
// line in the run's errors while the others go on; nothing here ends a
// pull. The connection is locked per statement or per short transaction,
// never from one item to the next.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "database/mod.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/manifest_diff.h"

namespace velmora::services::sync_v1::pull {

// The seven kinds of `diff`, in the order above.
void apply_content_records(database::DbHandle& db, const manifest::ManifestDiff& diff,
                           std::vector<std::string>& errors);

// Two passes: create or update each category (the parent left alone), then
// link each to its parent by stable id, so the list's order does not
// matter; a parent that is missing or the category itself puts it at the
// top level.
void apply_task_categories(database::DbHandle& db,
                           std::span<const manifest::TaskCategoryManifestEntry> entries,
                           std::vector<std::string>& errors);

// A new project needs a name that is not blank; a remote tombstone of an
// unknown project is kept as a deleted row carrying the remote state.
void apply_projects(database::DbHandle& db, std::span<const manifest::ProjectManifestEntry> entries,
                    std::vector<std::string>& errors);

// Three passes: create or update each task with its category and project,
// then bring the reminder offsets of the live ones in line (a reminder
// whose time has passed counts as given, a future one is armed again),
// then link sub-tasks to their parents.
void apply_tasks(database::DbHandle& db, std::span<const manifest::TaskManifestEntry> entries,
                 std::vector<std::string>& errors);

// A card's text always follows the remote; its review schedule only when
// the remote card was reviewed later than the local one.
void apply_cards(database::DbHandle& db, std::span<const manifest::CardManifestEntry> entries,
                 std::vector<std::string>& errors);

// Logs are only added, never changed; a log whose card is not here yet
// waits for a later pull.
void apply_card_review_logs(database::DbHandle& db,
                            std::span<const manifest::CardReviewLogManifestEntry> entries,
                            std::vector<std::string>& errors);

// Updated or inserted by stable id, or deleted with a sync tombstone; a
// template brought back forgets its local tombstone.
void apply_prompts(database::DbHandle& db, std::span<const manifest::PromptManifestEntry> entries,
                   std::vector<std::string>& errors);
void apply_note_templates(database::DbHandle& db,
                          std::span<const manifest::NoteTemplateManifestEntry> entries,
                          std::vector<std::string>& errors);

}  // namespace velmora::services::sync_v1::pull
