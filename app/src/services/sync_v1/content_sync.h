// The common ground of every content hash and time window of the sync
// manifest: how field values become hash text, how one record's texts are
// joined and hashed, the hash of each record kind, the cutoffs of deleted
// records, and the tombstone entries of records deleted for good. Every
// device must produce the same bytes here, so nothing in this file may
// depend on the locale or the platform.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/sync_v1.h"
#include "error.h"
#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::content_sync {

// The texts of one record, in order, as a hash input. Terminated: every
// text followed by "\n". Separated: "\n" between the texts only.
class HashInput {
  public:
    enum class Join { Terminated, Separated };
    explicit HashInput(Join join) : join_(join) {}

    HashInput& text(std::string_view value);
    HashInput& text(const std::string& value) { return text(std::string_view(value)); }
    HashInput& text(const char* value) { return text(std::string_view(value)); }
    HashInput& text(const std::optional<std::string>& value);  // absent: ""
    HashInput& flag(bool value);                               // "1" / "0"
    HashInput& integer(std::int64_t value);
    HashInput& integer(const std::optional<std::int32_t>& value);  // absent: ""
    HashInput& real(double value);                                 // util::plain_double_text
    // Bytes appended after the last text as they are (the optional suffixes
    // of tasks and task categories).
    HashInput& suffix(std::string_view bytes);

    const std::string& bytes() const { return bytes_; }
    // SHA-256 of the input, 64 lowercase hexadecimal digits.
    std::string hex() const;

  private:
    void next();

    Join join_;
    bool first_ = true;
    std::string bytes_;
};

// The "v2" note hash: SHA-256 of title + "\n" + content text, where the
// content text is the stored content_hash of an unencrypted note (empty
// when NULL) and, for an encrypted note, the SHA-256 of the lowercase hex
// text of its blob (of "" when it has none).
std::string note_hash_v2(std::string_view title, bool encrypted,
                         const std::optional<std::string>& content_hash,
                         const std::optional<std::vector<std::uint8_t>>& encrypted_blob);

std::string folder_content_hash(const manifest::FolderManifestEntry& entry);
std::string project_content_hash(const manifest::ProjectManifestEntry& entry);
std::string task_category_content_hash(const manifest::TaskCategoryManifestEntry& entry);
std::string task_content_hash(const manifest::TaskManifestEntry& entry);
std::string card_content_hash(const manifest::CardManifestEntry& entry);
std::string prompt_content_hash(const manifest::PromptManifestEntry& entry);
std::string note_template_content_hash(const manifest::NoteTemplateManifestEntry& entry);

// The clock of the cutoffs and of generatedAt; tests put in a fixed time.
using NowFn = std::time_t (*)();
std::time_t system_now();

// Local time `days` × 86400 seconds before `now`, "%Y-%m-%d %H:%M:%S".
std::string cutoff_days_ago(int days, std::time_t now);
std::string cutoff_days_ago(int days);
// The 30-day window of deleted records and tombstones.
inline constexpr int kTombstoneDays = 30;
// The 365-day window of flashcard review logs.
inline constexpr int kReviewLogDays = 365;
std::string tombstone_cutoff(std::time_t now);
std::string tombstone_cutoff();

// Appends a tombstone entry for every pair of `tombstones` whose identity
// is not among `entries` (the live row wins), every field but stableId,
// updatedAt and tombstone empty. Hashes are set by the caller afterwards.
void append_tombstones(std::vector<manifest::PromptManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones);
void append_tombstones(std::vector<manifest::NoteTemplateManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones);
void append_tombstones(std::vector<manifest::FolderManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones);

}  // namespace velmora::services::sync_v1::content_sync
