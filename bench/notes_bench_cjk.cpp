// The side index section of notes_bench: building it over the library, the
// file's growth, and Chinese words of 2, 3 and 4 characters (frequent ones
// from inside the corpus's clauses and rare ones) with their recall against
// a plain substring scan, today's full-text stage beside the new search;
// then the full-text stage of frequent and rare English words as the single
// statement reads it and as the covering index ranks it.
#include <fmt/format.h>

#include <set>

#include "bench_support.h"
#include "database/search.h"
#include "note_corpus.h"
#include "services/search_index.h"
#include "vl_core/cjk_index.h"
#include "vl_core/search_query.h"

using namespace bench_support;
namespace search = velmora::database::search;

namespace {

// Sums the page sizes that SQLite's dbstat table reports for the tables and indexes matching a
// condition, in units of 1,000,000 bytes. The condition is spliced into the SQL as text, not
// bound, so callers pass fixed SQL fragments. When nothing matches, coalesce turns the NULL sum
// into 0.
double megabytes(velmora::database::Connection& conn, const std::string& where) {
    auto bytes = conn.query_value<std::int64_t>(
        "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE " + where);
    // The error is read only when there is one, and the dereference below relies on check not
    // returning when its condition is false.
    check(bytes.has_value(), bytes ? "" : bytes.error().message);
    return static_cast<double>(*bytes) / 1e6;
}

// Gives the ids that recall takes as the right answer. instr compares characters exactly, with no
// tokenizer, so a word inside a longer run of Chinese counts too. Deleted, hidden and scratch
// notes are left out, and content stands in where search_text is NULL.
std::vector<std::int64_t> truth(velmora::database::Connection& conn, const std::string& word) {
    auto rows = conn.query_rows<std::int64_t>(
        "SELECT id FROM notes WHERE is_deleted = 0 AND is_hidden = 0 AND is_scratch = 0 AND "
        "(instr(title, ?1) > 0 OR instr(COALESCE(search_text, content), ?1) > 0)",
        word);
    check(rows.has_value(), "truth");
    std::vector<std::int64_t> ids;
    for (auto& [id] : *rows) ids.push_back(id);
    return ids;
}

// Share of the notes the answer could hold (the limit or all that hold the
// word) that it does hold; -1 when it holds a note without the word.
double recall(const std::vector<search::SearchResult>& hits, const std::vector<std::int64_t>& want,
              std::int64_t limit) {
    // A set makes each hit's lookup cheap when a frequent word has thousands of holders. Hits are
    // counted as they come, so they are expected to be distinct notes.
    std::set<std::int64_t> truth_set(want.begin(), want.end());
    std::size_t right = 0;
    for (const auto& h : hits) {
        if (!truth_set.count(h.id)) return -1;
        ++right;
    }
    // With a limit of 50 and 1,000 holders, 50 right hits give 1.0, since no answer could hold
    // more. With 3 holders and 2 of them found, the result is 0.67.
    std::size_t possible = std::min<std::size_t>(want.size(), static_cast<std::size_t>(limit));
    // With no holder there is nothing to miss, so the result is 1.0 rather than 0/0. Only an empty
    // answer gets here in that case, as any hit would already have returned -1.
    return possible == 0 ? 1.0 : static_cast<double>(right) / static_cast<double>(possible);
}

}  // namespace

// Runs one pass of the index task under the clock, then reads the sizes, so the figures include
// what the pass wrote. The searches in cjk_rows are meant to come after it.
void cjk_build(const std::shared_ptr<velmora::state::AppState>& app, CommandBench& bench) {
    auto& db = *app->db;
    fmt::print(
        "\nside index of Chinese words (filled by the search index task before the searches):\n");
    auto t0 = Clock::now();
    auto pass = velmora::services::search_index::run_pass(db);
    check(pass.has_value(), pass ? "" : pass.error().display());
    const double build = seconds_since(t0);
    bench.with_conn([&](velmora::database::Connection& conn) {
        double side = megabytes(conn, "name LIKE 'notes_cjk%'");
        double cover = megabytes(conn, "name = 'idx_notes_search_cover'");
        // An FTS table keeps its data in shadow tables named after it, so the prefix pattern is
        // needed to add them up.
        double fts = megabytes(conn, "name LIKE 'notes_fts%'");
        // The condition 1 is true for each row, so this is the total over all tables and indexes.
        double all = megabytes(conn, "1");
        // The growth is measured against the size without the side index: 20 MB of side index in a
        // total of 120 MB prints as +20% on 100 MB.
        fmt::print(
            "  filled in {:.1f} s (0 when a kept library was filled before); file {:.0f} MB, "
            "{:.0f} MB of it the side index (+{:.0f}% on the {:.0f} MB without it); notes_fts "
            "{:.0f} MB; covering index {:.1f} MB\n",
            build, all, side, 100.0 * side / (all - side), all - side, fts, cover);
        return 0;
    });
}

// Prints recall and timings for each Chinese word, then one query at the term limit, then the
// English full-text comparison. The budget goes to each measure call separately, so the whole run
// grows with the number of cases.
void cjk_rows(const std::shared_ptr<velmora::state::AppState>& app, CommandBench& bench,
              double budget) {
    const std::int64_t limit = search::kDefaultLimit;
    auto& db = *app->db;
    fmt::print("\nChinese words through the side index:\n");
    struct Case {
        std::string label, query;
    };
    const std::vector<Case> cases = {
        {"2 chars, frequent (in clauses): 据库", "据库"},
        {"3 chars, frequent: 库同步", "库同步"},
        {"4 chars, frequent: 项目进展", "项目进展"},
        {"2 chars, frequent (starts clauses): 测试", "测试"},
        {"2 chars, rare: 珀色", "珀色"},
        {"3 chars, rare: 色的光", "色的光"},
        {"4 chars, rare: 珀色的光", "珀色的光"},
        {"3 chars, no note: 琥珀光", "琥珀光"},
    };
    fmt::print(
        "  limit {}; recall = share of min(limit, notes holding the word) found, against a\n"
        "  substring scan (today: the full-text stage, the fallback when it finds nothing).\n"
        "  Times p50 / p95 in ms: today's full-text stage (the single statement), today's\n"
        "  whole search, and the new search_notes command; ratio = new / today's full-text.\n",
        limit);
    fmt::print("{:<40} {:>6} {:>7} {:>7} {:>19} {:>19} {:>19} {:>7}\n", "", "notes", "today", "new",
               "today full-text", "today whole", "new command", "ratio");
    for (const auto& c : cases) {
        auto want = bench.with_conn([&](auto& conn) { return truth(conn, c.query); });
        // The former search in full: the single statement first, then the fallback when that fails
        // or finds nothing. A failing fallback counts as an empty answer, which shows up as recall
        // 0 if some note holds the word.
        auto today = [&] {
            return bench.with_conn([&](velmora::database::Connection& conn) {
                auto hits = search::fts_search_plain(conn, c.query, limit, {});
                if (hits && !hits->empty()) return *hits;
                auto fb = search::fallback_search(conn, c.query, limit, {});
                return fb ? *fb : std::vector<search::SearchResult>{};
            });
        };
        // One untimed search supplies the hits for recall; the timed runs below discard their
        // answers.
        auto fresh = search::search_notes(db, c.query, limit, {});
        check(fresh.has_value(), c.label);
        const double r_today = recall(today(), want, limit), r_new = recall(*fresh, want, limit);
        // The order of the sides fixes the meaning of t: 0 is the full-text stage, 1 the whole
        // former search, 2 the new command.
        auto t =
            measure({[&] {
                         bench.with_conn([&](velmora::database::Connection& conn) {
                             return search::fts_search_plain(conn, c.query, limit, {}).has_value();
                         });
                     },
                     [&] { today(); },
                     [&] {
                         bench.invoke("search_notes", {{"query", c.query}});
                     }},
                    budget);
        // The ratio sets the whole new command, dispatch included, against the full-text stage
        // alone: 2 ms against 8 ms prints 0.25x, and below 1 the new command is faster.
        fmt::print("{:<40} {:>6} {:>7.2f} {:>7.2f} {} {} {} {:>6.2f}x\n", c.label, want.size(),
                   r_today, r_new, ms(t[0]), ms(t[1]), ms(t[2]), t[2].p50 / t[0].p50);
    }

    // The dearest query within the bounds: every term but the last is
    // frequent, so the substring stage tests all of them against every note.
    {
        const char* words[] = {"数据库设计", "项目进展", "讨论问题", "用户体验"};
        std::string q;
        // Adds one term fewer than the maximum, leaving room for the last one. Were the maximum 6,
        // i would run from 0 to 4, the fifth term would repeat the first word, and the absent word
        // would be the sixth.
        for (std::size_t i = 0; i + 1 < vl_core::search_query::kMaxTerms; ++i) {
            q += std::string(words[i % 4]) + " ";
        }
        q += "琥珀光线";
        std::string one = "琥珀光线";
        // Times a single run in seconds, without a budget or percentiles, unlike the rows above.
        auto time_once = [&](const std::string& query) {
            auto t = Clock::now();
            bench.invoke("search_notes", {{"query", query}});
            return seconds_since(t);
        };
        fmt::print(
            "  a query at the bounds ({} terms, no note holds the last): {:.1f} s; its last term "
            "alone: {:.1f} s (both answered by the fallback stage)\n",
            vl_core::search_query::kMaxTerms, time_once(q), time_once(one));
    }

    fmt::print(
        "\nfull-text stage of English words (limit {}; p50 / p95 in ms): the single statement\n"
        "reads every match's row; the covering index ranks without them.\n",
        limit);
    fmt::print("{:<40} {:>6} {:>19} {:>19} {:>8} {:>19}\n", "", "hits", "single statement",
               "covering index", "faster", "command");
    for (const Case& c : std::vector<Case>{{"frequent: release", "release"},
                                           {"frequent: design", "design"},
                                           {"rare: zephyrine", note_corpus::kRareEn}}) {
        long hits = bench.with_conn([&](velmora::database::Connection& conn) {
            auto plain = search::fts_search_plain(conn, c.query, limit, {});
            auto covered = search::fts_search(conn, c.query, limit, {});
            // Comparing the vectors checks the order of the results as well as their content, so
            // the covering index must rank exactly like the single statement. Both answers are
            // tested for success before they are dereferenced.
            check(plain && covered && *plain == *covered, c.label + ": both forms must agree");
            return static_cast<long>(plain->size());
        });
        auto t =
            measure({[&] {
                         bench.with_conn([&](velmora::database::Connection& conn) {
                             return search::fts_search_plain(conn, c.query, limit, {}).has_value();
                         });
                     },
                     [&] {
                         bench.with_conn([&](velmora::database::Connection& conn) {
                             return search::fts_search(conn, c.query, limit, {}).has_value();
                         });
                     },
                     [&] {
                         bench.invoke("search_notes", {{"query", c.query}});
                     }},
                    budget);
        // Here the quotient is old over new, the reverse of the Chinese table: 12 ms against 3 ms
        // prints 4.00x, and above 1 the covering index is faster. The command's time stands beside
        // it and has no part in it.
        fmt::print("{:<40} {:>6} {} {} {:>7.2f}x {}\n", c.label, hits, ms(t[0]), ms(t[1]),
                   t[0].p50 / t[1].p50, ms(t[2]));
    }
}
