// get_note, list_recent_notes and list_daily_notes.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Runs the read tools against rows that each test inserts directly, then compares the answers with
// the ids those inserts returned. Successful calls go through ok for the raw text or ok_json for
// the parsed value, and refused calls go through fails for the code and message. Rows that must
// not appear sit beside those that must, so a lost filter shows up as an extra id or a wrong
// count.
class NoteRead : public ToolTest {};

TEST_F(NoteRead, GetNoteChoosesStableIdOverIdAndReportsMisses) {
    auto a = note("A", "alpha");
    auto b = note("B", "beta");
    const std::string uuid_b = value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", b);

    // The two keys name different notes, so getting b back proves that stable_id wins over id.
    EXPECT_EQ(ok_json(tools::get_note, {{"stable_id", uuid_b}, {"id", a}})["id"], b);
    EXPECT_EQ(ok_json(tools::get_note, {{"stable_id", "  " + uuid_b + " "}})["id"], b);
    // A stable_id that is blank after trimming counts as not given, and id decides.
    EXPECT_EQ(ok_json(tools::get_note, {{"stable_id", "  "}, {"id", a}})["id"], a);
    EXPECT_EQ(ok_json(tools::get_note, {{"id", std::to_string(a)}})["id"], a);

    struct Case {
        json args;
        const char* message;
    };
    // Missing, blank, empty and null keys all count as not given. A stable_id that is filled in
    // but unknown fails even with a valid id beside it, and the message repeats it untrimmed,
    // hence the double spaces around nope.
    const Case cases[] = {
        {json::object(), "需要 id 或 stable_id"},
        {{{"stable_id", " "}}, "需要 id 或 stable_id"},
        {{{"id", ""}}, "需要 id 或 stable_id"},
        {{{"id", nullptr}, {"stable_id", nullptr}}, "需要 id 或 stable_id"},
        {{{"stable_id", " nope "}, {"id", a}}, "stable_id  nope  对应的笔记不存在"},
        {{{"id", 999}}, "笔记 999 不存在"},
    };
    for (const auto& c : cases) {
        auto e = fails(tools::get_note, c.args);
        EXPECT_EQ(e.code, vl_core::kInvalidParams) << c.args.dump();
        EXPECT_EQ(e.message, c.message) << c.args.dump();
    }
}

TEST_F(NoteRead, HiddenAndTrashedNotesLookMissing) {
    auto hidden = note("H", "", "is_hidden", "1");
    auto trashed = note("T", "", "is_deleted", "1");
    for (auto id : {hidden, trashed}) {
        EXPECT_EQ(fails(tools::get_note, {{"id", id}}).message,
                  "笔记 " + std::to_string(id) + " 不存在");
    }
    const std::string uuid =
        value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", trashed);
    // The lookup by stable_id must hide trashed notes too, not just the lookup by id.
    EXPECT_EQ(fails(tools::get_note, {{"stable_id", uuid}}).message,
              "stable_id " + uuid + " 对应的笔记不存在");
}

TEST_F(NoteRead, GetNoteRecordAndEncryptedPlaceholder) {
    auto plain = note("Plain", "one two three");
    // Without a stable_uuid the stable_id key is left out, giving 10 keys instead of 11. An empty
    // folder_id or daily_date stays in the record as null.
    exec("UPDATE notes SET stable_uuid = NULL WHERE id = ?1", plain);
    auto raw = ok(tools::get_note, {{"id", plain}});
    json j = json::parse(raw);
    EXPECT_EQ(j.size(), 10u) << raw;
    EXPECT_FALSE(j.contains("stable_id"));
    EXPECT_TRUE(j["folder_id"].is_null());
    EXPECT_TRUE(j["daily_date"].is_null());
    EXPECT_EQ(j["word_count"], 3);
    EXPECT_EQ(j["is_daily"], false);
    // Searching backwards from position 0 makes this a prefix test. It reads the raw text because
    // the parsed json sorts its keys and would lose the order.
    EXPECT_EQ(
        raw.rfind("{\"id\":" + std::to_string(plain) + ",\"title\":\"Plain\",\"content\":", 0), 0u)
        << raw;

    // The stored 5 must come out as the boolean true, and the secret body must be replaced by the
    // placeholder.
    auto sealed = note("Sealed", "secret body", "is_encrypted, is_pinned", "1, 5");
    j = ok_json(tools::get_note, {{"id", sealed}});
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j["title"], "Sealed");
    EXPECT_EQ(j["content"], "🔒 已加密笔记（vl-mcp 不暴露密文，请在主应用内解锁查看）");
    EXPECT_EQ(j["is_pinned"], true);
    const auto ordered = nlohmann::ordered_json::parse(ok(tools::get_note, {{"id", sealed}}));
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "stable_id", "title", "content", "folder_id",
                                              "is_daily", "daily_date", "is_pinned", "word_count",
                                              "created_at", "updated_at"}));
}

TEST_F(NoteRead, RecentNotesNewestFirstWithinLimits) {
    EXPECT_EQ(ok(tools::list_recent_notes), "[]");
    // Row i is stamped i seconds after midnight, so n105 gets 00:01:45 and is the newest.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 105) "
        "INSERT INTO notes (title, content, updated_at) "
        "SELECT 'n' || i, 'c', printf('2024-01-01 00:%02d:%02d', i / 60, i % 60) FROM k");
    // The 2030 dates would put these two first if their flags were not filtered.
    note("trashed", "", "is_deleted, updated_at", "1, '2030-01-01 00:00:00'");
    note("scratch", "", "is_scratch, updated_at", "1, '2030-01-01 00:00:00'");
    auto hits = ok_json(tools::list_recent_notes);
    ASSERT_EQ(hits.size(), 20u);
    EXPECT_EQ(hits[0]["title"], "n105");
    EXPECT_EQ(hits[1]["title"], "n104");
    // Limits are clamped to 1 through 100, and the default is 20.
    EXPECT_EQ(ok_json(tools::list_recent_notes, {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::list_recent_notes, {{"limit", 500}}).size(), 100u);
}

TEST_F(NoteRead, DailyNotesWindow) {
    // Inserts a daily note dated relative to the local today and returns its id. The extra columns
    // and values are pasted into the SQL as text, so they must match in number and order.
    auto day = [&](const std::string& offset, const std::string& extra_cols = "",
                   const std::string& extra_vals = "") {
        std::string cols = "is_daily, daily_date";
        std::string vals = "1, date('now', 'localtime', '" + offset + "')";
        if (!extra_cols.empty()) {
            cols += ", " + extra_cols;
            vals += ", " + extra_vals;
        }
        return note("day " + offset, "", cols, vals);
    };
    auto today = day("+0 days");
    auto week = day("-7 days");
    day("-8 days");
    auto yesterday = day("-1 days");
    auto tomorrow = day("+1 days");
    day("-2 days", "is_hidden", "1");
    day("-2 days", "is_encrypted", "1");
    day("-2 days", "is_deleted", "1");
    // One note has a date without the daily flag, the other the flag without a usable date.
    // Neither may be listed.
    note("not daily", "", "daily_date", "date('now', 'localtime')");
    note("bad date", "", "is_daily, daily_date", "1, 'someday'");

    auto ids = [](const json& hits) {
        std::vector<std::int64_t> out;
        for (const auto& h : hits) out.push_back(h["id"]);
        return out;
    };
    // The default window reaches back 7 days inclusive, so the note at -8 drops out. Future days
    // are kept, and the order is by date, not by insertion.
    EXPECT_EQ(ids(ok_json(tools::list_daily_notes)),
              (std::vector<std::int64_t>{tomorrow, today, yesterday, week}));
    // Values below 1 act as 1, which still includes yesterday. Numeric strings are accepted, even
    // with spaces around them.
    for (json days : {json(0), json(-3), json("1"), json(" 1 ")}) {
        EXPECT_EQ(ids(ok_json(tools::list_daily_notes, {{"days", days}})),
                  (std::vector<std::int64_t>{tomorrow, today, yesterday}))
            << days.dump();
    }
    auto old = day("-365 days");
    day("-366 days");
    // 1000 is capped at 365: tomorrow, today and the notes at -1, -7, -8 and -365 make 6, while
    // -366 stays out.
    auto all = ids(ok_json(tools::list_daily_notes, {{"days", 1000}}));
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.back(), old);
    EXPECT_EQ(ok_json(tools::list_daily_notes, {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(fails(tools::list_daily_notes, {{"days", "x"}}).message,
              "failed to deserialize parameters: invalid digit found in string");
}

}  // namespace
