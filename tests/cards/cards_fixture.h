// Flashcard command tests: the program's own command table over an
// application state on a fresh database file, with helpers to make cards,
// build review inputs and read the local clock of the database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json_helpers.h"
#include "state_fixture.h"

namespace cards_test {

using json = nlohmann::json;
using test_support::ids_of;
using test_support::keys_of;

// A lowercase version-4 UUID text: 8-4-4-4-12 hex digits, "4" opening the
// third group and one of 8, 9, a, b the fourth.
inline bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class CardsTest : public test_support::StateCommandTest {
  protected:
    // A card made through create_card; its id.
    std::int64_t create(const std::string& front, const std::string& back, json extra = {}) {
        json input = {{"front", front}, {"back", back}};
        if (extra.is_object()) input.update(extra);
        auto card = ok("create_card", {{"input", input}});
        return card.is_object() ? card["id"].get<std::int64_t>() : 0;
    }

    // A review input with every key; the rating and state as given.
    static json review_input(std::int64_t card_id, std::int32_t rating, std::int32_t state = 2) {
        return {{"cardId", card_id}, {"rating", rating},
                {"state", state},    {"due", "2030-01-02 03:04:05"},
                {"stability", 3.5},  {"difficulty", 5.25},
                {"elapsedDays", 1},  {"lastElapsedDays", 7},
                {"scheduledDays", 4}};
    }

    void review(std::int64_t card_id, std::int32_t rating, std::int32_t state = 2) {
        EXPECT_TRUE(ok("review_card", {{"input", review_input(card_id, rating, state)}}).is_null());
    }

    // One column of the card row, read directly (deleted cards too).
    template <class T>
    T column(std::int64_t id, const std::string& name) {
        return value<T>("SELECT " + name + " FROM cards WHERE id = ?1", id);
    }

    std::int64_t log_count() {
        return value<std::int64_t>("SELECT COUNT(*) FROM card_review_logs");
    }
    std::int64_t card_count() { return value<std::int64_t>("SELECT COUNT(*) FROM cards"); }

    // The database's local time now, the clock the commands stamp with.
    std::string local_now(const std::string& modifier = "+0 seconds") {
        return value<std::string>("SELECT datetime('now', 'localtime', ?1)", modifier);
    }
};

}  // namespace cards_test
