// The last four kinds of the content step: flashcards, their review logs,
// prompt templates and note templates.
#include <fmt/format.h>

#include <string>
#include <tuple>

#include "database/notes.h"
#include "database/sync_content.h"
#include "services/sync_v1/pull_content.h"
#include "services/sync_v1/results.h"

namespace velmora::services::sync_v1::pull {

namespace {

using manifest::CardManifestEntry;
using manifest::CardReviewLogManifestEntry;
using manifest::NoteTemplateManifestEntry;
using manifest::PromptManifestEntry;

// What the local row contributes to the decision in apply_cards: an empty last_review means the
// card has never been reviewed here.
struct LocalCard {
    std::int64_t id = 0;
    std::optional<std::string> last_review;
};

// The result has two levels: an error means the lock or the query failed, while a success holding
// nullopt means no card has this uuid. Callers must test the outer level first, since only the
// second case leads to an insert. The lock is released on return, so write_card takes its own.
Result<std::optional<LocalCard>> find_card(database::DbHandle& db, std::string_view uuid) {
    auto guard = TRY(database::lock_conn(db));
    auto rows = TRY(guard->query_rows<std::int64_t, std::optional<std::string>>(
        "SELECT id, last_review FROM cards WHERE stable_uuid = ?1", uuid));
    if (rows.empty()) return std::nullopt;
    // Bound by reference so that the string can be moved out of the row instead of copied.
    auto& [id, last_review] = rows.front();
    return LocalCard{id, std::move(last_review)};
}

// An absent review time is older than any present one, so a remote card
// that was never reviewed keeps the local schedule.
bool remote_reviewed_later(const std::optional<std::string>& remote,
                           const std::optional<std::string>& local) {
    // The times are compared as strings, so both sides must use one format whose text order is
    // time order. Remote "2024-05-02" against local "2024-05-01" gives true, as does any remote
    // time against an empty local one. Equal times give false, so a card reviewed on neither side
    // since the last pull keeps its local schedule.
    return remote && (!local || *remote > *local);
}

// The card's text and flags, then its schedule when `take_schedule`; not
// one transaction, so text written before a failing schedule update stays.
Result<void> write_card(database::DbHandle& db, const CardManifestEntry& e,
                        std::optional<std::int64_t> note_id, bool take_schedule) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    // The row is looked up again here, under the same lock as the write, because the lock
    // find_card held is gone by now. This lookup alone chooses between insert and update.
    auto id = TRY(conn.query_optional<std::int64_t>("SELECT id FROM cards WHERE stable_uuid = ?1",
                                                    e.stable_id));
    if (!id) {
        // A new row takes its schedule from the entry whatever `take_schedule` says, as there is
        // no local one to keep. A card deleted remotely is still inserted, with is_deleted set.
        TRY(conn.execute(
            "INSERT INTO cards (stable_uuid, note_id, front, back, deck, due, stability, "
            "difficulty, elapsed_days, scheduled_days, reps, lapses, state, last_review, "
            "is_deleted, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
            e.stable_id, note_id, e.front, e.back, e.deck, e.due, e.stability, e.difficulty,
            e.elapsed_days, e.scheduled_days, e.reps, e.lapses, e.state, e.last_review, e.tombstone,
            e.updated_at));
        return {};
    }
    // Text, deck, note link and deletion flag always follow the remote entry, even when the local
    // schedule is newer. An empty `note_id` is bound as NULL and clears the link. Deletion is only
    // a flag here, so the row stays, and with it the id that review logs refer to.
    TRY(conn.execute(
        "UPDATE cards SET note_id = ?1, front = ?2, back = ?3, deck = ?4, is_deleted = ?5, "
        "updated_at = ?6 WHERE id = ?7",
        note_id, e.front, e.back, e.deck, e.tombstone, e.updated_at, *id));
    if (take_schedule) {
        // last_review is written together with the values it belongs to. The next pull compares
        // against it, so updating the schedule without it would let an older remote schedule win
        // later.
        TRY(conn.execute(
            "UPDATE cards SET due = ?1, stability = ?2, difficulty = ?3, elapsed_days = ?4, "
            "scheduled_days = ?5, reps = ?6, lapses = ?7, state = ?8, last_review = ?9 "
            "WHERE id = ?10",
            e.due, e.stability, e.difficulty, e.elapsed_days, e.scheduled_days, e.reps, e.lapses,
            e.state, e.last_review, *id));
    }
    return {};
}

// Logs are only ever added, never updated: a review is a past event. The entry names its card by
// uuid, which is turned into the local row id first, so the cards must have been applied before.
Result<void> insert_review_log(database::DbHandle& db, const CardReviewLogManifestEntry& e) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto card_id = TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM cards WHERE stable_uuid = ?1", e.card_uuid));
    // A log whose card is not here has no row to attach to. It is skipped as a success, so it adds
    // no error line.
    if (!card_id) return {};
    // OR IGNORE lets a log that clashes with a stored one on a unique column pass without an
    // error, and the stored row stays as it is.
    TRY(conn.execute(
        "INSERT OR IGNORE INTO card_review_logs (stable_uuid, card_id, rating, state, due, "
        "stability, difficulty, elapsed_days, last_elapsed_days, scheduled_days, review) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        e.stable_id, *card_id, e.rating, e.state, e.due, e.stability, e.difficulty, e.elapsed_days,
        e.last_elapsed_days, e.scheduled_days, e.review));
    return {};
}

// Update by stable id, else insert, and forget a local tombstone of the
// same record: one transaction.
template <class Write>
Result<void> upsert_template(database::DbHandle& db, std::string_view kind,
                             std::string_view stable_id, Write write) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin_write(conn, "pull_template"));
    // `write` gets the connection whose lock is already held here, so it must work on that and not
    // lock `db` again. If it fails, TRY returns before the tombstone is touched and before the
    // commit.
    TRY(write(conn));
    // The record is live on the remote side, so a tombstone kept beside the restored row would
    // still mark it as deleted.
    TRY(conn.execute("DELETE FROM sync_tombstones WHERE kind = ?1 AND stable_uuid = ?2", kind,
                     stable_id));
    TRY(transaction.commit());
    return {};
}

// Tries the update first and inserts only when no row matched. Both statements run inside the
// transaction of upsert_template, so nothing can add the same prompt between them.
Result<void> write_prompt(database::DbHandle& db, const PromptManifestEntry& e) {
    return upsert_template(
        db, "prompt", e.stable_id, [&](database::Connection& conn) -> Result<void> {
            // SQLite counts the rows matched by WHERE, even if the new values equal the old ones,
            // so 0 means the prompt is not here. The update leaves is_builtin and builtin_code
            // alone: those are set only on insert.
            const std::int64_t changed = TRY(conn.execute(
                "UPDATE prompt_templates SET title = ?1, description = ?2, prompt = ?3, "
                "output_mode = ?4, icon = ?5, sort_order = ?6, enabled = ?7, updated_at = ?8 "
                "WHERE stable_uuid = ?9",
                e.title, e.description, e.prompt, e.output_mode, e.icon,
                static_cast<std::int64_t>(e.sort_order), e.enabled, e.updated_at, e.stable_id));
            if (changed == 0) {
                // is_builtin is derived from whether the entry carries a builtin_code: with a code
                // the row gets true and that code, without one it gets false and NULL.
                TRY(conn.execute(
                    "INSERT INTO prompt_templates (stable_uuid, title, description, prompt, "
                    "output_mode, icon, is_builtin, builtin_code, sort_order, enabled, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                    e.stable_id, e.title, e.description, e.prompt, e.output_mode, e.icon,
                    e.builtin_code.has_value(), e.builtin_code,
                    static_cast<std::int64_t>(e.sort_order), e.enabled, e.updated_at));
            }
            return {};
        });
}

// Same scheme as write_prompt: a matched row count of 0 is what leads to the insert.
Result<void> write_note_template(database::DbHandle& db, const NoteTemplateManifestEntry& e) {
    return upsert_template(
        db, "note_template", e.stable_id, [&](database::Connection& conn) -> Result<void> {
            const std::int64_t changed = TRY(
                conn.execute("UPDATE note_templates SET name = ?1, description = ?2, content = ?3, "
                             "updated_at = ?4 WHERE stable_uuid = ?5",
                             e.name, e.description, e.content, e.updated_at, e.stable_id));
            if (changed == 0) {
                TRY(conn.execute(
                    "INSERT INTO note_templates (stable_uuid, name, description, content, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                    e.stable_id, e.name, e.description, e.content, e.updated_at));
            }
            return {};
        });
}

// A remote deletion: the row goes, its tombstone stays.
Result<void> forget(database::DbHandle& db, std::string_view kind, std::string_view stable_id,
                    std::string_view deleted_at) {
    TRY(database::sync_content::delete_content_with_tombstone(db, kind, stable_id, deleted_at));
    return {};
}

}  // namespace

// Applies the entries one by one, each on its own. A card that fails adds its line to `errors` and
// the loop goes on with the next.
void apply_cards(database::DbHandle& db, std::span<const CardManifestEntry> entries,
                 std::vector<std::string>& errors) {
    for (const CardManifestEntry& e : entries) {
        auto local = find_card(db, e.stable_id);
        if (!local) {
            errors.push_back(
                fmt::format("查闪卡失败 {}: {}", shown_text(e.front), local.error().display()));
            continue;
        }
        // True for a card not yet here, or when the remote review is the later one. With a local
        // review on May 3 and a remote one on May 1, the text is still updated but the local
        // schedule stays.
        const bool take_schedule =
            !*local || remote_reviewed_later(e.last_review, (*local)->last_review);
        // Stays empty when the entry names no note or the note is not found. The card is then
        // written without a link instead of being dropped, so notes should be in place before
        // cards.
        std::optional<std::int64_t> note_id;
        if (e.note_uuid) {
            auto found = database::notes::find_note_id_by_uuid(db, *e.note_uuid);
            if (found) note_id = *found;
        }
        if (auto done = write_card(db, e, note_id, take_schedule); !done)
            errors.push_back(
                fmt::format("写入闪卡 {} 失败: {}", shown_text(e.front), done.error().display()));
    }
}

// Must run after apply_cards, since insert_review_log passes over logs whose card is missing
// without a line.
void apply_card_review_logs(database::DbHandle& db,
                            std::span<const CardReviewLogManifestEntry> entries,
                            std::vector<std::string>& errors) {
    for (const CardReviewLogManifestEntry& e : entries) {
        if (auto done = insert_review_log(db, e); !done)
            errors.push_back(fmt::format("写入复习记录失败: {}", done.error().display()));
    }
}

void apply_prompts(database::DbHandle& db, std::span<const PromptManifestEntry> entries,
                   std::vector<std::string>& errors) {
    for (const PromptManifestEntry& e : entries) {
        // A tombstone entry removes the row, with the entry's updated_at as the time of deletion.
        // Any other entry is written and clears an earlier tombstone.
        Result<void> done =
            e.tombstone ? forget(db, "prompt", e.stable_id, e.updated_at) : write_prompt(db, e);
        if (!done)
            errors.push_back(
                fmt::format("同步提示词 {} 失败: {}", shown_text(e.title), done.error().display()));
    }
}

void apply_note_templates(database::DbHandle& db,
                          std::span<const NoteTemplateManifestEntry> entries,
                          std::vector<std::string>& errors) {
    for (const NoteTemplateManifestEntry& e : entries) {
        // The kind string must match the one write_note_template passes on, as tombstones are
        // found by kind and stable id together.
        Result<void> done = e.tombstone ? forget(db, "note_template", e.stable_id, e.updated_at)
                                        : write_note_template(db, e);
        if (!done)
            errors.push_back(fmt::format("同步笔记模板 {} 失败: {}", shown_text(e.name),
                                         done.error().display()));
    }
}

}  // namespace velmora::services::sync_v1::pull
