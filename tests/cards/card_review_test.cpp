// Reviews and statistics through the dispatcher: the range checks, what a
// review stores on the card and in the log, lapses, the all-or-nothing
// write, the review history and the collection's counts.
#include <gtest/gtest.h>

#include "cards_fixture.h"
#include "database/mod.h"

namespace {

using cards_test::CardsTest;
using cards_test::ids_of;
using cards_test::is_uuid_v4;
using cards_test::json;
using cards_test::keys_of;

// Drives the review and statistics commands and checks the replies against rows read straight from
// the database. Each test makes its own cards with create, then sends reviews whose schedule
// values are constants (due 2030-01-02 03:04:05, stability 3.5), so what was stored can be
// compared exactly. log_count takes in the log rows of all cards, so the expected numbers rely on
// each test starting with a fresh database. After a refused or failed review the tests look for
// log rows left behind, because a review both writes a log row and changes the card.
TEST_F(CardsTest, RatingAndStateOutOfRangeAreRefusedBeforeTheDatabase) {
    auto id = create("f", "b");
    struct Case {
        std::int64_t rating;
        std::int64_t state;
        const char* message;
    };
    const std::vector<Case> cases = {
        {0, 2, "rating 必须在 1..=4 范围内: 收到 0"},
        {5, 2, "rating 必须在 1..=4 范围内: 收到 5"},
        {-1, 0, "rating 必须在 1..=4 范围内: 收到 -1"},
        {3, 4, "state 必须在 0..=3 范围内: 收到 4"},
        {1, -1, "state 必须在 0..=3 范围内: 收到 -1"},
        {5, 9, "rating 必须在 1..=4 范围内: 收到 5"},  // the rating is tested first
    };
    auto run_cases = [&] {
        for (const Case& c : cases) {
            // Starts from a complete, valid input and replaces two keys, so a refusal can come
            // from the rating or the state alone.
            json input = review_input(id, 3);
            input["rating"] = c.rating;
            input["state"] = c.state;
            EXPECT_EQ(error("review_card", {{"input", input}}), c.message)
                << c.rating << "/" << c.state;
        }
    };
    run_cases();
    EXPECT_EQ(log_count(), 0);
    EXPECT_EQ(column<std::int64_t>(id, "reps"), 0);
    // The checks run before the connection is even locked.
    poison_db();
    // The answers must be the same texts as before. A command that took the lock first would now
    // answer with the poisoned-lock error instead.
    run_cases();
}

TEST_F(CardsTest, ReviewInputIsDecodedStrictlyAndInFull) {
    auto id = create("f", "b");
    struct Case {
        const char* key;
        json value;  // null: the key is left out
        std::string reason;
    };
    // Each case spoils one key of a complete input. 2147483648 is one more than the largest i32,
    // so it has the right type and a wrong value, while 3.0 is refused for its type although it is
    // a whole number.
    for (const Case& c : std::vector<Case>{
             {"scheduledDays", nullptr, "missing field `scheduledDays`"},
             {"cardId", nullptr, "missing field `cardId`"},
             {"elapsedDays", 2147483648LL, "invalid value: integer `2147483648`, expected i32"},
             {"rating", 3.0, "invalid type: floating point `3.0`, expected i32"},
             {"stability", "1.5", "invalid type: string \"1.5\", expected f64"},
             {"due", 5, "invalid type: integer `5`, expected a string"},
         }) {
        json input = review_input(id, 3);
        // Null is the table's marker for removing the key, so a case here cannot send an explicit
        // null.
        if (c.value.is_null())
            input.erase(c.key);
        else
            input[c.key] = c.value;
        EXPECT_EQ(error("review_card", {{"input", input}}),
                  "invalid args `input` for command `review_card`: " + c.reason)
            << c.key;
    }
    EXPECT_EQ(log_count(), 0);

    // Whole numbers are read as floats; keys not in the input are ignored.
    json input = review_input(id, 3);
    // The conversion goes one way: the integer 2 is accepted where a float is expected, but the
    // 3.0 above was not accepted for an integer.
    input["stability"] = 2;
    input["extra"] = "ignored";
    EXPECT_TRUE(ok("review_card", {{"input", input}}).is_null());
    EXPECT_EQ(column<double>(id, "stability"), 2.0);
}

TEST_F(CardsTest, ReviewStoresTheSentScheduleAndStampsTheLocalTime) {
    auto id = create("f", "b");
    // Moves the old stamp far into the past. The card was made a moment ago, so an updated_at that
    // the review failed to touch could otherwise fall inside the window checked below.
    exec("UPDATE cards SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    // The two readings enclose the review. datetime() writes fixed-width text from year down to
    // second, so comparing strings compares times, and the bounds are inclusive because the stamps
    // may share a second.
    auto before = local_now();
    review(id, 3, 2);
    auto after = local_now();

    auto card = ok("get_card", {{"id", id}});
    EXPECT_EQ(card["state"], 2);
    EXPECT_EQ(card["due"], "2030-01-02 03:04:05");
    EXPECT_EQ(card["stability"], 3.5);
    EXPECT_EQ(card["difficulty"], 5.25);
    EXPECT_EQ(card["elapsed_days"], 1);
    EXPECT_EQ(card["scheduled_days"], 4);
    EXPECT_EQ(card["reps"], 1);
    EXPECT_EQ(card["lapses"], 0);
    for (const char* stamp : {"last_review", "updated_at"}) {
        auto t = card[stamp].get<std::string>();
        EXPECT_TRUE(before <= t && t <= after) << stamp << " " << t;
    }

    auto logs = ok("list_card_review_logs", {{"cardId", id}});
    ASSERT_EQ(logs.size(), 1u);
    const auto& log = logs[0];
    // Comparing vectors fixes the order of the keys as well as their names. Log rows use camelCase
    // keys, while the card above answers with names such as elapsed_days.
    EXPECT_EQ(keys_of(log), (std::vector<std::string>{
                                "id", "cardId", "rating", "state", "due", "stability", "difficulty",
                                "elapsedDays", "lastElapsedDays", "scheduledDays", "review"}));
    EXPECT_EQ(log["cardId"], id);
    EXPECT_EQ(log["rating"], 3);
    EXPECT_EQ(log["state"], 2);
    EXPECT_EQ(log["due"], "2030-01-02 03:04:05");
    EXPECT_EQ(log["stability"], 3.5);
    EXPECT_EQ(log["difficulty"], 5.25);
    EXPECT_EQ(log["elapsedDays"], 1);
    EXPECT_EQ(log["lastElapsedDays"], 7);  // only the log keeps it
    EXPECT_EQ(log["scheduledDays"], 4);
    auto stamped = log["review"].get<std::string>();
    EXPECT_TRUE(before <= stamped && stamped <= after) << stamped;

    // Log rows get their identity from the insert trigger too.
    review(id, 4, 2);
    auto uuids = value<std::int64_t>(
        "SELECT COUNT(DISTINCT stable_uuid) FROM card_review_logs WHERE stable_uuid IS NOT NULL");
    EXPECT_EQ(uuids, 2);
    EXPECT_TRUE(is_uuid_v4(value<std::string>("SELECT stable_uuid FROM card_review_logs LIMIT 1")));
}

TEST_F(CardsTest, OnlyAnAgainRatingAddsALapseWhateverTheState) {
    struct Case {
        std::vector<std::pair<int, int>> reviews;  // rating, new state
        int reps;
        int lapses;
    };
    // The last case has ratings 3, 1, 1, 4: four reviews give reps 4, and the two ratings of 1
    // give lapses 2. The second of those comes when the card is already in state 3 and still
    // counts.
    for (const Case& c : std::vector<Case>{
             {{{1, 0}}, 1, 1},  // again on a new card, staying new
             {{{1, 2}}, 1, 1},
             {{{2, 1}}, 1, 0},
             {{{3, 2}}, 1, 0},
             {{{4, 2}}, 1, 0},
             {{{1, 1}, {3, 2}}, 2, 1},
             {{{3, 2}, {1, 3}, {1, 3}, {4, 2}}, 4, 2},
         }) {
        auto id = create("f", "b");
        for (auto [rating, state] : c.reviews) review(id, rating, state);
        auto card = ok("get_card", {{"id", id}});
        EXPECT_EQ(card["reps"], c.reps) << id;
        EXPECT_EQ(card["lapses"], c.lapses) << id;
        EXPECT_EQ(card["state"], c.reviews.back().second) << id;
        EXPECT_EQ(ok("list_card_review_logs", {{"cardId", id}}).size(), c.reviews.size());
    }
}

TEST_F(CardsTest, FailedCardUpdateLeavesNoLogRowBehind) {
    auto id = create("f", "b");
    auto other = create("g", "b");
    // The id is joined into the text because SQLite does not allow bound parameters inside a
    // trigger definition. The WHEN clause spares the other card, whose review must still succeed.
    exec("CREATE TRIGGER refuse_card_update BEFORE UPDATE ON cards WHEN old.id = " +
         std::to_string(id) + " BEGIN SELECT RAISE(ABORT, 'card is locked'); END");
    auto before = ok("get_card", {{"id", id}});

    EXPECT_EQ(error("review_card", {{"input", review_input(id, 1)}}), "数据库错误: card is locked");
    EXPECT_EQ(log_count(), 0);
    // Comparing the whole card also covers its stamps and counters, not just the schedule.
    EXPECT_EQ(ok("get_card", {{"id", id}}), before);

    // The connection is not left inside the failed transaction: the next
    // review is committed and seen, log and card together, by another
    // connection to the file.
    review(other, 1);
    // A second connection sees committed data only, so a review still held in an open transaction
    // would give a count of 0 here.
    auto reader = velmora::database::open_configured(dir_.file("app.db"));
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    EXPECT_EQ(*reader->query_value<std::int64_t>("SELECT COUNT(*) FROM card_review_logs"), 1);
    EXPECT_EQ(*reader->query_value<std::int64_t>("SELECT lapses FROM cards WHERE id = ?1", other),
              1);
}

TEST_F(CardsTest, ReviewOfAMissingCardStoresNothingAndOfADeletedOneIsRecorded) {
    // No card has the id 999. An UPDATE that matches no row is not an error in SQLite, so it is
    // the log row's reference to the card that makes the review fail.
    EXPECT_EQ(error("review_card", {{"input", review_input(999, 3)}}),
              "数据库错误: FOREIGN KEY constraint failed");
    EXPECT_EQ(log_count(), 0);

    auto id = create("f", "b");
    ok("delete_card", {{"id", id}});
    // Deleting keeps the row and sets is_deleted, so the log row still has a card to refer to and
    // the review goes through. The columns are read directly because get_card answers null for
    // such a card.
    review(id, 1, 3);
    EXPECT_EQ(log_count(), 1);
    EXPECT_EQ(column<std::int64_t>(id, "reps"), 1);
    EXPECT_EQ(column<std::int64_t>(id, "lapses"), 1);
    EXPECT_EQ(column<std::int64_t>(id, "state"), 3);
    EXPECT_EQ(column<std::string>(id, "due"), "2030-01-02 03:04:05");
    EXPECT_EQ(column<std::int64_t>(id, "is_deleted"), 1);
    EXPECT_TRUE(ok("get_card", {{"id", id}}).is_null());
}

// The inserted minutes are (i * 23) % 55: 0, 23, 46, 14 and so on. As 23 and 55 share no factor,
// each minute from 0 to 54 comes up exactly once, so the newest row is 00:54:00 and there are no
// ties in the order.
TEST_F(CardsTest, ReviewHistoryIsNewestFirstWithADefaultOfFifty) {
    auto id = create("f", "b");
    auto other = create("g", "b");
    // 55 reviews a minute apart, inserted out of order, and one of another card.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 54) "
        "INSERT INTO card_review_logs (card_id, rating, state, due, stability, difficulty, "
        "elapsed_days, scheduled_days, review) "
        "SELECT ?1, 3, 2, 'd', 1, 1, 0, 1, "
        "datetime('2024-01-01 00:00:00', '+' || ((i * 23) % 55) || ' minutes') FROM k",
        id);
    // This review is stamped with the present time, so it would head the list below if the query
    // did not filter by card.
    review(other, 3);

    auto logs = ok("list_card_review_logs", {{"cardId", id}});
    ASSERT_EQ(logs.size(), 50u);
    EXPECT_EQ(logs[0]["review"], "2024-01-01 00:54:00");
    for (std::size_t i = 1; i < logs.size(); ++i)
        EXPECT_GT(logs[i - 1]["review"].get<std::string>(), logs[i]["review"].get<std::string>());
    for (const auto& log : logs) EXPECT_EQ(log["cardId"], id);
    EXPECT_EQ(logs[0]["lastElapsedDays"], 0);  // the column's default

    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", id}, {"limit", nullptr}}).size(), 50u);
    // A negative limit lifts the bound, as in SQLite's LIMIT, and gives all 55 rows. Zero is a
    // real limit and gives none, unlike null, which falls back to 50.
    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", id}, {"limit", -1}}).size(), 55u);
    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", id}, {"limit", 0}}), json::array());
    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", id}, {"limit", 2}}).size(), 2u);
    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", 999}}), json::array());
}

TEST_F(CardsTest, StatisticsCountLiveCardsOfEveryDeck) {
    json zero = {{"dueToday", 0}, {"learning", 0}, {"review", 0}, {"newCards", 0}, {"total", 0}};
    auto stats = ok("get_card_stats");
    EXPECT_EQ(keys_of(stats),
              (std::vector<std::string>{"dueToday", "learning", "review", "newCards", "total"}));
    // json sorts its keys, so this comparison looks at the values alone; the order was settled
    // just above.
    EXPECT_EQ(json(stats), zero);

    // Only deleted cards: still nothing to count.
    auto deleted = create("d", "b");
    ok("delete_card", {{"id", deleted}});
    EXPECT_EQ(json(ok("get_card_stats")), zero);

    struct Fixture {
        int state;
        const char* due_modifier;  // from the local time now
        const char* deck;
    };
    // Due are the cards at +0 seconds, -1 day, -2 hours and -1 minute, which makes 4. States 1 and
    // 3 give learning 2, state 2 gives review 2 and state 0 gives newCards 2.
    for (const Fixture& f : std::vector<Fixture>{
             {0, "+0 seconds", "a"},  // due at this very moment: counted
             {0, "+5 minutes", "a"},  // later today: not yet due
             {1, "-1 day", "b"},
             {2, "+3 days", "b"},
             {2, "-2 hours", "c"},
             {3, "-1 minute", "c"},  // relearning counts as learning
         }) {
        auto id = create("f", "b", {{"deck", f.deck}});
        exec("UPDATE cards SET state = ?1, due = datetime('now', 'localtime', ?2) WHERE id = ?3",
             f.state, f.due_modifier, id);
    }
    // Makes the deleted card overdue and in review. If deleted cards were counted, dueToday,
    // review and total would each be one too high.
    exec("UPDATE cards SET state = 2, due = '2000-01-01 00:00:00' WHERE id = ?1", deleted);

    EXPECT_EQ(
        json(ok("get_card_stats", {{"ignored", true}})),
        (json{{"dueToday", 4}, {"learning", 2}, {"review", 2}, {"newCards", 2}, {"total", 6}}));
    EXPECT_EQ(ok("list_due_cards").size(), 4u);  // the same selection
    // Any payload is accepted, even raw bytes.
    auto out = invoker_.call_bytes("get_card_stats", {1, 2, 3});
    EXPECT_EQ(test_support::expect_ok(out, "get_card_stats")["total"], 6);
}

}  // namespace
