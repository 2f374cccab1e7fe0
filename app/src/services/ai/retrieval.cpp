// Keyword retrieval: term extraction, the two statements and their fusion.
#include "services/ai/retrieval.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "database/search_match.h"
#include "vl_core/plain_text.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::ai {

namespace {

// The body text that is matched, scored and returned. `content` is used only where search_text is
// NULL; an empty search_text is not NULL and wins. The alias `n` must exist in each statement that
// uses this.
constexpr std::string_view kContentExpr = "COALESCE(n.search_text, n.content)";
constexpr std::string_view kBaseFilter =
    "n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0";
// Reciprocal-rank constant of the fusion.
constexpr double kRankConstant = 60.0;

// Both names must keep the prefix "vl_retrieval_": prepare_single_pass looks for it in SQLite's
// error message to tell that the functions are not registered yet.
constexpr char kMatchFunction[] = "vl_retrieval_match";
constexpr char kScoreFunction[] = "vl_retrieval_score";
// SQLite hands a bound pointer back only to a reader that gives the same type name, so the bind in
// like_ranking and the read in matcher_arg share this constant. It must be static, since SQLite
// keeps the pointer to it.
constexpr char kMatcherType[] = "velmora.ai.retrieval_matcher";

bool is_word_char(char32_t c) {
    return c == U'_' || vl_core::is_alphanumeric(c);
}

bool is_stop_word(std::string_view term) {
    return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), term) != STOP_WORDS.end();
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// No list and an empty list both mean "all folders", not "no result". The ids are integers, so
// they can be written into the SQL without quoting: {3, 7} gives " AND n.folder_id IN (3,7)". The
// leading space matters, as the text is appended directly to other conditions.
std::string folder_filter(const std::optional<std::vector<std::int64_t>>& folders) {
    if (!folders || folders->empty()) return {};
    return fmt::format(" AND n.folder_id IN ({})", fmt::join(*folders, ","));
}

// Each term becomes a quoted string with inner quotes doubled, so a word such as AND or NEAR is
// searched for and not read as an operator. The terms rust and 数据 give "rust" OR "数据".
std::string fts_match_of(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : term) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

// One row as (id, title, text); none when a column has another type.
std::optional<SearchRow> read_row(const vl_core::sql::Statement& stmt) {
    auto id = stmt.get<std::int64_t>(0);
    auto title = stmt.get<std::string>(1);
    auto text = stmt.get<std::string>(2);
    if (!id || !title || !text) return std::nullopt;
    return SearchRow{*id, std::move(*title), std::move(*text)};
}

// The LIKE patterns of one search, each "%item%" with an item free of "%",
// and the score of the note the statement tested last.
struct RetrievalMatcher {
    std::vector<database::search::LikeNeedle> needles;
    // Mutable because matcher_arg hands out a const matcher, while match_function must leave its
    // score in it for score_function. Together the three fields describe a single note, the last
    // one tested.
    mutable std::int64_t row_id = 0;
    mutable std::int64_t score = 0;
    mutable bool scored = false;
};

const RetrievalMatcher* matcher_arg(sqlite3_context* ctx, sqlite3_value* v) {
    const auto* m = static_cast<const RetrievalMatcher*>(sqlite3_value_pointer(v, kMatcherType));
    // The SQL error is set here, so a caller that gets null only has to return.
    if (m == nullptr) sqlite3_result_error(ctx, "the retrieval matcher is missing", -1);
    return m;
}

// Counts patterns, not occurrences: a pattern found three times in the text adds 1. The haystack
// is built once per column and shared by all patterns.
int hits(const RetrievalMatcher& m, sqlite3_value* column) {
    auto text = database::search::like_operand(column);
    if (!text) return 0;
    const database::search::LikeHaystack haystack(*text);
    int n = 0;
    for (const auto& needle : m.needles) n += haystack.contains(needle) ? 1 : 0;
    return n;
}

// vl_retrieval_match(id, title, body, matcher): whether any pattern is in
// the title or the body; keeps the note's score, 5 per pattern in the title
// plus 1 per pattern in the body, for vl_retrieval_score.
void match_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    const RetrievalMatcher* m = matcher_arg(ctx, argv[3]);
    if (m == nullptr) return;
    m->row_id = sqlite3_value_int64(argv[0]);
    // Two patterns that are both in the title, with one of them also in the body, give 5 * 2 + 1 =
    // 11. The weights must stay equal to those of the CASE sums in like_sql, or the two forms
    // would rank differently.
    m->score = 5 * hits(*m, argv[1]) + hits(*m, argv[2]);
    m->scored = true;
    sqlite3_result_int(ctx, m->score > 0 ? 1 : 0);
}

// vl_retrieval_score(id, matcher): the score vl_retrieval_match kept for
// this note; an error for any other, so a plan that read the score first
// could never rank silently wrong.
void score_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    const RetrievalMatcher* m = matcher_arg(ctx, argv[1]);
    if (m == nullptr) return;
    if (!m->scored || m->row_id != sqlite3_value_int64(argv[0])) {
        sqlite3_result_error(ctx, "the retrieval score was read before its match", -1);
        return;
    }
    sqlite3_result_int64(ctx, m->score);
}

// SQLITE_DETERMINISTIC must stay out of the flags: the score depends on what the match stored and
// not on the arguments alone. SQLITE_DIRECTONLY keeps the functions out of views and triggers.
int register_matcher_functions(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
    int rc = sqlite3_create_function_v2(db, kMatchFunction, 4, flags, nullptr, &match_function,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_function_v2(db, kScoreFunction, 2, flags, nullptr, &score_function,
                                      nullptr, nullptr, nullptr);
}

// Prepares a statement of the single-pass form, registering its functions
// on first use of the connection (a reopened database brings a new one).
vl_core::sql::Result<vl_core::sql::Statement> prepare_single_pass(database::Connection& conn,
                                                                  const std::string& sql) {
    // On a fresh connection the first prepare fails because SQLite does not know the function, and
    // the message names it. Only that failure leads to registration and a second try; any other
    // error is returned as it is.
    auto stmt = conn.prepare(sql);
    if (stmt || stmt.error().message.find("vl_retrieval_") == std::string::npos) return stmt;
    const int rc = register_matcher_functions(conn.raw());
    if (rc != SQLITE_OK) return std::unexpected(vl_core::sql::Error::from_db(conn.raw(), rc));
    return conn.prepare(sql);
}

// Reads the rows of a LIKE ranking statement that is bound and ready.
Result<std::vector<SearchRow>> read_ranking(vl_core::sql::Statement& stmt) {
    std::vector<SearchRow> out;
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(AppError(more.error()));
        if (!*more) break;
        if (auto row = read_row(stmt)) out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace

// Compared with whole terms after the query has been cut up, never with parts of a term. The size
// belongs to the type: an extra entry does not compile until 77 is raised, and a removed one
// leaves an empty entry at the end.
const std::array<std::string_view, 77> STOP_WORDS = {
    "的",     "了",   "在",     "是",   "我",   "有",   "和",   "就",   "不",   "人",   "都",
    "一",     "一个", "上",     "也",   "很",   "到",   "说",   "要",   "去",   "你",   "会",
    "着",     "没有", "看",     "好",   "自己", "这",   "他",   "她",   "它",   "吗",   "什么",
    "怎么",   "哪",   "那",     "里",   "面",   "里面", "这个", "那个", "还",   "能",   "可以",
    "被",     "把",   "给",     "让",   "用",   "从",   "写",   "中",   "吧",   "呢",   "啊",
    "哦",     "嗯",   "请",     "帮",   "关于", "介绍", "描述", "内容", "告诉", "解释", "如何",
    "为什么", "哪些", "什么样", "看看", "帮我", "一下", "有没", "没有", "里的", "里面", "那些"};

// Cuts a run into overlapping pairs, since the text has no spaces to split at: 数据库 gives 数据 and
// 据库. A single character is kept as it is, and an empty run adds nothing, so callers need not
// check. The run is empty afterwards. Writing `i + 1 < run.size()` avoids subtracting from an
// unsigned size of 0.
void push_cjk_run(std::u32string& run, std::vector<std::string>& terms) {
    if (run.size() == 1) {
        terms.push_back(vl_core::utf8::encode(run));
    } else {
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            terms.push_back(vl_core::utf8::encode(std::u32string_view(run).substr(i, 2)));
        }
    }
    run.clear();
}

std::vector<std::string> extract_search_terms(std::string_view query) {
    std::vector<std::string> raw;
    std::string word;
    std::u32string run;
    auto flush_word = [&] {
        if (!word.empty()) raw.push_back(std::move(word));
        // A moved-from string has no guaranteed content, so it is cleared before it collects the
        // next word.
        word.clear();
    };
    // Each branch closes the other buffer before filling its own, which keeps the terms in query
    // order; that order decides which ones survive the cut to kMaxStatementTerms. 用Rust写数据库 gives
    // 用, Rust, 写数, 数据, 据库, and the stop word 用 is dropped below.
    for (char32_t c : vl_core::utf8::decode(query)) {
        if (vl_core::plain_text::is_cjk(c)) {
            flush_word();
            run.push_back(c);
        } else if (is_word_char(c)) {
            push_cjk_run(run, raw);
            vl_core::utf8::append(word, c);
        } else {
            push_cjk_run(run, raw);
            flush_word();
        }
    }
    // At most one of the two buffers still holds something here, so the order of these calls does
    // not matter.
    push_cjk_run(run, raw);
    flush_word();

    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    for (auto& term : raw) {
        if (term.empty() || is_stop_word(term)) continue;
        // Keeps the first of equal terms. The comparison is by bytes, so Rust and rust both stay.
        if (!seen.insert(term).second) continue;
        terms.push_back(std::move(term));
    }
    return terms;
}

// The fallback for a query whose terms were all dropped. The length test counts UTF-8 bytes: a
// lone ASCII letter or digit is left out, while a lone character of two or more bytes is kept.
// Only alphanumeric characters get into a piece, so the outer "%" signs are the pattern's only
// wildcards.
std::vector<std::string> like_patterns_from_words(std::string_view query) {
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        if (piece.size() > 1) out.push_back("%" + piece + "%");
        piece.clear();
    };
    for (char32_t c : vl_core::utf8::decode(query)) {
        if (vl_core::is_alphanumeric(c)) {
            vl_core::utf8::append(piece, c);
        } else {
            flush();
        }
    }
    flush();
    return out;
}

RetrievalStatements retrieval_statements(std::string_view query,
                                         const std::optional<std::vector<std::int64_t>>& folders) {
    RetrievalStatements out;
    std::vector<std::string> terms = extract_search_terms(query);
    // Cut before either statement is built, so the LIKE and the full-text stage search for the
    // same terms.
    if (terms.size() > kMaxStatementTerms) terms.resize(kMaxStatementTerms);
    const std::string filter = folder_filter(folders);

    if (terms.empty()) {
        out.like_patterns = like_patterns_from_words(query);
        if (out.like_patterns.size() > kMaxStatementTerms)
            out.like_patterns.resize(kMaxStatementTerms);
    } else {
        // A term cannot contain "%", as RetrievalMatcher requires, but it may contain "_", which
        // LIKE reads as any one character.
        for (const auto& t : terms) out.like_patterns.push_back("%" + t + "%");
    }

    if (!out.like_patterns.empty()) {
        std::string title_score, content_score, match;
        // SQL parameters count from 1. Pattern i appears four times as ?i but is bound once, and
        // the limit takes the number after the last pattern: with two patterns they are ?1 and ?2,
        // and the limit is ?3.
        for (std::size_t i = 1; i <= out.like_patterns.size(); ++i) {
            const char* sep = i == 1 ? "" : " + ";
            title_score += fmt::format("{}(CASE WHEN n.title LIKE ?{} THEN 5 ELSE 0 END)", sep, i);
            content_score +=
                fmt::format("{}(CASE WHEN {} LIKE ?{} THEN 1 ELSE 0 END)", sep, kContentExpr, i);
            match += fmt::format("{}(n.title LIKE ?{} OR {} LIKE ?{})", i == 1 ? "" : " OR ", i,
                                 kContentExpr, i);
        }
        out.like_sql = fmt::format(
            "SELECT n.id, n.title, {}, (({}) + ({})) AS score FROM notes n WHERE {} AND ({}){} "
            "ORDER BY score DESC, n.updated_at DESC LIMIT ?{}",
            kContentExpr, title_score, content_score, kBaseFilter, match, filter,
            out.like_patterns.size() + 1);
        // The same filters, scan and ordering; the folder test comes before
        // the matcher so that notes of other folders are never read.
        out.like_single_pass_sql = fmt::format(
            "SELECT n.id, n.title, {0}, {1}(n.id, ?1) AS score FROM notes n "
            "WHERE {2}{3} AND {4}(n.id, n.title, {0}, ?1) "
            "ORDER BY score DESC, n.updated_at DESC LIMIT ?2",
            kContentExpr, kScoreFunction, kBaseFilter, filter, kMatchFunction);
    }

    // One ASCII term is enough to switch the full-text stage on, and then all terms go into its
    // expression. With no such term fts_sql stays empty and the ranking rests on LIKE alone.
    if (std::any_of(terms.begin(), terms.end(), [](const std::string& t) { return is_ascii(t); })) {
        out.fts_match = fts_match_of(terms);
        out.fts_sql = fmt::format(
            "SELECT n.id, n.title, {} FROM notes_fts fts JOIN notes n ON n.id = fts.rowid "
            "WHERE notes_fts MATCH ?1 AND {}{} ORDER BY rank LIMIT ?2",
            kContentExpr, kBaseFilter, filter);
    }
    return out;
}

Result<std::vector<SearchRow>> like_ranking(database::Connection& conn,
                                            const RetrievalStatements& st, std::uint64_t limit,
                                            LikeForm form) {
    if (st.like_sql.empty()) return std::vector<SearchRow>{};
    // Clamped before the cast: a larger value would turn negative, and SQLite reads a negative
    // LIMIT as no limit.
    const auto sql_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
    if (form == LikeForm::SinglePass) {
        // Declared before the statement so that it is destroyed after it. The statement holds only
        // a bare pointer to the matcher, bound without a destructor.
        RetrievalMatcher matcher;
        for (const auto& p : st.like_patterns) {
            // Takes off the outer "%" signs: "%数据%" becomes 数据.
            matcher.needles.emplace_back(std::string_view(p).substr(1, p.size() - 2));
        }
        auto stmt = prepare_single_pass(conn, st.like_single_pass_sql);
        if (!stmt) return std::unexpected(AppError(stmt.error()));
        int rc = sqlite3_bind_pointer(stmt->raw(), 1, &matcher, kMatcherType, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->raw(), 2, sql_limit);
        if (rc != SQLITE_OK)
            return std::unexpected(AppError(vl_core::sql::Error::from_db(conn.raw(), rc)));
        return read_ranking(*stmt);
    }
    auto stmt = conn.prepare(st.like_sql);
    if (!stmt) return std::unexpected(AppError(stmt.error()));
    int index = 0;
    // Binds in the numbering retrieval_statements used: the patterns first, then the limit in the
    // next place.
    for (const auto& p : st.like_patterns) {
        if (auto r = stmt->bind(++index, p); !r) return std::unexpected(AppError(r.error()));
    }
    if (auto r = stmt->bind(++index, sql_limit); !r) return std::unexpected(AppError(r.error()));
    return read_ranking(*stmt);
}

Result<std::vector<SearchRow>> keyword_search_notes(
    database::Connection& conn, std::string_view query, std::uint64_t limit,
    const std::optional<std::vector<std::int64_t>>& folders) {
    const RetrievalStatements st = retrieval_statements(query, folders);
    const auto sql_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));

    // One copy of each note found, whichever list it came from. try_emplace keeps the row that is
    // already there, so the LIKE stage's copy wins.
    std::unordered_map<std::int64_t, SearchRow> rows;
    std::vector<std::int64_t> like_ids, fts_ids;

    // An error in this stage ends the search, unlike one in the full-text stage below. The limit
    // applies to each list separately, so up to twice as many notes can enter the fusion.
    for (auto& row : TRY(like_ranking(conn, st, limit, LikeForm::SinglePass))) {
        like_ids.push_back(row.id);
        rows.try_emplace(row.id, std::move(row));
    }

    if (!st.fts_sql.empty()) {
        // The full-text stage only adds to the LIKE ranking: a match
        // expression the engine rejects leaves its list empty.
        auto run = [&]() -> vl_core::sql::Result<void> {
            auto stmt = TRY(conn.prepare(st.fts_sql));
            TRY(stmt.bind_all(st.fts_match, sql_limit));
            // Rows are collected here and handed over only after the last step has succeeded. A
            // failure halfway thus leaves fts_ids empty instead of half filled, which would
            // distort the ranking.
            std::vector<SearchRow> found;
            while (TRY(stmt.step())) {
                if (auto row = read_row(stmt)) found.push_back(std::move(*row));
            }
            for (auto& row : found) {
                fts_ids.push_back(row.id);
                rows.try_emplace(row.id, std::move(row));
            }
            return {};
        };
        (void)run();
    }

    // Fuses the lists by position, because their own scores are not comparable. A note in place 1
    // of one list and place 3 of the other gets 1/61 + 1/63, about 0.0323; a note that is first in
    // one list only gets 1/61, about 0.0164. Being tenth in both, 2/70 or about 0.0286, therefore
    // beats a single first place.
    std::unordered_map<std::int64_t, double> score;
    for (const auto* list : {&like_ids, &fts_ids}) {
        std::unordered_set<std::int64_t> seen;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::int64_t id = (*list)[i];
            // A repeated id counts once, at its best place.
            if (!seen.insert(id).second) continue;
            score[id] += 1.0 / (static_cast<double>(i + 1) + kRankConstant);
        }
    }
    std::vector<std::pair<std::int64_t, double>> ranked(score.begin(), score.end());
    // Equal scores are ordered by the smaller id. Without that rule their order would follow the
    // hash map, which promises none.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second > b.second) return true;
        if (b.second > a.second) return false;
        return a.first < b.first;
    });
    std::vector<SearchRow> out;
    for (const auto& [id, s] : ranked) {
        if (out.size() >= limit) break;
        // Each scored id was put into `rows` along with its list, so at() finds it, and each id is
        // ranked once, so its row can be moved out.
        out.push_back(std::move(rows.at(id)));
    }
    return out;
}

Result<std::vector<SearchRow>> keyword_search_notes(
    database::DbHandle& db, std::string_view query, std::uint64_t limit,
    const std::optional<std::vector<std::int64_t>>& folders) {
    // The guard keeps the connection locked until the search has returned, so both stages run
    // under one lock.
    auto guard = TRY(database::lock_conn(db));
    return keyword_search_notes(guard.conn(), query, limit, folders);
}

}  // namespace velmora::services::ai
