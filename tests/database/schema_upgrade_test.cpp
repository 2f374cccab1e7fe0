// Files stopped at older versions, some with the shapes older builds left
// behind, migrated on to the current version.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "schema_fixture.h"
#include "vl_core/hash.h"

namespace {

using schema_test::DbFile;
using Strings = std::vector<std::string>;

// std::count returns a signed number, and the cast lets callers compare it with 1u or 0u. For
// column names the answer is 1 when the column is there and 0 when it is not.
std::size_t occurrences(const Strings& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

TEST(SchemaUpgrade, SourceFileColumnsAreRepairedWhateverTheFileHas) {
    struct Case {
        const char* name;
        std::function<void(DbFile&)> setup;  // leaves the file at version 9
        Strings logs;
        bool keeps_pdf_path;
        Strings sources;  // source_file_path|source_file_type by id
    };
    const Case cases[] = {
        {"both names present",
         [](DbFile& db) {
             // At version 9 the column is already called source_file_path, so adding pdf_path
             // gives a file with both. Note 'a' has just the old value, which moves over with the
             // type 'pdf'. Note 'b' has both and keeps the value under the new name. Note 'c' has
             // neither and stays NULL.
             db.migrate_to(9);
             db.exec(R"(
                 ALTER TABLE notes ADD COLUMN pdf_path TEXT;
                 INSERT INTO notes (title, pdf_path) VALUES ('a', 'pdfs/1.pdf');
                 INSERT INTO notes (title, source_file_path, source_file_type, pdf_path)
                     VALUES ('b', 'sources/b.docx', 'docx', 'pdfs/old.pdf');
                 INSERT INTO notes (title) VALUES ('c');
             )");
         },
         {"[v10 自愈] 合并残留 pdf_path 数据到 source_file_path"},
         true,
         {"pdfs/1.pdf|pdf", "sources/b.docx|docx", "<NULL>|<NULL>"}},
        {"only the old name",
         [](DbFile& db) {
             // At version 8 the column still has its old name and source_file_type does not exist.
             // Writing 9 into user_version by hand makes the runner pass over the step that would
             // have renamed it, so the repair in step 10 has to.
             db.migrate_to(8);
             db.exec(R"(
                 INSERT INTO notes (title, pdf_path) VALUES ('a', 'pdfs/1.pdf');
                 INSERT INTO notes (title) VALUES ('c');
                 PRAGMA user_version = 9;
             )");
         },
         {"[v10 自愈] RENAME COLUMN pdf_path -> source_file_path",
          "[v10 自愈] ADD COLUMN source_file_type"},
         false,
         {"pdfs/1.pdf|pdf", "<NULL>|<NULL>"}},
        {"neither name",
         [](DbFile& db) {
             // Version 7 comes before either name. Steps 8 and 9 are passed over in the same way,
             // so step 10 adds both columns and has no value to carry over.
             db.migrate_to(7);
             db.exec("INSERT INTO notes (title) VALUES ('c'); PRAGMA user_version = 9;");
         },
         {"[v10 自愈] ADD COLUMN source_file_path", "[v10 自愈] ADD COLUMN source_file_type"},
         false,
         {"<NULL>|<NULL>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbFile db;
        c.setup(db);
        // A setup that ended at another version would put other steps under test, so the case
        // stops here.
        ASSERT_EQ(db.user_version(), 9);
        // Opened after the setup, which runs migration steps of its own that would otherwise be
        // captured too.
        test_support::LogCapture logs;
        db.migrate_to(10);

        Strings repairs;
        for (const auto& m : schema_test::schema_messages(logs)) {
            if (m.starts_with("[v10 自愈]")) repairs.push_back(m);
        }
        // The whole list is compared, so a surplus repair or one in another order fails as well as
        // a missing one.
        EXPECT_EQ(repairs, c.logs);
        auto columns = db.columns("notes");
        EXPECT_EQ(occurrences(columns, "source_file_path"), 1u);
        EXPECT_EQ(occurrences(columns, "source_file_type"), 1u);
        // Merging copies the values but leaves the old column in place; renaming makes it
        // disappear.
        EXPECT_EQ(occurrences(columns, "pdf_path"), c.keeps_pdf_path ? 1u : 0u);
        EXPECT_EQ(db.strings("SELECT coalesce(source_file_path, '<NULL>') || '|' || "
                             "coalesce(source_file_type, '<NULL>') FROM notes ORDER BY id"),
                  c.sources);

        db.migrate();
        EXPECT_EQ(db.user_version(), 73);
    }
}

TEST(SchemaUpgrade, ExistingContentHashColumnIsKeptAndFilled) {
    DbFile db(21);
    db.exec(R"(
        ALTER TABLE notes ADD COLUMN content_hash TEXT;
        INSERT INTO notes (title, content) VALUES ('a', 'alpha');
        INSERT INTO notes (title, content, content_hash) VALUES ('b', 'beta', 'keep');
    )");
    test_support::LogCapture logs;
    db.migrate_to(22);

    // One note is counted, not two, because 'b' already has a value. 'keep' is not the hash of
    // 'beta', so its survival below shows that present values are not recomputed.
    EXPECT_TRUE(logs.contains("[v22] 准备回填 1 条笔记的 content_hash"));
    EXPECT_EQ(occurrences(db.columns("notes"), "content_hash"), 1u);
    EXPECT_EQ(db.strings("SELECT content_hash FROM notes ORDER BY id"),
              (Strings{vl_core::sha256_hex("alpha"), "keep"}));
    // The index has to be made even though the column was there before the step ran.
    EXPECT_TRUE(db.has_object("idx_notes_content_hash"));
    db.migrate();
}

TEST(SchemaUpgrade, ExistingTagParentColumnGetsNoIndex) {
    DbFile db(38);
    db.exec("ALTER TABLE tags ADD COLUMN parent_id INTEGER");
    db.migrate();
    EXPECT_EQ(db.user_version(), 73);
    // With the column already present, the file ends without idx_tags_parent. The index on parent
    // and order does not depend on who added the column.
    EXPECT_FALSE(db.has_object("idx_tags_parent"));
    EXPECT_TRUE(db.has_object("idx_tags_parent_sort"));
    EXPECT_EQ(occurrences(db.columns("tags"), "parent_id"), 1u);
}

TEST(SchemaUpgrade, ExistingKanbanColumnLeavesTasksAlone) {
    DbFile db(39);
    db.exec(R"(
        ALTER TABLE tasks ADD COLUMN kanban_stage TEXT NOT NULL DEFAULT 'todo';
        INSERT INTO tasks (title, status) VALUES ('done but present', 1);
    )");
    db.migrate();
    EXPECT_FALSE(db.has_object("idx_tasks_kanban_stage"));
    EXPECT_EQ(db.text("SELECT kanban_stage FROM tasks"), "todo");
}

TEST(SchemaUpgrade, FinishedTasksMoveToTheDoneColumn) {
    DbFile db(39);
    db.exec(R"(
        INSERT INTO tasks (title, status) VALUES ('open', 0);
        INSERT INTO tasks (title, status) VALUES ('finished', 1);
    )");
    db.migrate();
    EXPECT_EQ(db.strings("SELECT kanban_stage FROM tasks ORDER BY id"), (Strings{"todo", "done"}));
}

TEST(SchemaUpgrade, NotesAreRenumberedPerFolderByLastChange) {
    DbFile db(30);
    // The column is there already (a half-done earlier attempt): the deleted
    // note's value shows that deleted notes keep theirs.
    db.exec(R"(
        ALTER TABLE notes ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
        INSERT INTO folders (id, name) VALUES (1, 'f');
        INSERT INTO notes (id, title, updated_at) VALUES (1, 'old', '2024-01-01 00:00:00');
        INSERT INTO notes (id, title, updated_at) VALUES (2, 'new', '2024-03-01 00:00:00');
        INSERT INTO notes (id, title, updated_at) VALUES (3, 'tie', '2024-03-01 00:00:00');
        INSERT INTO notes (id, title, updated_at, is_deleted, sort_order)
            VALUES (4, 'trash', '2025-01-01 00:00:00', 1, 7);
        INSERT INTO notes (id, title, folder_id, updated_at) VALUES (5, 'in f', 1, '2020-01-01');
        INSERT INTO notes (id, title, folder_id, updated_at) VALUES (6, 'in f 2', 1, '2021-01-01');
    )");
    db.migrate_to(31);
    // Numbers start at 0 in each folder and go up by 1000, newest change first. Outside a folder,
    // notes 2 and 3 share a date and the lower id goes first, which gives 2:0, 3:1000 and then
    // 1:2000. In folder 1 the newer note 6 gets 0 and note 5 gets 1000.
    EXPECT_EQ(db.strings("SELECT id || ':' || sort_order FROM notes ORDER BY id"),
              (Strings{"1:2000", "2:0", "3:1000", "4:7", "5:1000", "6:0"}));
    db.migrate();
}

TEST(SchemaUpgrade, TagsAreRenumberedPerParentByName) {
    DbFile db(44);
    db.exec(R"(
        INSERT INTO tags (id, name) VALUES (1, 'b');
        INSERT INTO tags (id, name) VALUES (2, 'A');
        INSERT INTO tags (id, name) VALUES (3, 'c');
        INSERT INTO tags (id, name, parent_id) VALUES (4, 'z', 1);
        INSERT INTO tags (id, name, parent_id) VALUES (5, 'Y', 1);
    )");
    db.migrate();
    // Numbering restarts under each parent: the top level gives A 0, b 1000, c 2000, and the
    // children of tag 1 give Y 0, z 1000.
    EXPECT_EQ(db.strings("SELECT name || ':' || sort_order FROM tags ORDER BY id"),
              (Strings{"b:1000", "A:0", "c:2000", "z:1000", "Y:0"}));
}

TEST(SchemaUpgrade, WordCountsFollowTheEditorsCount) {
    // Before the migration 'hello big world' counts as 5 + 3 + 5 = 13 characters; afterwards it
    // counts as 3 words.
    DbFile db(68);
    db.exec(R"(
        INSERT INTO notes (title, content) VALUES ('plain', 'hello big world');
        INSERT INTO notes (title, content, note_type, search_text)
            VALUES ('board', '{"elements":[]}', 'whiteboard', 'one two');
        INSERT INTO notes (title, content, note_type) VALUES ('empty board', '{}', 'whiteboard');
        INSERT INTO notes (title, content, is_encrypted) VALUES ('secret', 'a b c d', 1);
    )");
    // The first count was characters without blanks.
    EXPECT_EQ(db.count("SELECT word_count FROM notes WHERE title = 'plain'"), 13);
    db.migrate();
    // A whiteboard is counted by its search_text, here 'one two', and not by the JSON in its
    // content; without a search_text it gets 0. The encrypted note gets 0 although its content
    // holds four words.
    EXPECT_EQ(db.strings("SELECT title || ':' || word_count FROM notes ORDER BY id"),
              (Strings{"plain:3", "board:2", "empty board:0", "secret:0"}));
}

TEST(SchemaUpgrade, FullTextIndexStaysConsistentAcrossItsRewrites) {
    DbFile db(3);
    db.exec("INSERT INTO notes (title, content) VALUES ('first', 'written at three')");
    db.migrate_to(6);
    // The update replaces text that was indexed at version 3. Its old words must leave the index,
    // or the search for "three" below would still find the note.
    db.exec(R"(
        INSERT INTO notes (title, content) VALUES ('second', 'written at six');
        UPDATE notes SET content = 'rewritten at six' WHERE title = 'first';
    )");
    db.migrate_to(52);
    db.exec(R"(
        INSERT INTO notes (title, content, note_type, search_text)
            VALUES ('board', 'xyz', 'whiteboard', 'abc');
    )");
    db.migrate();

    // Inserting into the column named like the table is a command to the full-text index and adds
    // no row. It fails when the check finds the index damaged.
    db.exec("INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')");
    // The search word is pasted into the SQL, so it must not contain a single quote. Joining on
    // rowid also shows that index entries still point at the right notes.
    auto match = [&](const std::string& q) {
        return db.strings(
            "SELECT n.title FROM notes_fts JOIN notes n ON n.id = notes_fts.rowid "
            "WHERE notes_fts MATCH '" +
            q + "' ORDER BY n.id");
    };
    EXPECT_EQ(match("rewritten"), (Strings{"first"}));
    EXPECT_EQ(match("three"), Strings{});
    EXPECT_EQ(match("six"), (Strings{"first", "second"}));
    // The body indexed for a note is its search_text where there is one, and its content
    // otherwise. So the board is found by "abc" and not by "xyz".
    EXPECT_EQ(match("abc"), (Strings{"board"}));
    EXPECT_EQ(match("xyz"), Strings{});
}

// Column additions that earlier builds ran without a guard: a file on which
// such a step stopped after its first statement must still migrate.
TEST(SchemaUpgrade, StepsStoppedAfterAColumnChangeRunAgain) {
    struct Case {
        std::int32_t version;
        const char* already_done;
        const char* table;
        const char* column;  // as it is named at the current version
    };
    // Each entry pairs a version with a column change that belongs to the following step. The
    // pdf_path entry is looked up as source_file_path because a later step renames it.
    const Case cases[] = {
        {2, "ALTER TABLE notes ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0", "notes",
         "is_pinned"},
        {7, "ALTER TABLE notes ADD COLUMN pdf_path TEXT", "notes", "source_file_path"},
        {8, "ALTER TABLE notes ADD COLUMN source_file_type TEXT", "notes", "source_file_type"},
        {24, "ALTER TABLE ai_models ADD COLUMN max_context INTEGER NOT NULL DEFAULT 32000",
         "ai_models", "max_context"},
        {25,
         "ALTER TABLE notes ADD COLUMN companion_conversation_id INTEGER "
         "REFERENCES ai_conversations(id) ON DELETE SET NULL",
         "notes", "companion_conversation_id"},
        {51, "ALTER TABLE notes ADD COLUMN note_type TEXT NOT NULL DEFAULT 'markdown'", "notes",
         "note_type"},
        {52,
         "ALTER TABLE notes ADD COLUMN fts_body TEXT "
         "GENERATED ALWAYS AS (COALESCE(search_text, content)) VIRTUAL",
         "notes", "fts_body"},
        {60, "ALTER TABLE ai_models ADD COLUMN max_tokens INTEGER", "ai_models", "max_tokens"},
        {61, "ALTER TABLE ai_models ADD COLUMN limits_source TEXT", "ai_models", "limits_source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        DbFile db(c.version);
        // The statement runs without raising user_version, so the next step meets a column that is
        // already there. SQLite refuses to add a column twice, and a step without a guard would
        // stop at this point.
        db.exec(c.already_done);
        db.migrate();
        EXPECT_EQ(db.user_version(), 73);
        // db.columns has to list generated columns too: fts_body is VIRTUAL, and a plain
        // table_info leaves such columns out.
        EXPECT_EQ(occurrences(db.columns(c.table), c.column), 1u);
    }
}

}  // namespace
