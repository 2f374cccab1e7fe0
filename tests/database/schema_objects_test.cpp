// What the finished schema does on its own: triggers, defaults, uniqueness
// rules and the effects of foreign keys, on a new database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_fixture.h"

namespace {

using schema_test::DbFile;
using schema_test::is_uuid_v4;
using Strings = std::vector<std::string>;

// Builds a database and brings it to the newest version in the constructor. Each test or table
// case makes its own, so fixed ids such as 1 can be used again without clashing.
struct CurrentDb : DbFile {
    CurrentDb() { migrate(); }
    // Local time as 'YYYY-MM-DD HH:MM:SS', which sorts as text in time order. It counts whole
    // seconds, so a stamp may equal the time read just before it, and the tests compare with >=
    // and <=.
    std::string now() { return *text("SELECT datetime('now', 'localtime')"); }
    // Returns the matching row ids as text in ascending order. The query goes straight into a
    // quoted SQL literal, so pass plain words without quote characters.
    Strings match(const std::string& query) {
        return strings("SELECT rowid FROM notes_fts WHERE notes_fts MATCH '" + query +
                       "' ORDER BY rowid");
    }
    // The index's stored segments: any re-indexing writes new ones.
    std::string fts_segments() {
        // Joins the number of blocks, their total size and the highest id of the FTS5 data table.
        // On an empty table sum and max are NULL, and one NULL would make the whole joined string
        // NULL; coalesce turns that case into "0:0:0".
        return *text(
            "SELECT count(*) || ':' || coalesce(sum(length(block)), 0) || ':' || "
            "coalesce(max(id), 0) FROM notes_fts_data");
    }
    // FTS5 takes this INSERT as a command and stores no row. With rank 1 it also compares the
    // index with the content table when that is an external one, and the statement fails if they
    // differ.
    void integrity_check() {
        exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 1)");
    }
};

TEST(SchemaObjects, NoteTriggersKeepIndexWordCountAndMoveTime) {
    CurrentDb db;

    // A whiteboard is found by its search text, not by its scene.
    db.exec(R"(
        INSERT INTO notes (id, title, content, note_type, search_text)
            VALUES (1, 'board', 'xyz', 'whiteboard', 'abc def');
        INSERT INTO notes (id, title, content) VALUES (2, 'plain', 'one two three');
    )");
    EXPECT_EQ(db.match("abc"), (Strings{"1"}));
    EXPECT_EQ(db.match("xyz"), Strings{});
    // Note 1 counts the two words of its search text 'abc def'; its content 'xyz' would have given
    // 1. Note 2 counts its content.
    EXPECT_EQ(db.strings("SELECT word_count FROM notes ORDER BY id"), (Strings{"2", "3"}));
    db.integrity_check();

    // A flag change re-indexes nothing and leaves the word count alone.
    db.exec("UPDATE notes SET word_count = 999 WHERE id = 2");
    // Read after the 999 has been written, so only the flag update lies between the two readings.
    std::string segments = db.fts_segments();
    db.exec("UPDATE notes SET is_pinned = 1 WHERE id = 2");
    // 999 is a value no recount could produce: counting 'one two three' again would bring back 3.
    EXPECT_EQ(db.count("SELECT word_count FROM notes WHERE id = 2"), 999);
    EXPECT_EQ(db.fts_segments(), segments);

    // Content and search-text changes reach the index.
    db.exec("UPDATE notes SET content = 'four five' WHERE id = 2");
    db.exec("UPDATE notes SET search_text = 'ghi' WHERE id = 1");
    // The old words must leave the index as well as the new ones enter it, hence a check for a
    // lost word and a gained word on both notes.
    EXPECT_EQ(db.match("three"), Strings{});
    EXPECT_EQ(db.match("five"), (Strings{"2"}));
    EXPECT_EQ(db.match("abc"), Strings{});
    EXPECT_EQ(db.match("ghi"), (Strings{"1"}));
    // 'ghi' is one word and 'four five' is two, so the planted 999 has given way to a real count.
    EXPECT_EQ(db.strings("SELECT word_count FROM notes ORDER BY id"), (Strings{"1", "2"}));

    // An encrypted note counts no words.
    db.exec("UPDATE notes SET is_encrypted = 1 WHERE id = 2");
    // The content still holds two words, so the zero comes from the flag and not from an empty
    // text.
    EXPECT_EQ(db.count("SELECT word_count FROM notes WHERE id = 2"), 0);

    // Moving between folders stamps the time; a same-folder update does not.
    db.exec("INSERT INTO folders (id, name) VALUES (5, 'f')");
    // Still NULL after the insert and several updates, since none of them changed the folder.
    EXPECT_EQ(db.text("SELECT folder_moved_at FROM notes WHERE id = 2"), std::nullopt);
    std::string before = db.now();
    db.exec("UPDATE notes SET folder_id = 5 WHERE id = 2");
    auto moved = db.text("SELECT folder_moved_at FROM notes WHERE id = 2");
    ASSERT_TRUE(moved.has_value());
    // The stamp has to lie between a time read before the move and one read after it.
    EXPECT_GE(*moved, before);
    EXPECT_LE(*moved, db.now());
    // A text that is no time makes a new stamp visible even within the same second; the next
    // update then sets folder 5 on a note already in folder 5.
    db.exec("UPDATE notes SET folder_moved_at = 'marker' WHERE id = 2");
    db.exec("UPDATE notes SET folder_id = 5 WHERE id = 2");
    EXPECT_EQ(db.text("SELECT folder_moved_at FROM notes WHERE id = 2"), "marker");

    // Deleting the folder takes the note out of it (and counts as a move).
    db.exec("DELETE FROM folders WHERE id = 5");
    // The foreign key sets `folder_id` to NULL. SQLite fires update triggers for such a change
    // too, so the marker is replaced without any UPDATE in the test.
    EXPECT_EQ(db.text("SELECT folder_id FROM notes WHERE id = 2"), std::nullopt);
    EXPECT_NE(db.text("SELECT folder_moved_at FROM notes WHERE id = 2"), "marker");

    // Deleting a note removes its entry and leaves a consistent index.
    db.exec("DELETE FROM notes WHERE id = 1");
    EXPECT_EQ(db.match("ghi"), Strings{});
    EXPECT_EQ(db.match("board"), Strings{});
    db.integrity_check();
    // Rebuild makes the index anew from the content table. Checking before and after it covers
    // both the index the triggers maintained and one built from scratch, and note 2 must still be
    // found by 'five'.
    db.exec("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')");
    db.integrity_check();
    EXPECT_EQ(db.match("five"), (Strings{"2"}));
}

TEST(SchemaObjects, FolderTriggersFillTouchAndTombstone) {
    CurrentDb db;
    // Also the lower bound for the tombstone time near the end of the test.
    std::string before = db.now();
    db.exec("INSERT INTO folders (id, name) VALUES (1, 'a')");
    auto uuid = *db.text("SELECT stable_uuid FROM folders WHERE id = 1");
    EXPECT_TRUE(is_uuid_v4(uuid)) << uuid;
    auto filled_at = *db.text("SELECT updated_at FROM folders WHERE id = 1");
    EXPECT_GE(filled_at, before);
    EXPECT_LE(filled_at, db.now());

    // A writer that supplies both is left alone.
    db.exec(
        "INSERT INTO folders (id, name, stable_uuid, updated_at) "
        "VALUES (2, 'b', 'x', '2000-01-01 00:00:00')");
    // The identifier 'x' is no UUID, which shows that a supplied value is stored as it is and not
    // checked for its form.
    EXPECT_EQ(db.strings("SELECT stable_uuid || '|' || updated_at FROM folders WHERE id = 2"),
              (Strings{"x|2000-01-01 00:00:00"}));

    // One update of folder 2 and the `updated_at` it should leave, starting from 2000-01-01
    // 00:00:00.
    struct Touch {
        const char* update;
        const char* updated_at;  // nullptr: the current time
    };
    // Only `updated_at` is reset between entries, so the order matters: name and colour carry
    // over, and the last entry leaves '#fff' for the check after the loop. That entry also goes
    // from NULL to a value, a change that a trigger comparing with plain <> would miss, because
    // the comparison yields NULL.
    const Touch touches[] = {
        {"UPDATE folders SET color = NULL WHERE id = 2", "2000-01-01 00:00:00"},  // no change
        {"UPDATE folders SET name = 'b' WHERE id = 2", "2000-01-01 00:00:00"},    // no change
        {"UPDATE folders SET name = 'b2', updated_at = '2011-11-11 11:11:11' WHERE id = 2",
         "2011-11-11 11:11:11"},
        {"UPDATE folders SET color = '#fff' WHERE id = 2", nullptr},
    };
    for (const auto& t : touches) {
        SCOPED_TRACE(t.update);
        std::string start = db.now();
        db.exec(t.update);
        auto at = *db.text("SELECT updated_at FROM folders WHERE id = 2");
        if (t.updated_at) {
            EXPECT_EQ(at, t.updated_at);
        } else {
            // The row held a time in 2000 before the update, so a value at or after `start` can
            // only be a new stamp.
            EXPECT_GE(at, start);
        }
        // Writing `updated_at` alone must keep the given value, or the next entry would not begin
        // from the old time.
        db.exec("UPDATE folders SET updated_at = '2000-01-01 00:00:00' WHERE id = 2");
    }
    // Names the colour column but leaves its value as it was, so the time set by the last reset
    // must stand.
    db.exec("UPDATE folders SET color = '#fff' WHERE id = 2");  // same colour again
    EXPECT_EQ(db.text("SELECT updated_at FROM folders WHERE id = 2"), "2000-01-01 00:00:00");

    // Deleting leaves a tombstone; deleting the same identifier again renews it.
    db.exec("DELETE FROM folders WHERE id = 2");
    // Folder 1 still exists, so folder 2 is the only one to have left a tombstone.
    EXPECT_EQ(db.strings("SELECT kind || '|' || stable_uuid FROM sync_tombstones"),
              (Strings{"folder|x"}));
    // Dated back so that a renewal can be told from a row left untouched.
    db.exec("UPDATE sync_tombstones SET deleted_at = '2000-01-01 00:00:00'");
    // A new row id with the old identifier: the tombstone goes by kind and identifier, so the
    // second deletion must meet the existing row and not add another.
    db.exec("INSERT INTO folders (id, name, stable_uuid) VALUES (3, 'again', 'x')");
    db.exec("DELETE FROM folders WHERE id = 3");
    EXPECT_EQ(db.count("SELECT count(*) FROM sync_tombstones"), 1);
    EXPECT_GE(*db.text("SELECT deleted_at FROM sync_tombstones"), before);

    // A folder without identifier leaves none.
    db.exec(
        "INSERT INTO folders (id, name) VALUES (4, 'c'); "
        "UPDATE folders SET stable_uuid = NULL WHERE id = 4; DELETE FROM folders WHERE id = 4");
    // Folder 4 was given an identifier on insert, which is why the test clears it before deleting.
    // The one row left is that of 'x'.
    EXPECT_EQ(db.count("SELECT count(*) FROM sync_tombstones"), 1);
}

TEST(SchemaObjects, IdentityTriggersOfCardsPromptsAndTemplates) {
    CurrentDb db;
    db.exec(R"(
        INSERT INTO cards (id, front, back) VALUES (1, 'f', 'b');
        INSERT INTO cards (id, front, back, stable_uuid) VALUES (2, 'f', 'b', 'given');
        INSERT INTO card_review_logs (id, card_id, rating, state, due, stability, difficulty,
                                      elapsed_days, scheduled_days)
            VALUES (1, 1, 3, 0, '2024-01-01', 1, 5, 0, 1);
        INSERT INTO prompt_templates (id, title, prompt, builtin_code) VALUES (100, 't', 'p', 'x');
        INSERT INTO prompt_templates (id, title, prompt) VALUES (101, 't', 'p');
        INSERT INTO note_templates (id, name) VALUES (100, 'only a name');
        INSERT INTO note_templates (id, name, stable_uuid, updated_at)
            VALUES (101, 'both', 'tpl', '2001-01-01 00:00:00');
    )");
    EXPECT_TRUE(is_uuid_v4(*db.text("SELECT stable_uuid FROM cards WHERE id = 1")));
    EXPECT_EQ(db.text("SELECT stable_uuid FROM cards WHERE id = 2"), "given");
    EXPECT_TRUE(is_uuid_v4(*db.text("SELECT stable_uuid FROM card_review_logs WHERE id = 1")));
    // A prompt with a builtin code gets an identifier derived from it, 'x' becoming 'builtin:x',
    // so it is the same in every database. The next prompt has no code and gets a random UUID.
    EXPECT_EQ(db.text("SELECT stable_uuid FROM prompt_templates WHERE id = 100"), "builtin:x");
    EXPECT_TRUE(is_uuid_v4(*db.text("SELECT stable_uuid FROM prompt_templates WHERE id = 101")));
    EXPECT_TRUE(is_uuid_v4(*db.text("SELECT stable_uuid FROM note_templates WHERE id = 100")));
    // The missing time is taken from `created_at`. If either column were NULL the comparison would
    // give NULL and not 1.
    EXPECT_EQ(db.count("SELECT updated_at = created_at FROM note_templates WHERE id = 100"), 1);
    EXPECT_EQ(
        db.strings("SELECT stable_uuid || '|' || updated_at FROM note_templates WHERE id = 101"),
        (Strings{"tpl|2001-01-01 00:00:00"}));

    // Deleting rows with identifiers leaves tombstones of their kinds.
    db.exec(
        "DELETE FROM prompt_templates WHERE id = 100; DELETE FROM note_templates WHERE id = 101");
    // Prompt 101 and note template 100 also have identifiers but were not deleted, so they must
    // not appear here.
    EXPECT_EQ(db.strings("SELECT kind || '|' || stable_uuid FROM sync_tombstones ORDER BY kind"),
              (Strings{"note_template|tpl", "prompt|builtin:x"}));
    // Writing the same tombstone again keeps one row with the later time.
    db.exec("INSERT OR REPLACE INTO sync_tombstones VALUES ('prompt', 'builtin:x', '2999-01-01')");
    // REPLACE removes the row with the same kind and identifier before it inserts, so a single
    // time is left. The VALUES without column names depend on the column order kind, identifier,
    // time.
    EXPECT_EQ(db.strings("SELECT deleted_at FROM sync_tombstones WHERE kind = 'prompt'"),
              (Strings{"2999-01-01"}));
}

TEST(SchemaObjects, TaskDefaults) {
    CurrentDb db;
    db.exec("INSERT INTO tasks (title) VALUES ('t')");
    // Joining with || gives NULL as soon as one part is NULL, so the row also shows that the other
    // defaults are not NULL. The identifier needs coalesce because it stays NULL: unlike folders
    // and cards, a new task is not given one.
    EXPECT_EQ(db.strings("SELECT priority || '|' || status || '|' || kanban_stage || '|' || "
                         "repeat_kind || '|' || repeat_interval || '|' || repeat_done_count || '|' "
                         "|| is_deleted || '|' || coalesce(stable_uuid, '<NULL>') FROM tasks"),
              (Strings{"1|0|todo|none|1|0|0|<NULL>"}));
}

TEST(SchemaObjects, UniquenessRules) {
    struct Case {
        const char* name;
        // Must succeed in a new database. It sets up the row that `refused` collides with, and in
        // several cases also near misses that have to be accepted.
        const char* allowed;
        const char* refused;
    };
    // The near misses mark the limits of each rule. 'Work' and 'work' are two tags. Dataset
    // regions 0 and 1 of one sheet coexist, but a second region 0 is refused although its counts
    // and hash differ. Links 10 to 11 and 11 to 10 are separate pairs, and another context does
    // not make a pair new. SQLite treats NULLs in a unique index as different from each other, so
    // many rows may lack an identifier.
    const Case cases[] = {
        {"tag names, byte-wise",
         "INSERT INTO tags (name) VALUES ('Work'); INSERT INTO tags (name) VALUES ('work');",
         "INSERT INTO tags (name) VALUES ('Work')"},
        {"task category names", "INSERT INTO task_categories (name) VALUES ('home')",
         "INSERT INTO task_categories (name) VALUES ('home')"},
        {"MCP server names", "INSERT INTO mcp_servers (name, command) VALUES ('fs', 'x')",
         "INSERT INTO mcp_servers (name, command) VALUES ('fs', 'y')"},
        {"dataset regions",
         "INSERT INTO datasets (source_path, sheet_name, region_index, row_count, col_count, "
         "source_hash) VALUES ('a.xlsx', 'S', 0, 1, 1, 'h'), ('a.xlsx', 'S', 1, 1, 1, 'h')",
         "INSERT INTO datasets (source_path, sheet_name, region_index, row_count, col_count, "
         "source_hash) VALUES ('a.xlsx', 'S', 0, 2, 2, 'h2')"},
        {"note identifiers, any number of NULLs",
         "INSERT INTO notes (title, stable_uuid) VALUES ('a', 'u1'); "
         "INSERT INTO notes (title) VALUES ('b'); INSERT INTO notes (title) VALUES ('c');",
         "INSERT INTO notes (title, stable_uuid) VALUES ('d', 'u1')"},
        {"task identifiers",
         "INSERT INTO tasks (title, stable_uuid) VALUES ('a', 't1'); "
         "INSERT INTO tasks (title) VALUES ('b'); INSERT INTO tasks (title) VALUES ('c');",
         "INSERT INTO tasks (title, stable_uuid) VALUES ('d', 't1')"},
        {"folder identifiers", "INSERT INTO folders (name, stable_uuid) VALUES ('a', 'f1')",
         "INSERT INTO folders (name, stable_uuid) VALUES ('b', 'f1')"},
        {"note links, one per pair",
         "INSERT INTO notes (id, title) VALUES (10, 'a'), (11, 'b'); "
         "INSERT INTO note_links (source_id, target_id) VALUES (10, 11), (11, 10);",
         "INSERT INTO note_links (source_id, target_id, context) VALUES (10, 11, 'again')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurrentDb db;
        db.exec(c.allowed);
        // Run on the connection directly because the error itself is what the test examines.
        auto r = db.conn.exec_batch(c.refused);
        ASSERT_FALSE(r.has_value());
        // The primary code is shared by the extended codes for unique indexes and primary keys, so
        // it does not matter which of them enforces a rule.
        EXPECT_EQ(r.error().primary_code(), SQLITE_CONSTRAINT) << r.error().message;
    }
}

TEST(SchemaObjects, DeletionsFollowTheForeignKeys) {
    struct Case {
        const char* name;
        // Foreign keys are enforced here, so parents come before children. The conversations use
        // model 1, which the migrated database already contains.
        const char* setup;
        // Names only the parent rows; whatever else disappears or turns NULL is the work of the
        // foreign keys.
        const char* deletion;
        const char* check;  // one text row describing what is left
        // The parts of the check joined by '|'. A reference that was set to NULL reads 'none',
        // because a bare NULL would wipe out the whole string.
        const char* expected;
    };
    // In the first case task 1 owns 2 and 2 owns 3, with the attachment on 2 and the link on 3, so
    // "4|0|0" needs the deletion to pass down every level. In the note case both links go, as note
    // 1 is the source of one and the target of the other; the tag entry of note 2 stays, and the
    // card stays without its note. The tag case expects the opposite of the folder case: the child
    // keeps parent 1 after that row is gone.
    const Case cases[] = {
        {"a task takes its subtasks, links and attachments",
         "INSERT INTO tasks (id, title) VALUES (1, 'root');"
         "INSERT INTO tasks (id, title, parent_task_id) VALUES (2, 'child', 1);"
         "INSERT INTO tasks (id, title, parent_task_id) VALUES (3, 'grandchild', 2);"
         "INSERT INTO tasks (id, title) VALUES (4, 'other');"
         "INSERT INTO task_links (task_id, kind, target) VALUES (3, 'url', 'https://e.x');"
         "INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (2, 'a', 'a');",
         "DELETE FROM tasks WHERE id = 1",
         "SELECT group_concat(id) || '|' || (SELECT count(*) FROM task_links) || '|' || "
         "(SELECT count(*) FROM task_attachments) FROM tasks",
         "4|0|0"},
        {"categories and projects let go of their tasks",
         "INSERT INTO task_categories (id, name) VALUES (1, 'c');"
         "INSERT INTO projects (id, name) VALUES (1, 'p');"
         "INSERT INTO tasks (id, title, category_id, project_id) VALUES (1, 't', 1, 1);",
         "DELETE FROM task_categories; DELETE FROM projects;",
         "SELECT coalesce(category_id, 'none') || '|' || coalesce(project_id, 'none') FROM tasks",
         "none|none"},
        {"a note takes its tags, links, snapshots, attachments and mappings",
         "INSERT INTO notes (id, title) VALUES (1, 'gone'), (2, 'stays');"
         "INSERT INTO tags (id, name) VALUES (1, 't');"
         "INSERT INTO note_tags VALUES (1, 1), (2, 1);"
         "INSERT INTO note_links (source_id, target_id) VALUES (1, 2), (2, 1);"
         "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size) "
         "VALUES (1, 'c', 'h', 1);"
         "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex) VALUES (1, 'a', 'h');"
         "INSERT INTO note_url_mapping (note_id, internal_url, original_url) VALUES (1, 'i', 'o');"
         "INSERT INTO cards (id, note_id, front, back) VALUES (1, 1, 'f', 'b');",
         "DELETE FROM notes WHERE id = 1",
         "SELECT (SELECT count(*) FROM note_tags) || '|' || (SELECT count(*) FROM note_links) || "
         "'|' || (SELECT count(*) FROM note_snapshots) || '|' || "
         "(SELECT count(*) FROM note_attachments) || '|' || (SELECT count(*) FROM "
         "note_url_mapping) "
         "|| '|' || (SELECT coalesce(note_id, 'none') FROM cards)",
         "1|0|0|0|0|none"},
        {"a card takes its review log",
         "INSERT INTO cards (id, front, back) VALUES (1, 'f', 'b'), (2, 'f', 'b');"
         "INSERT INTO card_review_logs (card_id, rating, state, due, stability, difficulty, "
         "elapsed_days, scheduled_days) VALUES (1, 3, 0, 'd', 1, 1, 0, 1), (2, 3, 0, 'd', 1, 1, 0, "
         "1);",
         "DELETE FROM cards WHERE id = 1", "SELECT group_concat(card_id) FROM card_review_logs",
         "2"},
        {"a model takes its conversations and their messages",
         "INSERT INTO ai_conversations (id, model_id) VALUES (1, 1), (2, 1);"
         "INSERT INTO ai_messages (conversation_id, role, content) VALUES (1, 'user', 'q'), "
         "(2, 'assistant', 'a');"
         "INSERT INTO notes (id, title, from_ai_conversation_id, companion_conversation_id) "
         "VALUES (1, 'n', 1, 2);",
         "DELETE FROM ai_models",
         "SELECT (SELECT count(*) FROM ai_conversations) || '|' || "
         "(SELECT count(*) FROM ai_messages) || '|' || "
         "coalesce(from_ai_conversation_id, 'none') || '|' || "
         "coalesce(companion_conversation_id, 'none') FROM notes",
         "0|0|none|none"},
        {"a push job takes its run log",
         "INSERT INTO push_jobs (id, name, prompt, schedule_time) VALUES (1, 'j', 'p', '08:00');"
         "INSERT INTO push_run_logs (job_id, run_at, status) VALUES (1, 'r', 'ok');",
         "DELETE FROM push_jobs", "SELECT count(*) FROM push_run_logs", "0"},
        {"a backend takes its note states, not its project and task states",
         "INSERT INTO sync_backends (id, kind, name) VALUES (1, 'local', 'b');"
         "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
         "last_synced_ts) VALUES (1, 1, 'p', 'h', 't');"
         "INSERT INTO sync_remote_state_project VALUES (1, 1, 'p', 'h', 't', 0);"
         "INSERT INTO sync_remote_state_task VALUES (1, 1, 'p', 'h', 't', 0);",
         "DELETE FROM sync_backends",
         "SELECT (SELECT count(*) FROM sync_remote_state) || '|' || "
         "(SELECT count(*) FROM sync_remote_state_project) || '|' || "
         "(SELECT count(*) FROM sync_remote_state_task)",
         "0|1|1"},
        {"a dataset takes its fields and rows",
         "INSERT INTO datasets (id, source_path, sheet_name, region_index, row_count, col_count, "
         "source_hash) VALUES (1, 'a.xlsx', 'S', 0, 1, 1, 'h');"
         "INSERT INTO dataset_fields VALUES (1, 0, 'A列', 'text', NULL, 1.0, 1);"
         "INSERT INTO dataset_rows VALUES (1, 0, '{}');",
         "DELETE FROM datasets",
         "SELECT (SELECT count(*) FROM dataset_fields) || '|' || (SELECT count(*) FROM "
         "dataset_rows)",
         "0|0"},
        {"a parent tag leaves its children pointing at it",
         "INSERT INTO tags (id, name) VALUES (1, 'parent');"
         "INSERT INTO tags (id, name, parent_id) VALUES (2, 'child', 1);",
         "DELETE FROM tags WHERE id = 1", "SELECT parent_id FROM tags", "1"},
        {"a parent folder makes its children top-level",
         "INSERT INTO folders (id, name) VALUES (1, 'parent');"
         "INSERT INTO folders (id, name, parent_id) VALUES (2, 'child', 1);",
         "DELETE FROM folders WHERE id = 1", "SELECT coalesce(parent_id, 'none') FROM folders",
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurrentDb db;
        db.exec(c.setup);
        db.exec(c.deletion);
        // A check that yields SQL NULL gives an empty optional, which equals no expected text and
        // so fails the case.
        EXPECT_EQ(db.text(c.check), c.expected);
    }
}

}  // namespace
