// The local manifest of a database made by the program's own migrations
// and row functions: the whole manifest against a golden file (clock fixed),
// damaged text planted with the sqlite3 program, the time windows, and lists
// made to fail one at a time.
#include "services/sync_v1/local_manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/folders.h"
#include "database/notes.h"
#include "database/tags.h"
#include "db_fixture.h"
#include "services/sync_v1/manifest_diff.h"

namespace {

using namespace velmora;
using namespace velmora::services::sync_v1;
using namespace velmora::services::sync_v1::manifest;
namespace fs = std::filesystem;

// 2026-03-01 12:00:00 in the suite's zone (UTC).
constexpr std::time_t kNow = 1772366400;
// Passed as the clock to the manifest code, which takes both generatedAt and the time windows from
// it. With this value the 30-day limit falls on 2026-01-30 12:00:00 and the 365-day limit on
// 2025-03-01 12:00:00, and the planted rows sit on or around these limits.
std::time_t fixed_now() {
    return kNow;
}

// Rows are created through the program's functions and then pinned to fixed identities and times
// with SQL, so that a manifest computed under the fixed clock is the same on every run. Tests that
// need data call build_library themselves, which leaves EmptyLibrary with nothing in it.
class LocalManifestTest : public test_support::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // Start from an empty library: the migrations' built-in prompts and
        // templates carry random identities.
        exec("DELETE FROM prompt_templates");
        exec("DELETE FROM note_templates");
        // Cleared after the two deletes above, so that anything they might have recorded here goes
        // as well.
        exec("DELETE FROM sync_tombstones");
    }

    // Creates the note first and overwrites its identity and times afterwards, since creation sets
    // its own. A later edit or tagging can move updated_at again, so tests that compare times must
    // pin it once more.
    std::int64_t note(const std::string& title, const std::string& uuid,
                      std::optional<std::int64_t> folder = std::nullopt) {
        auto n = database::notes::create_note(*db_, {title, "content of " + title, folder});
        EXPECT_TRUE(n.has_value());
        exec(
            "UPDATE notes SET stable_uuid = ?1, updated_at = '2026-02-20 10:00:00', "
            "created_at = '2026-02-01 09:00:00' WHERE id = ?2",
            uuid, n->id);
        return n->id;
    }

    // An empty uuid binds NULL and gives a folder without identity. The NULL updated_at also
    // covers folders that carry no edit time.
    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent,
                        std::optional<std::string> uuid) {
        auto f = database::folders::insert_folder(*db_, name, parent);
        EXPECT_TRUE(f.has_value());
        exec(
            "UPDATE folders SET stable_uuid = ?1, created_at = '2026-01-05 00:00:00', "
            "updated_at = NULL WHERE id = ?2",
            uuid, f->id);
        return f->id;
    }

    // Both calls use the one connection that conn keeps locked until the helper returns. The
    // ASSERT macros leave only this helper, not the calling test.
    void tag(std::int64_t note_id, const std::string& name) {
        auto conn = database::lock_conn(*db_);
        auto id = database::tags::find_or_create_tag(conn->conn(), name);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(database::tags::add_tag_to_note_on_conn(conn->conn(), note_id, *id));
    }

    // Runs SQL through the sqlite3 program on the database file.
    void sqlite3(const std::string& sql) {
        // The statement goes through the shell inside double quotes, so the SQL passed in must not
        // contain double quotes, dollar signs or backticks. SQL string literals in single quotes
        // and blobs such as x'ff' pass unchanged.
        std::string command = "sqlite3 '" + dir_.file("app.db") + "' \"" + sql + "\"";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // EXPECT is used because ASSERT cannot leave a function that returns a value. The error text
    // is evaluated only when the check fails, and a failed run hands back an empty manifest so the
    // test can continue to its own checks.
    SyncManifestV1 compute() {
        auto m = compute_local_manifest(*db_, "1.2.3", "host", fixed_now);
        EXPECT_TRUE(m.has_value()) << m.error().display();
        return m.value_or(SyncManifestV1{});
    }

    // A library with every record kind and the edge cases of each list.
    void build_library() {
        // The folders nest as Root, A, B. B has no identity and so cannot appear in the folder
        // list, but the note placed in it still has a path through it.
        auto root = folder("Root", std::nullopt, "f-root");
        auto a = folder("A", root, "f-a");
        auto b = folder("B", a, std::nullopt);  // a path, but no identity
        exec("UPDATE folders SET color = '#ff0000', sort_order = 2 WHERE id = ?1", a);

        auto n1 = note("In B", "n-1", b);
        // The tags are added in the reverse of name order, so the expected order of Alpha before
        // beta cannot come from insertion.
        tag(n1, "beta");
        tag(n1, "Alpha");
        auto n2 = note("Secret", "n-2");
        exec("UPDATE notes SET is_encrypted = 1, encrypted_blob = x'00ff7a' WHERE id = ?1", n2);
        tag(n2, "beta");
        // Deleted at noon on January 31, 29 days before the fixed clock and thus inside the
        // window.
        auto n3 = note("Gone 29 days", "n-3", a);
        exec("UPDATE notes SET is_deleted = 1, deleted_at = '2026-01-31 12:00:00' WHERE id = ?1",
             n3);
        tag(n3, "beta");
        // Deleted 31 days before the clock, so the note is left out altogether, not listed as
        // deleted.
        auto n4 = note("Gone 31 days", "n-4");
        exec("UPDATE notes SET is_deleted = 1, deleted_at = '2026-01-29 12:00:00' WHERE id = ?1",
             n4);
        auto n5 = note("Trash without time", "n-5");
        // Without a deletion time the age cannot be judged, and such a note is left out like one
        // that is too old.
        exec("UPDATE notes SET is_deleted = 1, deleted_at = NULL WHERE id = ?1", n5);
        auto n6 = note("Daily", "n-6");
        exec(
            "UPDATE notes SET is_daily = 1, daily_date = '2026-02-20', is_hidden = 1, "
            "note_type = 'Markdown', folder_moved_at = '2026-02-21 00:00:00', "
            "content_hash = NULL WHERE id = ?1",
            n6);
        // Carries a daily date without being marked as a daily note, as a contrast to n-6, where
        // both are set.
        auto n7 = note("Not daily", "n-7");
        exec("UPDATE notes SET daily_date = '2026-02-19', note_type = 'whiteboard' WHERE id = ?1",
             n7);
        // The helper needs some identity, so one is given and then cleared. The note is missing
        // from the entries and shows up only in the warning about missing identities.
        auto lost = note("No identity", "x");
        exec("UPDATE notes SET stable_uuid = NULL WHERE id = ?1", lost);

        // Two notes share the file with hash 'aa', so the same content is referenced twice. The
        // other two paths have no extension by the rules tested in AttachmentExt, and one of them
        // has size 0.
        exec(
            "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex, size, mime) "
            "VALUES (?1, 'vl_assets/IMG.JPEG', 'aa', 10, 'image/jpeg'), "
            "(?2, 'vl_assets/IMG.JPEG', 'aa', 10, 'image/jpeg'), "
            "(?1, 'vl_assets/.hidden', 'bb', 3, NULL), (?1, 'vl_assets/noext', 'cc', 0, NULL)",
            n1, n7);

        exec(
            "INSERT INTO app_config (key, value) VALUES ('vault.salt', 'c2FsdA=='), "
            "('vault.verifier', 'v1:check')");

        // One live project, one deleted and one without identity. The tasks below refer to the
        // last two, which covers references to a project that is deleted and to one that has no
        // identity to name.
        exec(
            "INSERT INTO projects (name, description, color, start_date, archived, sort_order, "
            "created_at, updated_at, stable_uuid, is_deleted) VALUES "
            "('Launch', 'the launch', '#00ff00', '2026-01-01', 1, 3, '2026-01-01 00:00:00', "
            "'2026-01-02 00:00:00', 'p-1', 0), "
            "('Dropped', NULL, '#1677ff', NULL, 0, 0, '2026-01-01 00:00:00', '2026-01-03 "
            "00:00:00', "
            "'p-0', 1), "
            "('Unsynced', NULL, '#1677ff', NULL, 0, 0, '2026-01-01 00:00:00', '2026-01-03 "
            "00:00:00', "
            "NULL, 0)");
        exec(
            "INSERT INTO task_categories (name, color, icon, sort_order, created_at, stable_uuid) "
            "VALUES ('Work', '#123456', 'briefcase', 1, '2026-01-01 00:00:00', 'c-1')");
        // The subcategory looks up its parent's row id by identity, so the parent must be inserted
        // first.
        exec(
            "INSERT INTO task_categories (name, color, sort_order, created_at, stable_uuid, "
            "parent_id) VALUES ('Sub', '#654321', 0, '2026-01-01 00:00:00', 'c-2', ?1)",
            value<std::int64_t>("SELECT id FROM task_categories WHERE stable_uuid = 'c-1'"));
        exec(
            "INSERT INTO tasks (title, description, priority, important, status, due_date, "
            "created_at, updated_at, remind_before_minutes, repeat_kind, repeat_interval, "
            "kanban_stage, project_id, category_id, stable_uuid, is_deleted) VALUES "
            "('Ship', 'soon', 2, 1, 0, '2026-03-02', '2026-01-01 00:00:00', '2026-01-04 00:00:00', "
            "0, 'none', 1, 'doing', (SELECT id FROM projects WHERE stable_uuid = 'p-0'), "
            "(SELECT id FROM task_categories WHERE stable_uuid = 'c-2'), 't-1', 0)");
        // The parent task is found through t-1, so this insert has to follow the one above. Its
        // project is the one without identity, and the row itself is deleted.
        exec(
            "INSERT INTO tasks (title, created_at, updated_at, repeat_kind, repeat_interval, "
            "kanban_stage, parent_task_id, project_id, stable_uuid, is_deleted) VALUES "
            "('Sub task', '2026-01-01 00:00:00', '2026-01-05 00:00:00', 'weekly', 2, 'todo', "
            "(SELECT id FROM tasks WHERE stable_uuid = 't-1'), "
            "(SELECT id FROM projects WHERE name = 'Unsynced'), 't-2', 1)");
        // This row is the single task counted in the warning that the golden test expects.
        exec(
            "INSERT INTO tasks (title, created_at, updated_at, repeat_kind, repeat_interval, "
            "kanban_stage, stable_uuid) VALUES ('No identity', '2026-01-01 00:00:00', "
            "'2026-01-05 00:00:00', 'none', 1, 'todo', NULL)");

        // k-1 is live and more than a year old, k-2 was deleted four days before the clock, and
        // k-3 was deleted 31 days before it. Only k-3 falls out, because age matters for deleted
        // cards alone.
        exec(
            "INSERT INTO cards (note_id, front, back, deck, due, stability, difficulty, "
            "elapsed_days, scheduled_days, reps, lapses, state, last_review, stable_uuid, "
            "updated_at, is_deleted) VALUES "
            "(?1, 'Q1', 'A1', 'default', '2026-03-02 00:00:00', 3.0, 0.35, 1, 2, 3, 0, 2, "
            "'2026-02-28 00:00:00', 'k-1', '2025-01-01 00:00:00', 0), "
            "(NULL, 'Q2', 'A2', 'default', '2026-03-02 00:00:00', 0, 1e-7, 0, 0, 0, 0, 0, NULL, "
            "'k-2', '2026-02-25 00:00:00', 1), "
            "(NULL, 'Q3', 'A3', 'default', '2026-03-02 00:00:00', 0, 0, 0, 0, 0, 0, 0, NULL, "
            "'k-3', '2026-01-29 00:00:00', 1)",
            n1);
        // r-1 lies exactly on the 365-day limit and r-old one second before it. Their card is live
        // and listed, so the review time alone separates them.
        exec(
            "INSERT INTO card_review_logs (card_id, rating, state, due, stability, difficulty, "
            "elapsed_days, last_elapsed_days, scheduled_days, review, stable_uuid) VALUES "
            "((SELECT id FROM cards WHERE stable_uuid = 'k-1'), 3, 2, '2026-03-02 00:00:00', 3, "
            "0.35, "
            "1, 0, 2, '2025-03-01 12:00:00', 'r-1'), "
            "((SELECT id FROM cards WHERE stable_uuid = 'k-1'), 1, 1, '2026-03-02 00:00:00', 1, 5, "
            "0, "
            "0, 1, '2025-03-01 11:59:59', 'r-old')");

        exec(
            "INSERT INTO prompt_templates (title, description, prompt, output_mode, icon, "
            "builtin_code, sort_order, enabled, updated_at, stable_uuid) VALUES "
            "('Summarise', '', 'Sum up: {{text}}', 'replace', 'sparkles', 'summary', 1, 0, "
            "'2026-02-01 00:00:00', 'pr-1')");
        exec(
            "INSERT INTO note_templates (name, description, content, created_at, updated_at, "
            "stable_uuid) VALUES ('Weekly', 'week', '# {{date}}', '2026-01-01 00:00:00', NULL, "
            "'nt-1')");
        // pr-gone lies exactly on the 30-day limit and pr-older one second before it. pr-1 and
        // f-root also have live rows, so each identity must come out once, from the live row.
        exec(
            "INSERT INTO sync_tombstones (kind, stable_uuid, deleted_at) VALUES "
            "('prompt', 'pr-gone', '2026-01-30 12:00:00'), ('prompt', 'pr-1', '2026-02-02 "
            "00:00:00'), "
            "('prompt', 'pr-older', '2026-01-30 11:59:59'), "
            "('note_template', 'nt-gone', '2026-02-10 00:00:00'), "
            "('folder', 'f-gone', '2026-02-19 00:00:00'), ('folder', 'f-root', '2026-02-19 "
            "00:00:00')");
        // Tagging and the folder edits above moved these times to now.
        exec(
            "UPDATE notes SET updated_at = '2026-02-20 10:00:00' WHERE stable_uuid IN ('n-1', "
            "'n-2')");
        exec("UPDATE folders SET updated_at = '2026-02-10 00:00:00' WHERE stable_uuid = 'f-a'");
    }
};

// Shows the smallest manifest: the list of entries is written even when empty, while the other
// empty lists are omitted from the text.
TEST_F(LocalManifestTest, EmptyLibrary) {
    auto m = compute();
    EXPECT_EQ(
        serialize_manifest(m, ManifestForm::Compact),
        R"({"manifestVersion":1,"appVersion":"1.2.3","device":"host","generatedAt":"2026-03-01 12:00:00","entries":[],"hashAlgo":"v2"})");
    // Zero means that every list was read, which tells an empty library apart from one whose lists
    // failed.
    EXPECT_EQ(m.unreadable, 0u);
}

TEST_F(LocalManifestTest, WholeLibraryEqualsTheGoldenManifest) {
    build_library();
    // Capturing starts after the library is built, so the counts below cover the manifest
    // computation only.
    test_support::LogCapture logs;
    const std::string written = serialize_manifest(compute(), ManifestForm::Pretty);
    const fs::path golden = fs::path(VELMORA_SYNC_MODEL_FIXTURES) / "local_manifest.json";
    // With the variable set, the golden file is replaced before it is read, and the comparison
    // below then sees the text just written. A run in this mode updates the file, so its
    // difference has to be read by a person.
    if (std::getenv("VELMORA_WRITE_GOLDEN")) test_support::write_file(golden, written);
    EXPECT_EQ(written, test_support::read_file(golden));
    // The message appears once for the whole list, not once per note.
    EXPECT_EQ(logs.count("条笔记缺少 stable_uuid"), 1u);
    EXPECT_TRUE(logs.contains("[sync_v1] 1 个任务缺少 stable_uuid"));
}

TEST_F(LocalManifestTest, DamagedTextIsRepairedWithOneWarningEach) {
    build_library();
    // Written by another program: invalid bytes in a TEXT value, a BLOB in
    // text columns, and the example of the Unicode Standard's Table 3-8.
    sqlite3(
        "UPDATE notes SET title = CAST(x'61ff6263' AS TEXT) WHERE stable_uuid = 'n-1';"
        "UPDATE tags SET name = x'e6a087' WHERE name = 'beta';"
        "UPDATE tasks SET title = CAST(x'61f18080e180c262806380bf64' AS TEXT) WHERE stable_uuid = "
        "'t-1';"
        "UPDATE projects SET name = x'ff' WHERE stable_uuid = 'p-1';");
    test_support::LogCapture logs;
    auto m = compute();
    // Entry 0 is n-1, the smallest identity. The byte ff becomes U+FFFD, which is ef bf bd in
    // UTF-8. The literal is split because the b and c that follow would otherwise be read as
    // further digits of the last hex escape.
    EXPECT_EQ(m.entries[0].title,
              "a\xEF\xBF\xBD"
              "bc");
    // The blob e6a087 is valid UTF-8 for this character, so the name comes through unchanged. It
    // is still reported in the log, because the value is a BLOB where text is expected.
    EXPECT_EQ(m.entries[0].tags, (std::vector<std::string>{"Alpha", "标"}));
    // What Python's bytes.decode('utf-8', 'replace') gives for these bytes.
    FILE* py = popen(
        "python3 -c \"import sys; sys.stdout.write(bytes.fromhex('61f18080e180c262806380bf64')"
        ".decode('utf-8', 'replace'))\"",
        "r");
    char buffer[64];
    // The length comes from fread, since the buffer is not zero-terminated. The output has four
    // letters and six replacement characters of three bytes, 22 bytes in all, and fits the buffer.
    std::string expected(buffer, fread(buffer, 1, sizeof buffer, py));
    pclose(py);
    EXPECT_EQ(m.tasks[0].title, expected);
    // Each broken sequence gives one mark, not each byte: f1 80 80, e1 80 and c2 make the first
    // three, the lone 80 one, and 80 and bf the last two. Stating the result here as well keeps
    // the expectation independent of Python.
    EXPECT_EQ(m.tasks[0].title, "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
    // p-0 sorts before p-1, so the damaged project is at index 1. A value that is nothing but one
    // invalid byte becomes a single mark, not an empty name.
    EXPECT_EQ(m.projects[1].name, "\xEF\xBF\xBD");
    // The length in the message is that of the stored bytes, 61 ff 62 63, not of the longer
    // repaired text.
    EXPECT_EQ(logs.count("notes.title 含非法 UTF-8（4 字节）"), 1u);
    // One warning per read of the value: the tag is on three notes.
    EXPECT_EQ(logs.count("tags.name 含非法 UTF-8（3 字节）"), 3u);
    EXPECT_EQ(logs.count("tasks.title 含非法 UTF-8（13 字节）"), 1u);
    // Projects are read twice: for their list and for the tasks' references.
    EXPECT_EQ(logs.count("projects.name 含非法 UTF-8（1 字节）"), 2u);
    // Repaired text does not mark its list as unreadable, so the list stays usable for comparison
    // with another device.
    EXPECT_EQ(m.unreadable, 0u);
}

TEST_F(LocalManifestTest, TimeWindows) {
    build_library();
    auto m = compute();
    // Generic over the element type, since the lists hold different records that share only the
    // stable_id member. It keeps the list's order, so the checks cover sorting too.
    auto ids = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.stable_id);
        return out;
    };
    // Deleted notes: 29 days in, 31 days and no time out.
    EXPECT_EQ(ids(m.entries), (std::vector<std::string>{"n-1", "n-2", "n-3", "n-6", "n-7"}));
    // A deleted card of 31 days is out, an old live one stays.
    EXPECT_EQ(ids(m.cards), (std::vector<std::string>{"k-1", "k-2"}));
    // Review logs: exactly 365 days in, one second more out.
    EXPECT_EQ(ids(m.card_review_logs), (std::vector<std::string>{"r-1"}));
    // Tombstones: exactly 30 days in, a second more out, the live row wins.
    EXPECT_EQ(ids(m.prompts), (std::vector<std::string>{"pr-1", "pr-gone"}));
    // B is absent for want of an identity, f-gone comes from its tombstone and is sorted in among
    // the live folders, and f-root appears once although it has both a row and a tombstone.
    EXPECT_EQ(ids(m.folders), (std::vector<std::string>{"f-a", "f-gone", "f-root"}));
}

// Damages one source at a time and checks three things: exactly the dependent lists are marked,
// the marked lists are empty, and the rest equal the undamaged manifest. The mark is what lets a
// reader tell a failed list from one whose records are really gone.
TEST_F(LocalManifestTest, AFailingListLeavesTheOthers) {
    build_library();
    // The mask must name every list that depends on the damaged source, and the warning is matched
    // by its beginning because the database's own error text follows the bracket.
    struct Case {
        const char* sabotage;
        std::uint32_t unreadable;
        const char* warning;
    };
    // A broken table can take other lists with it. Tasks need projects and categories for their
    // references, and tombstones feed prompts, note templates and folders. The value 3000000000 is
    // above 2147483647, the largest signed 32-bit integer, and 'soft' cannot be converted to a
    // number, so SQLite keeps it as text.
    const Case cases[] = {
        {"ALTER TABLE note_attachments RENAME TO na_x", kAttachmentsList,
         "[manifest] 读取 note_attachments 失败 ("},
        {"ALTER TABLE projects RENAME TO p_x", kProjectsList | kTasksList,
         "[manifest] 读取 projects 失败 ("},
        {"ALTER TABLE task_categories RENAME TO c_x", kTaskCategoriesList | kTasksList,
         "[manifest] 读取 task_categories 失败 ("},
        {"UPDATE tasks SET priority = 3000000000 WHERE stable_uuid = 't-2'", kTasksList,
         "[manifest] 读取 tasks 失败 ("},
        {"UPDATE cards SET stability = 'soft' WHERE stable_uuid = 'k-1'", kCardsList,
         "[manifest] 读取 cards 失败 ("},
        {"UPDATE folders SET sort_order = 3000000000 WHERE stable_uuid = 'f-a'", kFoldersList,
         "[manifest] 读取 folders 失败 ("},
        {"UPDATE card_review_logs SET due = CAST(x'ff' AS TEXT)", kCardReviewLogsList,
         "[manifest] 读取 card_review_logs 失败 ("},
        // A prompt's text is read strictly.
        {"UPDATE prompt_templates SET title = CAST(x'ff' AS TEXT)", kPromptsList,
         "[manifest] 读取 prompt_templates 失败 ("},
        {"UPDATE note_templates SET content = CAST(x'ff' AS TEXT)", kNoteTemplatesList,
         "[manifest] 读取 note_templates 失败 ("},
        {"ALTER TABLE sync_tombstones RENAME TO t_x",
         kPromptsList | kNoteTemplatesList | kFoldersList, "[manifest] 读取 folders 失败 ("},
    };
    // Taken from the undamaged library before the loop and used as the reference for every case.
    const SyncManifestV1 whole = compute();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sabotage);
        test_support::TempDir scratch;
        // Each case on its own copy of the library.
        exec("VACUUM INTO ?1", scratch.file("copy.db"));
        // Declared after scratch and therefore destroyed before it, so the database is closed by
        // the time its directory goes away.
        auto copy = database::DbHandle::open(scratch.file("copy.db"));
        ASSERT_TRUE(copy.has_value());
        test_support::exec_sql(**copy, c.sabotage);
        test_support::LogCapture logs;
        auto m = compute_local_manifest(**copy, "1.2.3", "host", fixed_now);
        ASSERT_TRUE(m.has_value());
        // Compared for equality and not just for the expected bits, so a list marked without
        // reason fails the case as well.
        EXPECT_EQ(m->unreadable, c.unreadable);
        if (c.warning) {
            EXPECT_EQ(logs.count(c.warning), 1u);
        }
        // Every list not marked is complete.
        EXPECT_EQ(m->entries, whole.entries);
        if (!(c.unreadable & kAttachmentsList)) {
            EXPECT_EQ(m->attachments, whole.attachments);
        }
        if (!(c.unreadable & kProjectsList)) {
            EXPECT_EQ(m->projects, whole.projects);
        }
        if (!(c.unreadable & kTasksList)) {
            EXPECT_EQ(m->tasks, whole.tasks);
        }
        if (!(c.unreadable & kFoldersList)) {
            EXPECT_EQ(m->folders, whole.folders);
        }
        if (!(c.unreadable & kCardsList)) {
            EXPECT_EQ(m->cards, whole.cards);
        }
        // A failed list is emptied, not cut short at the bad row. In the case of t-2, the readable
        // task t-1 must not remain either, since half a list would look like deletions.
        if (c.unreadable & kAttachmentsList) {
            EXPECT_TRUE(m->attachments.empty());
        }
        if (c.unreadable & kTasksList) {
            EXPECT_TRUE(m->tasks.empty());
        }
        if (c.unreadable & kFoldersList) {
            EXPECT_TRUE(m->folders.empty());
        }
    }
}

// Tags are less essential than notes: when they cannot be read, the notes are still listed.
// Failing to read the notes themselves, or to get the lock, fails the whole call.
TEST_F(LocalManifestTest, UnreadableTagsLeaveTagsAbsentAndAFailedLockFails) {
    build_library();
    exec("ALTER TABLE note_tags RENAME TO nt_x");
    test_support::LogCapture logs;
    auto m = compute();
    // Absent is different from an empty list, which would say that the note has no tags. The
    // distinction keeps a read error from looking like the removal of all tags.
    for (const auto& e : m.entries) EXPECT_FALSE(e.tags.has_value()) << e.stable_id;
    EXPECT_EQ(logs.count("[manifest] 读取 note_tags 失败 ("), 1u);

    // Without the notes there is no manifest.
    exec("ALTER TABLE nt_x RENAME TO note_tags");
    // A text that is no number in an integer column makes one note unreadable, and that is enough
    // to refuse the manifest. Leaving the note out would look like a missing note.
    exec("UPDATE notes SET is_encrypted = 'x' WHERE stable_uuid = 'n-1'");
    EXPECT_FALSE(compute_local_manifest(*db_, "1", "h", fixed_now).has_value());
    // Has to come last, since the connection cannot be locked afterwards. The notes are still
    // damaged at this point, so the exact message below shows that the lock failure is reported
    // first.
    poison();
    auto locked = compute_local_manifest(*db_, "1", "h", fixed_now);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().display(), "poisoned lock: another task failed inside");
}

// Identities sorting against the ids, notes without tags between tagged
// ones, and tags left by a note that is no longer read: every note still
// gets exactly its own names, in name order.
TEST_F(LocalManifestTest, EveryNoteGetsItsOwnTags) {
    struct Case {
        const char* uuid;
        std::vector<std::string> tags;
    };
    // Identities fall while row ids rise, n-9 being created first, so tags matched to notes by
    // position in either order would land on the wrong note. The tags of n-9 and n-5 are also
    // given out of name order.
    const std::vector<Case> cases = {
        {"n-9", {"c", "a"}},      {"n-8", {}}, {"n-7", {"b"}}, {"n-6", {}},
        {"n-5", {"z", "y", "x"}}, {"n-4", {}}, {"n-3", {"a"}},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(note(c.uuid, c.uuid));
        for (const auto& t : c.tags) tag(ids.back(), t);
    }
    // Gets the highest row id, and its tag rows stay behind when the identity is cleared. Its name
    // q must not turn up on any listed note.
    auto lost = note("lost", "n-0");
    tag(lost, "q");
    exec("UPDATE notes SET stable_uuid = NULL WHERE id = ?1", lost);
    // A note between the others leaves the list with its tags.
    exec("UPDATE notes SET stable_uuid = NULL WHERE id = ?1", ids[3]);

    auto m = compute();
    // Seven cases less n-6, whose identity was cleared. The note called lost is not among the
    // cases and does not count.
    ASSERT_EQ(m.entries.size(), cases.size() - 1);
    for (const auto& c : cases) {
        auto e = std::ranges::find(m.entries, std::string(c.uuid), &ManifestEntry::stable_id);
        if (std::string(c.uuid) == "n-6") {
            EXPECT_EQ(e, m.entries.end());
            continue;
        }
        ASSERT_NE(e, m.entries.end()) << c.uuid;
        auto sorted = c.tags;
        std::ranges::sort(sorted);
        // An absent list does not equal an empty vector, so n-8 and n-4 must have a tag list that
        // is present and empty.
        EXPECT_EQ(e->tags, sorted) << c.uuid;
    }
    // n-3 was created last of the cases but sorts first, so the entries are ordered by identity
    // and not by row id.
    EXPECT_EQ(m.entries.front().stable_id, "n-3");
}

// A non-finite number drops only its own record with a warning, whereas the wrong type in the same
// column, as in the case with 'soft' above, fails the whole list.
TEST_F(LocalManifestTest, NonFiniteCardsAreLeftOutWithAWarning) {
    build_library();
    // The literal is beyond the range of a double, and SQLite stores it as infinity. The negative
    // one below gives minus infinity in the other checked column.
    exec("UPDATE cards SET stability = 9e999 WHERE stable_uuid = 'k-1'");
    exec("UPDATE card_review_logs SET difficulty = -9e999 WHERE stable_uuid = 'r-1'");
    test_support::LogCapture logs;
    auto m = compute();
    // k-1 is dropped for its value and k-3 is outside the deletion window, which leaves k-2.
    ASSERT_EQ(m.cards.size(), 1u);
    EXPECT_EQ(m.cards[0].stable_id, "k-2");
    // r-1 is dropped for its value and r-old is already outside the window, so nothing is left.
    EXPECT_TRUE(m.card_review_logs.empty());
    EXPECT_EQ(logs.count("卡片 k-1 的 stability/difficulty 不是有限数"), 1u);
    EXPECT_EQ(logs.count("复习记录 r-1 的 stability/difficulty 不是有限数"), 1u);
    // JSON has no notation for infinity, so a record kept with such a value could not be written
    // as a valid number. Reading the text back checks that the result is still a complete
    // manifest.
    EXPECT_TRUE(deserialize_manifest(serialize_manifest(m, ManifestForm::Pretty)).has_value());
}

// The extension follows the last dot of the last path component, so b.tar.GZ gives gz and the dot
// in x.d is ignored. A leading dot does not start an extension. A trailing dot gives an empty
// extension, which is distinct from none. Only ASCII letters are lowered: ÄB becomes Äb.
TEST(AttachmentExt, Rules) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"vl_assets/IMG.JPEG", "jpeg"},
        {"a/b.tar.GZ", "gz"},
        {"a/.hidden", std::nullopt},
        {"a/noext", std::nullopt},
        {"a/..", std::nullopt},
        {"x.d/file", std::nullopt},
        {"a/name.", ""},
        {"Ä.PnG", "png"},
        {"a/b.ÄB", "Äb"},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(attachment_ext(path), ext) << path;
}

}  // namespace
