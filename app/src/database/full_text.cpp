#include "database/full_text.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/fts_merging.h"
#include "vl_core/cjk_index.h"
#include "vl_core/log.h"

namespace velmora::database::full_text {

namespace {

constexpr const char* kLogTarget = "velmora_lib::database::full_text";

// The table as the schema steps create it.
constexpr std::string_view kStepsSql =
    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, content='notes', "
    "content_rowid='id', tokenize='unicode61')";

// The table of a build: kCreateSql under its own name.
constexpr std::string_view kNextName = "notes_fts_next";
constexpr std::string_view kNextSql =
    "CREATE VIRTUAL TABLE notes_fts_next USING fts5(title, fts_body, content='notes', "
    "content_rowid='id', tokenize='unicode61', prefix='2 3')";
constexpr std::array<std::string_view, 4> kShadowSuffixes = {"data", "idx", "docsize", "config"};
constexpr std::string_view kStateSql =
    "CREATE TABLE notes_fts_next_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "filled_upto INTEGER NOT NULL)";

// The old table after the swap, until it is cleared. Dropping it at once
// would zero every page it holds (the connection deletes securely) in the
// swap's transaction; cleared a slice of pages at a time, it then drops
// with nearly nothing left.
constexpr std::string_view kRetiredName = "notes_fts_retired";
// Pages of the old table cleared per step.
constexpr int kRetiredRowsPerStep = 1000;

// The new table's triggers: notes_fts's three, for the notes the table
// holds already (ids up to filled_upto), the body the same expression as
// theirs. The update trigger also listens to a change of id, which moves
// the entry; notes past the filled part come in with their slice.
struct Trigger {
    std::string_view name, sql;
};
constexpr std::array<Trigger, 3> kNextTriggers = {{
    {"notes_fts_next_insert",
     "CREATE TRIGGER notes_fts_next_insert AFTER INSERT ON notes "
     "WHEN new.id <= (SELECT filled_upto FROM notes_fts_next_state) BEGIN "
     "INSERT INTO notes_fts_next(rowid, title, fts_body) "
     "VALUES (new.id, new.title, COALESCE(new.search_text, new.content)); END"},
    {"notes_fts_next_update",
     "CREATE TRIGGER notes_fts_next_update AFTER UPDATE OF id, title, content, search_text "
     "ON notes BEGIN "
     "INSERT INTO notes_fts_next(notes_fts_next, rowid, title, fts_body) "
     "SELECT 'delete', old.id, old.title, COALESCE(old.search_text, old.content) "
     "WHERE old.id <= (SELECT filled_upto FROM notes_fts_next_state); "
     "INSERT INTO notes_fts_next(rowid, title, fts_body) "
     "SELECT new.id, new.title, COALESCE(new.search_text, new.content) "
     "WHERE new.id <= (SELECT filled_upto FROM notes_fts_next_state); END"},
    {"notes_fts_next_delete",
     "CREATE TRIGGER notes_fts_next_delete AFTER DELETE ON notes "
     "WHEN old.id <= (SELECT filled_upto FROM notes_fts_next_state) BEGIN "
     "INSERT INTO notes_fts_next(notes_fts_next, rowid, title, fts_body) "
     "VALUES ('delete', old.id, old.title, COALESCE(old.search_text, old.content)); END"},
}};

// The statement without its white space, which the steps lay out freely,
// and with the table's name unquoted: a rename writes the new name in
// double quotes ("notes_fts"), where the steps and FTS5 write it bare or in
// single quotes, and the quoting changes nothing of the table.
std::string statement_key(std::string_view sql) {
    std::string out;
    for (char c : sql) {
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    }
    constexpr std::string_view kHead = "CREATEVIRTUALTABLE";
    if (out.size() <= kHead.size()) return out;
    for (std::size_t i = 0; i < kHead.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(out[i])) != kHead[i]) return out;
    }
    const char open = out[kHead.size()];
    if (open != '"' && open != '\'' && open != '`' && open != '[') return out;
    const char close = open == '[' ? ']' : open;
    std::string name;
    std::size_t i = kHead.size() + 1;
    for (; i < out.size(); ++i) {
        if (out[i] != close) {
            name.push_back(out[i]);
        } else if (close != ']' && i + 1 < out.size() && out[i + 1] == close) {
            name.push_back(close);  // a doubled quote inside the name
            ++i;
        } else {
            break;
        }
    }
    if (i >= out.size()) return out;  // no closing quote: left as it is
    out.replace(kHead.size(), i + 1 - kHead.size(), name);
    return out;
}

enum class Form { Missing, Steps, Current, Other };

Result<Form> read_form(Connection& conn) {
    auto sql = TRY(conn.query_optional<std::optional<std::string>>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'notes_fts'"));
    if (!sql || !*sql) return Form::Missing;
    const std::string s = statement_key(**sql);
    if (s == statement_key(kStepsSql)) return Form::Steps;
    if (s == statement_key(kCreateSql)) return Form::Current;
    return Form::Other;
}

std::string shadow_name(std::string_view table, std::string_view suffix) {
    return fmt::format("{}_{}", table, suffix);
}

// The build's objects as the file has them.
struct Staged {
    bool any = false;       // at least one of them
    bool complete = false;  // all of them, as this program makes them
    std::int64_t filled_upto = 0;
};

Result<Staged> read_staged(Connection& conn) {
    Staged staged;
    auto rows = TRY(conn.query_rows<std::string, std::optional<std::string>>(
        "SELECT name, sql FROM sqlite_master WHERE name = ?1 OR substr(name, 1, ?2) = ?3",
        kNextName, static_cast<std::int64_t>(kNextName.size() + 1), std::string(kNextName) + "_"));
    staged.any = !rows.empty();
    auto sql_of = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, sql] : rows) {
            if (n == name) return sql.value_or("");
        }
        return std::nullopt;
    };
    if (sql_of(kNextName) != std::string(kNextSql)) return staged;
    for (auto suffix : kShadowSuffixes) {
        if (!sql_of(shadow_name(kNextName, suffix))) return staged;
    }
    if (sql_of("notes_fts_next_state") != std::string(kStateSql)) return staged;
    for (const auto& trigger : kNextTriggers) {
        if (sql_of(trigger.name) != std::string(trigger.sql)) return staged;
    }
    auto upto = TRY(conn.query_optional<std::int64_t>(
        "SELECT filled_upto FROM notes_fts_next_state WHERE id = 1"));
    if (!upto) return staged;
    staged.complete = true;
    staged.filled_upto = *upto;
    return staged;
}

// The triggers first: they name the state table and the new table.
Result<void> drop_build_objects(Connection& conn) {
    for (const auto& trigger : kNextTriggers) {
        TRY(conn.exec_batch(fmt::format("DROP TRIGGER IF EXISTS {}", trigger.name)));
    }
    TRY(conn.exec_batch("DROP TABLE IF EXISTS notes_fts_next_state"));
    TRY(conn.exec_batch(fmt::format("DROP TABLE IF EXISTS {}", kNextName)));
    // Shadow tables a lost virtual table left.
    for (auto suffix : kShadowSuffixes) {
        TRY(conn.exec_batch(
            fmt::format("DROP TABLE IF EXISTS {}", shadow_name(kNextName, suffix))));
    }
    return {};
}

// Filled a slice at a time, the new table writes a small segment per slice.
// With FTS5's default it merges every four of a level, and the whole table
// is rewritten about twice as often as a rebuild in one transaction rewrites
// it; merging every eight takes about the rebuild's time, each merge still
// short. The table's default comes back for the last merges before the swap.
constexpr int kBuildAutomerge = 8;
// Pages written by one of those merges.
constexpr int kFinishingMergePages = 200;

Result<void> create_build_objects(Connection& conn) {
    TRY(conn.exec_batch(std::string(kNextSql)));
    TRY(conn.execute("INSERT INTO notes_fts_next(notes_fts_next, rank) VALUES ('automerge', ?1)",
                     kBuildAutomerge));
    TRY(conn.exec_batch(std::string(kStateSql)));
    TRY(conn.exec_batch("INSERT INTO notes_fts_next_state (id, filled_upto) VALUES (1, 0)"));
    for (const auto& trigger : kNextTriggers) TRY(conn.exec_batch(std::string(trigger.sql)));
    return {};
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

bool mentions_notes_fts(std::string_view sql) {
    std::string lower(sql);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("notes_fts") != std::string::npos;
}

// The new table in notes_fts's place and the old one aside under
// kRetiredName, inside the caller's transaction, with ordinary statements
// only (a connection that refuses writes to the schema table does them
// too). A rename rewrites every trigger that names the table and checks
// every other one, so notes_fts's own triggers leave before it and come
// back after it with their statements as they were. The renamed tables'
// statements carry their new names in double quotes (statement_key reads
// through that).
Result<void> swap_in(Connection& conn) {
    std::vector<std::pair<std::string, std::string>> triggers;
    TRY(conn.for_each_row(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid",
        [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
            auto name = TRY(row.get<std::string>(0));
            auto sql = TRY(row.get<std::optional<std::string>>(1));
            if (sql && !is_prefix_build_object(name) && mentions_notes_fts(*sql)) {
                triggers.emplace_back(std::move(name), std::move(*sql));
            }
            return {};
        }));
    for (const auto& trigger : kNextTriggers) {
        TRY(conn.exec_batch(fmt::format("DROP TRIGGER {}", trigger.name)));
    }
    TRY(conn.exec_batch("DROP TABLE notes_fts_next_state"));
    for (const auto& [name, sql] : triggers) {
        TRY(conn.exec_batch("DROP TRIGGER " + quoted_name(name)));
    }
    TRY(conn.exec_batch(fmt::format("ALTER TABLE notes_fts RENAME TO {}", kRetiredName)));
    TRY(conn.exec_batch(fmt::format("ALTER TABLE {} RENAME TO notes_fts", kNextName)));
    for (const auto& [name, sql] : triggers) TRY(conn.exec_batch(sql));
    return {};
}

Result<bool> has_table(Connection& conn, std::string_view name) {
    return TRY(conn.query_value<std::int64_t>(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name)) > 0;
}

// The old table's shadow tables a lost virtual table left behind.
Result<bool> has_retired_leftovers(Connection& conn) {
    return TRY(conn.query_value<std::int64_t>(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND substr(name, 1, ?1) "
               "= ?2",
               static_cast<std::int64_t>(kRetiredName.size() + 1),
               fmt::format("{}_", kRetiredName))) > 0;
}

// One slice of clearing the old table: up to kRetiredRowsPerStep of its
// pages, then, once they are gone, the rest (small) and the table itself.
// A connection that keeps the shadow tables to FTS5 drops it whole at once.
// Inside the caller's transaction.
Result<void> retire_step(Connection& conn) {
    if (!TRY(has_table(conn, kRetiredName))) {
        for (auto suffix : kShadowSuffixes) {
            TRY(conn.exec_batch(
                fmt::format("DROP TABLE IF EXISTS {}", shadow_name(kRetiredName, suffix))));
        }
        return {};
    }
    if (shadow_tables_read_only(conn)) {
        TRY(conn.exec_batch(fmt::format("DROP TABLE {}", kRetiredName)));
        return {};
    }
    // The pages of its segments; its averages (row 1) and its structure
    // (row 10) stay, which FTS5 reads to open the table for the drop.
    const std::string data = shadow_name(kRetiredName, "data");
    const auto cleared = TRY(conn.execute(
        fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE id > 10 LIMIT ?1)",
                    data),
        kRetiredRowsPerStep));
    if (cleared > 0) return {};
    TRY(conn.exec_batch(fmt::format("DROP TABLE {}", kRetiredName)));
    return {};
}

}  // namespace

Result<bool> ensure_prefix_indexes(Connection& conn) {
    auto count_notes = [&] { return conn.query_value<std::int64_t>("SELECT count(*) FROM notes"); };
    if (TRY(read_form(conn)) != Form::Steps || TRY(count_notes()) > kRebuildOnOpenMost) {
        return false;
    }
    auto txn = TRY(vl_core::sql::Savepoint::begin_write(conn, "vl_fts_prefix"));
    // Again, now that no other writer can change it.
    if (TRY(read_form(conn)) != Form::Steps) return false;
    const auto notes = TRY(count_notes());
    if (notes > kRebuildOnOpenMost) return false;
    vl_core::log::info(kLogTarget, "[db] 全文索引加入两字、三字前缀索引，重建中（{} 篇笔记）",
                       notes);
    const auto t0 = std::chrono::steady_clock::now();
    TRY(drop_build_objects(conn));
    TRY(conn.exec_batch("DROP TABLE notes_fts"));
    TRY(conn.exec_batch(std::string(kCreateSql)));
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')"));
    TRY(txn.commit());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    vl_core::log::info(kLogTarget, "[db] 全文索引重建完成，用时 {:.1f} 秒", took.count());
    return true;
}

Result<PrefixBuild> prefix_build_state(Connection& conn) {
    PrefixBuild build;
    const Form form = TRY(read_form(conn));
    const Staged staged = TRY(read_staged(conn));
    build.needed = form == Form::Steps;
    build.leftovers = !build.needed && staged.any;
    build.retiring = TRY(has_table(conn, kRetiredName)) || TRY(has_retired_leftovers(conn));
    if (!build.needed) return build;
    build.notes = TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM notes"));
    build.started = staged.complete;
    if (staged.complete) {
        build.filled = TRY(conn.query_value<std::int64_t>(
            "SELECT count(*) FROM notes WHERE id <= ?1", staged.filled_upto));
    }
    return build;
}

Result<PrefixBuildStep> prefix_build_step(Connection& conn, std::int64_t batch) {
    PrefixBuildStep step;
    auto txn = TRY(vl_core::sql::Savepoint::begin_write(conn, "vl_fts_next"));
    if (TRY(has_table(conn, kRetiredName)) || TRY(has_retired_leftovers(conn))) {
        step.kind = PrefixStepKind::Clear;
        TRY(retire_step(conn));
        TRY(txn.commit());
        return step;
    }
    const Staged staged = TRY(read_staged(conn));
    if (TRY(read_form(conn)) != Form::Steps) {
        if (staged.any) TRY(drop_build_objects(conn));
        TRY(txn.commit());
        step.kind = PrefixStepKind::Done;
        step.finished = true;
        return step;
    }
    std::int64_t upto = staged.filled_upto;
    if (!staged.complete) {
        step.restarted = staged.any;
        TRY(drop_build_objects(conn));
        TRY(create_build_objects(conn));
        upto = 0;
    }
    const auto last = TRY(conn.query_value<std::optional<std::int64_t>>(
        "SELECT max(id) FROM (SELECT id FROM notes WHERE id > ?1 ORDER BY id LIMIT ?2)", upto,
        std::max<std::int64_t>(batch, 1)));
    if (last) {
        step.indexed = TRY(conn.execute(
            "INSERT INTO notes_fts_next(rowid, title, fts_body) "
            "SELECT id, title, fts_body FROM notes WHERE id > ?1 AND id <= ?2 ORDER BY id",
            upto, *last));
        TRY(conn.execute("UPDATE notes_fts_next_state SET filled_upto = ?1 WHERE id = 1", *last));
        TRY(txn.commit());
        return step;
    }
    // Every note is in: the merges of the table's default, one per step,
    // until FTS5 finds none left to do (it changes fewer than two rows then).
    // The default is set through FTS5's own command: a connection may refuse
    // ordinary writes to the shadow tables.
    TRY(conn.execute("INSERT INTO notes_fts_next(notes_fts_next, rank) VALUES ('automerge', ?1)",
                     kFtsDefaultAutomerge));
    const auto before = sqlite3_total_changes64(conn.raw());
    TRY(conn.execute("INSERT INTO notes_fts_next(notes_fts_next, rank) VALUES ('merge', ?1)",
                     kFinishingMergePages));
    if (sqlite3_total_changes64(conn.raw()) - before >= 2) {
        TRY(txn.commit());
        step.kind = PrefixStepKind::Merge;
        return step;
    }
    // A size row for every note it indexed is the cheap check that the
    // table holds them all; one that does not (a writer that passed its
    // triggers by) is made again from the start.
    const auto notes = TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM notes"));
    const auto indexed =
        TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM notes_fts_next_docsize"));
    if (notes != indexed) {
        vl_core::log::warn(kLogTarget, "[db] 新全文索引与笔记数目不符（{} / {}），从头重建",
                           indexed, notes);
        TRY(drop_build_objects(conn));
        TRY(create_build_objects(conn));
        TRY(txn.commit());
        step.restarted = true;
        return step;
    }
    TRY(swap_in(conn));
    TRY(txn.commit());
    step.kind = PrefixStepKind::Swap;
    step.swapped = true;
    return step;
}

bool is_prefix_build_object(std::string_view name) {
    auto of = [&](std::string_view table) {
        return name == table ||
               (name.size() > table.size() && name.starts_with(table) && name[table.size()] == '_');
    };
    return of(kNextName) || of(kRetiredName);
}

Result<void> merge_all_segments(Connection& conn) {
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('optimize')"));
    if (TRY(has_table(conn, kNextName))) {
        TRY(conn.exec_batch(fmt::format("INSERT INTO {0}({0}) VALUES ('optimize')", kNextName)));
    }
    if (TRY(has_table(conn, kRetiredName))) {
        TRY(conn.exec_batch(fmt::format("DROP TABLE {}", kRetiredName)));
    }
    return {};
}

Result<void> work_off_side_log(Connection& conn) {
    TRY(vl_core::cjk_index::apply_changes(conn));
    return {};
}

Result<void> merge_side_index(Connection& conn) {
    TRY(vl_core::cjk_index::merge_segments(conn));
    return {};
}

}  // namespace velmora::database::full_text
