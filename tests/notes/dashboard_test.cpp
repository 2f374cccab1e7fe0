// The writing dashboard on a small library with fixed dates: which notes
// count as notes, which add words, the trend window and the notes of a day.
#include <gtest/gtest.h>

#include "database/note_stats.h"
#include "notes_fixture.h"

namespace {

using notes_test::keys_of;
using notes_test::NotesTest;
using json = nlohmann::ordered_json;
namespace db_notes = velmora::database::notes;

// Rows are made by the fixture's note() and then altered with plain SQL, so a test can give a note
// any flags and any time of change. Tests that depend on the current date build their times with
// day(); the others use fixed dates and name the day they ask about.
class Dashboard : public NotesTest {
  protected:
    // A note last changed at `updated_at`, with extra columns set by `flags`
    // (an SQL assignment list such as "is_hidden = 1"), and its word count.
    std::int64_t written(const std::string& title, const std::string& updated_at,
                         const std::string& flags = "", const std::string& content = "a b c") {
        auto id = note(title, std::nullopt, content);
        // `flags` is spliced into the statement as SQL text, so it must be a valid assignment
        // list. An empty one would leave "SET WHERE", which is a syntax error, hence the check.
        if (!flags.empty()) exec("UPDATE notes SET " + flags + " WHERE id = ?1", id);
        // Set last, so that the row ends with the requested time whatever the insert and the flag
        // update left in updated_at.
        set_updated(id, updated_at);
        return id;
    }
    // Reads the stored count back, so the expected sums do not depend on how words are counted.
    std::int64_t words(std::int64_t id) {
        return value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id);
    }
    // The date comes from SQLite's local clock, shifted back by whole days; `days_ago` must not be
    // negative. On 2024-03-10, day(3, "08:00:00") gives "2024-03-07 08:00:00", and the first ten
    // characters are the bare date.
    std::string day(int days_ago, const std::string& time = "12:00:00") {
        return value<std::string>("SELECT DATE('now', 'localtime', ?1)",
                                  "-" + std::to_string(days_ago) + " days") +
               " " + time;
    }
};

TEST_F(Dashboard, AnEmptyLibraryAnswersZerosAndNoLastWrite) {
    auto stats = ok("get_dashboard_stats");
    // Comparing the dumped text pins the order of the keys as well as the values.
    EXPECT_EQ(stats.dump(), json({{"total_notes", 0},
                                  {"total_folders", 0},
                                  {"total_tags", 0},
                                  {"total_links", 0},
                                  {"today_updated", 0},
                                  {"total_words", 0},
                                  {"last_written_at", nullptr}})
                                .dump());
    // Days without notes get no entry, so an empty library yields an empty array and not a row of
    // zeros.
    EXPECT_EQ(ok("get_writing_trend"), json::array());
}

TEST_F(Dashboard, NoteCountsAndWordTotalsCountDifferentNotes) {
    // Each note below departs from this one in a single respect, so a wrong total points to the
    // kind of note that was miscounted.
    auto plain = written("plain", "2024-03-10 09:00:00", "", "one two three");
    auto older = written("older", "2024-03-09 09:00:00", "", "four five");
    auto daily = written("daily", "2024-03-10 10:00:00", "is_daily = 1, daily_date = '2024-03-10'");
    auto hidden = written("hidden", "2024-03-10 08:00:00", "is_hidden = 1");
    auto scratch = written("scratch", "2024-03-10 07:00:00", "is_scratch = 1");
    // Imported and then edited today: a note, but not writing.
    written("imported", "2024-03-10 11:00:00", "source_file_path = '/tmp/a.md'");
    // This note has the latest time and the imported one the next, so last_written_at comes out as
    // 10:00:00 only if both are passed over.
    written("trashed", "2024-03-10 12:00:00", "is_deleted = 1");
    auto f = folder("F");
    // G lies inside F, so the expected two folders show that nested ones count too.
    folder("G", f);
    exec("INSERT INTO tags (name) VALUES ('t')");
    exec("INSERT INTO note_links (source_id, target_id) VALUES (?1, ?2)", plain, older);

    // Called below the command layer because the day can be passed in here; that keeps the
    // expected figure for today fixed.
    auto stats = db_notes::dashboard_stats(*state_->db, "2024-03-10");
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(stats->total_notes, 3);    // plain, older, imported
    EXPECT_EQ(stats->today_updated, 2);  // plain, imported
    EXPECT_EQ(stats->total_folders, 2);
    EXPECT_EQ(stats->total_tags, 1);
    EXPECT_EQ(stats->total_links, 1);
    // The sum takes in the daily, hidden and scratch notes that total_notes leaves out, and leaves
    // out the imported note that total_notes takes in.
    EXPECT_EQ(stats->total_words,
              words(plain) + words(older) + words(daily) + words(hidden) + words(scratch));
    // Without this the sum above would also hold if every stored count were zero.
    EXPECT_GT(words(plain), 0);
    EXPECT_EQ(stats->last_written_at, "2024-03-10 10:00:00");  // the daily note's

    auto answered = ok("get_dashboard_stats");
    EXPECT_EQ(keys_of(answered),
              (std::vector<std::string>{"total_notes", "total_folders", "total_tags", "total_links",
                                        "today_updated", "total_words", "last_written_at"}));
    EXPECT_EQ(answered["total_notes"], 3);
    EXPECT_EQ(answered["today_updated"], 0);  // none of them changed on the real today
}

TEST_F(Dashboard, TodayIsTheLocalDate) {
    // day(0) stamps noon, which may still lie ahead of the clock, so the count has to go by the
    // date alone.
    auto id = written("now", day(0));
    auto stats = ok("get_dashboard_stats");
    EXPECT_EQ(stats["today_updated"], 1);
    EXPECT_EQ(db_notes::local_today(), day(0).substr(0, 10));
    (void)id;
}

TEST_F(Dashboard, TrendCoversTheWindowThroughTodayOldestFirst) {
    auto a = written("a", day(0, "08:00:00"));
    auto b = written("b", day(0, "09:00:00"), "", "x");
    auto c = written("c", day(3));
    auto hidden = written("hidden", day(3), "is_hidden = 1", "y");
    // Midnight 30 days ago is the first moment inside the default window, and the next note lies
    // one second before it. Together they pin the lower edge.
    auto month = written("month", day(30, "00:00:00"));
    auto old = written("old", day(31, "23:59:59"));
    written("imported", day(0), "source_file_path = 'a.md'");
    written("trashed", day(0), "is_deleted = 1");

    // Builds one expected day with its keys in the order of the answer, since the comparison is
    // made on text.
    auto entry = [&](int days_ago, int count, std::int64_t words_total) {
        return json{{"date", day(days_ago).substr(0, 10)},
                    {"note_count", count},
                    {"word_count", words_total}};
    };
    auto trend = ok("get_writing_trend");
    // Three entries for a window of 31 dates: only days with notes appear. The hidden note counts
    // towards its day, while the old, imported and trashed notes do not.
    EXPECT_EQ(trend.dump(),
              json::array({entry(30, 1, words(month)), entry(3, 2, words(c) + words(hidden)),
                           entry(0, 2, words(a) + words(b))})
                  .dump());
    EXPECT_EQ(keys_of(trend[0]), (std::vector<std::string>{"date", "note_count", "word_count"}));
    // Zero days back leaves only today.
    EXPECT_EQ(ok("get_writing_trend", {{"days", 0}}).dump(),
              json::array({entry(0, 2, words(a) + words(b))}).dump());
    // One more day back lets in the oldest note, giving entries for 31, 30, 3 and 0 days ago.
    EXPECT_EQ(ok("get_writing_trend", {{"days", 31}}).size(), 4u);
    // The edge is inclusive: the notes of exactly three days ago are still in, beside today's.
    EXPECT_EQ(ok("get_writing_trend", {{"days", 3}}).size(), 2u);
    // A negative window makes no date at all and so matches nothing.
    EXPECT_EQ(ok("get_writing_trend", {{"days", -5}}), json::array());
    (void)old;
}

TEST_F(Dashboard, NotesOfADayListVisibleOnesAndCountHiddenOnes) {
    auto plain = written("plain", "2024-03-10 09:00:00", "", "one two");
    auto daily = written("daily", "2024-03-10 10:00:00", "is_daily = 1, daily_date = '2024-03-10'");
    auto scratch = written("scratch", "2024-03-10 08:00:00", "is_scratch = 1");
    written("hidden", "2024-03-10 12:00:00", "is_hidden = 1");
    written("imported", "2024-03-10 11:00:00", "source_file_path = 'a.md'");
    written("trashed", "2024-03-10 13:00:00", "is_deleted = 1");
    // The first moment of the next day, which must already fall outside.
    written("other day", "2024-03-11 00:00:00");

    auto answer = ok("list_notes_written_on", {{"date", "2024-03-10"}});
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"notes", "hidden_count"}));
    EXPECT_EQ(answer["hidden_count"], 1);
    // Newest first, at 10:00, 09:00 and 08:00. The scratch note is listed here although
    // total_notes does not count it.
    EXPECT_EQ(notes_test::item_ids(answer["notes"]),
              (std::vector<std::int64_t>{daily, plain, scratch}));
    EXPECT_EQ(answer["notes"][1].dump(), json({{"id", plain},
                                               {"title", "plain"},
                                               {"word_count", words(plain)},
                                               {"is_daily", false},
                                               {"note_type", "markdown"},
                                               {"updated_at", "2024-03-10 09:00:00"}})
                                             .dump());
    EXPECT_EQ(answer["notes"][0]["is_daily"], true);

    // These give an empty answer and not an error. "2024-3-10" means the day that has notes but
    // lacks the zero padding, so it matches none of them.
    for (std::string not_a_day : {"10.03.2024", "", "2024-3-10"}) {
        EXPECT_EQ(ok("list_notes_written_on", {{"date", not_a_day}}).dump(),
                  json({{"notes", json::array()}, {"hidden_count", 0}}).dump())
            << not_a_day;
    }
}

// A damaged row fails the whole answer with the database error; no partial
// list is returned and no figure is made up.
TEST_F(Dashboard, ADamagedRowFailsTheDayAndTheTrend) {
    struct Case {
        std::string damage;  // an assignment list for one of the day's notes
        bool fails_trend;    // the trend reads only the date and the counts
    };
    // 4294967296 is 2^32, whose low 32 bits are all zero. Cut down to 32 bits, it and its negative
    // would pass for an ordinary false, so the reader has to check the full value. The casts give
    // a title of the wrong storage type and one with a byte that cannot occur in UTF-8.
    const Case cases[] = {
        {"word_count = -10", true},  // the day's sum is negative too
        {"word_count = 1.5", true},
        {"is_daily = 4294967296", false},
        {"is_hidden = -4294967296", false},
        {"title = CAST(x'6162' AS BLOB)", false},
        {"title = CAST(x'61ff62' AS TEXT)", false},
        {"note_type = x'6d64'", false},
    };
    // Taken once, so that the stamped day and the day asked for agree even if midnight passes
    // during the loop.
    const std::string today = day(0);
    for (const auto& c : cases) {
        // Clears the previous case's damaged row, which would otherwise make every later case fail
        // too.
        exec("DELETE FROM notes");
        written("sound", today);
        auto bad = written("bad", today);
        exec("UPDATE notes SET " + c.damage + " WHERE id = ?1", bad);
        auto failure = error("list_notes_written_on", {{"date", today.substr(0, 10)}});
        EXPECT_TRUE(failure.starts_with("数据库错误: ")) << c.damage << ": " << failure;
        if (c.fails_trend) {
            auto trend_failure = error("get_writing_trend");
            EXPECT_TRUE(trend_failure.starts_with("数据库错误: ")) << c.damage;
        } else {
            // Both notes were changed today, so they form a single entry.
            EXPECT_EQ(ok("get_writing_trend").size(), 1u) << c.damage;
        }
    }
}

TEST_F(Dashboard, AnUpdatedAtThatIsNoDateFailsTheTrendButMatchesNoDay) {
    written("sound", day(0));
    auto odd = written("odd", day(0));
    // As text, 'zzz' sorts after any date that starts with a digit, so a lower bound on updated_at
    // does not keep it out of the trend. Equality with a given day does keep it out of the list.
    exec("UPDATE notes SET updated_at = 'zzz' WHERE id = ?1", odd);
    EXPECT_EQ(ok("list_notes_written_on", {{"date", day(0).substr(0, 10)}})["notes"].size(), 1u);
    EXPECT_TRUE(error("get_writing_trend").starts_with("数据库错误: "));
}

}  // namespace
