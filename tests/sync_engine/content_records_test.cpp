// The pull's content step on a real database file: task categories,
// projects, tasks, flashcards, review logs, prompt and note templates as
// the comparison hands them over, with their failure lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_fixture.h"
#include "database/app_config.h"
#include "database/sync_content.h"
#include "db_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/manifest_diff.h"
#include "services/sync_v1/pull_content.h"

namespace {

namespace m = velmora::services::sync_v1::manifest;
namespace pull = velmora::services::sync_v1::pull;

// Tests call the pull's apply functions on the fixture's database db_, then read the tables back
// with SQL and compare the rows as text. The builder functions after the class make manifest
// entries with fixed values, so an expected row can be traced to its entry by hand. Failure lines
// from all calls within a test gather in errors_, so a test that applies twice checks both runs
// with one look. Stable uuids tie an entry to its local row, while links between tables are local
// row ids, which is why the checks join back to stable_uuid.
class ContentRecordsTest : public test_support::DbTest {
  protected:
    // Every row of a query as "a|b|c" lines, NULL as "∅".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto guard = velmora::database::lock_conn(*db_);
        EXPECT_TRUE(guard);
        auto done = (*guard)->for_each_row(
            sql, [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                std::string line;
                for (int i = 0; i < row.column_count(); ++i) {
                    if (i > 0) line += "|";
                    // The column type is checked first so that NULL and an empty string stay
                    // apart: a task with an empty repeat_kind reads "updated||0", a project
                    // without a description reads "|∅|".
                    line += row.column_type(i) == SQLITE_NULL ? std::string("∅")
                                                              : std::string(row.column_bytes(i));
                }
                out.push_back(std::move(line));
                return {};
            });
        EXPECT_TRUE(done) << sql;
        return out;
    }
    std::string row(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() ? "<none>" : all.front();
    }
    std::vector<std::string> errors_;
};

// Without a parent argument the entry is a top-level category. The icon stays unset, so a category
// written from it shows "∅" in that column.
m::TaskCategoryManifestEntry category(std::string uuid, std::string name,
                                      std::optional<std::string> parent = std::nullopt) {
    m::TaskCategoryManifestEntry e;
    e.stable_id = std::move(uuid);
    e.name = std::move(name);
    e.color = "#123456";
    e.parent_stable_id = std::move(parent);
    return e;
}

// The entry carries one time, updated_at. A project that is new here gets it as its creation time
// too, so the same value is expected in both columns.
m::ProjectManifestEntry project(std::string uuid, std::string name, std::string color = "#222") {
    m::ProjectManifestEntry e;
    e.stable_id = std::move(uuid);
    e.name = std::move(name);
    e.color = std::move(color);
    e.updated_at = "2024-03-01 10:00:00";
    e.sort_order = 3;
    return e;
}

// The repetition values are already those a new task gets by default. A test of the defaults has
// to clear them first, or it would pass without them being applied.
m::TaskManifestEntry task(std::string uuid, std::string title) {
    m::TaskManifestEntry e;
    e.stable_id = std::move(uuid);
    e.title = std::move(title);
    e.updated_at = "2024-03-02 11:00:00";
    e.kanban_stage = "todo";
    e.repeat_kind = "none";
    e.repeat_interval = 1;
    e.priority = 2;
    return e;
}

// The schedule (due in April 2024, 4 reps, no last_review) differs from the local rows in the card
// test (due in 2030, 9 reps), so the result shows which side's schedule was kept.
m::CardManifestEntry card(std::string uuid, std::string front) {
    m::CardManifestEntry e;
    e.stable_id = std::move(uuid);
    e.front = std::move(front);
    e.back = "back";
    e.deck = "deck";
    e.due = "2024-04-01 00:00:00";
    e.updated_at = "2024-03-03 12:00:00";
    e.stability = 2.5;
    e.reps = 4;
    return e;
}

// The card may stay empty where the log is never meant to be stored, as in the lock failure test.
m::CardReviewLogManifestEntry review_log(std::string uuid, std::string card = {}) {
    m::CardReviewLogManifestEntry e;
    e.stable_id = std::move(uuid);
    e.card_uuid = std::move(card);
    return e;
}

m::PromptManifestEntry prompt_entry(std::string uuid, std::string title, std::string text = {}) {
    m::PromptManifestEntry e;
    e.stable_id = std::move(uuid);
    e.title = std::move(title);
    e.prompt = std::move(text);
    return e;
}

m::NoteTemplateManifestEntry note_template(std::string uuid, std::string name) {
    m::NoteTemplateManifestEntry e;
    e.stable_id = std::move(uuid);
    e.name = std::move(name);
    return e;
}

TEST_F(ContentRecordsTest, CategoryParentsAreLinkedWhateverTheOrder) {
    // A local category with a parent that the remote no longer knows.
    std::int64_t old_parent =
        exec("INSERT INTO task_categories (name, stable_uuid) VALUES ('old', 'c-old')");
    exec(
        "INSERT INTO task_categories (name, stable_uuid, parent_id) VALUES ('orphan', 'c-orphan', "
        "?1)",
        old_parent);
    // Linking while inserting would fail for c-child, whose parent row does not exist yet; the
    // links can only be resolved once the whole list is written. c-orphan names an unknown parent
    // and must also lose its present link to c-old.
    const std::vector<m::TaskCategoryManifestEntry> list = {
        category("c-child", "child", "c-parent"),  // before its parent
        category("c-parent", "parent"),
        category("c-orphan", "orphan2", "c-nowhere"),
        category("c-self", "self", "c-self"),
        category("c-x", "x", "c-y"),  // x and y name each other
        category("c-y", "y", "c-x"),
    };
    pull::apply_task_categories(*db_, list, errors_);
    EXPECT_TRUE(errors_.empty()) << errors_.front();

    auto parent_uuid = [&](const std::string& uuid) {
        return row(
            "SELECT COALESCE(p.stable_uuid, '-') FROM task_categories c LEFT JOIN "
            "task_categories p ON p.id = c.parent_id WHERE c.stable_uuid = '" +
            uuid + "'");
    };
    EXPECT_EQ(parent_uuid("c-child"), "c-parent");
    EXPECT_EQ(parent_uuid("c-parent"), "-");
    EXPECT_EQ(parent_uuid("c-orphan"), "-");
    EXPECT_EQ(parent_uuid("c-self"), "-");
    // The first link stands; the second would close a loop and is dropped.
    EXPECT_EQ(parent_uuid("c-x"), "c-y");
    EXPECT_EQ(parent_uuid("c-y"), "-");
    // Losing the parent does not hold back the rest of the update: the name changes from "orphan"
    // to "orphan2" and the colour is taken over.
    EXPECT_EQ(row("SELECT name, color, icon FROM task_categories WHERE stable_uuid = 'c-orphan'"),
              "orphan2|#123456|∅");
}

TEST_F(ContentRecordsTest, ATakenCategoryNameIsOneLineAndTheRestGoesOn) {
    exec(
        "INSERT INTO task_categories (name, stable_uuid, icon) VALUES ('Work', 'local-work', 'i')");
    exec("INSERT INTO task_categories (name, stable_uuid) VALUES ('Home', 'c-home')");
    // Both ways to hit a taken name are covered: remote-work is new here and would be created as a
    // second "Work", and c-home exists and would be renamed to it. c-new comes last to show that
    // the loop goes on after a failure.
    pull::apply_task_categories(*db_,
                                std::vector{category("remote-work", "Work"),
                                            category("c-home", "Work"), category("c-new", "New")},
                                errors_);
    EXPECT_EQ(errors_, (std::vector<std::string>{
                           "创建本地任务分类 Work 失败: 参数无效: 分类名称「Work」已存在",
                           "更新本地任务分类 Work 失败: 参数无效: 分类名称「Work」已存在"}));
    EXPECT_EQ(row("SELECT name FROM task_categories WHERE stable_uuid = 'c-new'"), "New");
    // The refused rename leaves the row as it was, not half updated.
    EXPECT_EQ(row("SELECT name FROM task_categories WHERE stable_uuid = 'c-home'"), "Home");
}

TEST_F(ContentRecordsTest, NewProjectsTrimNamesDefaultColoursAndKeepTombstones) {
    // This project has never existed locally. Its tombstone is still stored, as a row with
    // is_deleted 1 and its archived flag, rather than being skipped.
    auto tomb = project("p-tomb", "Gone");
    tomb.tombstone = true;
    tomb.archived = true;
    pull::apply_projects(
        *db_,
        std::vector{project("p-trim", "  Trimmed  ", " #abc "),
                    project("p-empty", "Empty colour", ""),
                    project("p-blank", "Blank colour", "  \t"), project("p-noname", "   "), tomb},
        errors_);
    // The five spaces are the three of the name itself between the two that the message puts
    // around it: the line quotes the name as received, before trimming.
    EXPECT_EQ(errors_,
              std::vector<std::string>{"创建本地项目     失败: 参数无效: 项目名称不能为空"});
    const std::string cols =
        "SELECT name, color, archived, sort_order, is_deleted, created_at, updated_at FROM "
        "projects WHERE stable_uuid = ";
    // Trimming a colour only decides whether it is blank: " #abc " is stored with its spaces,
    // while "" and "  \t" fall back to #1677ff. The name, in contrast, is stored trimmed.
    EXPECT_EQ(row(cols + "'p-trim'"),
              "Trimmed| #abc |0|3|0|2024-03-01 10:00:00|2024-03-01 10:00:00");
    EXPECT_EQ(row(cols + "'p-empty'"),
              "Empty colour|#1677ff|0|3|0|2024-03-01 10:00:00|2024-03-01 10:00:00");
    EXPECT_EQ(row(cols + "'p-blank'"),
              "Blank colour|#1677ff|0|3|0|2024-03-01 10:00:00|2024-03-01 10:00:00");
    EXPECT_EQ(row(cols + "'p-noname'"), "<none>");
    EXPECT_EQ(row(cols + "'p-tomb'"), "Gone|#222|1|3|1|2024-03-01 10:00:00|2024-03-01 10:00:00");
}

TEST_F(ContentRecordsTest, AnUpdatedProjectTakesTheRemoteValuesAndKeepsItsCreationTime) {
    exec(
        "INSERT INTO projects (name, stable_uuid, created_at, updated_at, description) VALUES "
        "('Old', 'p-1', '2020-01-01 00:00:00', '2020-01-01 00:00:00', 'd')");
    // The entry has no description, so the local 'd' is expected to become NULL: an update
    // overwrites with missing values too. The blank colour still gets the default.
    auto e = project("p-1", "   ", "");
    e.start_date = "2024-01-01";
    pull::apply_projects(*db_, std::vector{e}, errors_);
    EXPECT_TRUE(errors_.empty());
    // The update has no blank-name rule: the trimmed name is written empty.
    EXPECT_EQ(row("SELECT name, description, color, start_date, created_at, updated_at FROM "
                  "projects WHERE stable_uuid = 'p-1'"),
              "|∅|#1677ff|2024-01-01|2020-01-01 00:00:00|2024-03-01 10:00:00");
}

TEST_F(ContentRecordsTest, TasksFindCategoriesAndProjectsOfTheSameRunAndTheirParents) {
    exec(
        "INSERT INTO tasks (title, stable_uuid, repeat_kind, repeat_interval, parent_task_id) "
        "VALUES ('local', 't-existing', 'daily', 3, NULL)");
    // Going through apply_content_records matters here: categories and projects have to be written
    // before tasks, or c-1 and p-1 would not resolve to row ids.
    m::ManifestDiff diff;
    diff.task_categories_to_pull = {category("c-1", "Cat")};
    diff.projects_to_pull = {project("p-1", "Proj")};
    // The child stands before its parent in the list, so its parent link can only be set after
    // both rows exist.
    auto child = task("t-child", "child");
    child.parent_task_uuid = "t-parent";
    child.project_uuid = "p-1";
    child.category_uuid = "c-1";
    child.repeat_kind = "";
    child.repeat_interval = 0;
    auto parent = task("t-parent", "parent");
    auto lost = task("t-lost", "lost");
    // Missing links are treated differently: the unknown parent yields an error line, while the
    // unknown project is left NULL without one. The task itself is stored in either case.
    lost.parent_task_uuid = "t-nowhere";
    lost.project_uuid = "p-nowhere";
    auto existing = task("t-existing", "updated");
    // The same blank repetition as for t-child, but on a row that already holds 'daily' and 3, so
    // the create and update paths can be told apart.
    existing.repeat_kind = "";
    existing.repeat_interval = 0;
    existing.parent_task_uuid = "t-parent";
    diff.tasks_to_pull = {child, parent, lost, existing};
    pull::apply_content_records(*db_, diff, errors_);

    EXPECT_EQ(errors_, std::vector<std::string>{
                           "任务 lost 的父任务 UUID t-nowhere 本地未找到（同批未拉到？）"});
    const std::string cols =
        "SELECT t.title, t.repeat_kind, t.repeat_interval, c.stable_uuid, p.stable_uuid, "
        "pt.stable_uuid, t.created_at, t.updated_at FROM tasks t "
        "LEFT JOIN task_categories c ON c.id = t.category_id "
        "LEFT JOIN projects p ON p.id = t.project_id "
        "LEFT JOIN tasks pt ON pt.id = t.parent_task_id WHERE t.stable_uuid = ";
    // A new task gets the editor's repetition defaults...
    EXPECT_EQ(row(cols + "'t-child'"),
              "child|none|1|c-1|p-1|t-parent|2024-03-02 11:00:00|2024-03-02 11:00:00");
    EXPECT_EQ(row(cols + "'t-lost'"), "lost|none|1|∅|∅|∅|2024-03-02 11:00:00|2024-03-02 11:00:00");
    // ...an update writes the remote values as they are.
    EXPECT_EQ(row("SELECT title, repeat_kind, repeat_interval, updated_at FROM tasks WHERE "
                  "stable_uuid = 't-existing'"),
              "updated||0|2024-03-02 11:00:00");
}

TEST_F(ContentRecordsTest, RemindersThatHavePassedCountAsGivenAndFutureOnesAreArmed) {
    // The due values below are bare dates without a time of day, so the test sets the hour itself
    // instead of relying on a default.
    velmora::database::app_config::set_value(*db_, "all_day_reminder_time", "09:00");
    const std::string yesterday = value<std::string>("SELECT date('now','localtime','-1 day')");
    // Two days ahead in spite of the variable's name, so the reminder 30 minutes earlier is still
    // to come even if midnight passes while the test runs.
    const std::string tomorrow = value<std::string>("SELECT date('now','localtime','+2 day')");
    // Local rows that exist before the pull, with their reminded marks.
    for (const char* uuid : {"past-unmarked", "future-marked", "done", "no-reminder"})
        exec("INSERT INTO tasks (title, stable_uuid) VALUES (?1, ?1)", std::string(uuid));
    exec(
        "INSERT INTO tasks (title, stable_uuid, reminded_at) VALUES ('past-marked', "
        "'past-marked', '2000-01-01 00:00:00')");
    // future-marked has to lose this old mark, or its reminder would never be given; the other two
    // have to keep theirs.
    exec(
        "UPDATE tasks SET reminded_at = '2000-01-01 00:00:00' WHERE stable_uuid IN "
        "('future-marked', 'done', 'no-reminder')");
    // The local value of 5 minutes differs from the 30 in the tombstone entry, so a reminder
    // column that was touched would show.
    exec(
        "INSERT INTO tasks (title, stable_uuid, reminded_at, remind_before_minutes) VALUES "
        "('tomb', 'tomb', '2000-01-01 00:00:00', 5)");

    auto with = [&](const char* uuid, const std::string& due, std::optional<int> minutes,
                    int status = 0) {
        auto e = task(uuid, uuid);
        e.due_date = due;
        e.remind_before_minutes = minutes;
        e.status = status;
        return e;
    };
    auto tomb = with("tomb", yesterday, 30);
    tomb.tombstone = true;
    // Taken before and after the call because the mark is the current time and cannot be known
    // exactly. All three are "YYYY-MM-DD HH:MM:SS" in local time, a form that sorts as text in
    // time order.
    const std::string before = value<std::string>("SELECT datetime('now','localtime')");
    pull::apply_tasks(
        *db_,
        std::vector{with("past-unmarked", yesterday, 30), with("past-marked", yesterday, 30),
                    with("future-marked", tomorrow, 30), with("done", yesterday, 30, 1),
                    with("no-reminder", yesterday, std::nullopt), tomb},
        errors_);
    EXPECT_TRUE(errors_.empty());
    auto mark = [&](const char* uuid) {
        return row(std::string("SELECT COALESCE(reminded_at, 'NULL'), "
                               "COALESCE(remind_before_minutes, 'NULL') FROM tasks WHERE "
                               "stable_uuid = '") +
                   uuid + "'");
    };
    const std::string after = value<std::string>("SELECT datetime('now','localtime')");
    const std::string marked = mark("past-unmarked");
    // The timestamp is 19 characters long, so the remainder starts at the separator before the
    // minutes.
    EXPECT_EQ(marked.substr(19), "|30");
    EXPECT_LE(before, marked.substr(0, 19));
    EXPECT_GE(after, marked.substr(0, 19));
    // A reminder already counted as given keeps its first mark; only a NULL mark is filled in.
    EXPECT_EQ(mark("past-marked"), "2000-01-01 00:00:00|30");
    EXPECT_EQ(mark("future-marked"), "NULL|30");
    EXPECT_EQ(mark("done"), "2000-01-01 00:00:00|30");
    EXPECT_EQ(mark("no-reminder"), "2000-01-01 00:00:00|NULL");
    // Pass 2 leaves tombstones alone.
    EXPECT_EQ(mark("tomb"), "2000-01-01 00:00:00|5");
}

TEST_F(ContentRecordsTest, CardsKeepTheLaterReviewScheduleAndLinkTheirNotes) {
    exec("INSERT INTO notes (title, content, stable_uuid) VALUES ('n', 'c', 'note-1')");
    exec(
        "INSERT INTO cards (stable_uuid, front, back, due, reps, last_review, updated_at) VALUES "
        "('reviewed-here', 'f', 'b', '2030-01-01 00:00:00', 9, '2024-05-01 00:00:00', 'x')");
    exec(
        "INSERT INTO cards (stable_uuid, front, back, due, reps, last_review) VALUES "
        "('never-remote', 'f', 'b', '2030-01-01 00:00:00', 9, '2024-05-01 00:00:00')");
    exec(
        "INSERT INTO cards (stable_uuid, front, back, due, reps) VALUES "
        "('reviewed-there', 'f', 'b', '2030-01-01 00:00:00', 9)");

    // The local review of 1 May is later than the remote one of 1 April, so due, reps and
    // last_review stay local. Front, deck, note link and updated_at still come from the remote
    // entry.
    auto here = card("reviewed-here", "front 1");
    here.last_review = "2024-04-01 00:00:00";
    here.note_uuid = "note-1";
    // The remote card was never reviewed, so any local review counts as later and the local
    // schedule stays.
    auto never = card("never-remote", "front 2");
    // The reverse case: only the remote side has a review, so due and reps change from 2030 and 9
    // to April 2024 and 4. Its note is unknown here, which leaves the link NULL without an error
    // line.
    auto there = card("reviewed-there", "front 3");
    there.last_review = "2024-04-01 00:00:00";
    there.note_uuid = "note-absent";
    // A deleted card that this device never had is inserted as a deleted row, like the project
    // tombstone above.
    auto fresh = card("new-deleted", "front 4");
    fresh.tombstone = true;
    pull::apply_cards(*db_, std::vector{here, never, there, fresh}, errors_);
    EXPECT_TRUE(errors_.empty());

    const std::string cols =
        "SELECT c.front, c.deck, n.stable_uuid, c.due, c.reps, c.last_review, c.is_deleted, "
        "c.updated_at FROM cards c LEFT JOIN notes n ON n.id = c.note_id WHERE c.stable_uuid = ";
    EXPECT_EQ(
        row(cols + "'reviewed-here'"),
        "front 1|deck|note-1|2030-01-01 00:00:00|9|2024-05-01 00:00:00|0|2024-03-03 12:00:00");
    EXPECT_EQ(row(cols + "'never-remote'"),
              "front 2|deck|∅|2030-01-01 00:00:00|9|2024-05-01 00:00:00|0|2024-03-03 12:00:00");
    EXPECT_EQ(row(cols + "'reviewed-there'"),
              "front 3|deck|∅|2024-04-01 00:00:00|4|2024-04-01 00:00:00|0|2024-03-03 12:00:00");
    EXPECT_EQ(row(cols + "'new-deleted'"),
              "front 4|deck|∅|2024-04-01 00:00:00|4|∅|1|2024-03-03 12:00:00");
}

TEST_F(ContentRecordsTest, ReviewLogsAreAddedOnceAndWaitForTheirCard) {
    exec("INSERT INTO cards (stable_uuid, front, back) VALUES ('card-1', 'f', 'b')");
    m::CardReviewLogManifestEntry log;
    log.stable_id = "log-1";
    log.card_uuid = "card-1";
    log.rating = 3;
    log.due = "2024-01-02 00:00:00";
    log.review = "2024-01-01 08:00:00";
    auto waiting = log;
    waiting.stable_id = "log-2";
    // No such card exists here, so this log is neither stored nor reported as an error.
    waiting.card_uuid = "card-later";
    const std::vector logs{log, waiting};
    pull::apply_card_review_logs(*db_, logs, errors_);
    // The second run meets log-1 already stored under the same stable uuid and must neither
    // duplicate it nor report it.
    pull::apply_card_review_logs(*db_, logs, errors_);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(rows("SELECT stable_uuid, rating, review FROM card_review_logs"),
              std::vector<std::string>{"log-1|3|2024-01-01 08:00:00"});
}

TEST_F(ContentRecordsTest, TemplatesAreUpsertedAndTombstonedWithTheRemoteTime) {
    exec("INSERT INTO prompt_templates (stable_uuid, title, prompt) VALUES ('pr-del', 't', 'p')");
    const std::string builtin = value<std::string>(
        "SELECT stable_uuid FROM prompt_templates WHERE is_builtin = 1 ORDER BY id LIMIT 1");
    exec("INSERT INTO note_templates (stable_uuid, name) VALUES ('nt-back', 'old')");
    exec("DELETE FROM note_templates WHERE stable_uuid = 'nt-back'");  // local tombstone

    auto prompt = [](std::string uuid, std::string title) {
        m::PromptManifestEntry e;
        e.stable_id = std::move(uuid);
        e.title = std::move(title);
        e.prompt = "do it";
        e.output_mode = "append";
        e.enabled = true;
        e.updated_at = "2024-06-01 00:00:00";
        return e;
    };
    auto gone = prompt("pr-del", "del");
    gone.tombstone = true;
    // There is no row to delete for this one, but the deletion is still expected to be recorded in
    // sync_tombstones.
    auto never_here = prompt("pr-none", "none");
    never_here.tombstone = true;
    auto coded = prompt("pr-coded", "coded");
    coded.builtin_code = "remote_code";
    // The entry has no builtin_code, unlike pr-coded. Updating the row must not strip its built-in
    // flag or its code.
    auto edited_builtin = prompt(builtin, "edited builtin");
    pull::apply_prompts(*db_, std::vector{gone, never_here, coded, edited_builtin}, errors_);

    m::NoteTemplateManifestEntry back;
    back.stable_id = "nt-back";
    back.name = "back again";
    back.content = "body";
    back.updated_at = "2024-06-02 00:00:00";
    pull::apply_note_templates(*db_, std::vector{back}, errors_);
    EXPECT_TRUE(errors_.empty());

    EXPECT_EQ(row("SELECT COUNT(*) FROM prompt_templates WHERE stable_uuid = 'pr-del'"), "0");
    // The times are those of the remote entries, not of this run. nt-back is absent from the list
    // because bringing the template back removes its tombstone.
    EXPECT_EQ(
        rows("SELECT kind, stable_uuid, deleted_at FROM sync_tombstones ORDER BY stable_uuid"),
        (std::vector<std::string>{"prompt|pr-del|2024-06-01 00:00:00",
                                  "prompt|pr-none|2024-06-01 00:00:00"}));
    EXPECT_EQ(row("SELECT title, is_builtin, builtin_code, enabled, output_mode, updated_at FROM "
                  "prompt_templates WHERE stable_uuid = 'pr-coded'"),
              "coded|1|remote_code|1|append|2024-06-01 00:00:00");
    EXPECT_EQ(row("SELECT title, is_builtin, builtin_code IS NOT NULL FROM prompt_templates "
                  "WHERE stable_uuid = '" +
                  builtin + "'"),
              "edited builtin|1|1");
    EXPECT_EQ(row("SELECT name, content, updated_at FROM note_templates WHERE stable_uuid = "
                  "'nt-back'"),
              "back again|body|2024-06-02 00:00:00");

    // A kind that is not known must come back as an error instead of being taken for one of the
    // template tables.
    auto unknown = velmora::database::sync_content::delete_content_with_tombstone(
        *db_, "folder", "x", "2024-01-01 00:00:00");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "未知的删除记录类型: folder");
}

TEST_F(ContentRecordsTest, EveryKindTurnsALockFailureIntoItsOwnLine) {
    // From here on taking the database lock fails, so each list needs just one entry to produce
    // its line.
    poison();
    m::ManifestDiff diff;
    diff.task_categories_to_pull = {category("c", "Cat")};
    diff.projects_to_pull = {project("p", "Proj")};
    diff.tasks_to_pull = {task("t", "Task")};
    diff.cards_to_pull = {card("k", "Front")};
    diff.card_review_logs_to_pull = {review_log("l")};
    diff.prompts_to_pull = {prompt_entry("pr", "Prompt")};
    diff.note_templates_to_pull = {note_template("nt", "Tpl")};
    pull::apply_content_records(*db_, diff, errors_);
    const std::string e = "poisoned lock: another task failed inside";
    // The order of the lines is the order in which the kinds are applied, and a failing kind does
    // not stop those after it. The line for the review log names no record.
    EXPECT_EQ(errors_,
              (std::vector<std::string>{
                  "查任务分类 UUID 失败 Cat: " + e, "查项目 UUID 失败 Proj: " + e,
                  "查任务 UUID 失败 Task: " + e, "查闪卡失败 Front: " + e, "写入复习记录失败: " + e,
                  "同步提示词 Prompt 失败: " + e, "同步笔记模板 Tpl 失败: " + e}));
}

TEST_F(ContentRecordsTest, ApplyingTheSameListsTwiceEndsAsOnce) {
    exec("INSERT INTO notes (title, content, stable_uuid) VALUES ('n', 'c', 'note-1')");
    m::ManifestDiff diff;
    diff.task_categories_to_pull = {category("c-2", "Child", "c-1"), category("c-1", "Parent")};
    diff.projects_to_pull = {project("p-1", "Proj")};
    auto t1 = task("t-1", "sub");
    t1.parent_task_uuid = "t-2";
    t1.project_uuid = "p-1";
    diff.tasks_to_pull = {t1, task("t-2", "top")};
    auto k = card("k-1", "Front");
    k.note_uuid = "note-1";
    diff.cards_to_pull = {k};
    auto log = review_log("l-1", "k-1");
    log.rating = 2;
    diff.card_review_logs_to_pull = {log};
    diff.prompts_to_pull = {prompt_entry("pr", "P", "x")};
    diff.note_templates_to_pull = {note_template("nt", "T")};

    // Row ids are part of the snapshot, so deleting and reinserting a record would show even with
    // equal contents. The templates that the device creates itself are filtered out by their uuid
    // prefixes.
    auto snapshot = [&] {
        std::vector<std::string> all;
        for (const char* sql :
             {"SELECT id, name, color, icon, sort_order, stable_uuid, parent_id FROM "
              "task_categories ORDER BY id",
              "SELECT * FROM projects ORDER BY id",
              "SELECT id, title, project_id, category_id, parent_task_id, repeat_kind, updated_at, "
              "created_at, reminded_at FROM tasks ORDER BY id",
              "SELECT * FROM cards ORDER BY id", "SELECT * FROM card_review_logs ORDER BY id",
              "SELECT * FROM prompt_templates WHERE stable_uuid NOT LIKE 'builtin:%' ORDER BY id",
              "SELECT * FROM note_templates WHERE stable_uuid NOT LIKE 'preset:%' ORDER BY id",
              "SELECT * FROM sync_tombstones ORDER BY kind, stable_uuid"})
            for (auto& line : rows(sql)) all.push_back(line);
        return all;
    };
    pull::apply_content_records(*db_, diff, errors_);
    const auto once = snapshot();
    // The same diff is applied again, not a newly computed one, so records that were created the
    // first time now go through the update path.
    pull::apply_content_records(*db_, diff, errors_);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(snapshot(), once);
}

}  // namespace

namespace {

// Another device's rows, its manifest, and what this device holds after the
// content step applied the comparison: every record must come out with the
// same manifest entry (content hash and time included), or the next push
// would send it back as a change.
TEST_F(ContentRecordsTest, RecordsOfAnotherDeviceArriveWithTheirManifestEntries) {
    // Declared before the handle, so it is destroyed after it: the database is closed before its
    // directory is removed.
    test_support::TempDir other_dir;
    auto opened = velmora::database::DbHandle::open(other_dir.file("app.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    auto& other = **opened;
    test_support::add_content_records(other);

    namespace mf = velmora::services::sync_v1::manifest;
    auto remote = mf::compute_local_manifest(other, "1.0.0", "other");
    ASSERT_TRUE(remote) << remote.error().display();
    auto here = mf::compute_local_manifest(*db_, "1.0.0", "here");
    ASSERT_TRUE(here) << here.error().display();
    // The local manifest goes first and the remote one second; the to_pull lists of the result
    // hold what this device lacks.
    pull::apply_content_records(*db_, mf::diff_manifests(*here, *remote), errors_);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    // Computed anew from the stored rows, so a value that was changed or dropped on the way in
    // shows up as a different entry.
    auto after = mf::compute_local_manifest(*db_, "1.0.0", "here");
    ASSERT_TRUE(after) << after.error().display();

    test_support::expect_same_content(*after, *remote);
    // Two manifests without content would compare equal as well, so the counts make sure that the
    // fixture's records were really there.
    EXPECT_EQ(remote->tasks.size(), 3u);
    EXPECT_EQ(remote->card_review_logs.size(), 1u);
}

}  // namespace

namespace {

// A remote deletion of a template removes the row for good, so it must only
// win over a local edit that is older than it.
TEST_F(ContentRecordsTest, ATemplateTombstoneDeletesOnlyWhatIsOlderThanIt) {
    // The deletions below are dated 1 June 2024, between the May and the July row of each table.
    exec(
        "INSERT INTO prompt_templates (stable_uuid, title, prompt, updated_at) VALUES "
        "('pr-old', 'old', 'p', '2024-05-01 00:00:00'), "
        "('pr-new', 'edited here', 'p', '2024-07-01 00:00:00')");
    exec(
        "INSERT INTO note_templates (stable_uuid, name, updated_at) VALUES "
        "('nt-old', 'old', '2024-05-01 00:00:00'), ('nt-new', 'edited here', "
        "'2024-07-01 00:00:00')");
    namespace mf = velmora::services::sync_v1::manifest;
    mf::SyncManifestV1 remote;
    for (const char* uuid : {"pr-old", "pr-new"}) {
        auto gone = prompt_entry(uuid, "");
        gone.content_hash = "deleted";
        gone.updated_at = "2024-06-01 00:00:00";
        gone.tombstone = true;
        remote.prompts.push_back(std::move(gone));
    }
    for (const char* uuid : {"nt-old", "nt-new"}) {
        auto gone = note_template(uuid, "");
        gone.content_hash = "deleted";
        gone.updated_at = "2024-06-01 00:00:00";
        gone.tombstone = true;
        remote.note_templates.push_back(std::move(gone));
    }
    auto local = mf::compute_local_manifest(*db_, "1.0.0", "here");
    ASSERT_TRUE(local) << local.error().display();
    // Running the comparison first, rather than handing the tombstones straight to the apply
    // functions, brings the local and remote times into play: May against June deletes the row,
    // July against June keeps it.
    pull::apply_content_records(*db_, mf::diff_manifests(*local, remote), errors_);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(rows("SELECT stable_uuid FROM prompt_templates WHERE stable_uuid LIKE 'pr-%'"),
              std::vector<std::string>{"pr-new"});
    EXPECT_EQ(rows("SELECT stable_uuid FROM note_templates WHERE stable_uuid LIKE 'nt-%'"),
              std::vector<std::string>{"nt-new"});
}

}  // namespace
