// The tag and backlink tools.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/tool_args.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Rows are put in with plain SQL, so each tool is checked against state it did not build itself.
// tag() returns the id of the new row, link() joins a note to a tag, and the tests then compare
// either the exact JSON text of the tool's answer or the table contents.
class Tags : public ToolTest {
  protected:
    std::int64_t tag(const std::string& name) {
        return exec("INSERT INTO tags (name) VALUES (?1)", name);
    }
    void link(std::int64_t note_id, std::int64_t tag_id) {
        exec("INSERT INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note_id, tag_id);
    }
    // Counts links of the note to any tag, so an expected 1 or 0 holds only while the test uses a
    // single tag on that note.
    std::int64_t links(std::int64_t note_id) {
        return value<std::int64_t>("SELECT count(*) FROM note_tags WHERE note_id = ?1", note_id);
    }
};

// The highest count comes first, and equal counts fall back to the name by byte value: "Zed"
// stands before "alpha" because upper-case letters sort before lower-case ones.
TEST_F(Tags, ListTagsCountsNotDeletedNotesByCountThenName) {
    EXPECT_EQ(ok(tools::list_tags), "[]");
    auto work = tag("work");
    auto upper = tag("Zed");
    auto lower = tag("alpha");
    auto gone = tag("gone");
    exec("UPDATE tags SET color = '#f00' WHERE id = ?1", work);
    // Hidden and encrypted notes count, which gives "work" 3. The only note on "gone" is deleted,
    // so that tag stays in the list with 0.
    link(note("a"), work);
    link(note("hidden", "", "is_hidden", "1"), work);
    link(note("sealed", "", "is_encrypted", "1"), work);
    link(note("trashed", "", "is_deleted", "1"), gone);

    // Arguments that are not even an object are ignored here. Comparing the raw text also pins the
    // key order and the null colour, which a parsed comparison could miss.
    auto raw = ok(tools::list_tags, json::parse("[1,2]"));
    EXPECT_EQ(raw, "[{\"id\":" + std::to_string(work) +
                       ",\"name\":\"work\",\"color\":\"#f00\","
                       "\"note_count\":3},{\"id\":" +
                       std::to_string(upper) +
                       ",\"name\":\"Zed\","
                       "\"color\":null,\"note_count\":0},{\"id\":" +
                       std::to_string(lower) +
                       ",\"name\":\"alpha\",\"color\":null,\"note_count\":0},{\"id\":" +
                       std::to_string(gone) +
                       ",\"name\":\"gone\",\"color\":null,\"note_count\":0}]");
}

TEST_F(Tags, SearchByTagMatchesTheTrimmedNameExactly) {
    auto t = tag("Project");
    auto older =
        note("older", "<p>Hello &amp; <b>bye</b></p>", "updated_at", "'2024-01-01 00:00:00'");
    auto newer = note("newer", "", "updated_at", "'2024-02-01 00:00:00'");
    for (auto id : {older, newer}) link(id, t);
    // Each note carries exactly one flag, so each flag has to exclude a note by itself. Of the six
    // linked notes only "older" and "newer" may be found.
    for (const char* flag : {"is_deleted", "is_hidden", "is_encrypted", "is_scratch"})
        link(note(flag, "", flag, "1"), t);

    // The tag is trimmed of ordinary spaces and of the ideographic space U+3000 before the lookup.
    auto hits = ok_json(tools::search_by_tag, {{"tag", "  Project\u3000"}});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["id"], newer);
    // The snippet drops the markup but leaves entities as they are: "<p>Hello &amp;
    // <b>bye</b></p>" becomes "Hello &amp; bye".
    EXPECT_EQ(hits[1]["snippet"], "Hello &amp; bye");
    // The name match is case-sensitive, and an unknown tag is an empty result rather than an
    // error.
    EXPECT_EQ(ok(tools::search_by_tag, {{"tag", "project"}}), "[]");
    EXPECT_EQ(ok(tools::search_by_tag, {{"tag", "nope"}}), "[]");
    // Unlike ids, a limit given as text is refused.
    EXPECT_EQ(fails(tools::search_by_tag, {{"tag", "Project"}, {"limit", "3"}}).code,
              vl_core::kInvalidParams);

    // A blank tag still gets its empty list after the lock is poisoned, so that answer must not
    // depend on taking the lock.
    poison_tool_lock();
    EXPECT_EQ(ok(tools::search_by_tag, {{"tag", " "}}), "[]");
}

TEST_F(Tags, SearchByTagLimits) {
    auto t = tag("bulk");
    // 105 notes are more than the cap of 100, so the last check below measures the cap and not the
    // number of rows.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 105) "
        "INSERT INTO notes (title) SELECT 'n' || i FROM k");
    exec("INSERT INTO note_tags (note_id, tag_id) SELECT id, ?1 FROM notes", t);
    // With no limit 30 rows come back. A limit of 0 is raised to 1, and 1000 is cut to 100, both
    // without an error.
    EXPECT_EQ(ok_json(tools::search_by_tag, {{"tag", "bulk"}}).size(), 30u);
    EXPECT_EQ(ok_json(tools::search_by_tag, {{"tag", "bulk"}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::search_by_tag, {{"tag", "bulk"}, {"limit", 1000}}).size(), 100u);
}

TEST_F(Tags, Backlinks) {
    auto target = note("target");
    auto plain = note("plain source", "", "updated_at", "'2024-01-01 00:00:00'");
    // Two columns pass through the one column argument, so the value text must list two values in
    // the same order.
    auto sealed = note("sealed source", "", "is_encrypted, updated_at", "1, '2024-03-01 00:00:00'");
    auto hidden = note("hidden source", "", "is_hidden", "1");
    auto trashed = note("trashed source", "", "is_deleted", "1");
    for (auto s : {plain, sealed, hidden, trashed})
        exec("INSERT INTO note_links (source_id, target_id) VALUES (?1, ?2)", s, target);
    // Only one link gets a context, so the expected text covers both a string and a null.
    exec("UPDATE note_links SET context = 'see [[target]]' WHERE source_id = ?1", sealed);

    // Newest source first: the encrypted note from March precedes the plain one from January
    // although it was linked later. Hidden and deleted sources are left out, encrypted ones are
    // not. The id is sent as text here and as a number in the next call.
    EXPECT_EQ(ok(tools::get_backlinks, {{"id", std::to_string(target)}}),
              "[{\"source_id\":" + std::to_string(sealed) +
                  ",\"source_title\":\"sealed source\",\"context\":\"see [[target]]\","
                  "\"updated_at\":\"2024-03-01 00:00:00\"},{\"source_id\":" +
                  std::to_string(plain) +
                  ",\"source_title\":\"plain source\",\"context\":null,"
                  "\"updated_at\":\"2024-01-01 00:00:00\"}]");
    // The plain note has an outgoing link only, so a query that mixed up source and target would
    // return a row here.
    EXPECT_EQ(ok(tools::get_backlinks, {{"id", plain}}), "[]");
    EXPECT_EQ(fails(tools::get_backlinks, {{"id", ""}}).message,
              "failed to deserialize parameters: cannot parse integer from empty string");
}

TEST_F(Tags, AddTagCreatesOnceAndLinksOnce) {
    auto n = note("n");
    // The tag is stored trimmed, which is why the lookup by 'Fresh' on the next line finds it.
    auto first = ok(tools::add_tag_to_note, {{"note_id", n}, {"tag", " Fresh "}});
    const auto tag_id = value<std::int64_t>("SELECT id FROM tags WHERE name = 'Fresh'");
    EXPECT_EQ(first, "{\"tag_id\":" + std::to_string(tag_id) + ",\"note_id\":" + std::to_string(n) +
                         ",\"created_tag\":true}");
    // A repeated call succeeds, reports that no tag was created and leaves the single link in
    // place.
    EXPECT_EQ(ok_json(tools::add_tag_to_note, {{"note_id", n}, {"tag", "Fresh"}})["created_tag"],
              false);
    EXPECT_EQ(links(n), 1);

    // The key order is set outside the fixture, so it is put back right after the call. Left at
    // ByName, later tests that compare raw text in insertion order would fail.
    vl_core::set_built_object_order(vl_core::BuiltObjectOrder::ByName);
    auto sorted = ok(tools::add_tag_to_note, {{"note_id", n}, {"tag", "Fresh"}});
    vl_core::set_built_object_order(vl_core::BuiltObjectOrder::Insertion);
    EXPECT_EQ(sorted, "{\"created_tag\":false,\"note_id\":" + std::to_string(n) +
                          ",\"tag_id\":" + std::to_string(tag_id) + "}");

    // A trashed or sealed note is tagged all the same.
    auto trashed = note("t", "", "is_deleted", "1");
    ok(tools::add_tag_to_note, {{"note_id", trashed}, {"tag", "Fresh"}});
    EXPECT_EQ(links(trashed), 1);
}

// The tag row is kept even though linking fails. The second call therefore finds the tag, fails
// with the same message and adds no duplicate, so the count stays 1.
TEST_F(Tags, AddTagToMissingOrHiddenNoteFailsAndKeepsTheNewTag) {
    auto hidden = note("h", "", "is_hidden", "1");
    // 999 matches no note, while the hidden note does exist. Both must give the same error, so the
    // answer does not reveal that a hidden note is there.
    for (auto [id, name] :
         {std::pair<std::int64_t, const char*>{999, "orphan"}, {hidden, "secret"}}) {
        auto e = fails(tools::add_tag_to_note, {{"note_id", id}, {"tag", name}});
        EXPECT_EQ(e.code, vl_core::kInternalError);
        EXPECT_EQ(e.message, "add_tag: FOREIGN KEY constraint failed");
        auto again = fails(tools::add_tag_to_note, {{"note_id", id}, {"tag", name}});
        EXPECT_EQ(again.message, e.message);
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM tags WHERE name = ?1", name), 1);
    }
    EXPECT_EQ(links(hidden), 0);
}

TEST_F(Tags, RemoveTag) {
    auto n = note("n");
    // The quotes and the backslash check that the name is matched literally in SQL and escaped in
    // the JSON answer.
    auto t = tag("say \"hi\" \\");
    link(n, t);
    EXPECT_EQ(
        ok(tools::remove_tag_from_note, {{"note_id", n}, {"tag", " say \"hi\" \\ "}}),
        "{\"note_id\":" + std::to_string(n) + ",\"tag\":\"say \\\"hi\\\" \\\\\",\"removed\":true}");
    EXPECT_EQ(links(n), 0);
    // Only the link is removed. The tag itself stays, even with no notes left on it.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?1", t), 1);
    // Removing a link that is already gone, or naming an unknown note and tag, is a success with
    // "removed" false.
    EXPECT_EQ(
        ok_json(tools::remove_tag_from_note, {{"note_id", n}, {"tag", "say \"hi\" \\"}})["removed"],
        false);
    EXPECT_EQ(ok_json(tools::remove_tag_from_note, {{"note_id", 999}, {"tag", "none"}})["removed"],
              false);

    // For a hidden note the answer is the same false, and the link must still be there afterwards.
    auto hidden = note("h", "", "is_hidden", "1");
    link(hidden, t);
    EXPECT_EQ(ok_json(tools::remove_tag_from_note,
                      {{"note_id", hidden}, {"tag", "say \"hi\" \\"}})["removed"],
              false);
    EXPECT_EQ(links(hidden), 1);
}

// The checks run in a fixed order: decoding of the arguments, then write permission, then the
// blank tag. Each later group of calls breaks two rules at once to show which one is reported.
TEST_F(Tags, WriteChecksInOrder) {
    EXPECT_EQ(fails(tools::add_tag_to_note, {{"note_id", 1}, {"tag", "\u3000"}}).message,
              "tag 不能为空");
    EXPECT_EQ(fails(tools::remove_tag_from_note, {{"note_id", 1}, {"tag", ""}}).message,
              "tag 不能为空");
    // From here on a blank tag no longer gets its own message, because the refusal to write comes
    // first.
    ctx_.writable = false;
    const auto refusal = vl_core::read_only_error(false).error().message;
    EXPECT_EQ(fails(tools::add_tag_to_note, {{"note_id", 1}, {"tag", " "}}).message, refusal);
    EXPECT_EQ(fails(tools::remove_tag_from_note, {{"note_id", 1}, {"tag", " "}}).message, refusal);
    // The wrong type is reported even in read-only mode, since decoding comes before the
    // permission check.
    EXPECT_EQ(fails(tools::add_tag_to_note, {{"note_id", 1}, {"tag", 5}}).message,
              "failed to deserialize parameters: invalid type: integer `5`, expected a string");
}

}  // namespace
