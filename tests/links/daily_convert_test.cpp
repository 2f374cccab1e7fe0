// The conversion of dated folders into daily notes: day recognition, the
// scan's plan and the apply through the dispatcher.
#include <gtest/gtest.h>

#include "links_fixture.h"
#include "services/daily_import.h"

namespace {

using json = nlohmann::ordered_json;
using links_test::LinksTest;
using notes_test::keys_of;
namespace di = velmora::services::daily_import;

// A day at the start of a name may be followed by more text only after a separator: "2024-05-01 -
// notes" gives a day and "2024-05-01notes" gives none. One-digit months and days are padded, so
// 2024_5_1 becomes 2024-05-01, and the result must exist in the calendar, which is why 29 February
// passes for 2024 and fails for 2023.
TEST(DailyNames, OneNameGivesADay) {
    struct Case {
        const char* name;
        const char* day;  // null: none
    } cases[] = {
        {"20240501", "2024-05-01"},
        {" 2024-05-01 ", "2024-05-01"},
        {"2024_5_1", "2024-05-01"},
        {"2024.05.01", "2024-05-01"},
        {"2024 / 5 / 1", "2024-05-01"},
        {"2024年5月1日", "2024-05-01"},
        {"2024年5月1日 周三", "2024-05-01"},
        {"2024年5月1日(周三)", "2024-05-01"},
        {"2024-05-01（周三）", "2024-05-01"},
        {"2024-05-01·会议", "2024-05-01"},
        {"2024-05-01 - notes", "2024-05-01"},
        {"2024-05-01\u3000日", "2024-05-01"},
        {"2024-02-29", "2024-02-29"},
        {"2024-02-30", nullptr},  // not a calendar date
        {"2023-02-29", nullptr},
        {"1969-01-01", nullptr},  // year out of range
        {"19690101", nullptr},
        {"20241301", nullptr},  // the compact reading is final
        {"2024-05-01notes", nullptr},
        {"2024-123-01", nullptr},
        {"2024-05-012", nullptr},
        {"2024-05-01 a\nb", nullptr},
        {"202405", nullptr},
        {"", nullptr},
        {"Work", nullptr},
    };
    for (const auto& c : cases) {
        auto day = di::date_regexes(c.name);
        // A null day has its own branch because building a std::string from a null pointer is
        // undefined.
        if (c.day) {
            EXPECT_EQ(day, std::optional<std::string>(c.day)) << c.name;
        } else {
            EXPECT_EQ(day, std::nullopt) << c.name;
        }
    }
}

// A day may be one segment or be spread over three, as in 2024/05/01. When several segments name a
// day the last one wins, and a segment without a day, such as misc, falls back to the folder above
// it. A year and a month alone give nothing.
TEST(DailyNames, FolderPathsGiveTheDeepestDay) {
    struct Case {
        const char* path;
        const char* day;
    } cases[] = {
        {"日记/2024/05/01", "2024-05-01"},
        {"日记/2024/5/1", "2024-05-01"},
        {"日记/2024-05-01", "2024-05-01"},
        {"2024-05-01/2024-05-02", "2024-05-02"},
        {"2024-05-01/misc", "2024-05-01"},
        {" / 20240501 / ", "2024-05-01"},
        {"2024/05", nullptr},
        {"a/b/c", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto day = di::parse_date_from_name(c.path);
        if (c.day) {
            EXPECT_EQ(day, std::optional<std::string>(c.day)) << c.path;
        } else {
            EXPECT_EQ(day, std::nullopt) << c.path;
        }
    }
}

class DailyConvert : public LinksTest {
  protected:
    json scan() { return ok("scan_daily_convert", {}); }
    // The plan is passed in and not scanned here, so a test can edit it, or change the notes,
    // between the scan and the apply.
    json apply(const json& plan, const std::string& multi, const std::string& conflict) {
        return ok("apply_daily_convert",
                  {{"plan", plan}, {"options", {{"multiFile", multi}, {"conflict", conflict}}}});
    }
    std::string content(std::int64_t id) {
        return value<std::string>("SELECT content FROM notes WHERE id = ?1", id);
    }
    // The column is joined into the SQL text because a bound parameter can stand for a value but
    // not for a column name. Callers pass literals.
    std::int64_t flag(std::int64_t id, const std::string& column) {
        return value<std::int64_t>("SELECT " + column + " FROM notes WHERE id = ?1", id);
    }
    bool folder_exists(std::int64_t id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE id = ?1", id) == 1;
    }
};

// Each list of the plan gets its own days: three notes share 2024-05-01 and go to multi, the days
// with one note go to single, and 2024-05-06 already has a visible daily note and goes to
// conflicts.
TEST_F(DailyConvert, ScanGroupsNotesByTheDayOfTheirFolderPath) {
    auto root = folder("日记");
    auto y = folder("2024", root);
    auto m = folder("05", y);
    auto d = folder("01", m);
    auto flat = folder("2024-05-02");
    auto compact = folder("20240503");
    auto zh = folder("2024年5月4日 周六");
    auto bad = folder("2024-02-30");
    auto work1 = folder("Work");
    auto work2 = folder("Work", root);
    auto hidden_day = folder("2024-05-05");
    auto conflict_day = folder("2024-05-06");

    // The ids rise in the order a, b, c, but the titles put a last, so the expected order b, c, a
    // shows sorting by title first and by id within equal titles.
    auto a = note("B title", d);
    auto b = note("A title", d);
    auto c = note("A title", d);  // equal titles: by id
    auto e = note("flat", flat);
    auto f = note("compact", compact);
    auto g = note("zh", zh);
    // These notes sit in folders that give no day. The two folders named Work yield one skipped
    // name, and 日记, which holds no note directly, is not reported at all.
    note("bad", bad);
    note("w1", work1);
    note("w2", work2);
    note("loose");  // no folder: never a candidate, no skipped name
    auto h = note("hidden daily's day", hidden_day);
    auto k = note("conflict", conflict_day);
    // This note shares its folder with "flat"; if trashed notes counted, 2024-05-02 would move
    // from single to multi.
    auto trashed = note("trashed", flat);
    set_flag(trashed, "is_deleted");
    auto hidden_daily = raw_note("hd");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-05', is_hidden = 1 WHERE id = ?1",
         hidden_daily);
    auto existing = raw_note("2024-05-06 的日记");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-06' WHERE id = ?1", existing);

    auto plan = scan();
    // The key names are compared in sequence, so moving a field in the plan fails here as well as
    // renaming one.
    EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"single", "multi", "conflicts",
                                                       "skippedFolders", "dateFrom", "dateTo"}));
    ASSERT_EQ(plan["multi"].size(), 1u);
    EXPECT_EQ(keys_of(plan["multi"][0]),
              (std::vector<std::string>{"date", "noteIds", "titles", "existingDailyId"}));
    EXPECT_EQ(plan["multi"][0]["date"], "2024-05-01");
    EXPECT_EQ(plan["multi"][0]["noteIds"], json({b, c, a}));
    EXPECT_EQ(plan["multi"][0]["titles"], json({"A title", "A title", "B title"}));
    // The key is present with a null value when the day has no daily note yet.
    EXPECT_TRUE(plan["multi"][0]["existingDailyId"].is_null());

    std::vector<std::string> single_days;
    for (const auto& s : plan["single"]) single_days.push_back(s["date"]);
    // A hidden daily note does not make its day a conflict.
    EXPECT_EQ(single_days,
              (std::vector<std::string>{"2024-05-02", "2024-05-03", "2024-05-04", "2024-05-05"}));
    EXPECT_EQ(plan["single"][0]["noteIds"], json({e}));
    EXPECT_EQ(plan["single"][1]["noteIds"], json({f}));
    EXPECT_EQ(plan["single"][2]["noteIds"], json({g}));
    EXPECT_EQ(plan["single"][3]["noteIds"], json({h}));
    ASSERT_EQ(plan["conflicts"].size(), 1u);
    EXPECT_EQ(plan["conflicts"][0]["noteIds"], json({k}));
    EXPECT_EQ(plan["conflicts"][0]["existingDailyId"], existing);
    EXPECT_EQ(plan["skippedFolders"], json({"2024-02-30", "Work"}));
    // The range spans all three lists: its start comes from multi and its end from conflicts.
    EXPECT_EQ(plan["dateFrom"], "2024-05-01");
    EXPECT_EQ(plan["dateTo"], "2024-05-06");
    (void)work2;
}

// With no candidates the range has no ends, and both dates are null.
TEST_F(DailyConvert, ScanOfAnEmptyLibraryAndManyUndatedFolders) {
    auto plan = scan();
    EXPECT_TRUE(plan["dateFrom"].is_null());
    EXPECT_TRUE(plan["dateTo"].is_null());
    // Names are created from "folder 59" down to "folder 00". Getting 00 to 49 back shows that the
    // names are sorted before the list is cut to 50; a cut in creation order would have kept 59 to
    // 10.
    for (int i = 0; i < 60; ++i) note("n", folder(fmt::format("folder {:02}", 59 - i)));
    plan = scan();
    ASSERT_EQ(plan["skippedFolders"].size(), 50u);
    EXPECT_EQ(plan["skippedFolders"][0], "folder 00");
    EXPECT_EQ(plan["skippedFolders"][49], "folder 49");
}

// Walking up from either folder never reaches a root, so the scan has to stop by itself. Although
// one of the two is named like a day, the note inside the loop gets no day from it.
TEST_F(DailyConvert, ScanEndsOnAFolderCycle) {
    auto a = folder("2024-05-01");
    auto b = folder("x", a);
    // The first argument is the new parent: a is put under b, which is already under a.
    exec("UPDATE folders SET parent_id = ?1 WHERE id = ?2", b, a);  // a <-> b
    auto n = note("in the loop", b);
    auto plan = scan();
    EXPECT_EQ(plan["single"], json::array());  // a folder outside the tree names no day
    (void)n;
}

// Covers three days at once: 2024-05-01 and 2024-05-03 have one note each, and 2024-05-02 has two
// that are merged. All three count as converted, while mergedNotes counts only Beta, the note
// whose text moved into another.
TEST_F(DailyConvert, SingleAndMergeConvertAndClearTheirFolders) {
    auto one = folder("2024-05-01");
    auto two = folder("2024-05-02");
    auto keeps_child = folder("2024-05-03");
    // An empty subfolder is enough to keep its parent from being removed once the parent's only
    // note has left.
    folder("child", keeps_child);
    auto n1 = note("only", one, "solo");
    auto alpha = note("Alpha", two, "X");
    // The markup characters and the trailing space are there for the heading, which must come out
    // escaped and trimmed.
    auto beta = note("Beta <&> ", two, "Y");
    auto n3 = note("third", keeps_child, "t");

    auto result = apply(scan(), "merge", "skip");
    EXPECT_EQ(keys_of(result),
              (std::vector<std::string>{"convertedDays", "mergedNotes", "appendedDays",
                                        "skippedDays", "foldersRemoved", "errors"}));
    EXPECT_EQ(result, json::parse(R"({"convertedDays": 3, "mergedNotes": 1, "appendedDays": 0,
        "skippedDays": 0, "foldersRemoved": 2, "errors": []})"));
    // The first note of the day receives the others. Its own text gets a heading too, and an empty
    // paragraph separates the parts.
    EXPECT_EQ(content(alpha), "<h2>Alpha</h2>X<p></p><h2>Beta &lt;&amp;&gt;</h2>Y");
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", alpha), "Alpha");
    EXPECT_EQ(flag(beta, "is_deleted"), 1);
    // Only the first pair is spelled out, which fixes the element type for the braced pairs after
    // it.
    for (auto [id, day] :
         {std::pair{n1, "2024-05-01"}, {alpha, "2024-05-02"}, {n3, "2024-05-03"}}) {
        EXPECT_EQ(flag(id, "is_daily"), 1);
        EXPECT_EQ(value<std::string>("SELECT daily_date FROM notes WHERE id = ?1", id), day);
        // A converted note leaves its folder; this is what makes the folder empty and lets it be
        // removed.
        EXPECT_EQ(value<std::int64_t>("SELECT folder_id IS NULL FROM notes WHERE id = ?1", id), 1);
    }
    EXPECT_FALSE(folder_exists(one));
    EXPECT_FALSE(folder_exists(two));  // the trashed Beta does not keep it
    EXPECT_TRUE(folder_exists(keeps_child));
}

// With keepFirst a note titled for the day wins over the first position; without such a title,
// position 0 is taken. The notes not chosen are left as they were, neither merged nor trashed.
TEST_F(DailyConvert, KeepFirstPrefersTheNoteTitledWithTheDay) {
    auto day = folder("2024-05-01");
    auto first = note("meeting", day);
    auto titled = note("2024-05-01 的日记", day);
    auto plan = scan();
    // The scan sorts by title; put the titled note second as a plan may.
    plan["multi"][0]["noteIds"] = json({first, titled});
    // Both lists are reordered together, since titles[i] belongs to noteIds[i].
    plan["multi"][0]["titles"] = json({"meeting", "2024-05-01 的日记"});
    auto result = apply(plan, "keepFirst", "skip");
    EXPECT_EQ(result["convertedDays"], 1);
    EXPECT_EQ(result["foldersRemoved"], 0);  // the other note keeps the folder
    EXPECT_EQ(flag(titled, "is_daily"), 1);
    EXPECT_EQ(flag(first, "is_daily"), 0);
    // The note that was passed over still points at its folder, which is the reason the folder has
    // to stay.
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", first), day);
    EXPECT_TRUE(folder_exists(day));

    auto other = folder("2024-06-01");
    auto n1 = note("b", other);
    auto n2 = note("a", other);
    // This scan also sees 2024-05-01 again, now as a conflict, because the titled note is its
    // daily note and "meeting" is still in the folder. The skip option leaves that day alone, so
    // only 2024-06-01 is converted.
    auto none_titled = apply(scan(), "keepFirst", "skip");
    EXPECT_EQ(flag(n2, "is_daily"), 1);  // position 0 after sorting by title
    EXPECT_EQ(flag(n1, "is_daily"), 0);
    EXPECT_EQ(none_titled["errors"], json::array());
}

// A day that already has a daily note is a conflict however many notes it has, so the two notes
// here do not go to multi, and the multiFile option has no effect on them.
TEST_F(DailyConvert, AppendAddsTheNotesToTheExistingDailyNote) {
    auto existing = raw_note("2024-05-01 的日记", "D");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-01' WHERE id = ?1", existing);
    auto day = folder("2024-05-01");
    auto t = note("T", day, "Y");
    // The row is inserted directly to get a title made only of spaces. The helper returns the new
    // row's id, which the checks below use.
    auto untitled = exec(
        "INSERT INTO notes (title, content, folder_id, title_normalized) VALUES ('  ', 'Z', ?1, "
        "'')",
        day);
    auto plan = scan();
    ASSERT_EQ(plan["conflicts"].size(), 1u);
    auto result = apply(plan, "skip", "append");
    // Days and notes are counted apart: one day was appended to, with two notes.
    EXPECT_EQ(result["appendedDays"], 1);
    EXPECT_EQ(result["mergedNotes"], 2);
    EXPECT_EQ(result["foldersRemoved"], 0);  // nothing converted, nothing tidied
    // The blank title sorts first and gets no heading.
    EXPECT_EQ(content(existing), "D<p></p>Z<p></p><h2>T</h2>Y");
    // The sources go to the trash once their text has been added; their rows are kept.
    EXPECT_EQ(flag(t, "is_deleted"), 1);
    EXPECT_EQ(flag(untitled, "is_deleted"), 1);

    // A candidate without notes still counts; the content is written back as it was.
    exec("UPDATE notes SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", existing);
    // The plan is written by hand so that its conflict lists no notes. The old updated_at set
    // above makes the write visible, since the content itself does not change.
    json empty_plan = {{"single", json::array()},
                       {"multi", json::array()},
                       {"conflicts",
                        {{{"date", "2024-05-01"},
                          {"noteIds", json::array()},
                          {"titles", json::array()},
                          {"existingDailyId", existing}}}},
                       {"skippedFolders", json::array()}};
    EXPECT_EQ(apply(empty_plan, "skip", "append")["appendedDays"], 1);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", existing),
              "2000-01-01 00:00:00");
}

// Each day succeeds or fails by itself. Errors are collected in the order single, multi,
// conflicts, each starting with its day, and the command still returns a normal result.
TEST_F(DailyConvert, FailedDaysAreReportedAndTheRestGoesOn) {
    auto gone = note("gone", folder("2024-05-01"));
    auto fine = note("fine", folder("2024-05-02"));
    auto m1 = note("m1", folder("2024-05-03"));
    auto plan = scan();
    // The note is trashed after the scan, so the plan is out of date. The apply looks each note up
    // again and reports a trashed one as not existing.
    set_flag(gone, "is_deleted");
    // The first entry has no existingDailyId at all. That is an error of its day and not of the
    // arguments, so the other days still run. The second names a daily note that has no row.
    plan["conflicts"] =
        json::array({{{"date", "2024-05-09"}, {"noteIds", {m1}}, {"titles", {"m1"}}},
                     {{"date", "2024-05-10"},
                      {"noteIds", {m1}},
                      {"titles", {"m1"}},
                      {"existingDailyId", 999999}}});
    // By the time this merge is tried, "fine" has already been converted from the single list. Its
    // partner 888888 does not exist, so the merge must leave it unchanged.
    plan["multi"] = json::array(
        {{{"date", "2024-05-08"}, {"noteIds", {fine, 888888}}, {"titles", {"a", "b"}}}});
    auto result = apply(plan, "merge", "append");
    EXPECT_EQ(result["errors"],
              json({"2024-05-01: 未找到: 笔记 " + std::to_string(gone) + " 不存在",
                    "2024-05-08: 未找到: 笔记 888888 不存在", "2024-05-09: 缺少已有日记 id",
                    "2024-05-10: 未找到: 日记 999999 不存在"}));
    EXPECT_EQ(result["convertedDays"], 2);  // 05-02 and 05-03 of the single list
    EXPECT_EQ(flag(fine, "is_daily"), 1);
    EXPECT_EQ(content(fine), "");  // the failed merge read first and wrote nothing
}

// Each day pairs an ordinary note with one that may not be merged. The scan still plans these
// days; it is the apply that refuses them, and it refuses the whole day.
TEST_F(DailyConvert, HiddenEncryptedAndWhiteboardNotesStayOutOfMerges) {
    auto day = folder("2024-05-01");
    // Titles decide the merge order, so the letters matter: the hidden note comes second and would
    // be a source, while the whiteboard and the encrypted note come first and would be the target.
    // Both roles are refused.
    auto plain = note("a plain", day, "P");
    auto secret = note("b secret", day, "S");
    set_flag(secret, "is_hidden");
    auto wb_day = folder("2024-05-02");
    auto wb = note("a board", wb_day, R"({"elements":[]})");
    exec("UPDATE notes SET note_type = 'whiteboard' WHERE id = ?1", wb);
    note("b text", wb_day, "T");
    auto sealed_day = folder("2024-05-03");
    auto sealed = note("a sealed", sealed_day, "[encrypted]");
    set_flag(sealed, "is_encrypted");
    note("b open", sealed_day, "O");

    auto result = apply(scan(), "merge", "skip");
    ASSERT_EQ(result["errors"].size(), 3u);
    EXPECT_EQ(result["errors"][0],
              fmt::format("2024-05-01: 笔记 {} 是隐藏、加密或白板笔记，不参与合并", secret));
    EXPECT_EQ(result["convertedDays"], 0);
    // The text has no heading, so the refusal came before anything was written to the first note.
    EXPECT_EQ(content(plain), "P");
    EXPECT_EQ(content(wb), R"({"elements":[]})");
    EXPECT_EQ(flag(secret, "is_deleted"), 0);
    EXPECT_EQ(flag(sealed, "is_daily"), 0);

    // Keeping one note copies no text, so it may be any kind of note.
    EXPECT_EQ(apply(scan(), "keepFirst", "skip")["convertedDays"], 3);
    // The failed merges left all three days as they were, so the new scan finds them again. For
    // 2024-05-02 the whiteboard is at position 0 and becomes the daily note.
    EXPECT_EQ(flag(wb, "is_daily"), 1);
}

// The two folders have the same name but are separate. Notes are grouped by day and not by folder,
// so x and y form one multi day.
TEST_F(DailyConvert, SkipOptionsAndArgumentErrors) {
    note("x", folder("2024-05-01"));
    note("y", folder("2024-05-01"));
    auto existing = raw_note("d");
    exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-02' WHERE id = ?1", existing);
    note("z", folder("2024-05-02"));
    auto plan = scan();
    // One multi day and one conflict day are skipped, each by its own option, and both add to the
    // same count.
    EXPECT_EQ(apply(plan, "skip", "skip")["skippedDays"], 2);

    // Option names are matched with their case, so "Merge" is refused. Wrong options fail the
    // whole command, unlike a failing day, which is only listed in the result.
    auto bad = call("apply_daily_convert",
                    {{"plan", plan}, {"options", {{"multiFile", "Merge"}, {"conflict", "skip"}}}});
    EXPECT_EQ(bad.answer().error(),
              "invalid args `options` for command `apply_daily_convert`: unknown variant `Merge`, "
              "expected one of `merge`, `keepFirst`, `skip`");
    // The field is removed from a copy because the last check still needs a complete plan.
    json no_single = plan;
    no_single.erase("single");
    EXPECT_EQ(
        error("apply_daily_convert",
              {{"plan", no_single}, {"options", {{"multiFile", "skip"}, {"conflict", "skip"}}}}),
        "invalid args `plan` for command `apply_daily_convert`: missing field `single`");
    EXPECT_EQ(error("apply_daily_convert", {{"plan", plan}, {"options", {{"multiFile", "skip"}}}}),
              "invalid args `options` for command `apply_daily_convert`: missing field `conflict`");
}

}  // namespace
