// create_note, update_note, the trash tools and move_notes_batch.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/hash.h"
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Exercises the tools that create, change, trash, restore and move notes, and reads the stored
// columns back with SQL to see what was really written. Answers are often compared as raw text,
// which fixes the key order as well as the values. Most refusals are followed by a query showing
// that the row kept its old state. The tests share the fixture's context, so a test that clears
// the writable flag or poisons the lock changes every tool call after it.
class NoteWrite : public ToolTest {
  protected:
    std::int64_t folder(const std::string& name) {
        return exec("INSERT INTO folders (name) VALUES (?1)", name);
    }
    // The condition is pasted into the SQL as it stands, so passing 1 counts every note.
    std::int64_t count(const std::string& where) {
        return value<std::int64_t>("SELECT count(*) FROM notes WHERE " + where);
    }
};

TEST_F(NoteWrite, CreateNoteStoresDerivedColumns) {
    auto f = folder("F");
    // The outer spaces, including the ideographic U+3000, are trimmed from the stored title, but
    // the double space inside stays. Only title_normalized is lowercased and has its inner spaces
    // collapsed. The folder id is passed as a string to show that this form is accepted.
    auto answer = ok(tools::create_note, {{"title", "  Hello  World \u3000"},
                                          {"content", "one 两"},
                                          {"folder_id", std::to_string(f)}});
    auto j = json::parse(answer);
    std::int64_t id = j["id"];
    EXPECT_EQ(answer, "{\"id\":" + std::to_string(id) + ",\"title\":\"Hello  World\"}");
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), "Hello  World");
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              "hello world");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              vl_core::content_hash("one 两"));
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", id), f);
    // The Latin word and the single Chinese character count as one word each.
    EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id), 2);
    EXPECT_EQ(value<std::string>("SELECT note_type FROM notes WHERE id = ?1", id), "markdown");
    // The full-text index follows through the triggers.
    EXPECT_EQ(json::parse(ok(tools::search_notes, {{"query", "hello"}}))[0]["id"], id);

    // The same title and content must still make a second note with its own uuid, since creation
    // does not look for duplicates.
    auto again =
        json::parse(ok(tools::create_note, {{"title", "Hello  World"}, {"content", "one 两"}}));
    auto uuid = [&](std::int64_t n) {
        return value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", n);
    };
    EXPECT_NE(uuid(id), uuid(again["id"]));
    EXPECT_EQ(uuid(id).size(), 36u);
    // Index 14 is the version digit of a UUID, after 8 digits, a dash, 4 digits and another dash.
    // The 4 marks a random one.
    EXPECT_EQ(uuid(id)[14], '4');
}

TEST_F(NoteWrite, CreateNoteFolderAndContentEdges) {
    // Null, empty and blank folder ids all mean no folder and are stored as NULL.
    for (json folder_id : {json(nullptr), json(""), json("  ")}) {
        std::int64_t id = ok_json(
            tools::create_note, {{"title", "t"}, {"content", ""}, {"folder_id", folder_id}})["id"];
        EXPECT_EQ(count("id = " + std::to_string(id) + " AND folder_id IS NULL"), 1);
        // An empty body still gets a hash, the same one on all three passes.
        EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    // An unknown folder is stopped by the foreign key in the database, so it comes back as an
    // internal error prefixed with the tool name, not as invalid parameters.
    auto e = fails(tools::create_note, {{"title", "t"}, {"content", ""}, {"folder_id", 999}});
    EXPECT_EQ(e.code, vl_core::kInternalError);
    EXPECT_EQ(e.message, "create_note: FOREIGN KEY constraint failed");

    // Comparing the counts shows that the refused title left no row behind.
    const auto before = count("1");
    e = fails(tools::create_note, {{"title", " \t "}, {"content", "x"}});
    EXPECT_EQ(e.code, vl_core::kInvalidParams);
    EXPECT_EQ(e.message, "title 不能为空");
    EXPECT_EQ(count("1"), before);
}

TEST_F(NoteWrite, ReadOnlyServerRefusesAfterDecodingAndBeforeChecks) {
    ctx_.writable = false;
    const std::string refusal = vl_core::read_only_error(false).error().message;
    struct Case {
        vl_core::ToolHandler tool;
        json args;
    };
    // These arguments decode, but each would fail a later check: a blank title, no field to
    // change, notes that were never added, an empty id list. Getting the read-only refusal instead
    // proves that the flag is tested before those checks.
    const Case refused[] = {
        {tools::create_note, {{"title", ""}, {"content", ""}}},
        {tools::update_note, {{"id", 1}}},
        {tools::delete_note, {{"id", 1}}},
        {tools::restore_note_from_trash, {{"id", 1}}},
        {tools::move_notes_batch, {{"ids", json::array()}}},
    };
    for (const auto& c : refused)
        EXPECT_EQ(fails(c.tool, c.args).message, refusal) << c.args.dump();
    // A missing field is reported as such even here, because decoding comes before the flag.
    EXPECT_EQ(fails(tools::create_note, {{"content", ""}}).message,
              "failed to deserialize parameters: missing field `title`");
    // Reading stays possible on a read-only server.
    EXPECT_EQ(ok(tools::list_trash), "[]");
}

TEST_F(NoteWrite, UpdateNoteChangesOnlyTheGivenFields) {
    auto f = folder("F");
    // The old timestamp is set by hand so that the later change of updated_at can be seen without
    // waiting.
    auto id = note("Old Title", "old body", "folder_id, title_normalized, updated_at",
                   std::to_string(f) + ", 'old title', '2020-01-01 00:00:00'");
    const auto uuid = value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", id);

    // With only content given, the hash, word count, timestamp and search index must follow, while
    // the title and the folder stay as they were.
    EXPECT_EQ(ok(tools::update_note, {{"id", id}, {"content", "brand new words"}}),
              "{\"id\":" + std::to_string(id) + ",\"updated\":true}");
    EXPECT_EQ(
        value<std::string>("SELECT title || '|' || title_normalized FROM notes WHERE id = ?1", id),
        "Old Title|old title");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id),
              vl_core::content_hash("brand new words"));
    EXPECT_EQ(value<std::int64_t>("SELECT word_count FROM notes WHERE id = ?1", id), 3);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id),
              "2020-01-01 00:00:00");
    EXPECT_EQ(json::parse(ok(tools::search_notes, {{"query", "brand"}}))[0]["id"], id);
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM notes WHERE id = ?1", id), f);

    // An update accepts an empty title, which create_note refuses.
    ok(tools::update_note, {{"id", std::to_string(id)}, {"title", ""}, {"folder_id", nullptr}});
    EXPECT_EQ(
        value<std::string>("SELECT title || '|' || title_normalized FROM notes WHERE id = ?1", id),
        "|");
    // Unlike create_note, an update stores the title exactly as given, outer spaces included. Only
    // the normalized form is trimmed, collapsed and lowercased.
    ok(tools::update_note, {{"id", id}, {"title", " Mixed  CASE "}});
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), " Mixed  CASE ");
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              "mixed case");
    // The stable_uuid read at the start must survive every edit, since get_note finds notes by it.
    EXPECT_EQ(value<std::string>("SELECT stable_uuid FROM notes WHERE id = ?1", id), uuid);

    EXPECT_EQ(fails(tools::update_note, {{"id", id}, {"folder_id", 999}}).message,
              "update_note: FOREIGN KEY constraint failed");
}

TEST_F(NoteWrite, UpdateNoteRefusals) {
    auto trashed = note("T", "", "is_deleted", "1");
    auto sealed = note("S", "", "is_encrypted", "1");
    auto hidden = note("H", "keep", "is_hidden", "1");
    // A null or blank folder_id counts as not given, so the second and third cases are refused
    // just like the bare id. An update therefore cannot take a note out of its folder;
    // move_notes_batch does that.
    for (json args : {json{{"id", 5}}, json{{"id", 5}, {"folder_id", nullptr}},
                      json{{"id", 5}, {"folder_id", " "}}}) {
        auto e = fails(tools::update_note, args);
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, "至少要传 title / content / folder_id 之一") << args.dump();
    }
    // All four answer with the same message, so a caller cannot tell a hidden note from a missing
    // one. The explicit type on 999 gives the list a single element type, which the loop needs.
    for (auto id : {trashed, sealed, hidden, std::int64_t{999}}) {
        auto e = fails(tools::update_note, {{"id", id}, {"content", "changed"}});
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, "笔记 " + std::to_string(id) + " 不存在或是加密笔记/已删除");
    }
    EXPECT_EQ(count("content = 'changed'"), 0);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", hidden), "keep");
}

TEST_F(NoteWrite, DeleteListAndRestore) {
    auto id = note("Gone", "<h1>Head</h1>body", "updated_at", "'2020-01-01 00:00:00'");
    EXPECT_EQ(ok(tools::delete_note, {{"id", id}}),
              "{\"id\":" + std::to_string(id) + ",\"deleted\":true}");
    // A second delete finds no live note and is refused.
    EXPECT_EQ(fails(tools::delete_note, {{"id", id}}).message,
              "笔记 " + std::to_string(id) + " 不存在或是加密笔记");

    auto trash = ok_json(tools::list_trash);
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["snippet"], "Headbody");
    // The deleted_at in the answer is taken from updated_at, which the delete has just refreshed.
    // The column named deleted_at stays NULL, as the count below checks.
    EXPECT_EQ(trash[0]["deleted_at"],
              value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", id));
    EXPECT_NE(trash[0]["deleted_at"], "2020-01-01 00:00:00");
    EXPECT_EQ(count("id = " + std::to_string(id) + " AND deleted_at IS NULL"), 1);
    auto raw = ok(tools::list_trash);
    // Position 1 is right after the opening bracket of the array, so id is the first key of the
    // first item.
    EXPECT_EQ(raw.find("{\"id\":"), 1u);
    EXPECT_LT(raw.find("\"snippet\""), raw.find("\"deleted_at\""));

    EXPECT_EQ(ok(tools::restore_note_from_trash, {{"id", id}}),
              "{\"id\":" + std::to_string(id) + ",\"restored\":true}");
    // Restoring works only on a note in the trash, so repeating it is refused.
    EXPECT_EQ(fails(tools::restore_note_from_trash, {{"id", id}}).message,
              "笔记 " + std::to_string(id) + " 不在回收站");
    EXPECT_EQ(fails(tools::restore_note_from_trash, {{"id", 999}}).code, vl_core::kInvalidParams);
}

TEST_F(NoteWrite, TrashRulesForSealedAndHiddenNotes) {
    auto sealed = note("S", "", "is_encrypted", "1");
    EXPECT_EQ(fails(tools::delete_note, {{"id", sealed}}).message,
              "笔记 " + std::to_string(sealed) + " 不存在或是加密笔记");
    EXPECT_EQ(count("id = " + std::to_string(sealed) + " AND is_deleted = 0"), 1);

    // A hidden note answers like a missing one to every write.
    auto hidden = note("H", "", "is_hidden", "1");
    EXPECT_EQ(fails(tools::delete_note, {{"id", hidden}}).message,
              "笔记 " + std::to_string(hidden) + " 不存在或是加密笔记");
    // The flag is set by SQL because delete_note has just refused this note.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", hidden);
    EXPECT_EQ(fails(tools::restore_note_from_trash, {{"id", hidden}}).message,
              "笔记 " + std::to_string(hidden) + " 不在回收站");
    EXPECT_EQ(count("id = " + std::to_string(hidden) + " AND is_deleted = 1"), 1);

    // A sealed note in the trash is restored, though never listed.
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", sealed);
    EXPECT_EQ(ok(tools::list_trash), "[]");
    ok(tools::restore_note_from_trash, {{"id", sealed}});
    EXPECT_EQ(count("id = " + std::to_string(sealed) + " AND is_deleted = 0"), 1);
}

TEST_F(NoteWrite, TrashListingLimitsAndSnippets) {
    // The cut at 140 characters comes before the tags are stripped. It keeps the 139 x and the
    // opening bracket of the tag, and stripping then drops that unclosed bracket, which leaves 139
    // x. Stripping first would have let a b from bold through.
    std::string long_html(139, 'x');
    long_html += "<b>bold</b>";
    note("cut", long_html, "is_deleted, updated_at", "1, '2024-01-03 00:00:00'");
    note("stray", "a > b 😀", "is_deleted, updated_at", "1, '2024-01-02 00:00:00'");
    // These 105 older rows fill the trash past the limits: 30 by default, at least 1 and at most
    // 100.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 105) "
        "INSERT INTO notes (title, is_deleted, updated_at) SELECT 'old' || i, 1, '2000-01-01' FROM "
        "k");
    auto trash = ok_json(tools::list_trash);
    ASSERT_EQ(trash.size(), 30u);
    EXPECT_EQ(trash[0]["snippet"], std::string(139, 'x'));
    // A lone closing bracket is dropped too, leaving the two spaces around it.
    EXPECT_EQ(trash[1]["snippet"], "a  b 😀");
    EXPECT_EQ(ok_json(tools::list_trash, {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::list_trash, {{"limit", 1000}}).size(), 100u);
    // The limit must be a real number, whereas ids may also be numeric strings.
    EXPECT_EQ(fails(tools::list_trash, {{"limit", "5"}}).message,
              "failed to deserialize parameters: invalid type: string \"5\", expected usize");
}

TEST_F(NoteWrite, MoveNotesBatch) {
    auto f = folder("F");
    auto a = note("a", "", "updated_at", "'2020-01-01 00:00:00'");
    auto b = note("b");
    auto trashed = note("t", "", "is_deleted", "1");
    auto sealed = note("s", "", "is_encrypted", "1");
    auto hidden = note("h", "", "is_hidden", "1");

    // The list names a three times, once as a string, and still counts it once. The trashed,
    // sealed, hidden and unknown ids are skipped without an error, so only a and b are affected.
    EXPECT_EQ(
        ok(tools::move_notes_batch,
           {{"ids", {a, std::to_string(a), a, b, trashed, sealed, hidden, 999}}, {"folder_id", f}}),
        "{\"affected\":2,\"target_folder_id\":" + std::to_string(f) + "}");
    EXPECT_EQ(count("folder_id IS NOT NULL"), 2);
    // A move is not an edit: updated_at stays, and folder_moved_at records the move.
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM notes WHERE id = ?1", a),
              "2020-01-01 00:00:00");
    EXPECT_EQ(count("id = " + std::to_string(a) + " AND folder_moved_at IS NOT NULL"), 1);

    // Leaving out folder_id takes the note out of its folder.
    EXPECT_EQ(ok(tools::move_notes_batch, {{"ids", {a}}}),
              "{\"affected\":1,\"target_folder_id\":null}");
    EXPECT_EQ(count("id = " + std::to_string(a) + " AND folder_id IS NULL"), 1);

    auto e = fails(tools::move_notes_batch, {{"ids", {b}}, {"folder_id", 999}});
    EXPECT_EQ(e.message, "move_notes_batch: FOREIGN KEY constraint failed");
    // The failed move must leave b in the folder that the first batch put it in.
    EXPECT_EQ(count("id = " + std::to_string(b) + " AND folder_id = " + std::to_string(f)), 1);

    poison_tool_lock();  // the size checks come before the lock
    EXPECT_EQ(fails(tools::move_notes_batch, {{"ids", json::array()}}).message, "ids 不能为空");
    // The limit counts entries before duplicates are merged: 501 copies of one id are too many,
    // while 500 pass the check and get as far as the poisoned lock.
    EXPECT_EQ(fails(tools::move_notes_batch, {{"ids", std::vector<int>(501, 1)}}).message,
              "单次最多移动 500 条");
    EXPECT_EQ(fails(tools::move_notes_batch, {{"ids", std::vector<int>(500, 1)}}).message,
              "db lock: poisoned lock: another task failed inside");
    // Decoding also comes before the lock, so the bad element is reported instead of the lock
    // error.
    EXPECT_EQ(fails(tools::move_notes_batch, {{"ids", {1, "x"}}}).message,
              "failed to deserialize parameters: invalid digit found in string");
}

TEST(NormalizeTitle, SharedNormalForm) {
    // A backslash is dropped before punctuation or another backslash but kept before a letter or
    // digit. Whitespace runs, including newlines and U+3000, become one space, and the ends are
    // trimmed. In the Greek row the capital sigma at the end of a word becomes the final form, and
    // the one starting the next word the ordinary form.
    const std::pair<const char*, const char*> cases[] = {
        {"a\\*b", "a*b"},
        {"a\\\\b", "a\\b"},
        {"a\\b\\1", "a\\b\\1"},
        {" A \t B\n\u3000C ", "a b c"},
        {"ΟΔΟΣ ΣΑ", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1"},
    };
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(vl_core::normalize_title(title), expected);
}

}  // namespace
