/*
 * Checks a fixed set of tables for text cells with invalid UTF-8 and, on request, rewrites them
 * lossily. The check makes two passes over one shared report: scan_table appends an issue for each
 * bad cell, then repair_issue takes the issues in that order and rereads each cell by its key
 * before writing. Splitting the passes means no row is updated beneath a SELECT that is still
 * stepping. The lossy readers are a separate path: they work on a row the caller has already
 * stepped to and change only the returned copy, not the database.
 */
#include "database/text_health.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/links.h"
#include "util/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::database::text_health {

namespace log = vl_core::log;
using vl_core::sql::Connection;
using vl_core::sql::Error;
using vl_core::sql::Statement;

namespace {

constexpr std::size_t kPreviewChars = 80;

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so the top two bits decide.
// For E2 80 A6, E2 masks to C0 and starts a character, while 80 and A6 mask to 80 and continue it.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

Result<bool> has_table(Connection& conn, std::string_view table) {
    auto count = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
    return count > 0;
}

Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    TRY(conn.for_each_row(fmt::format("PRAGMA table_info({})", table),
                          [&](Statement& row) -> vl_core::sql::Result<void> {
                              names.emplace_back(row.column_bytes(1));
                              return {};
                          }));
    return names;
}

// Scans one table's planned columns, adding to the report.
Result<void> scan_table(Connection& conn, const TextColumns& plan, TextHealthReport& report) {
    // A table the database does not have is skipped without an error, so a schema that lacks some
    // planned tables can still be checked.
    if (!TRY(has_table(conn, plan.table))) return {};
    auto present = TRY(column_names(conn, plan.table));
    for (std::string_view column : plan.columns) {
        // Naming an absent column would make the SELECT fail to prepare and end the whole scan, so
        // only columns found in the table go on.
        if (column == "rowid" || std::ranges::find(present, column) == present.end()) continue;
        // For the title of a note this gives SELECT id, title FROM notes WHERE typeof(title) =
        // 'text'. NULLs, numbers and blobs are filtered out here, so they are neither counted nor
        // reported.
        std::string sql = fmt::format("SELECT {0}, {1} FROM {2} WHERE typeof({1}) = 'text'",
                                      plan.key_column, column, plan.table);
        TRY(conn.for_each_row(sql, [&](Statement& row) -> vl_core::sql::Result<void> {
            ++report.scanned_cells;
            std::int64_t row_id = TRY(row.get<std::int64_t>(0));
            std::string_view bytes = row.column_bytes(1);
            if (vl_core::sql::is_valid_utf8(bytes)) return {};
            // The preview is cut from the lossy text, not the raw bytes, so it is valid UTF-8 and
            // can go into JSON.
            report.issues.push_back({.table = std::string(plan.table),
                                     .column = std::string(column),
                                     .row_id = row_id,
                                     .preview = preview_text(vl_core::utf8_lossy(bytes)),
                                     .repaired = false});
            // The preview stays in the report: cells are note texts, which
            // must not reach log files that users send out.
            log::warn(kLogTarget, "[text-health] 发现非法 UTF-8: {}.{} (rowid={})", plan.table,
                      column, row_id);
            return {};
        }));
    }
    return {};
}

// The cell's bytes now, or none when it holds neither text nor a blob.
vl_core::sql::Result<std::optional<std::string>> reread_cell(Connection& conn,
                                                             const TextHealthIssue& issue,
                                                             std::string_view key) {
    // The cell is read again because the issue holds only a shortened preview, and because an
    // earlier repair may have changed the cell. If both content and content_hash of a note are
    // bad, repairing content stores a fresh hash first; the later content_hash issue must start
    // from that hash, not from the bytes the scan saw.
    auto stmt = TRY(conn.prepare(
        fmt::format("SELECT {} FROM {} WHERE {} = ?1", issue.column, issue.table, key)));
    TRY(stmt.bind(1, issue.row_id));
    // A row that has gone since the scan is an error, unlike a cell that now holds NULL or a
    // number, which gives an empty optional.
    if (!TRY(stmt.step())) return std::unexpected(Error::no_rows());
    int type = stmt.column_type(0);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(stmt.column_bytes(0))};
}

// Repairs one issue; failures go to the report's errors.
void repair_issue(Connection& conn, TextHealthIssue& issue, TextHealthReport& report) {
    std::string_view key = key_column_for(issue.table);
    auto cell = reread_cell(conn, issue, key);
    if (!cell) {
        // Recording the failure and returning lets the caller's loop go on to the next issue.
        report.errors.push_back(fmt::format("{}.{} (rowid={}) 重读失败: {}", issue.table,
                                            issue.column, issue.row_id, cell.error().message));
        return;
    }
    // Nothing is left to repair, so the issue keeps repaired = false and no error is added.
    if (!*cell) return;

    std::string repaired = vl_core::utf8_lossy(**cell);
    // Identifiers cannot be bound as parameters, so the names are formatted in; they reach the
    // issue from the scan plan. The text and the row id are bound.
    auto written = conn.execute(
        fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", issue.table, issue.column, key),
        repaired, issue.row_id);
    if (!written) {
        report.errors.push_back(fmt::format("{}.{} (rowid={}) 写回失败: {}", issue.table,
                                            issue.column, issue.row_id, written.error().message));
        return;
    }

    // A hash or normalized title computed from the damaged bytes would no longer match the
    // rewritten text. Both are computed from the repaired string, which is what the cell now
    // holds.
    if (issue.table == "notes" && (issue.column == "content" || issue.column == "title")) {
        // Every writer of a note keeps these two in step with the text.
        bool content = issue.column == "content";
        std::string_view derived = content ? "content_hash" : "title_normalized";
        std::string value = content ? util::sha256_hex(repaired) : links::normalize_title(repaired);
        auto updated = conn.execute(fmt::format("UPDATE notes SET {} = ?1 WHERE id = ?2", derived),
                                    value, issue.row_id);
        // The text itself is already written at this point, so a failure here adds an error while
        // the issue still counts as repaired.
        if (!updated) {
            report.errors.push_back(fmt::format("notes.{} (id={}) 派生列更新失败: {}", derived,
                                                issue.row_id, updated.error().message));
        }
    }
    issue.repaired = true;
    ++report.repaired_cells;
}

}  // namespace

std::string_view key_column_for(std::string_view table) {
    for (const auto& plan : TEXT_COLUMNS) {
        if (plan.table == table) return plan.key_column;
    }
    return "rowid";
}

// Counts code points by their first bytes and cuts only where a new one starts, so no character is
// split. With 81 characters the loop stops at the first byte of the 81st and keeps the 80 before
// it; with exactly 80 it runs to the end and returns the text unchanged.
std::string preview_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (chars == kPreviewChars) return std::string(text.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(text);
}

vl_core::sql::Result<std::string> get_text_lossy(const Statement& row, int index,
                                                 std::string_view label) {
    // SQLite leaves reading a column outside the row undefined, so the index is checked before the
    // type is asked for. With 3 columns, indexes 0 to 2 pass.
    if (index < 0 || index >= row.column_count()) {
        return std::unexpected(Error::conversion(
            fmt::format("column index {} out of range ({} columns)", index, row.column_count())));
    }
    int type = row.column_type(index);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        // The typed reader words the refusal of NULL and numbers.
        return row.get<std::string>(index);
    }
    std::string_view bytes = row.column_bytes(index);
    // A BLOB is damaged text even when its bytes happen to be valid UTF-8:
    // the strict reader refuses it, so it is reported like invalid text.
    if (type == SQLITE_TEXT && vl_core::sql::is_valid_utf8(bytes)) return std::string(bytes);
    log::warn(kLogTarget, "[text-health] {} 含非法 UTF-8（{} 字节），本次读取已降级修正", label,
              bytes.size());
    return vl_core::utf8_lossy(bytes);
}

vl_core::sql::Result<std::optional<std::string>> get_opt_text_lossy(const Statement& row, int index,
                                                                    std::string_view label) {
    // Only a NULL inside the row reads as none. An index out of range falls through to
    // get_text_lossy, which turns it into an error, so a wrong index is not mistaken for an empty
    // value.
    if (index >= 0 && index < row.column_count() && row.column_type(index) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    return TRY(get_text_lossy(row, index, label));
}

nlohmann::ordered_json to_json(const TextHealthIssue& issue) {
    nlohmann::ordered_json j;
    j["table"] = issue.table;
    j["column"] = issue.column;
    j["rowId"] = issue.row_id;
    j["preview"] = issue.preview;
    j["repaired"] = issue.repaired;
    return j;
}

nlohmann::ordered_json to_json(const TextHealthReport& report) {
    // Starting from an explicit array makes a report without issues serialize as [] rather than
    // null.
    nlohmann::ordered_json issues = nlohmann::ordered_json::array();
    for (const auto& issue : report.issues) issues.push_back(to_json(issue));
    nlohmann::ordered_json j;
    j["scannedCells"] = report.scanned_cells;
    j["issues"] = std::move(issues);
    j["repairedCells"] = report.repaired_cells;
    j["errors"] = report.errors;
    return j;
}

Result<TextHealthReport> check_text_health(Connection& conn, bool repair) {
    TextHealthReport report;
    for (const auto& plan : TEXT_COLUMNS) TRY(scan_table(conn, plan, report));
    // A run that only checks, or finds nothing, ends here without the summary log line.
    if (!repair || report.issues.empty()) return report;

    // Iterating by reference lets repair_issue set the repaired flag in the report itself. It must
    // not add to or remove from issues, which would invalidate this loop; it touches only errors
    // and the counter.
    for (auto& issue : report.issues) repair_issue(conn, issue, report);
    log::info(
        kLogTarget, "[text-health] 体检完成：扫描 {} cell，发现 {} 处，修复 {} 处，失败 {} 处",
        report.scanned_cells, report.issues.size(), report.repaired_cells, report.errors.size());
    return report;
}

}  // namespace velmora::database::text_health
