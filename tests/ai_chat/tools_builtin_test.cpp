// The seven built-in chat tools on a fixture database: limits, scope,
// cleaned snippets, the fixed texts, argument errors and hostile arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat_fixture.h"
#include "db_fixture.h"
#include "services/ai/builtin_tools.h"
#include "services/ai/tool_list.h"
#include "tools_fixture.h"
#include "vl_core/utf8.h"

namespace {

namespace sk = velmora::services::skills;
using nlohmann::json;
using test_support::add_folder;
using test_support::add_note;

// Runs the tools through execute_tool against a fresh database and compares the returned text,
// mostly character for character, because key order and fixed wording are part of the result.
// Tests seed rows with add_note, note_in, exec or the shared fixture helpers, then go through
// call() when a result is expected and fail() when an error is. A missing scope leaves the folders
// open, while a given scope limits them, even when it is empty. The date-dependent task query and
// the argument parser are called directly, past execute_tool.
constexpr std::uint64_t kBudget = 100'000;

class BuiltinToolTest : public test_support::DbTest {
  protected:
    // Records a test failure and returns an empty string if the tool reports an error, so a caller
    // that parses the result as JSON fails as well. The streamed message is evaluated only when
    // the expectation fails, which is why reading out.error() there is valid.
    std::string call(const std::string& name, const std::string& args,
                     std::optional<std::vector<std::int64_t>> scope = std::nullopt,
                     std::uint64_t budget = kBudget) {
        auto out = sk::execute_tool(*db_, name, args, scope, budget);
        EXPECT_TRUE(out.has_value()) << name << " " << args << ": " << out.error().display();
        return out ? *out : "";
    }
    // Mirror of call(): the error text is the result. An unexpected success gives "<ok>", which
    // matches none of the expected texts, so the comparison in the test fails too. The budget is
    // fixed, as these tests look at errors and not at cutting.
    std::string fail(const std::string& name, const std::string& args,
                     std::optional<std::vector<std::int64_t>> scope = std::nullopt) {
        auto out = sk::execute_tool(*db_, name, args, scope, kBudget);
        EXPECT_FALSE(out.has_value()) << name << " " << args << ": " << (out ? *out : "");
        return out ? "<ok>" : out.error().display();
    }
    // The folder is set by a second statement after the insert. Notes made with plain add_note
    // serve as the ones without a folder.
    std::int64_t note_in(std::int64_t folder, const std::string& title,
                         const std::string& content = "") {
        auto id = add_note(*db_, title, content);
        exec("UPDATE notes SET folder_id = ?1 WHERE id = ?2", folder, id);
        return id;
    }
};

TEST_F(BuiltinToolTest, SearchNotesClampsItsLimitAndCleansSnippets) {
    // 25 matching notes are more than the upper limit of 20, so a count of 20 below can only come
    // from the clamp and not from running out of notes.
    for (int i = 0; i < 25; ++i) add_note(*db_, "星期 " + std::to_string(i), "星期计划");
    auto hits = [&](const std::string& args) {
        return json::parse(call("search_notes", args))["hits"].size();
    };
    // A limit left out and a null limit both give the default of 5. Numbers outside the range are
    // pulled in and not refused: 0 becomes 1 and 100 becomes 20.
    EXPECT_EQ(hits(R"({"query":"星期"})"), 5u);
    EXPECT_EQ(hits(R"({"query":"星期","limit":null})"), 5u);
    EXPECT_EQ(hits(R"({"query":"星期","limit":0})"), 1u);
    EXPECT_EQ(hits(R"({"query":"星期","limit":100})"), 20u);
    // Arguments may also come as an array, read by position: first the query, then the limit.
    EXPECT_EQ(hits(R"(["星期", 2])"), 2u);
    EXPECT_EQ(call("search_notes", R"({"query":"不存在的词汇组合"})"), "未找到相关笔记");

    // The content mixes mark tags, another tag, line breaks, a tab and double spaces. The snippet
    // drops the tags and turns each run of white space into one space.
    auto marked = add_note(*db_, "marked", "alpha <mark>beta</mark>\n\n  gamma<b>\tdelta");
    // Parsing is enough to check single values, but nlohmann::json sorts its keys, so the order of
    // id, title and snippet needs the comparison on raw text further down.
    auto one = json::parse(call("search_notes", R"({"query":"gamma","limit":1})"));
    EXPECT_EQ(one["hits"][0]["id"], marked);
    EXPECT_EQ(one["hits"][0]["snippet"], "alpha beta gamma delta");
    // A snippet is cut at 250 characters and the note gives the length before the cut: 300
    // characters become 250 plus the note saying 300.
    EXPECT_EQ(sk::clean_snippet(std::string(300, 'x')),
              std::string(250, 'x') + "…（已截断，共 300 字符）");
    // Key order as the model reads it.
    EXPECT_EQ(call("search_notes", R"({"query":"gamma"})"),
              fmt::format(
                  R"({{"hits":[{{"id":{},"title":"marked","snippet":"alpha beta gamma delta"}}]}})",
                  marked));
}

TEST_F(BuiltinToolTest, ArgumentsThatDoNotReadAsTheirRecordAreRefused) {
    struct Case {
        std::string tool, args, reason;
    };
    // Numbers must have the right JSON type and fit: 4294967296 is one more than 32 unsigned bits
    // can hold, and 1e3 is refused as floating point although its value is whole. A repeated key
    // is an error too, where nlohmann::json by itself would keep one of the two values.
    const std::vector<Case> cases = {
        {"search_notes", R"({"query":"a","limit":-1})", "invalid value: integer `-1`"},
        {"search_notes", R"({"query":"a","limit":1.5})", "floating point"},
        {"search_notes", R"({"query":"a","limit":"5"})", "invalid type: string \"5\""},
        {"search_notes", R"({"query":"a","limit":4294967296})", "invalid value"},
        {"search_notes", R"({"limit":3})", "missing field `query`"},
        {"search_notes", R"({"query":"a","query":"b"})", "duplicate field `query`"},
        {"search_notes", "", "EOF"},
        {"search_notes", "5", "expected struct SearchNotesArgs"},
        {"search_notes", R"({"query":"a"} trailing)", "trailing"},
        {"get_note", R"({"id":"1"})", "invalid type: string \"1\""},
        {"get_note", R"({})", "missing field `id`"},
        {"get_note", "true", "expected struct GetNoteArgs"},
        {"find_related", R"({"note_id":1e3})", "floating point"},
        {"find_related", "null", "expected struct FindRelatedArgs"},
    };
    for (const auto& c : cases) {
        auto text = fail(c.tool, c.args);
        // The tool's own name leads the message. The reason is only searched for inside the text,
        // so the wording around it may change without breaking the test.
        EXPECT_TRUE(text.starts_with(c.tool + " 参数非法: ")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.args << " -> " << text;
    }
    // Tools without arguments never read them.
    EXPECT_EQ(call("list_tags", "{not json"), "[]");
    // An unknown name is answered with the names that do exist, in the order of the definitions,
    // so adding or renaming a built-in tool changes this text.
    EXPECT_EQ(fail("search", "{}"),
              "未知 skill: search。可用：search_notes, get_note, list_tags, find_related, "
              "get_today_tasks, list_datasets, query_dataset");
}

TEST_F(BuiltinToolTest, GetNoteKeepsToTheScopeAndHidesTheHiddenArea) {
    auto work = add_folder(*db_, "work");
    auto home = add_folder(*db_, "home");
    // The content holds a real line break. The raw string expected below spells it as backslash
    // and n, which is how JSON escapes it.
    auto in_work = note_in(work, "w", "正文\n全文");
    auto in_home = note_in(home, "h");
    // Belongs to no folder: readable without a scope, with folder_id null, but outside any scope
    // that is given.
    auto loose = add_note(*db_, "loose");
    auto hidden = add_note(*db_, "secret", "PIN 保护的内容");
    exec("UPDATE notes SET is_hidden = 1 WHERE id = ?1", hidden);

    auto note = call("get_note", fmt::format(R"({{"id":{}}})", in_work));
    // The time is read back from the row, since the database and not the test decides it.
    auto updated = value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", in_work);
    EXPECT_EQ(note, fmt::format(R"({{"id":{},"title":"w","content":"正文\n全文","folder_id":{},)"
                                R"("updated_at":"{}"}})",
                                in_work, work, updated));
    EXPECT_NE(call("get_note", fmt::format(R"({{"id":{}}})", loose)).find(R"("folder_id":null)"),
              std::string::npos);

    const std::vector<std::int64_t> scope = {work};
    // The scope parameter is a plain vector on purpose. With it, {} at the call means an empty
    // list of folders; for a std::optional parameter the same {} would mean no scope, and the last
    // refusal below would turn into a successful read.
    auto refused = [&](std::int64_t id, std::vector<std::int64_t> s) {
        return fail("get_note", fmt::format(R"({{"id":{}}})", id), s);
    };
    EXPECT_EQ(refused(in_home, scope),
              fmt::format("笔记 #{} 不在当前对话限定的文件夹范围内，无法读取。", in_home));
    EXPECT_EQ(refused(loose, scope),
              fmt::format("笔记 #{} 不在当前对话限定的文件夹范围内，无法读取。", loose));
    // An empty scope allows no folder, so even a note that the scope {work} would admit is
    // refused.
    EXPECT_EQ(refused(in_work, {}),
              fmt::format("笔记 #{} 不在当前对话限定的文件夹范围内，无法读取。", in_work));
    // A hidden note gets the same answer as an id that was never used, so the reply does not
    // reveal that it exists.
    EXPECT_EQ(fail("get_note", fmt::format(R"({{"id":{}}})", hidden)),
              fmt::format("笔记 #{} 不存在", hidden));
    EXPECT_EQ(fail("get_note", R"({"id":99999})"), "笔记 #99999 不存在");
}

TEST_F(BuiltinToolTest, FindRelatedListsBacklinksInsideTheScope) {
    auto work = add_folder(*db_, "work");
    // The target has no folder itself. The scoped calls below still succeed, because the scope is
    // applied to the notes that link to it and not to the target.
    auto target = add_note(*db_, "target");
    auto from_work = note_in(work, "from work");
    auto from_loose = add_note(*db_, "from loose");
    EXPECT_EQ(call("find_related", fmt::format(R"({{"note_id":{}}})", target)),
              R"({"backlinks":[]})");
    exec("INSERT INTO note_links (source_id, target_id, context) VALUES (?1, ?2, 'see [[target]]')",
         from_work, target);
    exec("INSERT INTO note_links (source_id, target_id, context) VALUES (?1, ?2, NULL)", from_loose,
         target);
    // Makes this source the more recently updated one, and the expected list has it first. Its
    // link also has no context, which must show as null and not as an empty string.
    exec("UPDATE notes SET updated_at = '2030-01-01 00:00:00' WHERE id = ?1", from_loose);

    EXPECT_EQ(call("find_related", fmt::format(R"({{"note_id":{}}})", target)),
              fmt::format(
                  R"({{"backlinks":[{{"source_id":{},"source_title":"from loose","context":null}},)"
                  R"({{"source_id":{},"source_title":"from work","context":"see [[target]]"}}]}})",
                  from_loose, from_work));
    EXPECT_EQ(
        call("find_related", fmt::format(R"({{"note_id":{}}})", target),
             std::vector<std::int64_t>{work}),
        fmt::format(
            R"({{"backlinks":[{{"source_id":{},"source_title":"from work","context":"see [[target]]"}}]}})",
            from_work));
    // The empty vector is written out, since a bare {} would give a missing scope and list both
    // links.
    EXPECT_EQ(call("find_related", fmt::format(R"({{"note_id":{}}})", target),
                   std::vector<std::int64_t>{}),
              R"({"backlinks":[]})");
}

TEST_F(BuiltinToolTest, TodayTasksKeepsOpenTasksDueByTheDay) {
    // The day is passed in, so the result does not depend on the clock. With no tasks the answer
    // is still an object with the date and an empty list.
    EXPECT_EQ(*sk::today_tasks(*db_, "2024-05-01"), R"({"date":"2024-05-01","tasks":[]})");
    auto add = [&](const std::string& title, std::optional<std::string> due, int status = 0) {
        return exec(
            "INSERT INTO tasks (title, due_date, status, priority, important) "
            "VALUES (?1, ?2, ?3, 2, 1)",
            title, due, status);
    };
    // A due time late in the day still counts as that day, although as plain text "2024-05-01
    // 18:00" sorts after "2024-05-01".
    auto today = add("today", "2024-05-01 18:00");
    auto overdue = add("overdue", "2024-04-30");
    add("tomorrow", "2024-05-02");
    add("done", "2024-05-01", 1);
    auto undated = add("undated", std::nullopt);
    auto out = json::parse(*sk::today_tasks(*db_, "2024-05-01"));
    std::vector<std::int64_t> ids;
    for (auto& t : out["tasks"]) ids.push_back(t["id"]);
    // Overdue comes first, then today, and the task without a due date is kept at the end. The one
    // due tomorrow and the finished one are left out.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{overdue, today, undated}));
    // The keys are in alphabetical order here only because the result went through nlohmann::json.
    // The stored 1 for important comes out as true, while priority stays a number.
    EXPECT_EQ(
        out["tasks"][0].dump(),
        fmt::format(
            R"({{"due_date":"2024-04-30","id":{},"important":true,"priority":2,"title":"overdue"}})",
            overdue));
}

TEST_F(BuiltinToolTest, ListsTagsAndTheNewestDatasets) {
    // With no datasets the model gets a sentence to pass on to the user, whereas an empty tag list
    // is plain "[]".
    EXPECT_EQ(call("list_datasets", ""),
              "当前没有已导入的二维表。用户需要先在笔记里打开一个 Excel/CSV "
              "附件、切到「数据集」标签页，表格才会入库。");
    EXPECT_EQ(call("list_tags", ""), "[]");
    auto tag = exec("INSERT INTO tags (name) VALUES ('读书')");
    auto n = add_note(*db_, "n");
    exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", n, tag);
    EXPECT_EQ(call("list_tags", ""),
              fmt::format(R"([{{"id":{},"name":"读书","note_count":1}}])", tag));

    // 51 datasets, one second apart, go one past the limit of 50. Newest first gives f50 at the
    // front and f1 at the end, and f0 drops out.
    for (int i = 0; i < 51; ++i) {
        // The path mixes both kinds of separator, and the listed file name must lose everything
        // before the last one on any platform.
        test_support::add_dataset(*db_, fmt::format("att\\dir/f{}.csv", i), {{"列", "number"}}, {},
                                  "S", fmt::format("2024-01-01 00:00:{:02}", i));
    }
    auto list = json::parse(call("list_datasets", ""));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0]["file"], "f50.csv");
    EXPECT_EQ(list[49]["file"], "f1.csv");
    // Completeness, distinct count and role are the constants add_dataset writes, not figures
    // worked out from the data. The id is taken from the result itself, so only its place and type
    // are checked.
    EXPECT_EQ(
        list[0].dump(),
        fmt::format(
            R"({{"columns":[{{"completeness":1.0,"distinct_count":0,"name":"列","role":null,)"
            R"("type":"number"}}],"dataset_id":{},"file":"f50.csv","row_count":0,"sheet":"S"}})",
            list[0]["dataset_id"].get<std::int64_t>()));
}

TEST_F(BuiltinToolTest, ResultsAreCutToTheBudgetAndErrorsAreNot) {
    add_note(*db_, "long", std::string(2000, 'z') + " needle");
    auto full = call("search_notes", R"({"query":"needle"})");
    auto cut = call("search_notes", R"({"query":"needle"})", std::nullopt, 40);
    // The budget counts characters, not bytes, and covers only the kept text: the first 40
    // characters stay and the note is added after them, giving the full length.
    EXPECT_EQ(cut, vl_core::utf8::first_chars(full, 40) +
                       fmt::format("…（已截断，共 {} 字符）", vl_core::utf8::char_count(full)));
    auto long_name = std::string(500, 'q');
    // The budget of 10 is far below the 500 characters of the name, yet the error must carry the
    // name whole.
    auto err = sk::execute_tool(*db_, long_name, "", std::nullopt, 10);
    ASSERT_FALSE(err.has_value());
    EXPECT_NE(err.error().display().find(long_name), std::string::npos);
}

TEST_F(BuiltinToolTest, HostileTextIsOnlyEverAValue) {
    // Counted before and after. The second count also needs the table to be there still, so it
    // would fail if a statement inside an argument had been run.
    auto before = value<std::int64_t>("SELECT COUNT(*) FROM notes");
    for (const char* q :
         {"'; DROP TABLE notes; --", "%' OR 1=1 --", "\" OR \"\"=\"", "../../etc/passwd"}) {
        // dump() escapes the quotes, so the tool receives the text exactly as listed. The expected
        // answer is the normal one for no match and not an error.
        EXPECT_EQ(call("search_notes", json{{"query", q}}.dump()), "未找到相关笔记") << q;
    }
    EXPECT_EQ(fail("get_note", R"({"id":"1 OR 1=1"})").find("get_note 参数非法: "), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), before);
}

TEST(ParseToolArgs, ReadsObjectsAndNamesWhatElseCame) {
    // The result has two layers: an error or a value, and inside the value an optional that is
    // empty for blank text and for null. One star reaches the optional, two reach the object.
    EXPECT_EQ(*sk::parse_tool_args("  "), std::nullopt);
    EXPECT_EQ(*sk::parse_tool_args("null"), std::nullopt);
    EXPECT_EQ(**sk::parse_tool_args(R"({"a":1})"), json({{"a", 1}}));
    // Valid JSON that is not an object is refused, and the message names the kind that came.
    for (auto [args, kind] : std::vector<std::pair<std::string, std::string>>{
             {"[1]", "数组"}, {"3", "数字"}, {R"("x")", "字符串"}, {"false", "布尔值"}}) {
        auto out = sk::parse_tool_args(args);
        ASSERT_FALSE(out.has_value()) << args;
        EXPECT_EQ(out.error().display(), "工具参数应为 JSON object，收到的是 " + kind);
    }
    // The text breaks off after the colon. It is 5 characters long, which is the count the message
    // must give.
    auto bad = sk::parse_tool_args(R"({"a":)");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("工具参数不是合法 JSON（"))
        << bad.error().display();
    EXPECT_NE(bad.error().display().find("，参数共 5 字符）。常见原因："), std::string::npos);
}

}  // namespace
