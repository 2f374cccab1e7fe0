// Flashcards and their review history: the records the UI receives, the row
// mappers, and the statements of the card commands. The UI computes every
// schedule itself; what is stored here is what it sent, apart from the
// counters a review moves. Cards are deleted softly and every read, list and
// count leaves deleted cards out; review logs are only ever appended.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::cards {

// ---- records ---------------------------------------------------------------

// state: 0 new, 1 learning, 2 review, 3 relearning.
// rating: 1 again, 2 hard, 3 good, 4 easy.
inline constexpr std::int32_t kStateNew = 0;
inline constexpr std::int32_t kStateRelearning = 3;
inline constexpr std::int32_t kRatingAgain = 1;
inline constexpr std::int32_t kRatingEasy = 4;

struct Card {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::string front;
    std::string back;
    std::string deck;
    std::string due;  // local time "YYYY-MM-DD HH:MM:SS" as the UI wrote it
    double stability = 0;
    double difficulty = 0;
    std::int32_t elapsed_days = 0;
    std::int32_t scheduled_days = 0;
    std::int32_t reps = 0;
    std::int32_t lapses = 0;
    std::int32_t state = kStateNew;
    std::optional<std::string> last_review;
    bool is_deleted = false;
    std::string created_at;
    std::string updated_at;
};

struct CardReviewLog {
    std::int64_t id = 0;
    std::int64_t card_id = 0;
    std::int32_t rating = 0;
    std::int32_t state = 0;
    std::string due;
    double stability = 0;
    double difficulty = 0;
    std::int32_t elapsed_days = 0;
    std::int32_t last_elapsed_days = 0;
    std::int32_t scheduled_days = 0;
    std::string review;
};

struct CardStats {
    std::int64_t due_today = 0;  // due at this moment
    std::int64_t learning = 0;   // learning and relearning
    std::int64_t review = 0;
    std::int64_t new_cards = 0;
    std::int64_t total = 0;
};

struct CreateCardInput {
    std::string front;
    std::string back;
    std::optional<std::string> deck;  // none: "default"
    std::optional<std::int64_t> note_id;
};

// The outcome of the UI's scheduler for one rating.
struct ReviewCardInput {
    std::int64_t card_id = 0;
    std::int32_t rating = 0;
    std::int32_t state = 0;
    std::string due;
    double stability = 0;
    double difficulty = 0;
    std::int32_t elapsed_days = 0;
    std::int32_t last_elapsed_days = 0;  // kept in the log only
    std::int32_t scheduled_days = 0;
};

// The 17 columns every card query selects, in record order (not stable_uuid).
extern const char* const kCardColumns;

// One row that selected kCardColumns, each column found by its name. A
// value of the wrong storage class, or outside 32 bits in a 32-bit field,
// fails the whole read.
vl_core::sql::Result<Card> card_from_row(const vl_core::sql::Statement& row);

// The eleven log columns by position: id, card_id, rating, state, due,
// stability, difficulty, elapsed_days, last_elapsed_days, scheduled_days,
// review.
vl_core::sql::Result<CardReviewLog> review_log_from_row(const vl_core::sql::Statement& row);

// Snake-case keys in record order.
nlohmann::ordered_json card_to_json(const Card& card);
nlohmann::ordered_json card_to_json(const std::vector<Card>& cards);
// Camel-case keys: id, cardId, rating, state, due, stability, difficulty,
// elapsedDays, lastElapsedDays, scheduledDays, review.
nlohmann::ordered_json to_json(const CardReviewLog& log);
nlohmann::ordered_json to_json(const std::vector<CardReviewLog>& logs);
// dueToday, learning, review, newCards, total.
nlohmann::ordered_json to_json(const CardStats& stats);

// ---- statements --------------------------------------------------------------

// Inserts the sides as given (the caller has checked them) with the deck or
// "default"; every scheduling column takes its default and the insert
// trigger gives the row its stable_uuid. The new row id. A note id that
// names no note fails on the foreign key.
Result<std::int64_t> insert_card(DbHandle& db, const CreateCardInput& input);

// The live card with `id` on the caller's locked connection; none when the
// id names no row or a deleted one.
Result<std::optional<Card>> find_live_card(Connection& conn, std::int64_t id);

// New sides for a live card; a missing or deleted card is left alone.
Result<void> update_card_content(DbHandle& db, std::int64_t id, const std::string& front,
                                 const std::string& back);

// Marks the card deleted and stamps updated_at, also when it already was.
Result<void> soft_delete_card(DbHandle& db, std::int64_t id);

// Live cards, earliest due first; of one deck (exact text) when given.
Result<std::vector<Card>> list_cards(DbHandle& db, const std::optional<std::string>& deck);

// Live cards whose due text is at or before the local time now, earliest
// first, at most `limit` (negative: no limit).
Result<std::vector<Card>> list_due_cards(DbHandle& db, std::int64_t limit);

// One log row and the card's new schedule, together or not at all: the
// counters go up by one review (and one lapse on an again rating) and the
// review is stamped with the local time. Deleted cards are reviewed like
// live ones. The ranges of rating and state are the caller's to check.
Result<void> record_review(DbHandle& db, const ReviewCardInput& input);

// The card's logs, newest review first, at most `limit` (negative: no
// limit), whether or not the card is deleted.
Result<std::vector<CardReviewLog>> list_review_logs(DbHandle& db, std::int64_t card_id,
                                                    std::int64_t limit);

// The counts over live cards of every deck, in one statement.
Result<CardStats> card_stats(DbHandle& db);

}  // namespace velmora::database::cards
