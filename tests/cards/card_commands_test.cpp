// The card commands through the dispatcher: a new card and its defaults,
// decks, blank sides, the note link, changing and deleting cards, the card
// lists and the strict reading of stored rows.
#include <gtest/gtest.h>

#include "cards_fixture.h"

namespace {

using cards_test::CardsTest;
using cards_test::ids_of;
using cards_test::is_uuid_v4;
using cards_test::json;
using cards_test::keys_of;

// The sides carry leading and trailing white space on purpose: it has to come back unchanged, so
// any trimming may serve the blank check only.
TEST_F(CardsTest, NewCardIsNewDueAtOnceAndKeepsItsSidesAsSent) {
    auto card = ok("create_card", {{"input", {{"front", "  问题 "}, {"back", "\t答案\n"}}}});
    // Comparing vectors is sensitive to order, so a key that is added, dropped or moved fails
    // here.
    EXPECT_EQ(keys_of(card),
              (std::vector<std::string>{"id", "note_id", "front", "back", "deck", "due",
                                        "stability", "difficulty", "elapsed_days", "scheduled_days",
                                        "reps", "lapses", "state", "last_review", "is_deleted",
                                        "created_at", "updated_at"}));
    EXPECT_TRUE(card["note_id"].is_null());
    EXPECT_EQ(card["front"], "  问题 ");
    EXPECT_EQ(card["back"], "\t答案\n");
    EXPECT_EQ(card["deck"], "default");
    // The JSON library treats 0 and 0.0 as equal, so the comparison below would also accept an
    // integer. This line pins the type.
    EXPECT_TRUE(card["stability"].is_number_float());
    EXPECT_EQ(card["stability"], 0.0);
    EXPECT_EQ(card["difficulty"], 0.0);
    for (const char* counter : {"elapsed_days", "scheduled_days", "reps", "lapses", "state"})
        EXPECT_EQ(card[counter], 0) << counter;
    EXPECT_TRUE(card["last_review"].is_null());
    EXPECT_EQ(card["is_deleted"], false);
    // The card is due from the second it was created. The due list read below may run within that
    // same second, so its comparison has to include equality.
    EXPECT_EQ(card["due"], card["created_at"]);
    EXPECT_EQ(card["updated_at"], card["created_at"]);
    EXPECT_EQ(card["created_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

    auto id = card["id"].get<std::int64_t>();
    // Comparing whole objects makes the reply of create_card and a later read agree in every
    // field.
    EXPECT_EQ(ok("get_card", {{"id", id}}), card);
    EXPECT_EQ(ids_of(ok("list_due_cards")), (std::vector<std::int64_t>{id}));

    // Every card gets its own identity from the insert trigger.
    auto other = create("f", "b");
    // The uuid is read from the table because it is not among the keys the commands return.
    auto uuid = column<std::string>(id, "stable_uuid");
    EXPECT_TRUE(is_uuid_v4(uuid)) << uuid;
    EXPECT_TRUE(is_uuid_v4(column<std::string>(other, "stable_uuid")));
    EXPECT_NE(uuid, column<std::string>(other, "stable_uuid"));
}

TEST_F(CardsTest, DeckIsDefaultWhenLeftOutAndMatchedExactly) {
    // A missing deck and a null one both end up in "default", while an empty string is a deck of
    // its own.
    auto absent = create("a", "b");
    auto null_deck = create("a", "b", {{"deck", nullptr}});
    auto empty = create("a", "b", {{"deck", ""}});
    auto upper = create("a", "b", {{"deck", "Deck"}});
    auto lower = create("a", "b", {{"deck", "deck"}});
    EXPECT_EQ(column<std::string>(null_deck, "deck"), "default");
    EXPECT_EQ(column<std::string>(empty, "deck"), "");

    struct Case {
        json args;
        std::vector<std::int64_t> ids;
    };
    // Null means something else here than on creation: as a filter it selects all decks, not
    // "default". An empty string selects only the empty deck, and "DECK" finds neither "Deck" nor
    // "deck" because case counts.
    for (const Case& c : std::vector<Case>{
             {json::object(), {absent, null_deck, empty, upper, lower}},
             {{{"deck", nullptr}}, {absent, null_deck, empty, upper, lower}},
             {{{"deck", "default"}}, {absent, null_deck}},
             {{{"deck", ""}}, {empty}},
             {{{"deck", "Deck"}}, {upper}},
             {{{"deck", "DECK"}}, {}},
         }) {
        auto ids = ids_of(ok("list_cards", c.args));
        // The expected ids stand in creation order, which is ascending. Sorting keeps this test
        // independent of the list's own order, which the due card test covers.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.args.dump();
    }
}

TEST_F(CardsTest, BlankSidesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* front;
        const char* back;
        const char* message;
    };
    // The last case uses a no-break space and an em space, so a check that knows only ASCII white
    // space would let it through, as it would the ideographic space.
    for (const Case& c : std::vector<Case>{
             {"", "b", "卡片正面不能为空"},
             {" \t\n", "b", "卡片正面不能为空"},
             {"\u3000", "b", "卡片正面不能为空"},  // ideographic space
             {"   ", "  ", "卡片正面不能为空"},    // the front is tested first
             {"f", "", "卡片反面不能为空"},
             {"f", "\u00a0\u2003", "卡片反面不能为空"},
         }) {
        EXPECT_EQ(error("create_card", {{"input", {{"front", c.front}, {"back", c.back}}}}),
                  c.message)
            << c.front << "|" << c.back;
    }
    EXPECT_EQ(card_count(), 0);

    auto id = create("front", "back");
    // Updating has a single message for both sides, unlike creating, so the cases blank the front,
    // the back and then both.
    for (auto [front, back] : std::vector<std::pair<const char*, const char*>>{
             {"", "new back"}, {"new front", " "}, {"\u3000", "\n"}}) {
        EXPECT_EQ(error("update_card_content", {{"id", id}, {"front", front}, {"back", back}}),
                  "卡片正反面不能为空");
    }
    // The valid half of a refused update must not be stored either: "new front" came with a blank
    // back.
    EXPECT_EQ(column<std::string>(id, "front"), "front");
    EXPECT_EQ(column<std::string>(id, "back"), "back");
}

TEST_F(CardsTest, CardThatCannotBeReadBackAfterItsInsertIsAnError) {
    // Another writer deletes the card before the command reads it back.
    exec(
        "CREATE TRIGGER delete_new_card AFTER INSERT ON cards BEGIN "
        "UPDATE cards SET is_deleted = 1 WHERE id = new.id; END");
    // The trigger runs as part of the INSERT itself, so the insert succeeds and only the read that
    // follows, which leaves out deleted cards, finds nothing.
    auto message = error("create_card", {{"input", {{"front", "f"}, {"back", "b"}}}});
    // The command returned no card, so the id for the expected message is taken from the newest
    // row.
    auto id = value<std::int64_t>("SELECT MAX(id) FROM cards");
    EXPECT_EQ(message, "卡片创建后查询失败: id=" + std::to_string(id));
    // The row is already marked deleted, so card_count has to count rows whatever their flag.
    EXPECT_EQ(card_count(), 1);  // the inserted row stays
}

// The text before the colon names the command and its top-level argument; the rest gives the
// reason. A fault inside input is therefore reported under `input`, and a wrong type there does
// not even name the field, as the noteId case shows.
TEST_F(CardsTest, ArgumentsAreReadUnderTheirKeys) {
    struct Case {
        const char* command;
        json payload;
        std::string message;
    };
    // Nothing is converted to fit: "1" is no integer, 1.5 is not rounded and 2 does not become a
    // string. A key missing at the top level and a field missing inside input have different
    // wordings.
    for (const Case& c : std::vector<Case>{
             {"create_card", json::object(),
              "invalid args `input` for command `create_card`: command create_card missing "
              "required key input"},
             {"create_card",
              {{"input", {{"back", "b"}}}},
              "invalid args `input` for command `create_card`: missing field `front`"},
             {"create_card",
              {{"input", {{"front", "f"}, {"back", "b"}, {"noteId", "1"}}}},
              "invalid args `input` for command `create_card`: invalid type: string \"1\", "
              "expected i64"},
             {"create_card",
              {{"input", {{"front", "f"}, {"back", 2}}}},
              "invalid args `input` for command `create_card`: invalid type: integer `2`, "
              "expected a string"},
             {"update_card_content",
              {{"id", 1}, {"front", "f"}},
              "invalid args `back` for command `update_card_content`: command "
              "update_card_content missing required key back"},
             {"delete_card",
              {{"id", 1.5}},
              "invalid args `id` for command `delete_card`: invalid type: floating point `1.5`, "
              "expected i64"},
             {"get_card", json::object(),
              "invalid args `id` for command `get_card`: command get_card missing required key "
              "id"},
             {"list_due_cards",
              {{"limit", "5"}},
              "invalid args `limit` for command `list_due_cards`: invalid type: string \"5\", "
              "expected i64"},
             {"list_cards",
              {{"deck", 3}},
              "invalid args `deck` for command `list_cards`: invalid type: integer `3`, "
              "expected a string"},
         }) {
        EXPECT_EQ(error(c.command, c.payload), c.message) << c.command;
    }
    EXPECT_EQ(card_count(), 0);
    // Keys the input does not list are ignored.
    EXPECT_GT(create("f", "b", {{"extra", true}, {"state", 2}}), 0);
}

TEST_F(CardsTest, NoteLinkIsCheckedByTheForeignKeyAndClearedWithTheNote) {
    auto note = exec("INSERT INTO notes (title, content) VALUES ('n', 'c')");
    // No note has this id. The message is SQLite's own behind the database prefix, so the refusal
    // comes from the constraint and not from a lookup beforehand.
    EXPECT_EQ(
        error("create_card", {{"input", {{"front", "f"}, {"back", "b"}, {"noteId", note + 100}}}}),
        "数据库错误: FOREIGN KEY constraint failed");
    EXPECT_EQ(card_count(), 0);

    auto card = ok("create_card", {{"input", {{"front", "f"}, {"back", "b"}, {"noteId", note}}}});
    EXPECT_EQ(card["note_id"], note);
    auto id = card["id"].get<std::int64_t>();
    // The review moves the schedule off its defaults; otherwise a reset when the note goes would
    // pass unnoticed.
    review(id, 3);
    auto before = ok("get_card", {{"id", id}});

    // The note is removed with plain SQL, so it is the schema that clears the link, not a command.
    exec("DELETE FROM notes WHERE id = ?1", note);
    auto after = ok("get_card", {{"id", id}});
    EXPECT_TRUE(after["note_id"].is_null());
    // Putting the old link back lets one comparison cover all the other fields, including
    // updated_at, which the removal must not touch.
    after["note_id"] = before["note_id"];
    EXPECT_EQ(after, before);  // sides and schedule untouched
}

TEST_F(CardsTest, UpdateChangesOnlyTheSidesOfALiveCard) {
    auto note = exec("INSERT INTO notes (title, content) VALUES ('n', 'c')");
    auto id = create("front", "back", {{"deck", "d"}, {"noteId", note}});
    review(id, 1);
    // Stored times have a resolution of one second, so an update right after the insert could
    // leave the same text. An old date makes the new stamp visible.
    exec("UPDATE cards SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    auto before = ok("get_card", {{"id", id}});

    EXPECT_TRUE(ok("update_card_content", {{"id", id}, {"front", " 新正面 "}, {"back", "新反面"}})
                    .is_null());
    auto after = ok("get_card", {{"id", id}});
    EXPECT_EQ(after["front"], " 新正面 ");
    EXPECT_EQ(after["back"], "新反面");
    // Comparing as text is enough, because this fixed-width format sorts in time order.
    EXPECT_GT(after["updated_at"].get<std::string>(), "2000-01-01 00:00:00");
    for (const char* unchanged : {"deck", "note_id", "due", "stability", "difficulty", "reps",
                                  "lapses", "state", "last_review", "created_at"})
        EXPECT_EQ(after[unchanged], before[unchanged]) << unchanged;

    // A missing card and a deleted one: success, nothing changed.
    EXPECT_TRUE(ok("update_card_content", {{"id", 999}, {"front", "x"}, {"back", "y"}}).is_null());
    ok("delete_card", {{"id", id}});
    // Deleting stamps updated_at as well, so the old date is set again before checking that an
    // update of a deleted card leaves it alone.
    exec("UPDATE cards SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    EXPECT_TRUE(ok("update_card_content", {{"id", id}, {"front", "x"}, {"back", "y"}}).is_null());
    EXPECT_EQ(column<std::string>(id, "front"), " 新正面 ");
    EXPECT_EQ(column<std::string>(id, "updated_at"), "2000-01-01 00:00:00");
}

TEST_F(CardsTest, DeletedCardStaysInTheTableButLeavesEveryReadAndCount) {
    auto kept = create("kept", "b");
    auto gone = create("gone", "b");
    // This review writes the log entry that has to survive the deletion below.
    review(gone, 1);
    EXPECT_TRUE(ok("delete_card", {{"id", gone}}).is_null());

    EXPECT_TRUE(ok("get_card", {{"id", gone}}).is_null());
    EXPECT_EQ(ids_of(ok("list_cards")), (std::vector<std::int64_t>{kept}));
    EXPECT_EQ(ids_of(ok("list_cards", {{"deck", "default"}})), (std::vector<std::int64_t>{kept}));
    // The review may have moved the deleted card's due time into the future. Making both due
    // ensures that it is the deleted flag that keeps it out of the list.
    exec("UPDATE cards SET due = '2000-01-01 00:00:00'");  // both due
    EXPECT_EQ(ids_of(ok("list_due_cards")), (std::vector<std::int64_t>{kept}));
    EXPECT_EQ(ok("get_card_stats")["total"], 1);

    // The row and its review history stay, for undo and sync.
    EXPECT_EQ(column<std::int64_t>(gone, "is_deleted"), 1);
    EXPECT_EQ(column<std::string>(gone, "front"), "gone");
    EXPECT_EQ(ok("list_card_review_logs", {{"cardId", gone}}).size(), 1u);

    // Deleting again succeeds and stamps the time again; a missing id succeeds too.
    exec("UPDATE cards SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", gone);
    EXPECT_TRUE(ok("delete_card", {{"id", gone}}).is_null());
    EXPECT_GT(column<std::string>(gone, "updated_at"), "2000-01-01 00:00:00");
    EXPECT_TRUE(ok("delete_card", {{"id", 999}}).is_null());
    EXPECT_EQ(card_count(), 2);
}

TEST_F(CardsTest, DueCardsAreThoseDueByLocalTimeNowEarliestFirst) {
    // 205 cards due in the past, each a minute apart, made out of order.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 205) "
        "INSERT INTO cards (front, back, due) SELECT 'f' || i, 'b', "
        "datetime('now', 'localtime', '-1 hour', '-' || ((i * 37) % 205) || ' minutes') FROM k");
    // This card would be due at once by default, so it is moved five minutes ahead, which leaves
    // room for a slow run.
    auto future = create("later", "b");
    exec("UPDATE cards SET due = datetime('now', 'localtime', '+5 minutes') WHERE id = ?1", future);
    // Due half an hour ago by the wall clock, the latest of the due cards.
    // The tests run in a zone ahead of UTC, where the UTC time now is hours
    // earlier, so only a comparison with the local time selects these cards.
    auto half_hour_ago = create("local", "b");
    exec("UPDATE cards SET due = datetime('now', 'localtime', '-30 minutes') WHERE id = ?1",
         half_hour_ago);

    auto due = ok("list_due_cards");
    // The table holds 206 due cards, the 205 above and the one from half an hour ago, so exactly
    // 200 shows the default limit. It is an ASSERT because the lines below index into the result.
    ASSERT_EQ(due.size(), 200u);
    for (std::size_t i = 1; i < due.size(); ++i)
        EXPECT_LE(due[i - 1]["due"].get<std::string>(), due[i]["due"].get<std::string>());
    // The minimum over the whole table proves that the limit keeps the earliest cards and not just
    // any 200 in sorted order.
    EXPECT_EQ(due[0]["due"], value<std::string>("SELECT MIN(due) FROM cards"));

    // A limit of -1 lifts the cap, null counts as left out and gives 200 again, and 0 is a real
    // limit that returns nothing.
    auto all = ok("list_due_cards", {{"limit", -1}});
    EXPECT_EQ(all.size(), 206u);  // every due card, not the future one
    // The 205 cards are at least an hour overdue: 37 and 205 share no factor, so (i * 37) % 205
    // takes each value from 0 to 204 once on top of that hour. For i = 1 it gives 37, for i = 6 it
    // gives 17.
    EXPECT_EQ(all.back()["id"], half_hour_ago);
    EXPECT_EQ(ok("list_due_cards", {{"limit", nullptr}}).size(), 200u);
    EXPECT_EQ(ok("list_due_cards", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("list_due_cards", {{"limit", 3}}).size(), 3u);

    // The full list has no limit and the same order.
    auto listed = ok("list_cards");
    // That is 205 plus the two cards made singly. The one not yet due is included and comes last.
    EXPECT_EQ(listed.size(), 207u);
    EXPECT_EQ(listed.back()["id"], future);
}

TEST_F(CardsTest, StoredValuesThatDoNotFitTheRecordFailTheRead) {
    auto id = create("f", "b");
    // SQLite keeps a value that doesn't suit the column's type, so such rows can exist. 4294967296
    // is 2^32, one more than an unsigned 32-bit integer can hold; the others are text in number
    // columns and a blob where text is expected.
    for (const char* set :
         {"reps = 4294967296", "state = 'two'", "stability = 'x'", "last_review = x'00ff'"}) {
        exec(std::string("UPDATE cards SET ") + set + " WHERE id = ?1", id);
        // rfind with position 0 tests only whether the message starts with the prefix, as the rest
        // differs by value.
        EXPECT_EQ(error("get_card", {{"id", id}}).rfind("数据库错误: ", 0), 0u) << set;
        // One unreadable row fails the whole list; it is not skipped.
        EXPECT_EQ(error("list_cards").rfind("数据库错误: ", 0), 0u) << set;
        // Restoring the columns lets each round test one bad value alone, and the read after it
        // confirms the card is readable again.
        exec("UPDATE cards SET reps = 0, state = 0, stability = 0, last_review = NULL");
        EXPECT_TRUE(ok("get_card", {{"id", id}}).is_object());
    }
}

TEST_F(CardsTest, PoisonedLockIsReportedByEveryKindOfCommand) {
    // The card has to exist before the lock is poisoned, since create_card is among the commands
    // that fail afterwards.
    auto id = create("f", "b");
    poison_db();
    // All payloads are well formed and name an existing card where one is needed, so the lock is
    // the only reason to fail. Commands that only read are listed too, because they take the same
    // lock.
    for (auto [command, payload] : std::vector<std::pair<const char*, json>>{
             {"create_card", {{"input", {{"front", "f"}, {"back", "b"}}}}},
             {"update_card_content", {{"id", id}, {"front", "f"}, {"back", "b"}}},
             {"delete_card", {{"id", id}}},
             {"review_card", {{"input", review_input(id, 3)}}},
             {"list_cards", json::object()},
             {"get_card", {{"id", id}}},
             {"list_due_cards", json::object()},
             {"list_card_review_logs", {{"cardId", id}}},
             {"get_card_stats", json::object()},
         }) {
        // The text is compared whole, so this error comes without the database prefix that SQLite
        // failures carry.
        EXPECT_EQ(error(command, payload), "poisoned lock: another task failed inside") << command;
    }
}

}  // namespace
