// Daily notes through the dispatcher: day texts, the note of a day (found,
// claimed or created), the days of a month, neighbouring days, the list of
// all daily notes, and quick capture into today's note.
#include <gtest/gtest.h>

#include "links_fixture.h"
#include "services/quick_capture.h"
#include "util/hash.h"
#include "vl_core/text.h"

namespace {

using json = nlohmann::ordered_json;
using links_test::LinksTest;
using notes_test::keys_of;
namespace qc = velmora::services::quick_capture;

class Daily : public LinksTest {
  protected:
    // Flags the row directly, without the command's check for an existing daily note, so a test
    // can put two daily notes on one day.
    std::int64_t daily(const std::string& day, const std::string& title = "d") {
        auto id = raw_note(title);
        exec("UPDATE notes SET is_daily = 1, daily_date = ?1 WHERE id = ?2", day, id);
        return id;
    }
};

// The three commands share one check of the day text, so each must give the same message. The
// shape is checked first, then the digits of each part, then the ranges of month and day.
TEST_F(Daily, DayTextsAreCheckedBeforeAnythingIsRead) {
    // "2024--5-01" has ten characters and dashes in the usual places, yet it gets the shape error,
    // so length and dash positions alone do not pass. "20x4-05-01" has the right shape and fails
    // on its year.
    struct Case {
        const char* day;
        const char* error;  // null: accepted
    } cases[] = {
        {"2024-02-31", nullptr},  // the month's length is not checked
        {"0000-01-01", nullptr},  // nor is the year's range
        {"2024-13-01", "日期不合法"},
        {"2024-00-10", "日期不合法"},
        {"2024-01-32", "日期不合法"},
        {"2024-5-01", "日期格式必须为 YYYY-MM-DD"},
        {"2024/05/01", "日期格式必须为 YYYY-MM-DD"},
        {"2024-05-01 ", "日期格式必须为 YYYY-MM-DD"},
        {"2024--5-01", "日期格式必须为 YYYY-MM-DD"},
        {"20x4-05-01", "年份无效"},
        {"2024-ab-01", "月份无效"},
        {"2024-05-0x", "日期无效"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"get_daily", "get_or_create_daily", "get_daily_neighbors"}) {
            auto out = call(command, {{"date", c.day}});
            ASSERT_TRUE(out.answered_once());
            if (c.error) {
                EXPECT_EQ(out.answer().error(), std::string("参数无效: ") + c.error)
                    << command << " " << c.day;
            } else {
                EXPECT_TRUE(out.answer().ok) << command << " " << c.day << out.answer().json_text;
            }
        }
    }
    // Only the two accepted days made notes.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 2);
}

// Looking up a day gives null and creates nothing; only get_or_create_daily adds a row.
TEST_F(Daily, GetOrCreateMakesOneEmptyNotePerDay) {
    EXPECT_TRUE(ok("get_daily", {{"date", "2024-05-01"}}).is_null());
    auto made = ok("get_or_create_daily", {{"date", "2024-05-01"}});
    EXPECT_EQ(made["title"], "2024-05-01 的日记");
    EXPECT_EQ(made["content"], "");
    EXPECT_EQ(made["is_daily"], true);
    EXPECT_EQ(made["daily_date"], "2024-05-01");
    EXPECT_TRUE(made["folder_id"].is_null());
    EXPECT_EQ(made["note_type"], "markdown");
    auto id = made["id"].get<std::int64_t>();
    // The hash is stored even for an empty note, as the hash of the empty text.
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              velmora::util::sha256_hex(""));
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              "2024-05-01 的日记");
    EXPECT_EQ(value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", id).size(), 36u);

    // Comparing the whole object shows that a second call returns the same row with nothing in it
    // changed, timestamps included.
    EXPECT_EQ(ok("get_or_create_daily", {{"date", "2024-05-01"}}), made);
    EXPECT_EQ(ok("get_daily", {{"date", "2024-05-01"}}), made);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 1);

    // A hidden daily note is still the day's note.
    set_flag(id, "is_hidden");
    EXPECT_EQ(ok("get_daily", {{"date", "2024-05-01"}})["id"], id);
    // A trashed one is not: the next call makes another.
    set_flag(id, "is_deleted");
    EXPECT_NE(ok("get_or_create_daily", {{"date", "2024-05-01"}})["id"], id);
}

// Four notes compete for the day. The trashed one has the lowest id but does not count, and the
// title without a space is not a match. Of the two that are left the lower id is claimed, and the
// other stays an ordinary note.
TEST_F(Daily, GetOrCreateClaimsTheLowestOrdinaryNoteWithTheDailyTitle) {
    auto f = folder("inbox");
    auto trashed = note("2024-05-01 的日记", f, "old");
    set_flag(trashed, "is_deleted");
    auto no_space = note("2024-05-01的日记");
    auto first = note("2024-05-01 的日记", f, "from the phone");
    auto second = note("2024-05-01 的日记");
    // A fixed old time makes a change visible: a claim sets the daily fields but must leave
    // updated_at as it was.
    exec("UPDATE notes SET updated_at = '2024-05-01 08:00:00' WHERE id = ?1", first);

    // The capture has to exist before the call, or the message about the claim would be missed.
    test_support::LogCapture logs;
    auto claimed = ok("get_or_create_daily", {{"date", "2024-05-01"}});
    EXPECT_EQ(claimed["id"], first);
    EXPECT_EQ(claimed["is_daily"], true);
    EXPECT_EQ(claimed["daily_date"], "2024-05-01");
    // Claiming leaves the note in its folder, whereas a newly made daily note has none.
    EXPECT_EQ(claimed["folder_id"], f);
    EXPECT_EQ(claimed["content"], "from the phone");
    EXPECT_EQ(claimed["updated_at"], "2024-05-01 08:00:00");
    EXPECT_TRUE(logs.contains(fmt::format(
        "[daily] 认领同步拉来的伪日记 note#{} 为 2024-05-01 的日记（不新建，避免重复）", first)));
    EXPECT_EQ(value<std::int64_t>("SELECT is_daily FROM notes WHERE id = ?1", second), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT is_daily FROM notes WHERE id = ?1", no_space), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 4);
}

// The three queries treat hidden notes differently. The neighbours and the days of a month include
// them, and the full list leaves them out; trashed notes are in none of them.
TEST_F(Daily, NeighboursMonthDaysAndTheFullList) {
    auto d1 = daily("2024-04-30");
    daily("2024-05-02");
    daily("2024-05-02");  // a same-day pair is listed twice
    auto d4 = daily("2024-05-20");
    auto hidden = daily("2024-05-21");
    set_flag(hidden, "is_hidden");
    auto trashed = daily("2024-05-25");
    set_flag(trashed, "is_deleted");
    daily("2024-06-01");
    // Flagged as daily but without a day, so there is no date to place it by.
    auto no_day = raw_note("no day");
    set_flag(no_day, "is_daily");

    EXPECT_EQ(ok("get_daily_neighbors", {{"date", "2024-01-01"}}),
              json::parse(R"([null, "2024-04-30"])"));
    // Both sides are strict: asking for 2024-05-02 returns neither that day nor its second note,
    // but the nearest other days.
    EXPECT_EQ(ok("get_daily_neighbors", {{"date", "2024-05-02"}}),
              json::parse(R"(["2024-04-30", "2024-05-20"])"));
    EXPECT_EQ(ok("get_daily_neighbors", {{"date", "2024-05-22"}}),
              json::parse(R"(["2024-05-21", "2024-06-01"])"));  // hidden counts, trashed not
    EXPECT_EQ(ok("get_daily_neighbors", {{"date", "2030-01-01"}}),
              json::parse(R"(["2024-06-01", null])"));

    // Days come newest first, one entry per note.
    EXPECT_EQ(ok("list_daily_dates", {{"year", 2024}, {"month", 5}}),
              json::parse(R"(["2024-05-21", "2024-05-20", "2024-05-02", "2024-05-02"])"));
    EXPECT_EQ(ok("list_daily_dates", {{"year", 2023}, {"month", 5}}), json::array());
    // The month is checked before the year, as {1969, 13} shows: both are wrong and the month is
    // reported.
    struct Bad {
        int year, month;
        const char* error;
    } bad[] = {{2024, 0, "月份必须在 1-12 之间"},
               {1969, 13, "月份必须在 1-12 之间"},
               {1969, 5, "年份无效"},
               {10000, 5, "年份无效"}};
    for (const auto& b : bad)
        EXPECT_EQ(error("list_daily_dates", {{"year", b.year}, {"month", b.month}}),
                  std::string("参数无效: ") + b.error);

    auto all = ok("list_all_dailies", {});
    // The five are 2024-06-01, 2024-05-20, the pair on 2024-05-02 and 2024-04-30.
    ASSERT_EQ(all.size(), 5u);  // no hidden, trashed or dayless daily note
    EXPECT_EQ(keys_of(all[0]),
              (std::vector<std::string>{"id", "title", "daily_date", "updated_at", "word_count"}));
    EXPECT_EQ(all[0]["daily_date"], "2024-06-01");
    EXPECT_EQ(all[1]["id"], d4);
    EXPECT_EQ(all[4]["id"], d1);
}

// Each line loses its trailing white space, the ideographic space U+3000 included, but keeps its
// indent, so "   second  " becomes "   second". Blank lines disappear instead of giving an extra
// break. Angle brackets and ampersands are escaped; quotes are left alone.
TEST_F(Daily, CaptureLinesAreTrimmedEscapedAndJoined) {
    struct Case {
        std::string text, paragraph;
    } cases[] = {
        {"  a <b> & c>  ", "<p><strong>[09:05]</strong> a &lt;b&gt; &amp; c&gt;</p>"},
        {"first\r\n\r\n   second  \r\nthird\t",
         "<p><strong>[09:05]</strong> first<br>   second<br>third</p>"},
        {"say \"hi\" 'x'", "<p><strong>[09:05]</strong> say \"hi\" 'x'</p>"},
        {"一\u3000\n\u3000二", "<p><strong>[09:05]</strong> 一<br>\u3000二</p>"},
    };
    // The whole text is trimmed before the call, so an indent can survive only on the second and
    // later lines.
    for (const auto& c : cases)
        EXPECT_EQ(qc::capture_paragraph("09:05", vl_core::trim_white_space(c.text)), c.paragraph)
            << c.text;
}

// Day and time are arguments here, so the exact text can be compared without depending on the
// clock.
TEST_F(Daily, CapturesAppendToTheDayNoteAfterABlankLine) {
    auto& db = *state_->db;
    auto id = qc::append_capture(db, " one ", "2024-05-01", "08:00");
    ASSERT_TRUE(id.has_value()) << id.error().display();
    // Reads the row anew on each call, so every check sees what is stored at that point.
    auto content = [&] {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", *id);
    };
    EXPECT_EQ(content(), "<p><strong>[08:00]</strong> one</p>");
    ASSERT_TRUE(qc::append_capture(db, "two", "2024-05-01", "08:30").has_value());
    EXPECT_EQ(content(),
              "<p><strong>[08:00]</strong> one</p>\n\n<p><strong>[08:30]</strong> two</p>");
    // The hash must follow the content on each append, not only when the note is made.
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", *id),
              velmora::util::sha256_hex(content()));

    // The join adds only the newlines that are needed: "x" gets two, "x\n" gets one and "x\n\n"
    // none. An empty note takes the paragraph with nothing before it.
    struct Case {
        std::string before, after;
    } joins[] = {{"x\n", "x\n\nP"}, {"x\n\n", "x\n\nP"}, {"x", "x\n\nP"}, {"", "P"}};
    for (const auto& j : joins) EXPECT_EQ(qc::append_paragraph(j.before, "P"), j.after);

    // A claimed ordinary note receives the capture.
    auto plain = note("2024-05-02 的日记", std::nullopt, "mine\n");
    auto claimed = qc::append_capture(db, "three", "2024-05-02", "09:00");
    ASSERT_TRUE(claimed.has_value());
    // The returned id is that of the note written to, here the existing one.
    EXPECT_EQ(*claimed, plain);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", plain),
              "mine\n\n<p><strong>[09:00]</strong> three</p>");
}

// Blank text is refused before today's note is looked up or made, so a rejected capture leaves no
// empty daily note behind.
TEST_F(Daily, CommandFilesUnderTodayAndRefusesEmptyOrSealedNotes) {
    EXPECT_EQ(error("append_quick_capture", {{"text", " \n\t\r\n "}}), "参数无效: 内容不能为空");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);  // nothing created

    auto id = ok("append_quick_capture", {{"text", "买牛奶"}});
    // The command takes no day; the note is filed under the local date.
    EXPECT_EQ(
        value<std::string>("SELECT daily_date FROM notes WHERE id = ?1", id.get<std::int64_t>()),
        test_support::local_today());
    auto stored =
        value<std::string>("SELECT content FROM notes WHERE id = ?1", id.get<std::int64_t>());
    // The time comes from the clock and cannot be predicted, so only the text on both sides of it
    // is checked.
    EXPECT_TRUE(stored.starts_with("<p><strong>[")) << stored;
    EXPECT_TRUE(stored.ends_with("]</strong> 买牛奶</p>")) << stored;

    // An encrypted daily note holds a placeholder; plain text is not put beside it.
    exec("UPDATE notes SET is_encrypted = 1, content = '[encrypted]' WHERE id = ?1",
         id.get<std::int64_t>());
    EXPECT_EQ(error("append_quick_capture", {{"text", "秘密"}}),
              "参数无效: 今天的日记已加密，请先解除加密再快速记录");
    // The refused capture must leave the stored placeholder exactly as it was.
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id.get<std::int64_t>()),
              "[encrypted]");
}

}  // namespace
