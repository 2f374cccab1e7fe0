// The flashcard commands: creating a card, changing its sides, deleting it
// softly and recording a review (synchronous), and the card list by deck,
// one card, the due cards, a card's review history and the collection's
// counts (asynchronous). The UI computes every schedule; a review is checked
// only for the ranges of its rating and state.
#include "commands/cards.h"

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace cards {

// A failed lock is returned as an error, which keeps it apart from an empty optional, the answer
// when there is no live card. create_card and get_card both read through here and treat that empty
// answer differently.
Result<std::optional<Card>> get_card_row(database::DbHandle& db, std::int64_t id) {
    // The guard has to outlive the query on the next line; it lets go of the connection when the
    // function returns.
    auto guard = TRY(database::lock_conn(db));
    return database::cards::find_live_card(*guard, id);
}

}  // namespace cards

namespace {

namespace db_cards = database::cards;
using namespace records;

// Stands in only for a limit the caller left out. A limit that is sent, even 0, goes to the query
// unchanged.
constexpr std::int64_t kDueCardsDefaultLimit = 200;
constexpr std::int64_t kReviewLogsDefaultLimit = 50;

// ---- inputs ----------------------------------------------------------------------

Decoded<db_cards::CreateCardInput> create_card_input_from_json(const RawJson& value) {
    // The position of a name in this list is the index used by the field reads below, so 3 means
    // "noteId". Inserting a name or changing the order means renumbering those reads.
    RecordReader record(value, "CreateCardInput", {"front", "back", "deck", "noteId"});
    // The shape is checked before any field is read, so a malformed record is refused as a whole.
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_cards::CreateCardInput input;
    input.front = TRY(required_field<std::string>(record, 0, decode_string));
    input.back = TRY(required_field<std::string>(record, 1, decode_string));
    input.deck = TRY(optional_field(record, 2, decode_string));
    input.note_id = TRY(optional_field(record, 3, decode_i64));
    return input;
}

// Turns the UI's record into a review, field by field by index: 3 is "due", 8 is "scheduledDays".
// All nine fields are required, and the first one that fails to decode ends the reading. Only
// types are checked here; the ranges of rating and state are left to check_review.
Decoded<db_cards::ReviewCardInput> review_card_input_from_json(const RawJson& value) {
    RecordReader record(value, "ReviewCardInput",
                        {"cardId", "rating", "state", "due", "stability", "difficulty",
                         "elapsedDays", "lastElapsedDays", "scheduledDays"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_cards::ReviewCardInput input;
    // The card id is decoded as 64 bits, while the rating, the state and the day counts must fit
    // in 32.
    input.card_id = TRY(required_field<std::int64_t>(record, 0, decode_i64));
    input.rating = TRY(required_field<std::int32_t>(record, 1, decode_i32));
    input.state = TRY(required_field<std::int32_t>(record, 2, decode_i32));
    input.due = TRY(required_field<std::string>(record, 3, decode_string));
    input.stability = TRY(required_field<double>(record, 4, decode_f64));
    input.difficulty = TRY(required_field<double>(record, 5, decode_f64));
    input.elapsed_days = TRY(required_field<std::int32_t>(record, 6, decode_i32));
    input.last_elapsed_days = TRY(required_field<std::int32_t>(record, 7, decode_i32));
    input.scheduled_days = TRY(required_field<std::int32_t>(record, 8, decode_i32));
    return input;
}

// Text made only of white space counts as blank, so "  " is refused just like "". The trimmed copy
// serves the test alone; callers store the text with its spaces.
bool is_blank(std::string_view text) {
    return vl_core::trim_white_space(text).empty();
}

// The two range checks of a review, rating first; everything else the UI's
// scheduler sent is stored as it came.
Result<void> check_review(const db_cards::ReviewCardInput& input) {
    // Both ends are allowed. With rating 0 and state 9 the caller hears only about the rating,
    // because this test returns first.
    if (input.rating < db_cards::kRatingAgain || input.rating > db_cards::kRatingEasy)
        return fail(
            AppError::custom(fmt::format("rating 必须在 1..=4 范围内: 收到 {}", input.rating)));
    if (input.state < db_cards::kStateNew || input.state > db_cards::kStateRelearning)
        return fail(
            AppError::custom(fmt::format("state 必须在 0..=3 范围内: 收到 {}", input.state)));
    return {};
}

// ---- writes (synchronous) -----------------------------------------------------------

CommandResult create_card(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input =
        TRY(read_record_arg<db_cards::CreateCardInput>(inv, "input", create_card_input_from_json));
    // The sides are tested before the insert, so a refused card leaves no row. When both are
    // blank, the message names the front.
    if (is_blank(input.front)) return std::unexpected(AppError::custom("卡片正面不能为空"));
    if (is_blank(input.back)) return std::unexpected(AppError::custom("卡片反面不能为空"));
    auto id = TRY(db_cards::insert_card(*st->db, input));
    // Read back under a lock of its own: the UI receives the defaults the
    // database filled in.
    auto card = TRY(cards::get_card_row(*st->db, id));
    // The insert has already succeeded here, so a card that cannot be found again is an error and
    // not a null answer.
    if (!card)
        return std::unexpected(AppError::custom(fmt::format("卡片创建后查询失败: id={}", id)));
    return db_cards::card_to_json(*card);
}

// Replaces both sides together, so the caller must send the unchanged side too. One message covers
// a blank front and a blank back, unlike in create_card.
CommandResult update_card_content(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto front = TRY(arg_text(inv, "front"));
    auto back = TRY(arg_text(inv, "back"));
    if (is_blank(front) || is_blank(back))
        return std::unexpected(AppError::custom("卡片正反面不能为空"));
    TRY(db_cards::update_card_content(*st->db, id, front, back));
    return Json(nullptr);
}

// Answers null on success. The row is marked rather than removed, and get_card_row no longer
// returns the card afterwards.
CommandResult delete_card(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(db_cards::soft_delete_card(*st->db, id));
    return Json(nullptr);
}

CommandResult review_card(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input =
        TRY(read_record_arg<db_cards::ReviewCardInput>(inv, "input", review_card_input_from_json));
    // Must stay ahead of record_review: a rating or state out of range then returns before
    // anything is recorded.
    TRY(check_review(input));
    TRY(db_cards::record_review(*st->db, input));
    return Json(nullptr);
}

// ---- reads (asynchronous) --------------------------------------------------------------

CommandResult list_cards(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Without a "deck" argument the optional is empty and is handed on that way.
    auto deck = TRY(opt_text(inv, "deck"));
    return db_cards::card_to_json(TRY(db_cards::list_cards(*st->db, deck)));
}

// An id without a live card is answered with null, not with an error, so the UI must be ready for
// both a card and null.
CommandResult get_card(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto card = TRY(cards::get_card_row(*st->db, id));
    if (!card) return Json(nullptr);
    return db_cards::card_to_json(*card);
}

CommandResult list_due_cards(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // With no limit given, 200 is used. A zero or negative number is not caught here and reaches
    // the query as sent.
    auto limit = TRY(opt_int(inv, "limit")).value_or(kDueCardsDefaultLimit);
    return db_cards::card_to_json(TRY(db_cards::list_due_cards(*st->db, limit)));
}

CommandResult list_card_review_logs(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto card_id = TRY(arg_int(inv, "cardId"));
    // The same rule as for due cards, with 50 as the fallback; the limit applies to the logs of
    // this one card.
    auto limit = TRY(opt_int(inv, "limit")).value_or(kReviewLogsDefaultLimit);
    return db_cards::to_json(TRY(db_cards::list_review_logs(*st->db, card_id, limit)));
}

CommandResult get_card_stats(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return db_cards::to_json(TRY(db_cards::card_stats(*st->db)));
}

}  // namespace

// The first string of each entry is the command name that the UI calls, so renaming one breaks its
// callers. The commands that write are Sync and those that only read are Async.
void register_card_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_card", Mode::Sync, create_card});
    table.push_back({"update_card_content", Mode::Sync, update_card_content});
    table.push_back({"delete_card", Mode::Sync, delete_card});
    table.push_back({"review_card", Mode::Sync, review_card});
    table.push_back({"list_cards", Mode::Async, list_cards});
    table.push_back({"get_card", Mode::Async, get_card});
    table.push_back({"list_due_cards", Mode::Async, list_due_cards});
    table.push_back({"get_card_stats", Mode::Async, get_card_stats});
    table.push_back({"list_card_review_logs", Mode::Async, list_card_review_logs});
}

}  // namespace velmora::commands
