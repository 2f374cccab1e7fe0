// Notes and pages of notes are answered with JSON text written straight
// from their records. That text must be, byte for byte, the answer text of
// the record's JSON tree as the UI has always received it: the keys in the
// record's order, the library's escapes, nulls for absent values, 64-bit
// numbers and U+FFFD for bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "database/note_lists.h"
#include "database/notes.h"
#include "database/trash.h"
#include "notes_fixture.h"
#include "util/json_text.h"

namespace {

using velmora::commands::answer_text;
using velmora::database::notes::Note;
using velmora::database::notes::PageResult;
using velmora::database::trash::TrashItem;
using json = nlohmann::ordered_json;
namespace db_notes = velmora::database::notes;

json or_null(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}
json or_null(const std::optional<std::int64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

// The note's tree, key by key in the record's order, as the UI's record
// has it; independent of the writers under test.
json note_tree(const Note& n) {
    json j;
    j["id"] = n.id;
    j["title"] = n.title;
    j["content"] = n.content;
    j["folder_id"] = or_null(n.folder_id);
    j["is_daily"] = n.is_daily;
    j["daily_date"] = or_null(n.daily_date);
    j["is_pinned"] = n.is_pinned;
    j["is_hidden"] = n.is_hidden;
    j["is_encrypted"] = n.is_encrypted;
    j["is_scratch"] = n.is_scratch;
    j["word_count"] = n.word_count;
    j["created_at"] = n.created_at;
    j["updated_at"] = n.updated_at;
    j["source_file_path"] = or_null(n.source_file_path);
    j["source_file_type"] = or_null(n.source_file_type);
    j["sort_order"] = n.sort_order;
    j["note_type"] = n.note_type;
    return j;
}

template <class Item, class Tree>
json page_tree(const PageResult<Item>& page, Tree item_tree) {
    json items = json::array();
    for (const Item& item : page.items) items.push_back(item_tree(item));
    json j;
    j["items"] = items;
    j["total"] = page.total;
    j["page"] = page.page;
    j["page_size"] = page.page_size;
    return j;
}

json trash_tree(const TrashItem& item) {
    json j = note_tree(item.note);
    j["deleted_at"] = or_null(item.deleted_at);
    return j;
}

// The library's own text of a tree.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string long_text(std::string_view line, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
}

std::vector<Note> sample_notes() {
    std::vector<Note> notes;

    Note empty;  // every text empty, every optional absent, every flag false
    notes.push_back(empty);

    Note full;
    full.id = std::numeric_limits<std::int64_t>::max();
    full.title = " 周报 \"第一周\" \\ 😀 ";
    full.content = "# 标题\n\n- [ ] 任务\t制表\r\n\b\f\x01\x1f\x7f / <b>&amp;</b> 🧪 𝄞";
    full.folder_id = std::numeric_limits<std::int64_t>::min();
    // Flags that differ from their neighbours, so that a flag written under
    // another's key shows.
    full.is_daily = full.is_hidden = full.is_scratch = true;
    full.daily_date = "2024-05-10";
    full.word_count = 9007199254740993;  // beyond a double's exact range
    full.created_at = "2024-05-10 08:00:00";
    full.updated_at = "2024-05-10 09:30:00";
    full.source_file_path = "/home/用户/笔记/周报 \"1\".md";
    full.source_file_type = "";
    full.sort_order = -1000;
    full.note_type = "whiteboard";
    notes.push_back(full);

    // The store's reader refuses such bytes, but a record may carry them;
    // both writers put U+FFFD in their place.
    Note invalid = full;
    invalid.id = 0;
    invalid.is_daily = invalid.is_hidden = invalid.is_scratch = false;
    invalid.is_pinned = invalid.is_encrypted = true;
    invalid.title = "bad \xff title \xc3";
    invalid.content = "lone \x80 continuation, cut \xe4\xb8 sequence, \xed\xa0\x80 surrogate";
    invalid.source_file_path = "\xfe\xfe";
    notes.push_back(invalid);

    // Long contents, which the answers of large notes are made of.
    Note large = full;
    large.id = 42;
    large.folder_id = std::nullopt;
    large.content =
        long_text("第一章 \"引号\" 与 \\反斜杠\\ 和 😀 <b>标记</b> & \t制表\n", 300 * 1024);
    notes.push_back(large);

    Note large_invalid = large;
    large_invalid.content = long_text("plain ascii line \xff\n", 100 * 1024);
    notes.push_back(large_invalid);
    return notes;
}

TEST(NoteJsonText, NotesAreWrittenAsTheirTreesAnswerText) {
    for (const Note& n : sample_notes()) {
        const json tree = note_tree(n);
        const std::string text = db_notes::to_json_text(n);
        EXPECT_EQ(text, answer_text(tree)) << n.title;
        EXPECT_EQ(text, dump(tree)) << n.title;
        EXPECT_EQ(dump(db_notes::to_json(n)), dump(tree)) << n.title;
    }
}

TEST(NoteJsonText, PagesOfNotesAndOfTrashAreWrittenAsTheirTrees) {
    const std::vector<Note> notes = sample_notes();
    PageResult<Note> page{notes, 123456789012, std::numeric_limits<std::uint32_t>::max(), 100};
    EXPECT_EQ(db_notes::to_json_text(page), answer_text(page_tree(page, note_tree)));
    PageResult<Note> none{{}, 0, 1, 20};
    EXPECT_EQ(db_notes::to_json_text(none), R"({"items":[],"total":0,"page":1,"page_size":20})");

    PageResult<TrashItem> trash{
        {{notes[1], "2024-05-11 10:00:00"}, {notes[0], std::nullopt}}, 2, 1, 20};
    EXPECT_EQ(db_notes::to_json_text(trash), answer_text(page_tree(trash, trash_tree)));
}

// The writer passes over plain bytes several at a time: each byte that
// needs an escape, and the bytes next to it that do not, are written right
// wherever they fall in the text.
TEST(NoteJsonText, EscapesAreFoundAtEveryOffset) {
    const std::vector<std::string> specials = {"\"",   "\\",   "\n",   "\t", std::string(1, '\0'),
                                               "\x1f", "\x7f", "\x20", "中", "😀"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at < 20; ++at) {
            for (const std::string& filler : {std::string("a"), std::string("\xc3\xa9")}) {
                std::string text;
                while (text.size() < at) text += filler;
                text += special;
                while (text.size() < at + 24) text += filler;
                velmora::util::JsonText out;
                out.value(text);
                EXPECT_EQ(out.text(), dump(json(text))) << at << " " << special;
            }
        }
    }
}

// Every command that answers whole notes sends the text of the notes as the
// store holds them.
class NoteAnswerText : public notes_test::NotesTest {
  protected:
    std::string answer_of(const std::string& command, nlohmann::json args) {
        auto out = call(command, std::move(args));
        EXPECT_TRUE(out.answered_once() && out.answer().ok) << command;
        return out.answered_once() ? out.answer().json_text : "";
    }

    Note stored(std::int64_t id) {
        auto note = db_notes::get_note(*state_->db, id);
        EXPECT_TRUE(note && *note) << id;
        return note && *note ? **note : Note{};
    }
};

TEST_F(NoteAnswerText, CommandsAnswerTheStoredNotesText) {
    const std::string content = "第一章 \"引号\" 与 \\反斜杠\\ 😀\n\t<b>&</b>\x01";
    auto f = folder("工作");
    auto a = note("甲 \"A\"", f, content);
    const std::string created = answer_of(
        "create_note", {{"input", {{"title", "乙"}, {"content", long_text(content, 70 * 1024)}}}});
    auto b = json::parse(created)["id"].get<std::int64_t>();
    EXPECT_EQ(created, answer_text(note_tree(stored(b))));
    auto tag = exec("INSERT INTO tags (name) VALUES ('标签')");
    exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", a, tag);
    exec(
        "UPDATE notes SET source_file_path = '/导入/甲.md', source_file_type = 'md', "
        "updated_at = '2024-05-10 09:00:00' WHERE id = ?1",
        a);

    EXPECT_EQ(answer_of("get_note", {{"id", a}}), answer_text(note_tree(stored(a))));
    EXPECT_EQ(answer_of("get_note", {{"id", b}}), answer_text(note_tree(stored(b))));
    // b was changed last.
    const PageResult<Note> both{{stored(b), stored(a)}, 2, 1, 20};
    EXPECT_EQ(answer_of("list_notes", {{"query", nlohmann::json::object()}}),
              answer_text(page_tree(both, note_tree)));
    const PageResult<Note> tagged{{stored(a)}, 1, 1, 20};
    EXPECT_EQ(answer_of("list_notes_by_tag", {{"tagId", tag}}),
              answer_text(page_tree(tagged, note_tree)));

    const std::string updated = answer_of(
        "update_note", {{"id", a}, {"input", {{"title", "甲"}, {"content", "新\n内容"}}}});
    EXPECT_EQ(updated, answer_text(note_tree(stored(a))));

    ok("set_note_scratch", {{"id", b}, {"scratch", true}});
    const PageResult<Note> scratch{{stored(b)}, 1, 1, 20};
    EXPECT_EQ(answer_of("list_scratch_notes", nlohmann::json::object()),
              answer_text(page_tree(scratch, note_tree)));

    ok("set_note_hidden", {{"id", b}, {"hidden", true}});
    const PageResult<Note> hidden{{stored(b)}, 1, 1, 20};
    EXPECT_EQ(answer_of("list_hidden_notes", nlohmann::json::object()),
              answer_text(page_tree(hidden, note_tree)));

    ok("delete_note", {{"id", a}});
    auto deleted_at = value<std::string>("SELECT deleted_at FROM notes WHERE id = ?1", a);
    const PageResult<TrashItem> trash{{{stored(a), deleted_at}}, 1, 1, 20};
    EXPECT_EQ(answer_of("list_trash", nlohmann::json::object()),
              answer_text(page_tree(trash, trash_tree)));
}

}  // namespace
