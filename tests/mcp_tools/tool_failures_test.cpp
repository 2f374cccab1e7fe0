// Every tool's answer to a database it cannot use: a poisoned lock, a
// connection released to an empty in-memory database, and a database file
// without the tables.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/shared_connection.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Runs one table of tool calls against a connection broken in three different ways and checks the
// error each tool returns. Every test gets a new fixture, damages the connection held in ctx_
// first, and only then walks the table through fails(). The calls share that one damaged
// connection, so the fault has to outlast each failing call. The code is the internal one in all
// three cases, and only the message tells the faults apart.
struct ToolCall {
    const char* name;
    vl_core::ToolHandler tool;
    // Arguments the tool must accept as they are: a call refused over its arguments would never
    // reach the database, and the message checks would fail.
    json args;
    // Used only by the test with missing tables; lock and release errors are compared whole and
    // carry no prefix.
    const char* db_error_prefix;
};

// Tools without a required argument get an empty object. get_note is listed twice because its
// lookups by id and by stable id report under different prefixes.
std::vector<ToolCall> all_calls() {
    return {
        {"search_notes", tools::search_notes, {{"query", "x"}}, "fts: "},
        {"get_note", tools::get_note, {{"id", 1}}, "fetch_note: "},
        {"get_note by stable id", tools::get_note, {{"stable_id", "u"}}, "查 stable_id: "},
        {"list_recent_notes", tools::list_recent_notes, json::object(), "list_recent: "},
        {"list_daily_notes", tools::list_daily_notes, json::object(), "list_daily: "},
        {"create_note", tools::create_note, {{"title", "t"}, {"content", ""}}, "create_note: "},
        {"update_note", tools::update_note, {{"id", 1}, {"title", "t"}}, "update_note: "},
        {"delete_note", tools::delete_note, {{"id", 1}}, "delete_note: "},
        {"restore_note_from_trash", tools::restore_note_from_trash, {{"id", 1}}, "restore: "},
        {"list_trash", tools::list_trash, json::object(), "list_trash: "},
        {"move_notes_batch", tools::move_notes_batch, {{"ids", {1}}}, "move_notes_batch: "},
        {"list_folders", tools::list_folders, json::object(), "list_folders: "},
        {"list_notes_by_folder", tools::list_notes_by_folder, json::object(),
         "list_notes_by_folder: "},
        {"create_folder", tools::create_folder, {{"name", "n"}}, "create_folder: "},
        {"rename_folder", tools::rename_folder, {{"id", 1}, {"name", "n"}}, "rename_folder: "},
        {"move_folder", tools::move_folder, {{"id", 1}}, "move_folder: "},
        {"reorder_folders", tools::reorder_folders, {{"ordered_ids", {1}}}, "reorder_folders: "},
        {"list_tags", tools::list_tags, json::object(), "list_tags: "},
        {"search_by_tag", tools::search_by_tag, {{"tag", "t"}}, "search_by_tag: "},
        {"get_backlinks", tools::get_backlinks, {{"id", 1}}, "get_backlinks: "},
        {"add_tag_to_note", tools::add_tag_to_note, {{"note_id", 1}, {"tag", "t"}}, "add_tag: "},
        {"remove_tag_from_note",
         tools::remove_tag_from_note,
         {{"note_id", 1}, {"tag", "t"}},
         "remove_tag: "},
        {"list_templates", tools::list_templates, json::object(), "list_templates: "},
        {"create_note_from_template",
         tools::create_note_from_template,
         {{"template_id", 1}},
         "create_note_from_template: "},
        {"list_tasks", tools::list_tasks, json::object(), "list_tasks: "},
        {"list_subtasks", tools::list_subtasks, {{"parent_task_id", 1}}, "list_subtasks: "},
        {"create_task", tools::create_task, {{"title", "t"}}, "create_task: "},
        {"update_task", tools::update_task, {{"id", 1}, {"title", "t"}}, "update_task: "},
        {"list_prompts", tools::list_prompts, json::object(), "list_prompts: "},
        {"get_prompt", tools::get_prompt, {{"id", 1}}, "get_prompt: "},
    };
}

class ToolFailures : public ToolTest {};

TEST_F(ToolFailures, PoisonedLockFailsEveryCallThatReachesTheDatabase) {
    poison_tool_lock();
    for (const auto& c : all_calls()) {
        // If a tool succeeds, fails() records that and returns a default Error, so the loop still
        // goes on to the remaining tools.
        auto e = fails(c.tool, c.args);
        EXPECT_EQ(e.code, vl_core::kInternalError) << c.name;
        EXPECT_EQ(e.message, "db lock: poisoned lock: another task failed inside") << c.name;
    }
}

TEST_F(ToolFailures, AReleasedConnectionIsNamedNotServedAsAnEmptyDatabase) {
    // Asserted, not expected: with the release undone, the loop would run the delete and update
    // calls on a working database.
    ASSERT_TRUE(vl_core::release_connection(ctx_.connection));
    for (const auto& c : all_calls()) {
        auto e = fails(c.tool, c.args);
        EXPECT_EQ(e.code, vl_core::kInternalError) << c.name;
        EXPECT_EQ(e.message, vl_core::kReleasedConnectionText) << c.name;
    }
}

TEST_F(ToolFailures, DatabaseErrorsCarryEachToolsPrefix) {
    {
        // A database file of its own, without a single table.
        auto bare = vl_core::sql::Connection::open(dir_.file("bare.db"),
                                                   vl_core::sql::kOpenReadWriteCreate);
        // Must come before the dereference below, which needs an open connection. The assignment
        // then swaps the connection inside the shared lock, so ctx_ keeps its pointer and every
        // tool sees the bare file.
        ASSERT_TRUE(bare);
        **ctx_.connection->lock() = std::move(*bare);
    }
    for (const auto& c : all_calls()) {
        auto e = fails(c.tool, c.args);
        EXPECT_EQ(e.code, vl_core::kInternalError) << c.name;
        // Searching backwards from position 0 can match only at the start, so 0 means the message
        // begins with the prefix.
        EXPECT_EQ(e.message.rfind(c.db_error_prefix, 0), 0u) << c.name << ": " << e.message;
        // SQLite's own wording, which shows that the tool passes the cause on behind its prefix.
        EXPECT_NE(e.message.find("no such table"), std::string::npos)
            << c.name << ": " << e.message;
    }
}

}  // namespace
