/*
 * Maps rows of cards and card_review_logs to records, renders those records as JSON, and runs the
 * statements that create, edit, list, review and count cards. Each function that takes a DbHandle
 * holds the connection lock from its first line to its return; find_live_card instead works on a
 * connection its caller has already locked. Card queries select kCardColumns and go through
 * card_from_row, which finds columns by name, while log queries select kLogColumns and are read by
 * position. The first column that cannot be read ends a whole list with its error.
 */
#include "database/cards.h"

#include <fmt/format.h>

#include <string_view>

#include "util/json_null.h"

namespace velmora::database::cards {

using util::or_null;
using vl_core::sql::Statement;

// card_from_row asks for each of these names, so a name dropped here makes every card read fail.
// The order is free for that mapper. A new Card field needs its column here, a line in
// card_from_row and a key in card_to_json.
const char* const kCardColumns =
    "id, note_id, front, back, deck, due, stability, difficulty, elapsed_days, "
    "scheduled_days, reps, lapses, state, last_review, is_deleted, created_at, updated_at";

namespace {

// The order is a contract with the indices 0 to 10 in review_log_from_row.
constexpr const char* kLogColumns =
    "id, card_id, rating, state, due, stability, difficulty, elapsed_days, last_elapsed_days, "
    "scheduled_days, review";

// The index of the column called `name`; a row without it fails the read.
vl_core::sql::Result<int> column_named(const Statement& row, std::string_view name) {
    // A linear scan with an exact, case-sensitive comparison, repeated for each field of each row;
    // the first match wins.
    for (int i = 0; i < row.column_count(); ++i)
        if (row.column_name(i) == name) return i;
    return std::unexpected(
        vl_core::sql::Error::conversion(fmt::format("no column named {} in the card row", name)));
}

// A flag column: any integer other than 0 is true.
vl_core::sql::Result<bool> read_flag(const Statement& row, int index) {
    return TRY(row.get<std::int64_t>(index)) != 0;
}

// Steps a statement whose parameters are already bound. The caller must keep its lock until this
// returns, since the rows are still being read from the connection here.
Result<std::vector<Card>> collect_cards(Statement& stmt) {
    std::vector<Card> out;
    while (TRY(stmt.step())) out.push_back(TRY(card_from_row(stmt)));
    return out;
}

}  // namespace

// ---- mappers ---------------------------------------------------------------------

vl_core::sql::Result<Card> card_from_row(const Statement& row) {
    // In the lines below the inner TRY reports a missing column and the outer one an unreadable
    // value. Either returns at once, so a half-filled Card never leaves this function.
    auto at = [&row](std::string_view name) { return column_named(row, name); };
    Card c;
    c.id = TRY(row.get<std::int64_t>(TRY(at("id"))));
    c.note_id = TRY(row.get<std::optional<std::int64_t>>(TRY(at("note_id"))));
    c.front = TRY(row.get<std::string>(TRY(at("front"))));
    c.back = TRY(row.get<std::string>(TRY(at("back"))));
    c.deck = TRY(row.get<std::string>(TRY(at("deck"))));
    c.due = TRY(row.get<std::string>(TRY(at("due"))));
    c.stability = TRY(row.get<double>(TRY(at("stability"))));
    c.difficulty = TRY(row.get<double>(TRY(at("difficulty"))));
    c.elapsed_days = TRY(row.get<std::int32_t>(TRY(at("elapsed_days"))));
    c.scheduled_days = TRY(row.get<std::int32_t>(TRY(at("scheduled_days"))));
    c.reps = TRY(row.get<std::int32_t>(TRY(at("reps"))));
    c.lapses = TRY(row.get<std::int32_t>(TRY(at("lapses"))));
    c.state = TRY(row.get<std::int32_t>(TRY(at("state"))));
    c.last_review = TRY(row.get<std::optional<std::string>>(TRY(at("last_review"))));
    c.is_deleted = TRY(read_flag(row, TRY(at("is_deleted"))));
    c.created_at = TRY(row.get<std::string>(TRY(at("created_at"))));
    c.updated_at = TRY(row.get<std::string>(TRY(at("updated_at"))));
    return c;
}

// Reordering kLogColumns without changing these indices would put values into the wrong fields,
// and nothing would fail where the types agree, as with stability and difficulty.
vl_core::sql::Result<CardReviewLog> review_log_from_row(const Statement& row) {
    CardReviewLog log;
    log.id = TRY(row.get<std::int64_t>(0));
    log.card_id = TRY(row.get<std::int64_t>(1));
    log.rating = TRY(row.get<std::int32_t>(2));
    log.state = TRY(row.get<std::int32_t>(3));
    log.due = TRY(row.get<std::string>(4));
    log.stability = TRY(row.get<double>(5));
    log.difficulty = TRY(row.get<double>(6));
    log.elapsed_days = TRY(row.get<std::int32_t>(7));
    log.last_elapsed_days = TRY(row.get<std::int32_t>(8));
    log.scheduled_days = TRY(row.get<std::int32_t>(9));
    log.review = TRY(row.get<std::string>(10));
    return log;
}

nlohmann::ordered_json card_to_json(const Card& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    // The key is written even when the card belongs to no note, so the object has the same keys
    // for every card; last_review below is handled alike.
    j["note_id"] = or_null(c.note_id);
    j["front"] = c.front;
    j["back"] = c.back;
    j["deck"] = c.deck;
    j["due"] = c.due;
    j["stability"] = c.stability;
    j["difficulty"] = c.difficulty;
    j["elapsed_days"] = c.elapsed_days;
    j["scheduled_days"] = c.scheduled_days;
    j["reps"] = c.reps;
    j["lapses"] = c.lapses;
    j["state"] = c.state;
    j["last_review"] = or_null(c.last_review);
    j["is_deleted"] = c.is_deleted;
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

nlohmann::ordered_json card_to_json(const std::vector<Card>& cards) {
    // Created as an array explicitly, because a default-constructed JSON value is null and an
    // empty list would then be sent as null instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Card& c : cards) list.push_back(card_to_json(c));
    return list;
}

nlohmann::ordered_json to_json(const CardReviewLog& log) {
    nlohmann::ordered_json j;
    j["id"] = log.id;
    j["cardId"] = log.card_id;
    j["rating"] = log.rating;
    j["state"] = log.state;
    j["due"] = log.due;
    j["stability"] = log.stability;
    j["difficulty"] = log.difficulty;
    j["elapsedDays"] = log.elapsed_days;
    j["lastElapsedDays"] = log.last_elapsed_days;
    j["scheduledDays"] = log.scheduled_days;
    j["review"] = log.review;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<CardReviewLog>& logs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CardReviewLog& log : logs) list.push_back(to_json(log));
    return list;
}

nlohmann::ordered_json to_json(const CardStats& s) {
    nlohmann::ordered_json j;
    j["dueToday"] = s.due_today;
    j["learning"] = s.learning;
    j["review"] = s.review;
    j["newCards"] = s.new_cards;
    j["total"] = s.total;
    return j;
}

// ---- cards -------------------------------------------------------------------------

Result<std::int64_t> insert_card(DbHandle& db, const CreateCardInput& input) {
    auto guard = TRY(lock_conn(db));
    // Only an absent deck becomes "default"; an empty deck name is stored as an empty name.
    TRY(guard->execute("INSERT INTO cards (note_id, front, back, deck) VALUES (?1, ?2, ?3, ?4)",
                       input.note_id, input.front, input.back,
                       input.deck.value_or(std::string("default"))));
    // The row id belongs to the connection's latest insert, so it has to be read before the guard
    // is released. SQLite restores the value when a trigger ends, so inserts made inside a trigger
    // do not disturb it.
    return guard->last_insert_rowid();
}

// Taking the connection instead of the handle lets a caller combine this look-up with further
// statements under one hold of the lock.
Result<std::optional<Card>> find_live_card(Connection& conn, std::int64_t id) {
    auto stmt = TRY(conn.prepare(
        fmt::format("SELECT {} FROM cards WHERE id = ?1 AND is_deleted = 0", kCardColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::nullopt;
    return TRY(card_from_row(stmt));
}

Result<void> update_card_content(DbHandle& db, std::int64_t id, const std::string& front,
                                 const std::string& back) {
    auto guard = TRY(lock_conn(db));
    // The number of changed rows is not looked at, so editing a missing or deleted card also
    // reports success.
    TRY(guard->execute(
        "UPDATE cards SET front = ?1, back = ?2, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?3 AND is_deleted = 0",
        front, back, id));
    return {};
}

Result<void> soft_delete_card(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // An id that names no row succeeds as well, because the row count is ignored.
    TRY(guard->execute(
        "UPDATE cards SET is_deleted = 1, updated_at = datetime('now', 'localtime') WHERE id = ?1",
        id));
    return {};
}

Result<std::vector<Card>> list_cards(DbHandle& db, const std::optional<std::string>& deck) {
    auto guard = TRY(lock_conn(db));
    // Only fixed text is formatted into the statement; the deck name itself is bound.
    auto stmt = TRY(
        guard->prepare(fmt::format("SELECT {} FROM cards WHERE is_deleted = 0{} ORDER BY due ASC",
                                   kCardColumns, deck ? " AND deck = ?1" : "")));
    // Without a deck the statement has no ?1, and SQLite refuses to bind a parameter that a
    // statement lacks.
    if (deck) TRY(stmt.bind(1, *deck));
    return collect_cards(stmt);
}

Result<std::vector<Card>> list_due_cards(DbHandle& db, std::int64_t limit) {
    auto guard = TRY(lock_conn(db));
    // The comparison is between texts and gives time order only because both sides have the form
    // "YYYY-MM-DD HH:MM:SS". On one day "09:00:00" is due at "09:00:05", but a due text with "T"
    // in place of the space would sort after every time of that day.
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT {} FROM cards WHERE is_deleted = 0 AND due <= datetime('now', "
                    "'localtime') ORDER BY due ASC LIMIT ?1",
                    kCardColumns)));
    TRY(stmt.bind(1, limit));
    return collect_cards(stmt);
}

// ---- reviews -----------------------------------------------------------------------

Result<void> record_review(DbHandle& db, const ReviewCardInput& in) {
    auto guard = TRY(lock_conn(db));
    // The log insert is the first statement, so taking the write lock at the
    // start costs nothing and no read snapshot ever needs upgrading.
    auto tx = TRY(vl_core::sql::Savepoint::begin_write(*guard, "review_card"));
    // The column review is not named here, so the time of the log row comes from the table and not
    // from the input.
    TRY(guard->execute(
        "INSERT INTO card_review_logs (card_id, rating, state, due, stability, difficulty, "
        "elapsed_days, last_elapsed_days, scheduled_days) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        in.card_id, in.rating, in.state, in.due, in.stability, in.difficulty, in.elapsed_days,
        in.last_elapsed_days, in.scheduled_days));
    // The counters are raised inside SQL, so their old values need not be read first. A card with
    // 4 reps and 1 lapse goes to 5 and 2 on rating 1, and to 5 and 1 on rating 3.
    TRY(guard->execute(
        "UPDATE cards SET state = ?1, due = ?2, stability = ?3, difficulty = ?4, "
        "elapsed_days = ?5, scheduled_days = ?6, reps = reps + 1, lapses = lapses + ?7, "
        "last_review = datetime('now', 'localtime'), updated_at = datetime('now', 'localtime') "
        "WHERE id = ?8",
        in.state, in.due, in.stability, in.difficulty, in.elapsed_days, in.scheduled_days,
        in.rating == kRatingAgain ? 1 : 0, in.card_id));
    // An early return by any TRY above skips this line, and the log row is then not kept without
    // its schedule update.
    TRY(tx.commit());
    return {};
}

Result<std::vector<CardReviewLog>> list_review_logs(DbHandle& db, std::int64_t card_id,
                                                    std::int64_t limit) {
    auto guard = TRY(lock_conn(db));
    // Logs with an equal review text have no fixed order among themselves.
    auto stmt = TRY(guard->prepare(fmt::format(
        "SELECT {} FROM card_review_logs WHERE card_id = ?1 ORDER BY review DESC LIMIT ?2",
        kLogColumns)));
    TRY(stmt.bind_all(card_id, limit));
    std::vector<CardReviewLog> out;
    while (TRY(stmt.step())) out.push_back(TRY(review_log_from_row(stmt)));
    return out;
}

Result<CardStats> card_stats(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    // SUM over no rows is NULL, hence the COALESCE to 0; COUNT needs none. The due count overlaps
    // the others: three live cards in states 0, 1 and 2, of which only the last is due, give 1
    // due, 1 learning, 1 review, 1 new and 3 in total.
    auto stmt = TRY(guard->prepare(
        "SELECT "
        "COALESCE(SUM(CASE WHEN due <= datetime('now', 'localtime') THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN state IN (1, 3) THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN state = 2 THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN state = 0 THEN 1 ELSE 0 END), 0), "
        "COUNT(*) "
        "FROM cards WHERE is_deleted = 0"));
    // An aggregate without GROUP BY yields exactly one row, even over an empty table, so the
    // step's answer is not tested.
    TRY(stmt.step());
    CardStats s;
    s.due_today = TRY(stmt.get<std::int64_t>(0));
    s.learning = TRY(stmt.get<std::int64_t>(1));
    s.review = TRY(stmt.get<std::int64_t>(2));
    s.new_cards = TRY(stmt.get<std::int64_t>(3));
    s.total = TRY(stmt.get<std::int64_t>(4));
    return s;
}

}  // namespace velmora::database::cards
