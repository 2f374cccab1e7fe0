// The merge of same-day daily notes and the joining of bodies, on a real
// database file.
#include "services/daily_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/notes.h"
#include "db_fixture.h"

namespace {

namespace di = velmora::services::daily_import;

TEST(JoinBodiesHtml, HeadingsSeparatorsAndEscaping) {
    struct Case {
        std::vector<di::BodyPart> parts;
        bool heading_first;
        std::string expected;
    };
    // A "<p></p>" stands between parts and never before the first. The first part gets its heading
    // only when heading_first is set; later ones get theirs whenever the trimmed title is not
    // empty. Titles have "&", "<" and ">" escaped, but quotes stay. A part with an empty body
    // still adds its separator and heading, as the last case shows.
    const Case cases[] = {
        {{}, false, ""},
        {{{"T", "a"}}, false, "a"},
        {{{" T ", "a"}}, true, "<h2>T</h2>a"},
        {{{"", "a"}, {"B & <c>", "b"}}, false, "a<p></p><h2>B &amp; &lt;c&gt;</h2>b"},
        {{{"x", "a"}, {"  ", "b"}, {"\"q\"", ""}},
         true,
         "<h2>x</h2>a<p></p>b<p></p><h2>\"q\"</h2>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(di::join_bodies_html(c.parts, c.heading_first), c.expected);
}

// Gives the merge tests short ways to insert daily notes and read them back, all on the database
// that the base fixture provides.
class MergeDailiesTest : public test_support::DbTest {
  protected:
    // The extra columns and values are pasted into the SQL text, so each must start with a comma
    // and both must list the same number of items, such as ", is_hidden" with ", 1". The returned
    // value serves as the note's id.
    std::int64_t daily(const std::string& date, const std::string& title,
                       const std::string& content, const std::string& uuid,
                       const std::string& extra_cols = "", const std::string& extra_vals = "") {
        return exec("INSERT INTO notes (title, content, is_daily, daily_date, stable_uuid" +
                        extra_cols + ") VALUES (?1, ?2, 1, ?3, ?4" + extra_vals + ")",
                    title, content, date, uuid);
    }
    std::string content(std::int64_t id) {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    }
    bool deleted(std::int64_t id) {
        return value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", id) == 1;
    }
    // Returns how many notes were folded away, not how many groups there were. A failed merge is
    // recorded with its message and gives 999, which no test expects.
    std::size_t merge() {
        auto n = di::merge_same_day_dailies(*db_);
        EXPECT_TRUE(n) << (n ? "" : n.error().display());
        return n.value_or(999);
    }
};

TEST_F(MergeDailiesTest, FoldsAGroupIntoItsFirstNoteByStableId) {
    // Inserted in another order than the stable ids: "a…" sorts first.
    std::int64_t b = daily("2024-05-01", "2024-05-01", "from b", "b-uuid");
    // Inserted second, so its row id is higher than b's. It can only be the kept note if the order
    // follows the stable id.
    std::int64_t a = daily("2024-05-01", "2024-05-01", "from a", "a-uuid");
    std::int64_t c = daily("2024-05-01", "Other title", "  from c  ", "c-uuid");
    std::int64_t lone = daily("2024-05-02", "2024-05-02", "alone", "d-uuid");
    test_support::LogCapture logs;

    // Three notes of one day become one, so two are counted.
    EXPECT_EQ(merge(), 2u);
    // The kept body comes first without a heading, then b and c in stable id order. b has the same
    // title as the kept note, so a general heading marks it as coming from another device; c's
    // title differs and is used itself. c's surrounding spaces are kept.
    EXPECT_EQ(content(a),
              "from a<p></p><h2>另一台设备上的当天日记</h2>from b<p></p><h2>Other title</h2>  "
              "from c  ");
    EXPECT_FALSE(deleted(a));
    EXPECT_TRUE(deleted(b));
    EXPECT_TRUE(deleted(c));
    EXPECT_FALSE(deleted(lone));
    EXPECT_EQ(content(lone), "alone");
    // The log counts the whole group, kept note included, so it says 3 where the return value is
    // 2.
    EXPECT_TRUE(
        logs.contains("[daily] 2024-05-01 有 3 篇日记，已合并进 note#" + std::to_string(a)));
    // The kept note's hash follows its new content.
    EXPECT_EQ(value<std::int64_t>("SELECT content_hash IS NOT NULL AND content_hash <> '' FROM "
                                  "notes WHERE id = ?1",
                                  a),
              1);

    // Merged groups are gone: a second run finds nothing.
    EXPECT_EQ(merge(), 0u);
}

TEST_F(MergeDailiesTest, EmptyAndContainedBodiesAreNotAppendedButStillTrashed) {
    std::int64_t keep = daily("2024-06-01", "d", "shared text and more", "1");
    std::int64_t empty = daily("2024-06-01", "d", "   \n ", "2");
    // The comparison trims first: "shared text" occurs in "shared text and more", so appending it
    // would only repeat text.
    std::int64_t contained = daily("2024-06-01", "d", " shared text ", "3");
    // An old time stamp makes any rewrite of the row visible, even one that stores the same
    // content.
    exec("UPDATE notes SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", keep);

    EXPECT_EQ(merge(), 2u);
    EXPECT_EQ(content(keep), "shared text and more");
    // Unchanged content is not rewritten.
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", keep),
              "2000-01-01 00:00:00");
    EXPECT_TRUE(deleted(empty));
    EXPECT_TRUE(deleted(contained));
}

TEST_F(MergeDailiesTest, ANoteWithoutStableIdSurvivesAndHeadingsFollowTrimmedTitles) {
    // This id sorts ahead of the other stable id, so only the note without one can push it out of
    // first place.
    std::int64_t with_uuid = daily("2024-10-01", "  Day  ", "from uuid", "0-first-uuid");
    std::int64_t untitled = daily("2024-10-01", "", "untitled body", "1-uuid");
    // Written out in full because daily() always fills in a stable id.
    exec(
        "INSERT INTO notes (title, content, is_daily, daily_date, stable_uuid) "
        "VALUES ('Day', 'no uuid', 1, '2024-10-01', NULL)");
    const std::int64_t no_uuid = value<std::int64_t>("SELECT MAX(id) FROM notes");

    EXPECT_EQ(merge(), 2u);
    // The note without a stable id sorts first; a title equal after
    // trimming both sides is the other device's heading; an empty title
    // adds no heading.
    EXPECT_EQ(content(no_uuid),
              "no uuid<p></p><h2>另一台设备上的当天日记</h2>from uuid<p></p>untitled body");
    EXPECT_TRUE(deleted(with_uuid));
    EXPECT_TRUE(deleted(untitled));
}

TEST_F(MergeDailiesTest, AGroupWithAnEncryptedNoteIsLeftAlone) {
    std::int64_t a = daily("2024-07-01", "d", "plain", "1");
    // One encrypted note blocks the merge of its whole day; the plain note beside it is not
    // touched either.
    std::int64_t b = daily("2024-07-01", "d", "[encrypted]", "2", ", is_encrypted", ", 1");
    EXPECT_EQ(merge(), 0u);
    EXPECT_EQ(content(a), "plain");
    EXPECT_FALSE(deleted(a));
    EXPECT_FALSE(deleted(b));
}

TEST_F(MergeDailiesTest, HiddenNotesAndWhiteboardsStayOutOfTheMerge) {
    // The stable ids "0" and "1" sort ahead of the plain notes. If the hidden note or the
    // whiteboard took part, one of them would become the kept note and the contents checked below
    // would differ.
    std::int64_t hidden = daily("2024-08-01", "d", "secret", "0", ", is_hidden", ", 1");
    std::int64_t board =
        daily("2024-08-01", "d", R"({"elements":[]})", "1", ", note_type", ", 'whiteboard'");
    std::int64_t a = daily("2024-08-01", "d", "first", "2");
    std::int64_t b = daily("2024-08-01", "d", "second", "3");
    // Only a hidden note and a plain one: nothing to merge.
    std::int64_t h2 = daily("2024-08-02", "d", "secret 2", "4", ", is_hidden", ", 1");
    std::int64_t p2 = daily("2024-08-02", "d", "plain 2", "5");

    // Only b is folded away, into a; the second day has a single eligible note and adds nothing.
    EXPECT_EQ(merge(), 1u);
    EXPECT_EQ(content(a), "first<p></p><h2>另一台设备上的当天日记</h2>second");
    EXPECT_TRUE(deleted(b));
    for (std::int64_t untouched : {hidden, board, h2, p2}) EXPECT_FALSE(deleted(untouched));
    EXPECT_EQ(content(hidden), "secret");
    EXPECT_EQ(content(board), R"({"elements":[]})");
    EXPECT_EQ(content(p2), "plain 2");
}

TEST_F(MergeDailiesTest, TrashedAndUndatedDailiesDoNotFormAGroup) {
    std::int64_t a = daily("2024-09-01", "d", "a", "1");
    std::int64_t b = daily("2024-09-01", "d", "b", "2");
    // Trashing b leaves one live note on that day, too few for a group.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", b);
    // Two notes without a date are needed here: SQL grouping puts NULLs together, so they would
    // form a group unless the merge leaves them out.
    exec("INSERT INTO notes (title, content, is_daily, daily_date) VALUES ('x', 'y', 1, NULL)");
    exec("INSERT INTO notes (title, content, is_daily, daily_date) VALUES ('x', 'z', 1, NULL)");
    EXPECT_EQ(merge(), 0u);
    EXPECT_EQ(content(a), "a");
}

TEST_F(MergeDailiesTest, APoisonedLockIsTheError) {
    poison();
    // Calls the merge directly, because the merge() helper treats an error as a test failure. The
    // broken lock has to come back as an error and not as a count of 0, which would read as
    // "nothing to merge".
    auto n = di::merge_same_day_dailies(*db_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "poisoned lock: another task failed inside");
}

}  // namespace
