// Content records of every kind beside notes, for tests where one device
// has them and another must end up with the same manifest entries: task
// categories with a parent, projects and tasks (a sub-task, deleted rows),
// flashcards with a review log, a prompt and a note template.
#pragma once

#include "database/mod.h"
#include "services/sync_v1/manifest.h"

namespace test_support {

// Writes the records into the database (stable ids those of the tags
// "cat-p", "cat-c", "proj-1", "proj-2", "task-1".."task-3", "card-1",
// "card-2", "log-1", "pr-1", "nt-1": test_support::uid).
void add_content_records(velmora::database::DbHandle& db);

// EXPECTs that the two manifests carry the same entries of the seven
// content kinds; the built-in prompts and note templates every device
// creates itself are left out of the comparison.
void expect_same_content(const velmora::services::sync_v1::manifest::SyncManifestV1& got,
                         const velmora::services::sync_v1::manifest::SyncManifestV1& want);

}  // namespace test_support
