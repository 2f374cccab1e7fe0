/*
 * Computes the content hashes of manifest entries, the cutoff times for tombstones, and the
 * entries that stand for deleted items. Most hashes go through HashInput, which collects the
 * fields as text in one byte string, joined by newlines in one of two ways, and hashes it at the
 * end; notes feed a SHA-256 context directly. Field order, join mode and the text form of each
 * value are all part of a hash, so changing one of them gives unchanged data a new hash.
 * Tombstones are appended to a list that already holds its other entries, since ids found there
 * are skipped.
 */
#include "services/sync_v1/content_sync.h"

#include <charconv>
#include <unordered_set>

#include "util/local_time.h"
#include "util/shortest_double.h"
#include "vl_core/hash.h"

namespace velmora::services::sync_v1::content_sync {

namespace {

// Zero-padded from year down to second, so these texts sort in the order of the times they show.
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// Feeds the lowercase hexadecimal text of `bytes` to `sha` without building it.
void update_hex(vl_core::Sha256& sha, const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte adds two digits and the size is even, so used meets it exactly after 512 bytes and
    // the second digit cannot overrun.
    char buffer[1024];
    std::size_t used = 0;
    for (std::uint8_t b : bytes) {
        buffer[used++] = kDigits[b >> 4];
        buffer[used++] = kDigits[b & 0x0F];
        if (used == sizeof buffer) {
            sha.update(std::string_view(buffer, used));
            used = 0;
        }
    }
    // Feeds the digits left since the last full buffer, possibly none.
    sha.update(std::string_view(buffer, used));
}

// With entries {a} and tombstones {a, b}, only b is appended: an entry already in the list wins
// over a tombstone of the same id. An added entry has just its id, deletion time and flag set; the
// other fields keep the defaults of Entry.
template <class Entry>
void append_empty_tombstones(std::vector<Entry>& entries,
                             const std::vector<database::sync_v1::TombstonePair>& tombstones) {
    std::unordered_set<std::string> live;
    live.reserve(entries.size());
    for (const auto& e : entries) live.insert(e.stable_id);
    for (const auto& t : tombstones) {
        if (live.contains(t.stable_uuid)) continue;
        Entry e{};
        e.stable_id = t.stable_uuid;
        e.updated_at = t.deleted_at;
        e.tombstone = true;
        entries.push_back(std::move(e));
    }
}

}  // namespace

// Fields "a" and "" give "a\n" when Separated and "a\n\n" when Terminated. first_ is needed
// because bytes_ can still be empty after a first field that was empty, and the second must get
// its separator even then.
void HashInput::next() {
    if (join_ == Join::Separated && !first_) bytes_.push_back('\n');
    first_ = false;
}

HashInput& HashInput::text(std::string_view value) {
    next();
    bytes_.append(value);
    if (join_ == Join::Terminated) bytes_.push_back('\n');
    return *this;
}

// An absent text and an empty one hash alike.
HashInput& HashInput::text(const std::optional<std::string>& value) {
    return text(value ? std::string_view(*value) : std::string_view());
}

HashInput& HashInput::flag(bool value) {
    return text(value ? "1" : "0");
}

HashInput& HashInput::integer(std::int64_t value) {
    // The longest value, the smallest int64, takes 20 characters, so to_chars always fits.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Absent becomes an empty field, which differs from "0".
HashInput& HashInput::integer(const std::optional<std::int32_t>& value) {
    if (!value) return text(std::string_view());
    return integer(static_cast<std::int64_t>(*value));
}

HashInput& HashInput::real(double value) {
    return text(util::plain_double_text(value));
}

// Goes around next(), so no newline is added in either mode; the caller puts any separator into
// the bytes.
HashInput& HashInput::suffix(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
}

std::string HashInput::hex() const {
    return vl_core::sha256_hex(bytes_);
}

// A plain note hashes title, newline and content_hash, with nothing after the newline if that is
// absent. An encrypted one puts a hash of its blob there, so its content_hash is ignored.
std::string note_hash_v2(std::string_view title, bool encrypted,
                         const std::optional<std::string>& content_hash,
                         const std::optional<std::vector<std::uint8_t>>& encrypted_blob) {
    // Called once per note of a manifest: one context per thread, and the
    // texts are fed as they are instead of joined first.
    thread_local vl_core::Sha256 sha;
    if (encrypted) {
        // The blob is hashed as hexadecimal text, not as raw bytes. A missing blob counts as an
        // empty one.
        if (encrypted_blob) update_hex(sha, *encrypted_blob);
        // The same context is used again right after this, and by the next call on this thread, so
        // the code relies on hex() leaving it ready for new input.
        const std::string blob_hash = sha.hex();
        return sha.update(title).update("\n").update(blob_hash).hex();
    }
    sha.update(title).update("\n");
    if (content_hash) sha.update(*content_hash);
    return sha.hex();
}

// A live folder "A" with sort order 2 and neither parent nor color is hashed as "A\n\n2\n\n0\n".
std::string folder_content_hash(const manifest::FolderManifestEntry& e) {
    return HashInput(HashInput::Join::Terminated)
        .text(e.name)
        .text(e.parent_stable_id)
        .integer(std::int64_t{e.sort_order})
        .text(e.color)
        .flag(e.tombstone)
        .hex();
}

std::string project_content_hash(const manifest::ProjectManifestEntry& e) {
    return HashInput(HashInput::Join::Separated)
        .text(e.name)
        .text(e.description)
        .text(e.color)
        .text(e.start_date)
        .text(e.end_date)
        .flag(e.archived)
        .integer(std::int64_t{e.sort_order})
        .flag(e.tombstone)
        .hex();
}

std::string task_category_content_hash(const manifest::TaskCategoryManifestEntry& e) {
    HashInput in(HashInput::Join::Separated);
    in.text(e.name).text(e.color).text(e.icon).integer(std::int64_t{e.sort_order});
    // Added only when a parent is set, so a category without one hashes as its four fields alone:
    // "Work\nred\n\n0" becomes "Work\nred\n\n0\nparent:p1" under parent p1.
    if (e.parent_stable_id) in.suffix("\nparent:").suffix(*e.parent_stable_id);
    return in.hex();
}

std::string task_content_hash(const manifest::TaskManifestEntry& e) {
    HashInput in(HashInput::Join::Separated);
    in.text(e.title)
        .text(e.description)
        .integer(std::int64_t{e.priority})
        .flag(e.important)
        .integer(std::int64_t{e.status})
        .text(e.due_date)
        .text(e.start_date)
        .text(e.completed_at)
        .text(e.kanban_stage)
        .text(e.parent_task_uuid)
        .text(e.project_uuid)
        .text(e.category_uuid)
        .text(e.repeat_kind)
        .integer(std::int64_t{e.repeat_interval})
        .text(e.repeat_weekdays)
        .text(e.repeat_until)
        .integer(e.repeat_count)
        .flag(e.tombstone);
    // Follows the tombstone flag and is left out when unset, so a live task with 15 minutes ends
    // in "0\nremind:15". A value of 0 still adds "\nremind:0" and differs from none.
    if (e.remind_before_minutes) {
        in.suffix("\nremind:").suffix(std::to_string(*e.remind_before_minutes));
    }
    return in.hex();
}

// The review state is hashed with the texts, so a change to stability or reps alone changes the
// hash.
std::string card_content_hash(const manifest::CardManifestEntry& e) {
    return HashInput(HashInput::Join::Terminated)
        .text(e.front)
        .text(e.back)
        .text(e.deck)
        .text(e.note_uuid)
        .text(e.due)
        .real(e.stability)
        .real(e.difficulty)
        .integer(e.elapsed_days)
        .integer(e.scheduled_days)
        .integer(e.reps)
        .integer(e.lapses)
        .integer(e.state)
        .text(e.last_review)
        .flag(e.tombstone)
        .hex();
}

// Sort order and the enabled flag count too: moving or switching off a prompt changes its hash.
std::string prompt_content_hash(const manifest::PromptManifestEntry& e) {
    return HashInput(HashInput::Join::Terminated)
        .text(e.title)
        .text(e.description)
        .text(e.prompt)
        .text(e.output_mode)
        .text(e.icon)
        .text(e.builtin_code)
        .integer(std::int64_t{e.sort_order})
        .flag(e.enabled)
        .flag(e.tombstone)
        .hex();
}

std::string note_template_content_hash(const manifest::NoteTemplateManifestEntry& e) {
    return HashInput(HashInput::Join::Terminated)
        .text(e.name)
        .text(e.description)
        .text(e.content)
        .flag(e.tombstone)
        .hex();
}

std::time_t system_now() {
    return std::time(nullptr);
}

// Counts days of 86400 seconds, not calendar days: one day before 12:00 is 11:00 if the clocks
// went forward in between. The cast comes before the multiplication, which would overflow a 32-bit
// int from 24856 days on.
std::string cutoff_days_ago(int days, std::time_t now) {
    return util::local_time_text(now - static_cast<std::time_t>(days) * 86400, kTimeFormat);
}

std::string cutoff_days_ago(int days) {
    return cutoff_days_ago(days, system_now());
}

std::string tombstone_cutoff(std::time_t now) {
    return cutoff_days_ago(kTombstoneDays, now);
}

std::string tombstone_cutoff() {
    return tombstone_cutoff(system_now());
}

// The overloads give callers the three entry types for which the file-local template is used.
void append_tombstones(std::vector<manifest::PromptManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones) {
    append_empty_tombstones(entries, tombstones);
}

void append_tombstones(std::vector<manifest::NoteTemplateManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones) {
    append_empty_tombstones(entries, tombstones);
}

void append_tombstones(std::vector<manifest::FolderManifestEntry>& entries,
                       const std::vector<database::sync_v1::TombstonePair>& tombstones) {
    append_empty_tombstones(entries, tombstones);
}

}  // namespace velmora::services::sync_v1::content_sync
