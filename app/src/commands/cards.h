// What the card commands share with other modules: the reader of one live
// card, and the card records and mappers under the names the card commands
// use for them.
#pragma once

#include <cstdint>
#include <optional>

#include "database/cards.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::commands::cards {

using database::cards::Card;
using database::cards::card_from_row;
using database::cards::card_to_json;
using database::cards::CardReviewLog;
using database::cards::CardStats;
using database::cards::review_log_from_row;

// The live card with `id`; none when no row has the id or the card is
// deleted. Takes the connection lock itself and releases it before it
// returns, so the caller must not hold it.
Result<std::optional<Card>> get_card_row(database::DbHandle& db, std::int64_t id);

}  // namespace velmora::commands::cards
