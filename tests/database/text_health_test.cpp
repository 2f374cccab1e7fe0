// The text health check on real database files: the full schema, and small
// hand-made schemas for old tables and for repairs that fail half-way.
#include "database/text_health.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "database/links.h"
#include "db_fixture.h"
#include "util/hash.h"
#include "vl_core/text.h"

namespace th = velmora::database::text_health;
using test_support::LogCapture;
using vl_core::log::Level;
using vl_core::sql::Connection;

namespace {

// The word "secret" is what expect_no_cell_text_logged searches for, so it has to stay in the
// broken values for that check to mean anything.
const std::string kBadTitle = "Caf\xe9 secret \xffplan";  // Latin-1 e-acute, stray 0xFF
const std::string kFixedTitle = "Caf\uFFFD secret \uFFFDplan";

// A failed check is recorded, and the caller then gets an empty report instead of reading a value
// that is not there. The error text is built just on failure, when there is an error to read.
th::TextHealthReport run(Connection& conn, bool repair) {
    auto report = th::check_text_health(conn, repair);
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(th::TextHealthReport{});
}

// Log lines must never carry the cells' text.
void expect_no_cell_text_logged(const LogCapture& logs) {
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
    }
}

TEST(TextHealthPlan, IsTheFixedListOfTablesAndColumns) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"notes:id",
         {"title", "content", "content_hash", "title_normalized", "created_at", "updated_at",
          "deleted_at", "stable_uuid", "daily_date", "search_text"}},
        {"folders:id", {"name", "created_at", "updated_at"}},
        {"tags:id", {"name", "created_at"}},
        {"tasks:id", {"title", "note", "created_at", "updated_at"}},
        {"projects:id", {"name", "description", "created_at", "updated_at"}},
        {"task_categories:id", {"name", "color", "icon", "created_at"}},
        {"app_config:rowid", {"key", "value"}},
    };
    // The size has to match before the loop indexes both lists. The order matters as well, because
    // other tests expect issues in the order of this plan.
    ASSERT_EQ(th::TEXT_COLUMNS.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& plan = th::TEXT_COLUMNS[i];
        EXPECT_EQ(std::string(plan.table) + ":" + std::string(plan.key_column), expected[i].first);
        EXPECT_EQ(std::vector<std::string>(plan.columns.begin(), plan.columns.end()),
                  expected[i].second);
    }
    EXPECT_EQ(th::key_column_for("notes"), "id");
    EXPECT_EQ(th::key_column_for("app_config"), "rowid");
    // note_links is not in the plan; a table unknown to it falls back to rowid.
    EXPECT_EQ(th::key_column_for("note_links"), "rowid");
}

TEST(TextHealthPreview, CutsAfter80Characters) {
    const std::string eighty(80, 'a');
    EXPECT_EQ(th::preview_text(""), "");
    EXPECT_EQ(th::preview_text(eighty), eighty);
    // Exactly 80 characters stay whole; the ellipsis comes with the 81st and is not part of the
    // 80.
    EXPECT_EQ(th::preview_text(eighty + "b"), eighty + "…");
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 80; ++i) wide += "中";
    // 80 characters of three bytes each are 240 bytes and still pass uncut. The emoji in the next
    // check is one more character, so it is replaced by the ellipsis.
    EXPECT_EQ(th::preview_text(wide), wide);
    EXPECT_EQ(th::preview_text(wide + "\U0001F600"), wide + "…");
}

class TextHealthDb : public test_support::DbTest {
  protected:
    // The two 'kept-' values are not what the real derivation would give, so a test can tell
    // whether a repair recomputed a derived column or left it alone.
    std::int64_t add_note(const std::string& title, const std::string& content) {
        return exec(
            "INSERT INTO notes (title, content, title_normalized, content_hash) VALUES (?1, ?2, "
            "'kept-normalized', 'kept-hash')",
            title, content);
    }
    th::TextHealthReport check(bool repair) {
        // The guard keeps the connection locked until the report is complete.
        auto g = velmora::database::lock_conn(*db_);
        return run(**g, repair);
    }
    // The text cells of the planned columns that the schema has, counted
    // independently.
    std::int64_t text_cells() {
        std::int64_t total = 0;
        for (const auto& plan : th::TEXT_COLUMNS) {
            for (auto column : plan.columns) {
                // Columns that the schema lacks are passed over, as the check does. Names cannot
                // be bound as parameters in SQL, so the count below puts them in by formatting;
                // typeof leaves out NULLs, numbers and blobs.
                if (value<std::int64_t>(
                        "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", plan.table,
                        column) == 0) {
                    continue;
                }
                total += value<std::int64_t>(fmt::format(
                    "SELECT count(*) FROM {} WHERE typeof({}) = 'text'", plan.table, column));
            }
        }
        return total;
    }
};

TEST_F(TextHealthDb, CleanDatabaseReportsNothingAndWritesNothing) {
    add_note("plain", "valid text");
    exec("INSERT INTO tags (name) VALUES (CAST(X'FF00' AS BLOB))");   // blob: not examined
    exec("INSERT INTO folders (name, created_at) VALUES ('f', 42)");  // number: not counted
    LogCapture logs;
    // On valid data the repair mode must behave just like the plain check, down to writing no log
    // line.
    for (bool repair : {false, true}) {
        auto report = check(repair);
        EXPECT_EQ(report.scanned_cells, text_cells());
        EXPECT_GT(report.scanned_cells, 10);
        EXPECT_TRUE(report.issues.empty());
        EXPECT_EQ(report.repaired_cells, 0);
        EXPECT_TRUE(report.errors.empty());
    }
    // The streamed message is evaluated just when the check fails, and then the list is not empty,
    // so front() has an element.
    EXPECT_TRUE(logs.lines().empty()) << logs.messages().front();
    EXPECT_EQ(th::to_json(check(false)).dump().substr(0, 16), "{\"scannedCells\":");
}

TEST_F(TextHealthDb, BadTitleIsReportedThenRepairedWithItsNormalForm) {
    auto id = add_note(kBadTitle, "body");
    LogCapture logs;

    auto found = check(false);
    ASSERT_EQ(found.issues.size(), 1u);
    const auto& issue = found.issues[0];
    EXPECT_EQ(issue.table, "notes");
    EXPECT_EQ(issue.column, "title");
    EXPECT_EQ(issue.row_id, id);
    EXPECT_EQ(issue.preview, kFixedTitle);
    EXPECT_FALSE(issue.repaired);
    EXPECT_EQ(found.repaired_cells, 0);
    // Nothing written without repair.
    auto stored = value<std::vector<std::uint8_t>>("SELECT title FROM notes WHERE id = ?1", id);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), kBadTitle);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{fmt::format(
                                   "[text-health] 发现非法 UTF-8: notes.title (rowid={})", id)});
    EXPECT_EQ(logs.lines()[0].level, Level::Warn);
    EXPECT_EQ(logs.lines()[0].target, "velmora_lib::database::text_health");

    // Cleared so that the lines below come from the repair run alone.
    logs.clear();
    auto fixed = check(true);
    ASSERT_EQ(fixed.issues.size(), 1u);
    EXPECT_TRUE(fixed.issues[0].repaired);
    EXPECT_EQ(fixed.repaired_cells, 1);
    EXPECT_TRUE(fixed.errors.empty());
    EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", id), kFixedTitle);
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", id),
              velmora::database::links::normalize_title(kFixedTitle));
    // Repairing the title refreshes the normal form made from it; the hash depends on the content
    // and keeps its marker.
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", id), "kept-hash");
    EXPECT_TRUE(logs.contains(
        fmt::format("[text-health] 体检完成：扫描 {} cell，发现 1 处，修复 1 处，失败 0 处",
                    fixed.scanned_cells)));
    expect_no_cell_text_logged(logs);

    EXPECT_TRUE(check(false).issues.empty());
}

TEST_F(TextHealthDb, ContentRepairRefreshesTheHashAndOtherColumnsNothing) {
    // 0xC3 opens a two-byte sequence, but 0x28 is '(' and cannot continue it. Just the first byte
    // is replaced and the parenthesis stays.
    const std::string bad_content = "secret diary \xc3\x28 entry";
    auto with_content = add_note("a", bad_content);
    auto with_date = add_note("b", "fine");
    // The bytes spell "2024-" followed by 0xFF, so the repaired date ends in one replacement
    // character. No derived column hangs on it, and both markers of this note survive.
    exec("UPDATE notes SET daily_date = CAST(X'323032342DFF' AS TEXT) WHERE id = ?1", with_date);
    LogCapture logs;

    auto report = check(true);
    ASSERT_EQ(report.issues.size(), 2u);
    EXPECT_EQ(report.issues[0].column, "content");
    EXPECT_EQ(report.issues[1].column, "daily_date");
    EXPECT_EQ(report.repaired_cells, 2);

    const std::string fixed = vl_core::utf8_lossy(bad_content);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", with_content), fixed);
    // The hash is taken from the repaired text, not from the bytes stored before.
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", with_content),
              velmora::util::sha256_hex(fixed));
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", with_content),
              "kept-normalized");
    EXPECT_EQ(value<std::string>("SELECT daily_date FROM notes WHERE id = ?1", with_date),
              "2024-\uFFFD");
    EXPECT_EQ(value<std::string>("SELECT content_hash FROM notes WHERE id = ?1", with_date),
              "kept-hash");
    EXPECT_EQ(value<std::string>("SELECT title_normalized FROM notes WHERE id = ?1", with_date),
              "kept-normalized");
    expect_no_cell_text_logged(logs);
}

TEST_F(TextHealthDb, SettingsRowsAreFoundByRowidAndPreviewsAreCut) {
    exec("INSERT INTO app_config (key, value) VALUES (CAST(X'6BFF' AS TEXT), 'v')");
    // Looked up before the repair, because the broken key is itself rewritten and could not be
    // found by its old bytes afterwards. The rowid stays the same.
    auto rowid =
        value<std::int64_t>("SELECT rowid FROM app_config WHERE key = CAST(X'6BFF' AS TEXT)");
    std::string long_content = std::string(79, 'x') + "\xff" + "yz";  // 82 characters once decoded
    auto note = add_note("t", long_content);

    auto report = check(true);
    ASSERT_EQ(report.issues.size(), 2u);
    EXPECT_EQ(report.issues[0].table, "notes");
    EXPECT_EQ(report.issues[0].row_id, note);
    // 79 letters and the replacement character make 80, so "yz" is cut off and the ellipsis
    // follows.
    EXPECT_EQ(report.issues[0].preview, std::string(79, 'x') + "\uFFFD…");
    EXPECT_EQ(report.issues[1].table, "app_config");
    EXPECT_EQ(report.issues[1].column, "key");
    EXPECT_EQ(report.issues[1].row_id, rowid);
    EXPECT_EQ(report.issues[1].preview, "k\uFFFD");
    EXPECT_EQ(report.repaired_cells, 2);
    EXPECT_EQ(value<std::string>("SELECT value FROM app_config WHERE key = 'k\uFFFD'"), "v");

    auto j = th::to_json(report);
    // The doubled braces are fmt's way of writing single ones. The replacement character must
    // appear in the JSON as itself, not as an escape.
    EXPECT_EQ(
        j["issues"][1].dump(),
        fmt::format(
            R"({{"table":"app_config","column":"key","rowId":{},"preview":"k�","repaired":true}})",
            rowid));
}

// A database file with only some of the planned tables, as old versions or
// other tools leave them.
class OldSchemaDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = Connection::open(dir_.file("old.db"), vl_core::sql::kOpenReadWriteCreate);
        ASSERT_TRUE(opened.has_value());
        conn_ = std::move(*opened);
        ASSERT_TRUE(conn_.exec_batch(
            "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, content TEXT, "
            "content_hash TEXT, title_normalized TEXT);"
            "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
    }
    void add(std::int64_t id, const std::string& title, const std::string& content) {
        ASSERT_TRUE(
            conn_.execute("INSERT INTO notes (id, title, content, content_hash, "
                          "title_normalized) VALUES (?1, ?2, ?3, 'h', 'n')",
                          id, title, content));
    }
    // A query that fails or finds no row gives nullopt just like a stored NULL, so a nullopt alone
    // does not prove that the row exists.
    std::optional<std::string> cell(std::string_view sql) {
        return conn_.query_value<std::optional<std::string>>(sql).value_or(std::nullopt);
    }

    // Members are destroyed in reverse order, so the connection closes before the directory
    // holding its file is removed. Keep dir_ declared ahead of conn_.
    test_support::TempDir dir_;
    Connection conn_;
};

TEST_F(OldSchemaDb, MissingTablesAndColumnsAreSkipped) {
    add(1, "ok", kBadTitle);
    ASSERT_TRUE(conn_.execute("INSERT INTO app_config (key, value) VALUES ('a', 'b')"));
    auto report = run(conn_, true);
    // Four text cells in notes, whose id is a number, and two in app_config. The other planned
    // tables do not exist here and add neither cells nor errors.
    EXPECT_EQ(report.scanned_cells, 4 + 2);
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].column, "content");
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(cell("SELECT content_hash FROM notes WHERE id = 1"),
              velmora::util::sha256_hex(kFixedTitle));
}

TEST_F(OldSchemaDb, ScanFailureFailsTheWholeCheck) {
    ASSERT_TRUE(conn_.exec_batch("CREATE TABLE folders (name TEXT)"));  // no id column
    add(1, kBadTitle, "x");
    // notes comes before folders in the plan, yet its broken title is still stored below: a scan
    // that fails on a later table must leave no earlier repair behind.
    auto report = th::check_text_health(conn_, true);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().display(), "数据库错误: no such column: id");
    auto stored = conn_.query_value<std::vector<std::uint8_t>>("SELECT title FROM notes").value();
    EXPECT_EQ(std::string(stored.begin(), stored.end()), kBadTitle);
}

TEST_F(OldSchemaDb, RepairFailuresAreCollectedAndTheRestGoesOn) {
    ASSERT_TRUE(conn_.exec_batch(
        // Row 1: the content cannot be written back, the derived title column neither.
        "CREATE TRIGGER lock_content BEFORE UPDATE OF content ON notes WHEN NEW.id = 1 "
        "BEGIN SELECT RAISE(ABORT, 'content locked'); END;"
        "CREATE TRIGGER lock_derived BEFORE UPDATE OF title_normalized ON notes WHEN NEW.id = 1 "
        "BEGIN SELECT RAISE(ABORT, 'derived locked'); END;"
        // Row 2: repairing the title empties the content before its turn.
        "CREATE TRIGGER empty_content AFTER UPDATE OF title ON notes WHEN NEW.id = 2 "
        "BEGIN UPDATE notes SET content = NULL WHERE id = 2; END;"
        // Row 3: repairing the title removes the row.
        "CREATE TRIGGER drop_row AFTER UPDATE OF title ON notes WHEN NEW.id = 3 "
        "BEGIN DELETE FROM notes WHERE id = 3; END;"));
    for (std::int64_t id : {1, 2, 3}) add(id, kBadTitle, kBadTitle);

    auto report = run(conn_, true);
    ASSERT_EQ(report.issues.size(), 6u);  // titles of rows 1-3, then their contents
    std::vector<bool> repaired;
    for (const auto& i : report.issues) repaired.push_back(i.repaired);
    // All three titles are written, so they count as repaired even for row 1, where the derived
    // column failed. Its content is blocked by the trigger, that of row 2 has become NULL by the
    // time it is read again, and row 3 is gone.
    EXPECT_EQ(repaired, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(report.repaired_cells, 3);
    // Row 2 leaves no message: a cell that turned NULL is unrepaired but is no error. A failed
    // repair does not stop the ones after it.
    EXPECT_EQ(report.errors, (std::vector<std::string>{
                                 "notes.title_normalized (id=1) 派生列更新失败: derived locked",
                                 "notes.content (rowid=1) 写回失败: content locked",
                                 "notes.content (rowid=3) 重读失败: query returned no rows",
                             }));
    EXPECT_EQ(cell("SELECT title FROM notes WHERE id = 1"), kFixedTitle);  // stays written
    EXPECT_EQ(cell("SELECT title_normalized FROM notes WHERE id = 1"), "n");
    EXPECT_EQ(cell("SELECT content FROM notes WHERE id = 2"), std::nullopt);
}

// ---- the lossy reader ----------------------------------------------------------

TEST(TextLossy, ReadsTextAndBlobsAndRefusesNullAndNumbers) {
    auto conn = Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate).value();
    // One row covers the storage classes: columns 0 and 1 are text, 2 and 3 blobs, 4 is NULL, and
    // 5 and 6 are numbers.
    auto stmt = conn.prepare("SELECT 'fine', CAST(X'61FF62' AS TEXT), X'6869', X'FE', NULL, 5, 1.5")
                    .value();
    ASSERT_TRUE(stmt.step().value());
    LogCapture logs;
    EXPECT_EQ(th::get_text_lossy(stmt, 0, "notes.content").value(), "fine");
    EXPECT_EQ(th::get_text_lossy(stmt, 1, "notes.content").value(), "a\uFFFDb");
    EXPECT_EQ(th::get_text_lossy(stmt, 2, "notes.content").value(), "hi");
    EXPECT_EQ(th::get_text_lossy(stmt, 3, "notes.title").value(), "\uFFFD");
    for (int i : {4, 5, 6}) EXPECT_FALSE(th::get_text_lossy(stmt, i, "x").has_value()) << i;

    // The valid text and the three refused values log nothing. The size given is that of the whole
    // cell: X'61FF62' has one bad byte and reports 3. The blob X'6869' is logged too, although its
    // bytes spell a valid "hi".
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "[text-health] notes.content 含非法 UTF-8（3 字节），本次读取已降级修正",
                  "[text-health] notes.content 含非法 UTF-8（2 字节），本次读取已降级修正",
                  "[text-health] notes.title 含非法 UTF-8（1 字节），本次读取已降级修正"}));
    EXPECT_EQ(logs.lines()[0].level, Level::Warn);
    EXPECT_EQ(logs.lines()[0].target, "velmora_lib::database::text_health");
}

}  // namespace
