// The comparison of the local manifest with a backend's: what push must
// send, what pull must take, the notes the remote deleted and the notes
// whose two versions conflict. A pure function of its two arguments.
#pragma once

#include <utility>
#include <vector>

#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::manifest {

struct ManifestDiff {
    std::vector<ManifestEntry> notes_to_push;
    std::vector<ManifestEntry> notes_to_pull;
    std::vector<std::pair<ManifestEntry, ManifestEntry>> note_conflicts;  // local, remote
    std::vector<ManifestEntry> notes_deleted_remotely;
    std::vector<ProjectManifestEntry> projects_to_pull;
    std::vector<TaskManifestEntry> tasks_to_pull;
    std::vector<TaskCategoryManifestEntry> task_categories_to_pull;
    std::vector<CardManifestEntry> cards_to_pull;
    std::vector<CardReviewLogManifestEntry> card_review_logs_to_pull;
    std::vector<FolderManifestEntry> folders_to_pull;
    std::vector<PromptManifestEntry> prompts_to_pull;
    std::vector<NoteTemplateManifestEntry> note_templates_to_pull;
};

// Timestamps are compared as bytes, never parsed. A list that the local
// manifest marks unreadable takes nothing from the remote: its emptiness
// says nothing about the local rows.
ManifestDiff diff_manifests(const SyncManifestV1& local, const SyncManifestV1& remote);

}  // namespace velmora::services::sync_v1::manifest
