// Task lists are answered as JSON text written straight from the records;
// that text must be exactly what the JSON tree of the same records gives.
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/tasks.h"

namespace {

using velmora::database::tasks::Task;
using velmora::database::tasks::TaskLink;
using velmora::util::JsonText;

// The indent of -1 gives compact text, ensure_ascii false leaves Chinese and emoji as raw UTF-8,
// and the replace handler turns invalid bytes into U+FFFD. The default strict handler would throw
// on the "bad \xff" sample instead of giving a text to compare.
std::string tree_text(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(TaskJsonText, StringsAreEscapedLikeTheTree) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and \\ backslash",
        "\b\f\n\r\t",
        "\x01\x1f",
        "\x7f stays",
        "中文 ✓ emoji 😀",
        "slash / stays",
        "bad \xff utf-8 \xc3",
    };
    for (const std::string& text : texts) {
        JsonText out;
        out.value(text);
        EXPECT_EQ(out.text(), tree_text(nlohmann::ordered_json(text))) << text;
    }
}

// The bare task leaves its optional fields unset and the full one fills them, so both branches of
// the writer are held against the tree.
TEST(TaskJsonText, TasksMatchTheirTreeWithAndWithoutOptionalFields) {
    Task bare;
    bare.id = 1;
    bare.title = "bare";
    bare.created_at = bare.updated_at = "2024-01-01 08:00:00";

    Task full = bare;
    // This is 2^53 + 1. A writer that passed ids through a double would print 9007199254740992.
    full.id = 9007199254740993;  // beyond a double's exact range
    full.title = "完整 \"任务\"\n";
    full.description = "";
    // INT_MIN is spelled as a subtraction because 2147483648 alone does not fit an int.
    full.priority = -2147483647 - 1;
    full.important = true;
    full.status = 2;
    full.due_date = "2024-05-10 18:00";
    full.completed_at = "2024-05-10 19:00:00";
    full.remind_before_minutes = -5;
    full.reminded_at = "2024-05-10 17:55:00";
    full.repeat_kind = "weekly";
    full.repeat_interval = 2;
    full.repeat_weekdays = " 1, 3 ";
    full.repeat_until = "2024-12-31";
    full.repeat_count = 2147483647;
    full.repeat_done_count = 3;
    full.source_batch_id = "b";
    full.category_id = 4;
    full.parent_task_id = 5;
    full.kanban_stage = "doing";
    full.project_id = 6;
    full.start_date = "2024-05-01";
    full.stable_uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
    full.is_deleted = true;
    full.subtask_done = 1;
    full.subtask_total = 2;
    full.attachment_count = 3;
    full.snooze_until = "2024-05-10 18:30:00";
    // The two links cover a title that is present and one that is absent.
    full.links = {TaskLink{7, full.id, "note", "12", "标题"},
                  TaskLink{8, full.id, "url", " https://example.org ", std::nullopt}};

    for (const Task& t : {bare, full}) {
        JsonText out;
        velmora::database::tasks::write_json(out, t);
        EXPECT_EQ(out.text(), tree_text(velmora::database::tasks::to_json(t))) << t.title;
    }
    // The bare task comes again after the full one, which shows that separators are right and that
    // nothing from one record leaks into the next.
    const std::vector<Task> list = {bare, full, bare};
    EXPECT_EQ(velmora::database::tasks::to_json_text(list),
              tree_text(velmora::database::tasks::to_json(list)));
    EXPECT_EQ(velmora::database::tasks::to_json_text({}), "[]");
}

}  // namespace
