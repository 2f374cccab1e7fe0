// The search table of notes_bench: frequent, rare and absent words; Latin,
// Chinese and mixed; 1, 4 and 32 terms, through both programs' searches:
// the app's search_notes command (invoked through the dispatcher) and
// vl-mcp's search_notes tool body (on a connection of its own, as vl-mcp
// opens the file). Beside each, the plain statements of each search's
// stages, run on the same connection: for the app the full-text statement and,
// when it finds nothing, the LIKE scan with a LIKE per match item; for
// vl-mcp the ranked statement and, when it finds nothing, its LIKE
// statement. Those are the peers: what the same search costs written as one
// statement per stage.

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/search.h"
#include "note_corpus.h"
#include "state/app_state.h"
#include "vl_core/text.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tools.h"

using namespace bench_support;
namespace search = velmora::database::search;

namespace {

struct Query {
    std::string label, text;
};

std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// 31 frequent words of one kind (cycling through the corpus's words) and a
// last one.
std::string thirty_two(bool latin, bool chinese, const std::string& last) {
    std::vector<std::string> list;
    for (std::size_t i = 0; list.size() < 31; ++i) {
        if (latin) list.push_back(note_corpus::kEn[i % std::size(note_corpus::kEn)]);
        if (chinese && list.size() < 31) {
            list.push_back(note_corpus::kZh[i % std::size(note_corpus::kZh)]);
        }
    }
    list.push_back(last);
    return words(list);
}

std::vector<Query> queries() {
    const std::string rare_en = note_corpus::kRareEn, rare_zh = note_corpus::kRareZh;
    return {
        {"Latin 1 frequent", "design"},
        {"Latin 1 rare", rare_en},
        {"Latin 1 absent", "zzqxwvut"},
        {"Latin 1 rare, punctuated", note_corpus::kRareVersion},
        {"Latin 1 one-letter word: a", "a"},
        {"Latin prefix, 1 letter: a*", "a*"},
        {"Latin prefix, 2 letters: de*", "de*"},
        {"Latin 4 frequent", "design review sync plan"},
        {"Latin 4 rare", "design review sync " + rare_en},
        {"Latin 4 absent", "design review sync zzqxwvut"},
        {"Latin 32 frequent", thirty_two(true, false, "release")},
        {"Latin 32 rare", thirty_two(true, false, rare_en)},
        {"Latin 32 absent", thirty_two(true, false, "zzqxwvut")},
        {"Chinese 1 frequent: 项目", "项目"},
        {"Chinese 1 frequent: 测试", "测试"},
        {"Chinese 1 frequent: 数据库", "数据库"},
        {"Chinese 1 frequent inside clauses: 据库", "据库"},
        {"Chinese 1 rare", rare_zh},
        {"Chinese 1 rare inside clauses", note_corpus::kRareZhInner},
        {"Chinese 1 absent, 3 characters", "琥珀光"},
        {"Chinese 1 absent, 16 characters", "会议纪要与季度复盘总结报告摘要"},
        {"Chinese 4 frequent", "项目 测试 数据库 设计"},
        {"Chinese 4 rare", rare_zh + " 项目 测试 设计"},
        {"Chinese 4 absent", "项目 测试 数据库 琥珀光"},
        {"Chinese 32 frequent", thirty_two(false, true, "方案")},
        {"Chinese 32 rare", thirty_two(false, true, rare_zh)},
        {"Chinese 32 absent", thirty_two(false, true, "琥珀光线")},
        {"mixed 1 absent", "项目design"},
        {"mixed 4 frequent", "项目 design 测试 review"},
        {"mixed 4 rare", rare_zh + " design 测试 review"},
        {"mixed 4 absent", "项目 design 测试 zzqxwvut"},
        {"mixed 32 frequent", thirty_two(true, true, "方案")},
        {"mixed 32 rare", thirty_two(true, true, rare_en)},
        {"mixed 32 absent", thirty_two(true, true, "zzqxwvut")},
    };
}

// Steps `sql` with ?1 bound to `value` to its end; the rows, -1 on failure.
long step_all_bound(sqlite3* db, const std::string& sql, const std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    long rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? rows : -1;
}

// A few runs of something slow: the p50 of `runs`, at least one.
Stats few(const std::function<void()>& f, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        t.push_back(seconds_since(t0));
    }
    return stats(t);
}

// The app's search as plain statements: the full-text statement, and the
// LIKE scan when it finds nothing.
long app_statements(velmora::database::Connection& conn, const std::string& q) {
    auto fts = search::fts_search_plain(conn, q, search::kDefaultLimit, {});
    if (fts && !fts->empty()) return static_cast<long>(fts->size());
    auto like = search::fallback_search_like_scan(conn, q, search::kDefaultLimit, {});
    return like ? static_cast<long>(like->size()) : -1;
}

// vl-mcp's search as plain statements: the ranked statement, and the LIKE
// statement when it finds nothing (limit 20).
long mcp_statements(sqlite3* db, const std::string& q) {
    const std::string expression = vl_core::fts_match_expression(q);
    long rows = 0;
    if (!expression.empty()) {
        rows = step_all_bound(
            db,
            "SELECT n.id, n.title, snippet(notes_fts, 1, '', '', '...', 32), n.updated_at, "
            "n.folder_id, n.stable_uuid FROM notes_fts fts JOIN notes n ON fts.rowid = n.id "
            "WHERE notes_fts MATCH ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
            "n.is_encrypted = 0 ORDER BY bm25(notes_fts, 5.0, 1.0) LIMIT 20",
            expression);
        if (rows != 0) return rows;
    }
    return step_all_bound(
        db,
        "SELECT n.id, n.title, substr(n.content, 1, 140), n.updated_at, n.folder_id, "
        "n.stable_uuid FROM notes n WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND "
        "n.is_encrypted = 0 AND (n.title LIKE ?1 OR n.content LIKE ?1) "
        "ORDER BY n.updated_at DESC LIMIT 20",
        "%" + q + "%");
}

}  // namespace

void search_table(const std::shared_ptr<velmora::state::AppState>& app, CommandBench& bench,
                  const std::string& db_path, double budget, bool with_statements,
                  const std::string& rows) {
    auto shared = vl_core::open_shared_connection(db_path, false);
    check(shared.has_value(), shared ? "" : shared.error().message);
    vl_core::ToolContext ctx{*shared, false};
    (void)app;
    fmt::print(
        "\nsearch table (p50 / p95 in ms; hits of the app's command / of vl-mcp's tool). 'stmt'\n"
        "is the search written as one statement per stage, run on the same file (p50 of 3 runs,\n"
        "1 when a run takes over 5 s); ratio = stmt p50 / new p50.\n");
    fmt::print("{:<42} {:>9} {:>19} {:>10} {:>6} {:>19} {:>10} {:>6}\n", "", "hits", "app new",
               "app stmt", "ratio", "vl-mcp new", "mcp stmt", "ratio");
    for (const auto& q : queries()) {
        if (q.label.find(rows) == std::string::npos) continue;
        auto app_answer = search::search_notes(*app->db, q.text, search::kDefaultLimit, {});
        check(app_answer.has_value(),
              q.label + ": " + (app_answer ? "" : app_answer.error().display()));
        const std::size_t app_hits = app_answer->size();
        // vl-mcp answers a query the full-text syntax refuses with an error.
        auto mcp_answer = vl_core::tools::search_notes(ctx, {{"query", q.text}});
        const std::string mcp_hits =
            mcp_answer ? std::to_string(nlohmann::json::parse(*mcp_answer).size()) : "err";

        auto t = measure({[&] {
                              bench.invoke("search_notes", {{"query", q.text}});
                          },
                          [&] {
                              (void)vl_core::tools::search_notes(ctx, {{"query", q.text}});
                          }},
                         budget);
        auto once = [](const std::function<void()>& f) {
            auto t0 = Clock::now();
            f();
            return seconds_since(t0);
        };
        auto app_statement = [&] {
            bench.with_conn(
                [&](velmora::database::Connection& conn) { return app_statements(conn, q.text); });
        };
        auto mcp_statement = [&] {
            auto guard = (*shared)->lock();
            check(guard.has_value(), "lock");
            (void)mcp_statements(guard->get().raw(), q.text);
        };
        Stats as{0, 0}, ms_{0, 0};
        if (with_statements) {
            const double a1 = once(app_statement), m1 = once(mcp_statement);
            as = a1 > 5 ? Stats{a1, a1} : few(app_statement, 3);
            ms_ = m1 > 5 ? Stats{m1, m1} : few(mcp_statement, 3);
        }
        fmt::print("{:<42} {:>4}/{:<4} {} {:>10.2f} {:>5.1f}x {} {:>10.2f} {:>5.1f}x\n", q.label,
                   app_hits, mcp_hits, ms(t[0]), as.p50 * 1e3, as.p50 / t[0].p50, ms(t[1]),
                   ms_.p50 * 1e3, ms_.p50 / t[1].p50);
        std::fflush(stdout);
    }
}
