// The attachment index on a real database and data directory: which notes a
// scan visits, the rows it writes and keeps, the marks it leaves, the MIME
// table, the upload's read, and the rebuild command through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "database/mod.h"
#include "db_helpers.h"
#include "engine_fixture.h"
#include "services/sync_v1/attachment_scan.h"
#include "state_fixture.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace {

namespace scan = velmora::services::sync_v1::attachment_scan;
using test_support::exec_sql;
using test_support::query_value;

// One row of note_attachments.
using Row =
    std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>>;

// A fresh database and data directory with the helpers of these tests.
struct IndexCase : test_support::Device {
    // The value returned by exec_sql for the insert is used as the id of the new note.
    std::int64_t note(const std::string& content) {
        return exec_sql(db(), "INSERT INTO notes (title, content) VALUES ('n', ?1)", content);
    }
    // Moves updated_at on by a second instead of setting the current time. Times are kept to the
    // second, so an edit right after a scan could otherwise leave updated_at equal to the mark and
    // the note would not be due.
    void edit(std::int64_t id, const std::string& content) {
        exec_sql(db(),
                 "UPDATE notes SET content = ?1, updated_at = datetime(updated_at, '+1 second') "
                 "WHERE id = ?2",
                 content, id);
    }
    // The note's row stays and only gets the flag. updated_at moves as in edit(), so what keeps
    // the note from being scanned is the flag and not an up-to-date mark.
    void trash(std::int64_t id) {
        exec_sql(db(),
                 "UPDATE notes SET is_deleted = 1, updated_at = datetime(updated_at, '+1 second') "
                 "WHERE id = ?1",
                 id);
    }
    // Writing a file touches no note, so new or changed bytes do not by themselves make any note
    // due.
    void file(const std::string& rel, const std::string& bytes) {
        test_support::write_file(data_dir() / rel, bytes);
    }
    std::uint64_t incremental() { return run(false); }
    std::uint64_t rebuild() { return run(true); }
    // The total counts the index rows written, not the notes visited: one note with three files
    // gives 3. A failed scan is reported here, so the 0 it then returns cannot pass for an empty
    // scan.
    std::uint64_t run(bool full) {
        auto total = scan::scan_attachments(db(), data_dir(), full);
        EXPECT_TRUE(total) << total.error().display();
        return total.value_or(0);
    }
    // Sorted by note and then by path, so tests can compare whole lists. Upper case sorts before
    // lower case, which puts "README" ahead of "archive.tar.gz". The lock is held until the
    // function returns.
    std::vector<Row> rows() {
        auto g = velmora::database::lock_conn(db());
        auto r =
            g->conn()
                .query_rows<std::int64_t, std::string, std::string, std::int64_t,
                            std::optional<std::string>>(
                    "SELECT note_id, local_rel_path, sha256_hex, size, mime FROM note_attachments "
                    "ORDER BY note_id, local_rel_path");
        EXPECT_TRUE(r);
        return r.value_or(std::vector<Row>{});
    }
    // A note counts as scanned when its mark equals its current updated_at. IS also compares NULL,
    // so a note without a mark gives 0, where = would give NULL.
    bool scanned(std::int64_t id) {
        return query_value<std::int64_t>(
                   db(), "SELECT attachment_scan_at IS updated_at FROM notes WHERE id = ?1", id) ==
               1;
    }
};

std::string hash(const std::string& bytes) {
    return vl_core::sha256_hex(bytes);
}

TEST(AttachmentMime, ByTheExtensionOfTheFinalComponent) {
    // Only the text after the last dot of the final component counts, in any letter case. No
    // extension gives no type: "README", a name that merely starts with a dot, or a dot in a
    // folder's name. An unknown or empty extension, as in "a.", gives application/octet-stream.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"vl_assets/images/1/Photo.JPG", "image/jpeg"},
        {"vl_assets/images/1/a.jpeg", "image/jpeg"},
        {"vl_assets/images/1/a.png", "image/png"},
        {"vl_assets/images/1/a.svg", "image/svg+xml"},
        {"pdfs/1/r.pdf", "application/pdf"},
        {"attachments/1/s.PPTX",
         "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"sources/1/n.md", "text/markdown"},
        {"attachments/1/archive.tar.gz", "application/octet-stream"},
        {"attachments/1/README", std::nullopt},
        {"attachments/1/.hidden", std::nullopt},
        {"attachments/1/a.", "application/octet-stream"},
        {"attachments/x.dir/plain", std::nullopt},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(scan::mime_for_path(path), mime) << path;
}

// The edge cases of the attachment index, each on its own database.
TEST(AttachmentIndexEdgeCases, EachCaseOnAFreshDatabase) {
    // The lambdas capture nothing and so convert to plain function pointers; all that a case works
    // on comes in through the IndexCase. An ASSERT that fails leaves only its own lambda, and the
    // loop goes on with the next case.
    struct Case {
        const char* name;
        void (*check)(IndexCase&);
    } cases[] = {
        {"one file in two forms is one row, a second note gets its own",
         [](IndexCase& t) {
             t.file("vl_assets/images/7/a.png", "png-bytes");
             auto first = t.note(
                 "![a](vl-asset://vl_assets/images/7/a.png) and "
                 "![b](vl_assets/images/7/a.png)");
             auto second = t.note("![[vl_assets/images/7/a.png]]");
             EXPECT_EQ(t.incremental(), 2u);
             EXPECT_EQ(t.rows(),
                       (std::vector<Row>{
                           {first, "vl_assets/images/7/a.png", hash("png-bytes"), 9, "image/png"},
                           {second, "vl_assets/images/7/a.png", hash("png-bytes"), 9, "image/png"},
                       }));
         }},
        {"MIME from the extension, none without one",
         [](IndexCase& t) {
             for (const char* f : {"pdfs/1/Photo.JPG", "pdfs/1/archive.tar.gz", "pdfs/1/README"})
                 t.file(f, "x");
             auto id =
                 t.note("[a](pdfs/1/Photo.JPG) [b](pdfs/1/archive.tar.gz) [c](pdfs/1/README)");
             EXPECT_EQ(t.incremental(), 3u);
             EXPECT_EQ(t.rows(),
                       (std::vector<Row>{
                           {id, "pdfs/1/Photo.JPG", hash("x"), 1, "image/jpeg"},
                           {id, "pdfs/1/README", hash("x"), 1, std::nullopt},
                           {id, "pdfs/1/archive.tar.gz", hash("x"), 1, "application/octet-stream"},
                       }));
         }},
        {"a missing file: no row, one warning, the note marked and not visited again",
         [](IndexCase& t) {
             auto id = t.note("![x](vl_assets/images/1/missing.png)");
             test_support::LogCapture log;
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_EQ(log.count("[attachment-scan] 读取失败"), 1u);
             EXPECT_TRUE(log.contains((t.data_dir() / "vl_assets/images/1/missing.png").string()));
             // The note is marked although its file could not be read. Otherwise every incremental
             // scan would visit it and log the same warning again.
             EXPECT_TRUE(t.scanned(id));
             EXPECT_TRUE(t.rows().empty());
             // A file appearing later is seen only after an edit or a rebuild.
             t.file("vl_assets/images/1/missing.png", "late");
             log.clear();
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_FALSE(log.contains("[attachment-scan]"));
             // A rebuild does not look at the marks, so it finds the file without an edit of the
             // note.
             EXPECT_EQ(t.rebuild(), 1u);
         }},
        {"a named pipe or a folder under a referenced name is passed over at once",
         [](IndexCase& t) {
             std::filesystem::create_directories(t.data_dir() / "pdfs/1/dir.pdf");
             // Opening a pipe for reading normally waits for a writer, and there is none here, so
             // a scan that simply opened the file would hang the test.
             ASSERT_EQ(::mkfifo((t.data_dir() / "pdfs/1/pipe.pdf").c_str(), 0600), 0);
             auto id = t.note("[p](pdfs/1/pipe.pdf) [d](pdfs/1/dir.pdf)");
             test_support::LogCapture log;
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_EQ(log.count("[attachment-scan] 读取失败"), 2u);
             EXPECT_TRUE(t.scanned(id));
         }},
        {"a note without references is marked and writes nothing",
         [](IndexCase& t) {
             // A wiki link to a title and a web address are not references to local files,
             // although the address ends in .png.
             auto id = t.note("no references here, [[wiki]] and https://example.com/a.png");
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_TRUE(t.scanned(id));
             EXPECT_TRUE(t.rows().empty());
         }},
        {"a reference removed by an edit keeps its row, also through a rebuild",
         [](IndexCase& t) {
             t.file("pdfs/3/r.pdf", "r");
             auto id = t.note("[r](pdfs/3/r.pdf)");
             ASSERT_EQ(t.incremental(), 1u);
             t.edit(id, "no more file");
             // The edit made the note due, and the scan marks it again but finds nothing to write.
             // The old row is not removed.
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_TRUE(t.scanned(id));
             // A rebuild does not empty the table first; it writes rows only for the references it
             // finds now, so the old one stays here too.
             EXPECT_EQ(t.rebuild(), 0u);
             EXPECT_EQ(t.rows().size(), 1u);
         }},
        {"two incremental scans in a row: the second selects nothing and logs nothing",
         [](IndexCase& t) {
             t.file("pdfs/3/r.pdf", "r");
             t.note("[r](pdfs/3/r.pdf)");
             // A note without references has to be marked as well, or the second scan would select
             // it again.
             t.note("plain");
             ASSERT_EQ(t.incremental(), 1u);
             test_support::LogCapture log;
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_FALSE(log.contains("[attachment-scan]"));
         }},
        {"new bytes without an edit: kept until a rebuild rewrites the row in place",
         [](IndexCase& t) {
             t.file("pdfs/3/r.pdf", "v1");
             auto id = t.note("[r](pdfs/3/r.pdf)");
             ASSERT_EQ(t.incremental(), 1u);
             // An old time is planted so that the last check can tell an update from a delete and
             // insert, which would give the row a new created_at.
             exec_sql(t.db(), "UPDATE note_attachments SET created_at = '2000-01-01 00:00:00'");
             t.file("pdfs/3/r.pdf", "version-2");
             // The note was not edited, so its mark still matches and the changed file goes
             // unnoticed: the row keeps the hash of "v1".
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_EQ(std::get<2>(t.rows()[0]), hash("v1"));
             EXPECT_EQ(t.rebuild(), 1u);
             EXPECT_EQ(
                 t.rows(),
                 (std::vector<Row>{{id, "pdfs/3/r.pdf", hash("version-2"), 9, "application/pdf"}}));
             EXPECT_EQ(query_value<std::string>(t.db(), "SELECT created_at FROM note_attachments"),
                       "2000-01-01 00:00:00");
         }},
        {"a note in the trash is not visited and keeps its rows",
         [](IndexCase& t) {
             t.file("pdfs/3/r.pdf", "v1");
             auto id = t.note("[r](pdfs/3/r.pdf)");
             ASSERT_EQ(t.incremental(), 1u);
             t.trash(id);
             // The edit moves updated_at and adds a second reference whose file does exist. Only
             // the trash flag explains why neither scan writes a row; the one row left is from
             // before.
             t.edit(id, "[r](pdfs/3/r.pdf) [s](pdfs/3/s.pdf)");
             t.file("pdfs/3/s.pdf", "s");
             EXPECT_EQ(t.incremental(), 0u);
             EXPECT_EQ(t.rebuild(), 0u);
             EXPECT_EQ(t.rows().size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database and folder, gone at the end of the round, so no rows or
        // files carry over.
        IndexCase t;
        c.check(t);
    }
}

TEST(AttachmentIndex, NoteEditedDuringTheScanStaysDue) {
    IndexCase t;
    t.file("pdfs/1/a.pdf", "a");
    auto id = t.note("[a](pdfs/1/a.pdf)");
    // The mark is the updated_at read with the content: a later edit makes
    // the note due again, as an edit between read and mark would.
    ASSERT_EQ(t.incremental(), 1u);
    t.edit(id, "[a](pdfs/1/a.pdf) [b](pdfs/1/b.pdf)");
    t.file("pdfs/1/b.pdf", "b");
    // The mark still holds the updated_at from before the edit, so the two differ.
    EXPECT_FALSE(t.scanned(id));
    // A visited note has all its references written again, the unchanged a.pdf included, hence 2
    // and not 1.
    EXPECT_EQ(t.incremental(), 2u);
    EXPECT_TRUE(t.scanned(id));
}

TEST(AttachmentIndex, FailedWriteRollsBackTheNoteAndLeavesItDue) {
    IndexCase t;
    t.file("pdfs/1/a.pdf", "a");
    t.file("pdfs/1/b.pdf", "b");
    auto id = t.note("[a](pdfs/1/a.pdf) [b](pdfs/1/b.pdf)");
    auto other = t.note("no refs");
    // A trigger refuses the second row, so the first must not stay either.
    exec_sql(t.db(),
             "CREATE TRIGGER refuse_b BEFORE INSERT ON note_attachments "
             "WHEN NEW.local_rel_path = 'pdfs/1/b.pdf' BEGIN SELECT RAISE(ABORT, 'no b'); END");
    test_support::LogCapture log;
    // A row that was rolled back is not counted either. The failure stays with its note: the scan
    // itself succeeds and the other note is marked below.
    EXPECT_EQ(t.incremental(), 0u);
    EXPECT_TRUE(t.rows().empty());
    EXPECT_FALSE(t.scanned(id));
    EXPECT_TRUE(t.scanned(other));
    EXPECT_TRUE(log.contains(fmt::format("[attachment-scan] 笔记 {} 扫描失败: ", id)));

    exec_sql(t.db(), "DROP TRIGGER refuse_b");
    // No edit is needed after the trigger is gone, since the failed note was left without a mark,
    // and both rows are now written.
    EXPECT_EQ(t.incremental(), 2u);
    EXPECT_TRUE(t.scanned(id));
}

TEST(AttachmentIndex, LockFailureEndsTheScan) {
    IndexCase t;
    t.note("x");
    test_support::poison_lock(t.db());
    // An unusable lock gives an error for the whole scan, unlike a missing file or a refused row,
    // which are logged while the scan goes on.
    EXPECT_FALSE(scan::scan_attachments(t.db(), t.data_dir(), false));
}

TEST(AttachmentIndex, UploadReadHashesTheBytesItGivesAndRescanMendsTheRow) {
    IndexCase t;
    t.file("vl_assets/images/2/p.png", "old");
    auto a = t.note("![p](vl_assets/images/2/p.png)");
    auto b = t.note("![[vl_assets/images/2/p.png]]");
    auto c = t.note("unrelated");
    ASSERT_EQ(t.incremental(), 2u);

    // The bytes change with no edit, so both rows now hold an outdated hash that an incremental
    // scan would not notice.
    t.file("vl_assets/images/2/p.png", "new bytes");
    auto read = scan::read_attachment_file(t.data_dir(), "vl_assets/images/2/p.png");
    ASSERT_TRUE(read) << read.error().display();
    // Bytes and hash come from the file as it is now and not from the index row, so the two agree
    // even when the row is outdated.
    EXPECT_EQ(read->bytes, "new bytes");
    EXPECT_EQ(read->sha256_hex, vl_core::sha256_hex("new bytes"));

    // Makes every note with a row for this path due again and answers how many there were. The
    // unrelated note keeps its mark, and the next incremental scan corrects both rows.
    auto marked = scan::mark_path_for_rescan(t.db(), "vl_assets/images/2/p.png");
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 2u);
    EXPECT_FALSE(t.scanned(a));
    EXPECT_FALSE(t.scanned(b));
    EXPECT_TRUE(t.scanned(c));
    EXPECT_EQ(t.incremental(), 2u);
    for (const Row& row : t.rows()) EXPECT_EQ(std::get<2>(row), vl_core::sha256_hex("new bytes"));

    auto missing = scan::read_attachment_file(t.data_dir(), "vl_assets/images/2/none.png");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("IO 错误: ")) << missing.error().display();
    // Only regular files are attachments: a named pipe under such a name is
    // refused at once instead of holding the upload.
    std::filesystem::create_directories(t.data_dir() / "vl_assets/images/3");
    ASSERT_EQ(::mkfifo((t.data_dir() / "vl_assets/images/3/pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(scan::read_attachment_file(t.data_dir(), "vl_assets/images/3/pipe.png"));
    // Index rows are only ever asset paths; anything else is not opened.
    t.file("app.db.copy", "secret");
    EXPECT_FALSE(scan::read_attachment_file(t.data_dir(), "app.db.copy"));
    EXPECT_FALSE(scan::read_attachment_file(t.data_dir(), "vl_assets/../app.db.copy"));
}

TEST(AttachmentIndex, ScanAndRebuildAtOnceEndAsEitherAlone) {
    IndexCase t;
    std::vector<std::int64_t> ids;
    // Each note names its own file twice, which still makes one row per note.
    for (int i = 0; i < 200; ++i) {
        t.file(fmt::format("pdfs/{}/a.pdf", i), fmt::format("bytes {}", i));
        ids.push_back(t.note(fmt::format("[a](pdfs/{}/a.pdf) [b](pdfs/{}/a.pdf)", i, i)));
    }
    std::thread rebuild([&] { EXPECT_TRUE(scan::scan_attachments(t.db(), t.data_dir(), true)); });
    // Only success is checked, not the totals: how many notes the incremental scan still finds due
    // depends on how the two threads interleave.
    EXPECT_TRUE(scan::scan_attachments(t.db(), t.data_dir(), false));
    rebuild.join();
    auto rows = t.rows();
    // Both scans may write the same row. Exactly 200 shows that the second write updates it and
    // neither adds a duplicate nor fails.
    ASSERT_EQ(rows.size(), 200u);
    // Rows come sorted by note id and the ids were handed out in rising order, so row i belongs to
    // ids[i] and to the file with the bytes "bytes i".
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::get<0>(rows[i]), ids[i]);
        EXPECT_EQ(std::get<2>(rows[i]), vl_core::sha256_hex(fmt::format("bytes {}", i)));
    }
    for (auto id : ids) EXPECT_TRUE(t.scanned(id));
}

class RebuildCommand : public test_support::StateCommandTest {};

TEST_F(RebuildCommand, AnswersTheRowCount) {
    auto& db = *state_->db;
    test_support::write_file(dir_.path() / "sources/1/s.txt", "s");
    auto id =
        exec_sql(db, "INSERT INTO notes (title, content) VALUES ('n', '[s](sources/1/s.txt)')");
    // The answer is the bare number of rows written, here one note with one file.
    EXPECT_EQ(ok("sync_v1_rebuild_attachment_index"), 1);
    EXPECT_EQ(query_value<std::int64_t>(
                  db, "SELECT attachment_scan_at IS updated_at FROM notes WHERE id = ?1", id),
              1);
    // A rebuild visits every live note again, scanned or not.
    EXPECT_EQ(ok("sync_v1_rebuild_attachment_index"), 1);
    // Two rebuilds wrote the row twice, and it is still a single row.
    EXPECT_EQ(query_value<std::int64_t>(db, "SELECT count(*) FROM note_attachments"), 1);

    // Comes last because the lock is unusable afterwards, so no further query on this database
    // could follow.
    test_support::poison_lock(db);
    EXPECT_FALSE(error("sync_v1_rebuild_attachment_index").empty());
}

}  // namespace
