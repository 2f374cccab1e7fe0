// The note commands' record and number arguments: what is accepted, and the
// exact failure text for what is not; no body runs after a failed read.
#include "commands/note_args.h"

#include <gtest/gtest.h>

#include "notes_fixture.h"

namespace {

using notes_test::NotesTest;
using json = nlohmann::ordered_json;
namespace notes = velmora::commands::notes;

// One refused call and the parts of its error text. `key` names the top-level argument, even when
// the fault lies in a field inside it: a missing title is reported under `input`.
struct Refused {
    std::string command;
    json args;
    std::string key;
    std::string reason;
};

class NoteArguments : public NotesTest {};

// The cases go through the dispatcher, so they cover the reading of the arguments and the wrapping
// of the reason into the final text.
TEST_F(NoteArguments, BadArgumentsAreRefusedWithTheirReason) {
    // The type of the JSON value decides, not whether it could be converted: "5" is no integer and
    // neither is 2.0, though it is whole. The large numbers lie one past their type: 4294967296 is
    // 2^32, above the u32 maximum of 4294967295, and 2147483648 is 2^31, above the i32 maximum of
    // 2147483647. An array in place of a record must have exactly as many elements as the record
    // has fields, so both two and four fail for NoteInput. With several fields missing, the first
    // is named, so an empty input complains of `title`.
    const std::vector<Refused> cases = {
        {"create_note", json::object(), "input", "command create_note missing required key input"},
        {"create_note", {{"input", json::object()}}, "input", "missing field `title`"},
        {"create_note", {{"input", {{"content", "c"}}}}, "input", "missing field `title`"},
        {"create_note", {{"input", {{"title", "t"}}}}, "input", "missing field `content`"},
        {"create_note",
         {{"input", {{"title", 5}, {"content", ""}}}},
         "input",
         "invalid type: integer `5`, expected a string"},
        {"create_note",
         {{"input", {{"title", "t"}, {"content", nullptr}}}},
         "input",
         "invalid type: null, expected a string"},
        {"create_note",
         {{"input", {{"title", "t"}, {"content", ""}, {"folder_id", "5"}}}},
         "input",
         "invalid type: string \"5\", expected i64"},
        {"create_note",
         {{"input", {{"title", "t"}, {"content", ""}, {"folder_id", 1.5}}}},
         "input",
         "invalid type: floating point `1.5`, expected i64"},
        {"create_note",
         {{"input", json::array({"t", "c"})}},
         "input",
         "invalid length 2, expected struct NoteInput with 3 elements"},
        {"create_note",
         {{"input", json::array({"t", "c", nullptr, 1})}},
         "input",
         "invalid length 4, expected struct NoteInput with 3 elements"},
        {"create_note",
         {{"input", "t"}},
         "input",
         "invalid type: string \"t\", expected struct NoteInput"},
        {"create_note",
         {{"input", nullptr}},
         "input",
         "invalid type: null, expected struct NoteInput"},
        {"update_note",
         {{"input", {{"title", "t"}, {"content", ""}}}},
         "id",
         "command update_note missing required key id"},
        {"update_note",
         {{"id", "5"}, {"input", {{"title", "t"}, {"content", ""}}}},
         "id",
         "invalid type: string \"5\", expected i64"},
        {"list_notes", json::object(), "query", "command list_notes missing required key query"},
        {"list_notes",
         {{"query", {{"page", -1}}}},
         "query",
         "invalid value: integer `-1`, expected u32"},
        {"list_notes",
         {{"query", {{"page_size", "5"}}}},
         "query",
         "invalid type: string \"5\", expected u32"},
        {"list_notes",
         {{"query", {{"folder_id", 2.0}}}},
         "query",
         "invalid type: floating point `2.0`, expected i64"},
        {"list_notes",
         {{"query", {{"uncategorized", 1}}}},
         "query",
         "invalid type: integer `1`, expected a boolean"},
        {"list_notes",
         {{"query", json::array({nullptr, nullptr})}},
         "query",
         "invalid length 2, expected struct NoteQuery with 7 elements"},
        {"list_notes",
         {{"query", 5}},
         "query",
         "invalid type: integer `5`, expected struct NoteQuery"},
        {"list_note_ids_for_reorder",
         {{"query", {{"sort_by", 1}}}},
         "query",
         "invalid type: integer `1`, expected a string"},
        {"list_scratch_notes", {{"page", -1}}, "page", "invalid value: integer `-1`, expected u32"},
        {"list_scratch_notes",
         {{"pageSize", 2.5}},
         "pageSize",
         "invalid type: floating point `2.5`, expected u32"},
        {"list_notes_by_tag",
         {{"tagId", 1}, {"page", 4294967296}},
         "page",
         "invalid value: integer `4294967296`, expected u32"},
        {"list_notes_by_tag", json::object(), "tagId",
         "command list_notes_by_tag missing required key tagId"},
        {"get_writing_trend",
         {{"days", 2147483648}},
         "days",
         "invalid value: integer `2147483648`, expected i32"},
        {"get_writing_trend", {{"days", "7"}}, "days", "invalid type: string \"7\", expected i32"},
        {"list_notes_written_on", json::object(), "date",
         "command list_notes_written_on missing required key date"},
        {"reorder_notes",
         {{"orderedIds", json::array({"1"})}},
         "orderedIds",
         "invalid type: string \"1\", expected i64"},
        {"move_notes_batch",
         {{"ids", json::array({1})}, {"folderId", "2"}},
         "folderId",
         "invalid type: string \"2\", expected i64"},
        {"set_note_scratch",
         {{"id", 1}},
         "scratch",
         "command set_note_scratch missing required key scratch"},
    };
    for (const auto& c : cases) {
        // For the second case this gives: invalid args `input` for command `create_note`: missing
        // field `title`.
        auto expected = "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.reason;
        // The command and its arguments are printed because a failed expectation does not stop the
        // loop, and the line number is the same for every case.
        EXPECT_EQ(error(c.command, c.args), expected) << c.command << " " << c.args.dump();
    }
    // The table being empty also means that ids such as the 1 given to set_note_scratch belong to
    // no note. That the answers above speak of the argument, and not of a missing note, shows that
    // the arguments are read first.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(NoteArguments, NullMeansAbsentForOptionalArguments) {
    EXPECT_TRUE(ok("get_writing_trend", {{"days", nullptr}}).is_array());
    // With both absent the defaults apply: the first page, with 20 notes. The arguments are
    // spelled in camel case, while the answer's keys use underscores.
    auto page = ok("list_scratch_notes", {{"page", nullptr}, {"pageSize", nullptr}});
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["page_size"], 20);
    // Filed in a folder first, so that the null below has something to change.
    auto id = note("T", folder("F"));
    // An absent folder is an instruction here and not "leave as it is": it takes the note out of
    // its folder.
    ok("move_note_to_folder", {{"noteId", id}, {"folderId", nullptr}});
    EXPECT_EQ(value<int>("SELECT folder_id IS NULL FROM notes WHERE id = ?1", id), 1);
}

// This test and the next one call the readers directly, so they need neither a database nor the
// fixture.
TEST(NoteInputReader, AcceptsTheObjectAndTheArrayForm) {
    // The unknown key `extra` is skipped and does not cause a refusal.
    auto object = notes::note_input_from_json(
        json{{"title", "t"}, {"content", "c"}, {"folder_id", 3}, {"extra", true}});
    // ASSERT and not EXPECT, because the lines below read through the result and need a value
    // there.
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->title, "t");
    EXPECT_EQ(object->content, "c");
    EXPECT_EQ(object->folder_id, 3);

    // The elements stand for title, content and folder_id by position. The folder cannot be
    // dropped from an array, so null marks it absent. Empty content is accepted.
    auto array = notes::note_input_from_json(json::array({"t", "", nullptr}));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->folder_id, std::nullopt);

    // In the object form an optional field may simply be left out, with the same result as null.
    auto no_folder = notes::note_input_from_json(json{{"title", "t"}, {"content", ""}});
    ASSERT_TRUE(no_folder.has_value());
    EXPECT_EQ(no_folder->folder_id, std::nullopt);
}

TEST(NoteQueryReader, ReadsEveryFieldFromEitherForm) {
    // Every field gets a value that differs from "absent", so a field that is not read shows up
    // below.
    auto object = notes::note_query_from_json(json{{"folder_id", 4},
                                                   {"keyword", "k"},
                                                   {"page", 2},
                                                   {"page_size", 0},
                                                   {"uncategorized", true},
                                                   {"include_descendants", false},
                                                   {"sort_by", "title"},
                                                   {"ignored", 1}});
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->folder_id, 4);
    EXPECT_EQ(object->keyword, "k");
    EXPECT_EQ(object->page, 2u);
    // Zero passes the reader as it stands: only the type and its range are checked at this point,
    // not whether the size makes sense for a page.
    EXPECT_EQ(object->page_size, 0u);
    EXPECT_EQ(object->uncategorized, true);
    EXPECT_EQ(object->include_descendants, false);
    EXPECT_EQ(object->sort_by, "title");

    // The places follow the order of the keys in the object above: the 3 in third place lands in
    // `page` and the true in sixth place in `include_descendants`. All seven must be given, with
    // null for those not wanted.
    auto array = notes::note_query_from_json(
        json::array({nullptr, "k", 3, nullptr, nullptr, true, nullptr}));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->folder_id, std::nullopt);
    EXPECT_EQ(array->page, 3u);
    EXPECT_EQ(array->include_descendants, true);

    auto empty = notes::note_query_from_json(json::object());
    ASSERT_TRUE(empty.has_value());
    // The test is for presence and not for value, so a page of 0 would fail it as well. The reader
    // fills in no defaults of its own; it leaves the fields absent.
    EXPECT_FALSE(empty->page || empty->page_size || empty->sort_by || empty->keyword);
}

}  // namespace
