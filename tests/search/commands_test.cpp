// search_notes and the dataview lists through the dispatcher: argument
// rules, limits, answers and failures.
#include <gtest/gtest.h>

#include "search_fixture.h"

namespace {

using Json = nlohmann::json;

// Runs the search and list commands by name through ok() and error(), after writing rows straight
// into the database, so one assertion covers argument parsing, the query and the JSON answer
// together. Commands that read the database need its lock, so a helper or test that takes the lock
// itself has to let it go before it dispatches. Poisoning the lock shows which answers are given
// without the database. Ordered results depend on the timestamps, priorities and due dates the
// tests insert, so changing a fixture value can change what a test proves.
class SearchCommand : public search_test::SearchTest {
  protected:
    void many(const std::string& word, int n) {
        // One guard covers the whole transaction and ends with the method, so the caller can
        // dispatch right after it.
        auto g = velmora::database::lock_conn(db());
        ASSERT_TRUE((*g)->exec_batch("BEGIN").has_value());
        for (int i = 0; i < n; ++i) {
            // The counter becomes minutes and seconds, so each note gets its own time: i = 75
            // gives 00:01:15. This stays a valid time up to n = 3600.
            ASSERT_TRUE((*g)->execute("INSERT INTO notes (title, content, updated_at) "
                                      "VALUES (?1, ?2, ?3)",
                                      word + " " + std::to_string(i), word,
                                      fmt::format("2024-01-01 00:{:02}:{:02}", i / 60, i % 60))
                            .has_value());
        }
        ASSERT_TRUE((*g)->exec_batch("COMMIT").has_value());
    }
};

TEST_F(SearchCommand, AnswersHitRecordsInKeyOrder) {
    auto folder = add_folder("f");
    add_note({.title = "kiwi",
              .content = "ripe kiwi",
              .updated_at = "2024-02-03 04:05:06",
              .folder_id = folder});
    // ASCII spaces before the word and an ideographic space after it: both have to be trimmed for
    // the note to be found.
    auto out = ok("search_notes", {{"query", "  kiwi\u3000"}});
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out[0].items()) keys.push_back(k);
    // Compares the keys in the order they are iterated, so the answer must keep insertion order; a
    // sorted JSON object would start with folder_id.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "snippet", "updated_at", "folder_id",
                                              "note_type"}));
    EXPECT_EQ(out[0]["snippet"], "ripe <mark>kiwi</mark>");
    EXPECT_EQ(out[0]["folder_id"], folder);
    EXPECT_EQ(out[0]["updated_at"], "2024-02-03 04:05:06");
}

TEST_F(SearchCommand, LimitsDefaultTo50AndStopAt200) {
    // More notes than the cap of 200, so a result of 200 comes from the cap and not from running
    // out of notes.
    many("kiwi", 230);
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi"}}).size(), 50u);
    // An explicit null counts as an absent limit, while 0 is taken literally and answers no hits.
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi"}, {"limit", nullptr}}).size(), 50u);
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi"}, {"limit", 1000}}).size(), 200u);
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi"}, {"limit", 7}}).size(), 7u);
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi"}, {"limit", 0}}).size(), 0u);
    // The fallback stage keeps the same limits.
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi-"}, {"limit", 1000}}).size(), 200u);
    EXPECT_EQ(ok("search_notes", {{"query", "kiwi-"}}).size(), 50u);
}

TEST_F(SearchCommand, ArgumentErrorsComeBeforeAnySearch) {
    EXPECT_EQ(error("search_notes", Json::object()),
              "invalid args `query` for command `search_notes`: command search_notes missing "
              "required key query");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(error("search_notes", {{"query", 5}})
                  .rfind("invalid args `query` for command `search_notes`: invalid type", 0),
              0u);
    // The limit is an unsigned integer here, so -1 is refused and not clamped, unlike in the
    // dataview lists, where -5 becomes 1.
    for (const Json& bad : {Json(-1), Json(1.5), Json("5"), Json(true)}) {
        std::string e = error("search_notes", {{"query", "kiwi"}, {"limit", bad}});
        EXPECT_EQ(e.rfind("invalid args `limit` for command `search_notes`: ", 0), 0u) << e;
        EXPECT_NE(e.find("usize"), std::string::npos) << e;
    }
}

TEST_F(SearchCommand, BlankQueryAnswersNothingWithoutTheDatabase) {
    poison_db();
    EXPECT_EQ(ok("search_notes", {{"query", " \u3000\t"}}), Json::array());
    // Shows that the poisoning took effect; without this line the blank query above would prove
    // nothing about staying away from the database.
    EXPECT_EQ(error("search_notes", {{"query", "kiwi"}}),
              "poisoned lock: another task failed inside");
}

TEST_F(SearchCommand, FallbackFailureIsTheDatabaseError) {
    // LIKE is evaluated row by row, so the scan needs at least one note before it can fail.
    add_note("x", "y");
    // A word longer than LIKE accepts as a pattern on this connection: the
    // index finds nothing and the scan is refused.
    {
        // The limit belongs to this one connection, which the command then uses. The braces
        // release the guard before error() dispatches, since the command has to take the same
        // lock.
        auto conn = velmora::database::lock_conn(*state_->db);
        sqlite3_limit((*conn)->raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 16);
    }
    std::string e = error("search_notes", {{"query", std::string(40, 'q')}});
    EXPECT_EQ(e, "数据库错误: LIKE or GLOB pattern too complex");
}

TEST_F(SearchCommand, QueriesAreBoundedInBytesAndTermsAndLoseTheirNulCharacters) {
    const std::string refusal = "搜索内容过长：最多 1024 个字节、32 个词，请缩短后再搜索";
    add_note("kiwi", "x");
    auto kiwizzz = add_note("kiwizzz", "x");
    std::string terms;
    // Ends as 32 terms in 118 bytes, so the cases built on it test the term count and stay far
    // below the byte limit.
    for (int i = 0; i < 32; ++i) terms += fmt::format("w{} ", i);
    struct Case {
        std::string query;
        bool refused;
    };
    // Each limit is tried on both sides: 1024 bytes pass and 1025 do not, 32 terms pass and 33 do
    // not. The case with NULs is 1040 bytes long but counts as 1020 once they are dropped.
    const Case cases[] = {
        {std::string(1024, 'q'), false},
        {std::string(1025, 'q'), true},
        {terms, false},
        {terms + "w32", true},
        {"数据" + terms, true},  // a Han run next to letters is a term of its own
        {std::string(1020, 'q') + std::string(20, '\0'), false},  // counted without NULs
        {std::string(10'000'000, 'q'), true},
    };
    for (const auto& c : cases) {
        // Shortened so that a failure in the ten-million-byte case does not flood the log.
        SCOPED_TRACE(c.query.substr(0, 40));
        if (c.refused) {
            EXPECT_EQ(error("search_notes", {{"query", c.query}}), refusal);
        } else {
            EXPECT_TRUE(ok("search_notes", {{"query", c.query}}).is_array());
        }
    }
    // The query is searched whole, not cut at its first NUL.
    auto out = ok("search_notes", {{"query", std::string("kiwi\0zzz", 8)}});
    ASSERT_EQ(out.size(), 1u) << out.dump();
    EXPECT_EQ(out[0]["id"], kiwizzz);
    // Only blanks remain once the NUL is gone, so this is answered like a blank query.
    EXPECT_EQ(ok("search_notes", {{"query", std::string(" \0 ", 3)}}), Json::array());
}

class Dataview : public search_test::SearchTest {
  protected:
    // Keeps the row order, so comparing the titles checks both which rows came back and how they
    // were sorted.
    std::vector<std::string> titles(const nlohmann::ordered_json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["title"].get<std::string>());
        return out;
    }
    // Returns the new row's id, for use as the parent of a subtask. Priority 0 is the most urgent
    // and 2 the least; status 0 is open and 1 done. The update time is the same by default, so it
    // cannot decide the order.
    std::int64_t task(const std::string& title, int priority, int status,
                      std::optional<std::string> due, std::optional<std::int64_t> project = {},
                      std::optional<std::int64_t> parent = {},
                      const std::string& updated = "2024-01-01 00:00:00") {
        return exec(
            "INSERT INTO tasks (title, priority, status, due_date, project_id, parent_task_id, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            title, priority, status, due, project, parent, updated);
    }
};

TEST_F(Dataview, RecentNotesLeaveOutDailyHiddenScratchAndDeleted) {
    auto a = add_note("a", "", "2024-01-01 00:00:01");
    add_note("b", "", "2024-01-01 00:00:03");
    // The four notes to be left out are newer than "a" and "b", so any that slipped through would
    // head the list.
    auto hidden = add_note("hidden", "", "2024-01-02 00:00:00");
    auto daily = add_note("daily", "", "2024-01-02 00:00:00");
    auto scratch = add_note("scratch", "", "2024-01-02 00:00:00");
    auto gone = add_note("gone", "", "2024-01-02 00:00:00");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);
    exec("UPDATE notes SET is_daily = 1 WHERE id = ?1", daily);
    exec("UPDATE notes SET is_scratch = 1 WHERE id = ?1", scratch);
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", gone);
    // Encryption does not remove a note from this list: "a" is still expected below.
    exec("UPDATE notes SET is_encrypted = 1 WHERE id = ?1", a);
    auto rows = ok("dataview_recent_notes");
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"b", "a"}));
    // Comparing the dumped text fixes key order and the explicit nulls too. Doubled braces are
    // fmt's escape for literal ones.
    EXPECT_EQ(rows[1].dump(), fmt::format(R"({{"title":"a","subtitle":null,"linkKind":"note",)"
                                          R"("linkId":{},"updatedAt":"2024-01-01 00:00:01",)"
                                          R"("extra":null}})",
                                          a));
}

TEST_F(Dataview, LimitIsClampedToOneThroughTwoHundred) {
    {
        // The guard's scope ends before the first command, which needs the lock itself.
        auto g = velmora::database::lock_conn(db());
        ASSERT_TRUE((*g)->exec_batch("BEGIN").has_value());
        for (int i = 0; i < 210; ++i)
            ASSERT_TRUE(
                (*g)->execute("INSERT INTO notes (title, content) VALUES ('n', '')").has_value());
        ASSERT_TRUE((*g)->exec_batch("COMMIT").has_value());
    }
    EXPECT_EQ(ok("dataview_recent_notes").size(), 20u);
    EXPECT_EQ(ok("dataview_recent_notes", {{"limit", nullptr}}).size(), 20u);
    // Zero and negative limits are raised to 1 here, whereas search_notes answers nothing for 0.
    EXPECT_EQ(ok("dataview_recent_notes", {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok("dataview_recent_notes", {{"limit", -5}}).size(), 1u);
    EXPECT_EQ(ok("dataview_recent_notes", {{"limit", 500}}).size(), 200u);
    EXPECT_EQ(error("dataview_recent_notes", {{"limit", "5"}})
                  .rfind("invalid args `limit` for command `dataview_recent_notes`: ", 0),
              0u);
}

TEST_F(Dataview, NotesByTagTrimsAndComparesExactly) {
    auto work = add_tag("工作"), child = add_tag("工作/子", work), upper = add_tag("Work");
    auto a = add_note("a", "", "2024-01-01 00:00:01"), b = add_note("b", "", "2024-01-01 00:00:02");
    auto c = add_note("c", "");
    tag_note(a, work);
    tag_note(b, work);
    // Note "c" carries only the child tag and "Work", so its absence below shows that a parent tag
    // does not take in its children's notes.
    tag_note(c, child);
    tag_note(c, upper);
    EXPECT_EQ(titles(ok("dataview_notes_by_tag", {{"tag", "  工作 "}})),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ok("dataview_notes_by_tag", {{"tag", "work"}}), Json::array());
    // A tag that is blank after trimming is an error, while an unknown tag is just an empty list.
    EXPECT_EQ(error("dataview_notes_by_tag", {{"tag", " \u3000 "}}), "参数无效: 标签名不能为空");
    EXPECT_EQ(error("dataview_notes_by_tag", Json::object()),
              "invalid args `tag` for command `dataview_notes_by_tag`: command "
              "dataview_notes_by_tag missing required key tag");
}

TEST_F(Dataview, NotesByFolderReachesEveryLevelBelow) {
    auto top = add_folder("top"), mid = add_folder("mid", top), low = add_folder("low", mid);
    auto other = add_folder("other");
    add_note(
        {.title = "top", .content = "", .updated_at = "2024-01-01 00:00:01", .folder_id = top});
    add_note(
        {.title = "low", .content = "", .updated_at = "2024-01-01 00:00:03", .folder_id = low});
    add_note({.title = "else", .content = "", .folder_id = other});
    // Sits inside the tree, between "top" and "low", so only its daily flag can keep it out.
    auto daily = add_note({.title = "daily", .content = "", .folder_id = mid});
    exec("UPDATE notes SET is_daily = 1 WHERE id = ?1", daily);
    EXPECT_EQ(titles(ok("dataview_notes_by_folder", {{"folderId", top}})),
              (std::vector<std::string>{"low", "top"}));
    EXPECT_EQ(ok("dataview_notes_by_folder", {{"folderId", 9999}}), Json::array());
    EXPECT_EQ(error("dataview_notes_by_folder", {{"folderId", "1"}})
                  .rfind("invalid args `folderId` for command `dataview_notes_by_folder`: ", 0),
              0u);
}

TEST_F(Dataview, PendingTasksByUrgencyThenDueDate) {
    auto parent = task("later", 1, 0, std::nullopt);
    // Urgent and due earliest, so it would come first if subtasks were listed.
    task("sub", 0, 0, "2024-01-01", {}, parent);
    task("urgent", 0, 0, "2024-06-01");
    task("urgent undated", 0, 0, std::nullopt);
    task("urgent early", 0, 0, "2024-05-01");
    task("low", 2, 0, "2024-01-01");
    task("done", 0, 1, "2024-01-01");
    auto rows = ok("dataview_pending_tasks");
    // Priority outranks the date: "low" is due before the others and still comes last. Undated
    // tasks follow dated ones of the same priority, although SQLite puts NULL first in an
    // ascending sort unless told otherwise.
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"urgent early", "urgent", "urgent undated",
                                                      "later", "low"}));
    EXPECT_EQ(rows[1]["subtitle"], "紧急 · 2024-06-01");
    EXPECT_EQ(rows[2]["subtitle"], "紧急");
    EXPECT_EQ(rows[3]["subtitle"], "一般");
    EXPECT_EQ(rows[4]["subtitle"], "不急 · 2024-01-01");
    EXPECT_EQ(rows[0]["linkKind"], "task");
}

TEST_F(Dataview, ProjectTasksOpenBeforeDone) {
    auto project = exec("INSERT INTO projects (name) VALUES ('p')");
    task("done dated", 1, 1, "2024-01-01", project);
    task("open undated", 1, 0, std::nullopt, project);
    task("open dated", 1, 0, "2024-03-01", project);
    auto parent = task("done undated", 1, 1, std::nullopt, project);
    task("sub", 1, 0, "2024-01-01", project, parent);
    task("elsewhere", 1, 0, "2024-01-01");
    auto rows = ok("dataview_tasks_by_project", {{"projectId", project}, {"limit", 10}});
    // Status is compared before the due date, so "open undated" precedes "done dated"; within each
    // status the undated task is last. The subtask is left out although it belongs to the project.
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"open dated", "open undated", "done dated",
                                                      "done undated"}));
    EXPECT_EQ(rows[0]["subtitle"], "进行中 · 2024-03-01");
    EXPECT_EQ(rows[2]["subtitle"], "已完成 · 2024-01-01");
    EXPECT_EQ(rows[3]["subtitle"], "已完成");
    EXPECT_EQ(ok("dataview_tasks_by_project", {{"projectId", 424242}}), Json::array());
    EXPECT_EQ(error("dataview_tasks_by_project", Json::object()),
              "invalid args `projectId` for command `dataview_tasks_by_project`: command "
              "dataview_tasks_by_project missing required key projectId");
}

TEST_F(Dataview, PoisonedLockFailsEveryList) {
    poison_db();
    // Every command gets valid arguments, so the error can come only from the lock and not from
    // argument parsing.
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"dataview_recent_notes", Json::object()},
             {"dataview_notes_by_tag", {{"tag", "x"}}},
             {"dataview_notes_by_folder", {{"folderId", 1}}},
             {"dataview_pending_tasks", Json::object()},
             {"dataview_tasks_by_project", {{"projectId", 1}}}}) {
        EXPECT_EQ(error(command, args), "poisoned lock: another task failed inside") << command;
    }
}

}  // namespace
