// The repetition check and the link insert: messages in their order, the
// weekday pieces as the user wrote them, and links stored as given.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/tasks.h"
#include "writes_fixture.h"

namespace {

namespace db_tasks = velmora::database::tasks;
using velmora::ErrorKind;

// The expected text leaves out the common prefix "参数无效: ", which the loop adds. Fields without a
// value stand for input that was not sent.
struct RepeatCase {
    const char* what;
    std::optional<std::string> kind;
    std::optional<std::int32_t> interval;
    std::optional<std::string> weekdays;
    std::optional<std::int32_t> count;
    std::string expected;  // "" passes
};

TEST(ValidateRepeat, MessagesInTheirOrder) {
    const auto none = std::nullopt;
    // The checks run in the order kind, interval, weekdays, count, and the first failure decides.
    // "yearly" with 0, "x" and 0 is wrong four times but reports the kind; with "weekly" the
    // interval comes next. A weekday piece that reads as a 32-bit number but lies outside 1 to 7
    // gets the range message, anything else the illegal value message. A wholly blank list passes,
    // but an empty piece between or after commas does not.
    const RepeatCase cases[] = {
        {"nothing given", none, none, none, none, ""},
        {"spaced weekdays", "weekly", 1, " 1 , 3 , 5 ", 1, ""},
        {"ideographic spaces", "weekly", none, "\u30002\u3000,7", none, ""},
        {"repeated weekday", "weekly", none, "3,3", none, ""},
        {"blank list", "weekly", none, " \t\u3000", none, ""},
        {"empty list", "weekly", none, "", none, ""},
        {"plus sign", "weekly", none, "+3", none, ""},
        {"leading zero", "weekly", none, "05", none, ""},
        {"eight", "weekly", none, "1,8", none, "星期值需在 1..=7 范围内: 8"},
        {"minus one", "weekly", none, "-1", none, "星期值需在 1..=7 范围内: -1"},
        {"zero", "weekly", none, "0", none, "星期值需在 1..=7 范围内: 0"},
        {"smallest 32-bit", "weekly", none, "-2147483648", none,
         "星期值需在 1..=7 范围内: -2147483648"},
        {"past 32 bits", "weekly", none, "2147483648", none, "非法的星期值: 2147483648"},
        {"letter", "weekly", none, "1,x", none, "非法的星期值: x"},
        {"piece keeps its space", "weekly", none, "1, x", none, "非法的星期值:  x"},
        {"trailing comma", "weekly", none, "1,3,", none, "非法的星期值: "},
        {"two commas", "weekly", none, "1,,3", none, "非法的星期值: "},
        {"two signs", "weekly", none, "+-3", none, "非法的星期值: +-3"},
        {"sign alone", "weekly", none, "+", none, "非法的星期值: +"},
        {"inner space", "weekly", none, "1 2", none, "非法的星期值: 1 2"},
        {"full-width digit", "weekly", none, "\uff13", none, "非法的星期值: \uff13"},
        {"first bad piece decides", "weekly", none, "9,x", none, "星期值需在 1..=7 范围内: 9"},
        {"kind none still checks weekdays", "none", none, "9", none, "星期值需在 1..=7 范围内: 9"},
        {"no kind still checks weekdays", none, none, "x", none, "非法的星期值: x"},
        {"empty kind", "", none, none, none, "非法的 repeat_kind: "},
        {"capitalised kind", "Daily", none, none, none, "非法的 repeat_kind: Daily"},
        {"kind before interval", "yearly", 0, "x", 0, "非法的 repeat_kind: yearly"},
        {"interval zero", "daily", 0, none, none, "repeat_interval 必须 >= 1"},
        {"interval negative", none, -4, none, none, "repeat_interval 必须 >= 1"},
        {"interval before weekdays", "weekly", 0, "x", 0, "repeat_interval 必须 >= 1"},
        {"weekdays before count", "weekly", 1, "8", 0, "星期值需在 1..=7 范围内: 8"},
        {"count zero", "monthly", 1, none, 0, "repeat_count 必须 >= 1"},
        {"count negative", none, none, none, -1, "repeat_count 必须 >= 1"},
    };
    for (const auto& c : cases) {
        auto r = db_tasks::validate_repeat(c.kind, c.interval, c.weekdays, c.count);
        if (c.expected.empty()) {
            // The streamed text is evaluated only on failure, so error() is not called on a result
            // that holds a value.
            EXPECT_TRUE(r) << c.what << ": " << r.error().display();
            continue;
        }
        // This must be fatal, because the lines below read error(), which exists only when the
        // check failed.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.what;
        EXPECT_EQ(r.error().display(), "参数无效: " + c.expected) << c.what;
    }
}

class InsertTaskLink : public tasks_writes_test::TaskWritesTest {
  protected:
    // The guard lives until the return, so the insert runs with the connection locked. A failed
    // lock comes back through the same result type as a failed insert.
    velmora::Result<std::int64_t> insert(std::int64_t task, db_tasks::TaskLinkInput link) {
        auto guard = velmora::database::lock_conn(*state_->db);
        if (!guard) return std::unexpected(guard.error());
        return db_tasks::insert_task_link(guard->conn(), task, link);
    }
};

TEST_F(InsertTaskLink, RefusesBadKindsAndBlankTargetsAndStoresTheRestAsGiven) {
    auto task = exec("INSERT INTO tasks (title) VALUES ('t')");
    // Kinds are compared exactly: another case or a leading space makes "url" unknown, and the
    // message repeats the text unchanged.
    for (const char* kind : {"URL", "file", "", " url"}) {
        auto r = insert(task, {kind, "https://a", std::nullopt});
        ASSERT_FALSE(r) << kind;
        EXPECT_EQ(r.error().display(), std::string("参数无效: 非法的关联类型: ") + kind);
    }
    // The kind is valid here, so the blank target is the only reason to refuse. Ideographic spaces
    // and tabs count as blank.
    for (const char* target : {"", "   ", "\u3000\t"}) {
        auto r = insert(task, {"path", target, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "参数无效: 关联目标不能为空");
    }
    // None of the seven refusals above may leave a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 0);

    // Trimming serves only the blank test; the target keeps its outer spaces when stored.
    auto r = insert(task, {"url", "  https://a  ", std::nullopt});
    ASSERT_TRUE(r) << r.error().display();
    // This is the first row in the table, so its id is 1.
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(value<std::string>("SELECT target FROM task_links"), "  https://a  ");
    EXPECT_EQ(value<std::optional<std::string>>("SELECT label FROM task_links"), std::nullopt);

    // No task has this id, and the input is otherwise valid. The refusal comes from the foreign
    // key during the insert, hence the database kind instead of invalid input. SQLite enforces
    // this only on connections with foreign keys switched on.
    auto orphan = insert(task + 100, {"note", "7", "标题"});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
    EXPECT_EQ(orphan.error().display(), "数据库错误: FOREIGN KEY constraint failed");
}

}  // namespace
