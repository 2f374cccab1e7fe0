// The sync manifest: the one document every device, sync backend and the
// phone app share ("manifest.json"), describing the synchronised state of a
// library. Its records, and the writer and strict reader of its JSON text.
// Every peer compares these bytes and hashes, so member order, omissions and
// number layouts are fixed; see serialize_manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strict_json.h"

namespace velmora::services::sync_v1::manifest {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::manifest";

// One note.
struct ManifestEntry {
    std::string stable_id;
    std::string title;
    std::string content_hash;
    std::string updated_at;
    std::string remote_path;
    bool tombstone = false;
    std::string folder_path;
    bool encrypted = false;
    bool is_daily = false;
    std::optional<std::string> daily_date;
    bool is_hidden = false;
    // Absent is not empty: a peer leaves the tags of a note alone when the
    // entry carries none.
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> note_type;
    std::optional<std::string> folder_moved_at;
    std::optional<std::string> folder_uuid;
    std::optional<std::string> created_at;

    bool operator==(const ManifestEntry&) const = default;
};

struct FolderManifestEntry {
    std::string stable_id;
    std::string content_hash;
    std::string updated_at;
    std::string name;
    std::optional<std::string> parent_stable_id;
    std::int32_t sort_order = 0;
    std::optional<std::string> color;
    bool tombstone = false;

    bool operator==(const FolderManifestEntry&) const = default;
};

// One attachment file content, keyed by the SHA-256 of its bytes.
struct AttachmentEntry {
    std::string hash;
    std::int64_t size = 0;
    std::optional<std::string> mime;
    std::optional<std::string> ext;
    std::vector<std::string> paths;

    bool operator==(const AttachmentEntry&) const = default;
};

struct VaultMeta {
    std::string salt;
    std::string verifier;

    bool operator==(const VaultMeta&) const = default;
};

struct ProjectManifestEntry {
    std::string stable_id;
    std::string name;
    std::string content_hash;
    std::string updated_at;
    std::optional<std::string> description;
    std::string color;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    bool archived = false;
    std::int32_t sort_order = 0;
    bool tombstone = false;

    bool operator==(const ProjectManifestEntry&) const = default;
};

struct TaskManifestEntry {
    std::string stable_id;
    std::string title;
    std::string content_hash;
    std::string updated_at;
    std::optional<std::string> description;
    std::int32_t priority = 0;
    bool important = false;
    std::int32_t status = 0;
    std::optional<std::string> due_date;
    std::optional<std::string> start_date;
    std::optional<std::string> completed_at;
    std::string kanban_stage;
    std::optional<std::string> parent_task_uuid;
    std::optional<std::string> project_uuid;
    std::optional<std::string> category_uuid;
    std::string repeat_kind;
    std::int32_t repeat_interval = 0;
    std::optional<std::string> repeat_weekdays;
    std::optional<std::string> repeat_until;
    std::optional<std::int32_t> repeat_count;
    bool tombstone = false;
    std::optional<std::int32_t> remind_before_minutes;

    bool operator==(const TaskManifestEntry&) const = default;
};

// Categories have no time and no tombstone: a deleted one leaves the list.
struct TaskCategoryManifestEntry {
    std::string stable_id;
    std::string name;
    std::string content_hash;
    std::string color;
    std::optional<std::string> icon;
    std::int32_t sort_order = 0;
    std::optional<std::string> parent_stable_id;

    bool operator==(const TaskCategoryManifestEntry&) const = default;
};

// A flashcard with its scheduling state as stored.
struct CardManifestEntry {
    std::string stable_id;
    std::string content_hash;
    std::string updated_at;
    std::string front;
    std::string back;
    std::string deck;
    std::optional<std::string> note_uuid;
    std::string due;
    double stability = 0;
    double difficulty = 0;
    std::int64_t elapsed_days = 0;
    std::int64_t scheduled_days = 0;
    std::int64_t reps = 0;
    std::int64_t lapses = 0;
    std::int64_t state = 0;
    std::optional<std::string> last_review;
    bool tombstone = false;

    bool operator==(const CardManifestEntry&) const = default;
};

struct CardReviewLogManifestEntry {
    std::string stable_id;
    std::string card_uuid;
    std::int64_t rating = 0;
    std::int64_t state = 0;
    std::string due;
    double stability = 0;
    double difficulty = 0;
    std::int64_t elapsed_days = 0;
    std::int64_t last_elapsed_days = 0;
    std::int64_t scheduled_days = 0;
    std::string review;

    bool operator==(const CardReviewLogManifestEntry&) const = default;
};

struct PromptManifestEntry {
    std::string stable_id;
    std::string content_hash;
    std::string updated_at;
    std::string title;
    std::string description;
    std::string prompt;
    std::string output_mode;
    std::optional<std::string> icon;
    std::optional<std::string> builtin_code;
    std::int32_t sort_order = 0;
    bool enabled = false;
    bool tombstone = false;

    bool operator==(const PromptManifestEntry&) const = default;
};

struct NoteTemplateManifestEntry {
    std::string stable_id;
    std::string content_hash;
    std::string updated_at;
    std::string name;
    std::string description;
    std::string content;
    bool tombstone = false;

    bool operator==(const NoteTemplateManifestEntry&) const = default;
};

// The lists of a manifest, as bits of SyncManifestV1::unreadable.
enum ManifestList : std::uint32_t {
    kAttachmentsList = 1u << 0,
    kProjectsList = 1u << 1,
    kTasksList = 1u << 2,
    kTaskCategoriesList = 1u << 3,
    kCardsList = 1u << 4,
    kCardReviewLogsList = 1u << 5,
    kPromptsList = 1u << 6,
    kNoteTemplatesList = 1u << 7,
    kFoldersList = 1u << 8,
};

struct SyncManifestV1 {
    std::uint32_t manifest_version = 1;
    std::string app_version;
    std::string device;
    std::string generated_at;  // local "%Y-%m-%d %H:%M:%S"
    std::vector<ManifestEntry> entries;
    std::optional<std::string> hash_algo;
    std::optional<VaultMeta> vault;
    std::vector<AttachmentEntry> attachments;
    std::vector<ProjectManifestEntry> projects;
    std::vector<TaskManifestEntry> tasks;
    std::vector<TaskCategoryManifestEntry> task_categories;
    std::vector<CardManifestEntry> cards;
    std::vector<CardReviewLogManifestEntry> card_review_logs;
    std::vector<PromptManifestEntry> prompts;
    std::vector<NoteTemplateManifestEntry> note_templates;
    std::vector<FolderManifestEntry> folders;
    // The lists that this device failed to read when it computed the
    // manifest (ManifestList bits). Such a list is empty but is not known
    // to be empty, so the diff takes nothing of its kind from the remote.
    // Never written; a manifest read from text has none.
    std::uint32_t unreadable = 0;

    bool operator==(const SyncManifestV1&) const = default;
};

enum class ManifestForm { Pretty, Compact };

// A manifest's `hashAlgo` as the log lines show it: None when absent,
// otherwise Some("…").
std::string hash_algo_debug_text(const std::optional<std::string>& algo);

// The JSON text: members in record order, absent optional values and empty
// lists (but `entries`, and a present empty `tags`) left out, never null.
// Pretty is what backends store; compact is what the LAN server answers a
// download with and what the UI gets. Cannot fail.
std::string serialize_manifest(const SyncManifestV1& manifest, ManifestForm form);

// The strict reader: duplicate known keys, missing required keys, nulls
// outside optional values, type mismatches and out-of-range integers fail,
// unknown keys are skipped. The error's text() is "{} at line {} column {}".
// A document of more than kMaxManifestRecords records (notes, folders,
// attachments, tasks and the other lists together) fails with the message
// kTooManyRecords where the first record too many begins: a library of
// 100,000 notes has about 200,000, and a document of millions is no
// manifest of ours but would take gigabytes to hold.
inline constexpr std::size_t kMaxManifestRecords = 500'000;
inline constexpr std::string_view kTooManyRecords = "too many records";
util::strict_json::Result<SyncManifestV1> deserialize_manifest(std::string_view bytes);

}  // namespace velmora::services::sync_v1::manifest
