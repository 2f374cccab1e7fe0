// The LIKE-equivalent substring tests and the fallback stage built on them.
//
// The LIKE scan tests every match item with its own LIKE over every visible
// note and sorts all hits, so a long CJK query reads each body up to 16 times
// and never stops early. Here one SQL function tests all items of a note in
// a single pass, and each rank (title hits, then the other notes) is first
// read newest first through an update-time index, stopping at its LIMIT.
// When such a walk has seen too many notes without filling its rows, the
// words are rare and a sorting form finishes the rank instead: title hits
// looked up through the title index, the other notes scanned. Every form
// gives the hits of the LIKE scan.
#include "database/search_match.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>

#include "database/search.h"
#include "database/search_internal.h"
#include "vl_core/cjk_index.h"
#include "vl_core/utf8.h"

namespace velmora::database::search {

namespace {

using vl_core::sql::Statement;

constexpr char kFunction[] = "vl_fallback_match";
constexpr char kVisitFunction[] = "vl_fallback_visit";
constexpr char kPointerType[] = "velmora.search.fallback_matcher";

bool is_ascii_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

std::uint32_t fold_ascii(std::uint32_t c) {
    return c < 0x80 && is_ascii_upper(static_cast<unsigned char>(c)) ? c + 32 : c;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Characters as SQLite's LIKE reads them: a lead byte takes every
// continuation byte that follows, a stray continuation byte stands for
// itself, and overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD.
std::vector<std::uint32_t> sqlite_chars(std::string_view s) {
    static constexpr unsigned char kTrans1[64] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
        0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
        0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
        0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::uint32_t c = p[i++];
        if (c >= 0xC0) {
            c = kTrans1[c - 0xC0];
            while (i < n && is_continuation(p[i])) c = (c << 6) + (0x3F & p[i++]);
            if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
        }
        out.push_back(fold_ascii(c));
    }
    return out;
}

bool has_ascii_letter(std::string_view s) {
    for (unsigned char c : s) {
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    }
    return false;
}

}  // namespace

LikeNeedle::LikeNeedle(std::string_view item) {
    folded_.reserve(item.size());
    for (unsigned char c : item) {
        folded_.push_back(static_cast<char>(fold_ascii(c)));
        if (c == '_') wildcard_ = true;
        if (c >= 0x80) ascii_ = false;
    }
    chars_ = sqlite_chars(item);
    any_.reserve(chars_.size());
    for (std::uint32_t c : chars_) any_.push_back(c == '_');
    ends_multibyte_ = !chars_.empty() && chars_.back() >= 0x80;
    has_letter_ = has_ascii_letter(folded_);
}

LikeHaystack::LikeHaystack(std::string_view text) {
    // LIKE reads its operand as a C string.
    const void* nul = std::memchr(text.data(), 0, text.size());
    raw_ = nul ? text.substr(0, static_cast<const char*>(nul) - text.data()) : text;
}

namespace {

const char* find_byte(const char* from, const char* end, char c) {
    return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

// The first byte match of the folded needle in the text, comparing ASCII
// letters without case, where LIKE would also see one: a multi-byte last
// character must not be followed by a continuation byte, which LIKE would
// read as part of it.
bool find_bytes(std::string_view text, std::string_view pattern, bool has_letter,
                bool ends_multibyte) {
    const std::size_t m = pattern.size();
    if (m == 0) return true;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto tail_ok = [&](const char* at) {
        const char* after = at + m;
        return !ends_multibyte || after == end ||
               !is_continuation(static_cast<unsigned char>(*after));
    };
    if (!has_letter) {
        for (const char* from = begin; end - from >= static_cast<std::ptrdiff_t>(m);) {
            const auto* hit = static_cast<const char*>(
                memmem(from, static_cast<std::size_t>(end - from), pattern.data(), m));
            if (hit == nullptr) return false;
            if (tail_ok(hit)) return true;
            from = hit + 1;
        }
        return false;
    }
    // Candidates are the places of the first byte, in either case when it is
    // a letter; the rest is compared folded. No copy of the text is made.
    const char lower = pattern[0];
    const bool letter = lower >= 'a' && lower <= 'z';
    const char upper = letter ? static_cast<char>(lower - 32) : lower;
    const char* last = end - m;  // the last place a match can start
    if (last < begin) return false;
    const char* next_lower = find_byte(begin, last + 1, lower);
    const char* next_upper = letter ? find_byte(begin, last + 1, upper) : nullptr;
    while (next_lower || next_upper) {
        const char* at = !next_upper                              ? next_lower
                         : !next_lower || next_upper < next_lower ? next_upper
                                                                  : next_lower;
        std::size_t k = 1;
        while (k < m &&
               static_cast<char>(fold_ascii(static_cast<unsigned char>(at[k]))) == pattern[k]) {
            ++k;
        }
        if (k == m && tail_ok(at)) return true;
        if (at == next_lower) next_lower = at < last ? find_byte(at + 1, last + 1, lower) : nullptr;
        if (at == next_upper) next_upper = at < last ? find_byte(at + 1, last + 1, upper) : nullptr;
    }
    return false;
}

}  // namespace

bool LikeHaystack::contains(const LikeNeedle& needle) const {
    if (needle.chars_.size() > raw_.size()) return false;  // each character takes a byte or more
    if (needle.wildcard_) return contains_decoded(needle);
    if (find_bytes(raw_, needle.folded_, needle.has_letter_, needle.ends_multibyte_)) return true;
    // Bytes and LIKE's characters agree on every match of an ASCII needle and
    // on any text that is well-formed UTF-8; only damaged text can still hold
    // a match that the byte search cannot see.
    if (needle.ascii_) return false;
    if (!valid_) valid_ = vl_core::utf8::is_valid(raw_);
    if (*valid_) return false;
    return contains_decoded(needle);
}

bool LikeHaystack::contains_decoded(const LikeNeedle& needle) const {
    if (!decoded_) decoded_ = sqlite_chars(raw_);
    const auto& text = *decoded_;
    const auto& want = needle.chars_;
    if (want.size() > text.size()) return false;
    for (std::size_t at = 0; at + want.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < want.size() && (needle.any_[k] || text[at + k] == want[k])) ++k;
        if (k == want.size()) return true;
    }
    return false;
}

std::optional<std::string_view> like_operand(sqlite3_value* v) {
    static const bool blobs_never_match =
        sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type == SQLITE_BLOB && blobs_never_match) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (text == nullptr) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

bool like_contains(std::string_view text, std::string_view item) {
    return LikeHaystack(text).contains(LikeNeedle(item));
}

// ---- the fallback stage ----------------------------------------------------

struct CompiledItem {
    LikeNeedle needle;
    int weight;
};

struct CompiledGroup {
    std::vector<CompiledItem> items;
    int threshold;
};

struct FallbackMatcher {
    std::vector<MatchGroup> groups;
    std::vector<CompiledGroup> compiled;
    bool title_only = false;
    // The walk in update order of the statement running now.
    mutable std::int64_t visits = 0;
    mutable std::int64_t visit_budget = 0;
    mutable bool walk_spent = false;
};

namespace {

const FallbackMatcher* matcher_arg(sqlite3_context* ctx, sqlite3_value* v) {
    const auto* m = static_cast<const FallbackMatcher*>(sqlite3_value_pointer(v, kPointerType));
    if (m == nullptr) sqlite3_result_error(ctx, "the fallback search's matcher is missing", -1);
    return m;
}

// vl_fallback_match(title, body, matcher): 1 when the note satisfies every
// match group, else 0.
void match_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    const FallbackMatcher* m = matcher_arg(ctx, argv[2]);
    if (m == nullptr) return;
    std::optional<LikeHaystack> title, body;
    if (auto t = like_operand(argv[0])) title.emplace(*t);
    if (!m->title_only) {
        if (auto b = like_operand(argv[1])) body.emplace(*b);
    }
    for (const auto& group : m->compiled) {
        int sum = 0;
        for (const auto& item : group.items) {
            if ((title && title->contains(item.needle)) || (body && body->contains(item.needle))) {
                sum += item.weight;
                if (sum >= group.threshold) break;
            }
        }
        if (sum < group.threshold) {
            sqlite3_result_int(ctx, 0);
            return;
        }
    }
    sqlite3_result_int(ctx, 1);
}

// vl_fallback_visit(matcher): counts the notes an update-order walk visits
// and stops the walk, with an error, once its budget is spent.
void visit_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    const FallbackMatcher* m = matcher_arg(ctx, argv[0]);
    if (m == nullptr) return;
    if (++m->visits > m->visit_budget) {
        m->walk_spent = true;
        sqlite3_result_error(ctx, "walk budget spent", -1);
        return;
    }
    sqlite3_result_int(ctx, 1);
}

// Prepares a statement that calls the match function, registering the
// function on first use of the connection (a reopened database brings a new
// connection without it).
vl_core::sql::Result<Statement> prepare_with_matcher(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (stmt || stmt.error().message.find("vl_fallback_") == std::string::npos) return stmt;
    int rc = register_fallback_match(conn.raw());
    if (rc != SQLITE_OK) return std::unexpected(vl_core::sql::Error::from_db(conn.raw(), rc));
    return conn.prepare(sql);
}

}  // namespace

int register_fallback_match(sqlite3* db) {
    int rc = sqlite3_create_function_v2(db, kFunction, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                        &match_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_create_function_v2(db, kVisitFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                      nullptr, &visit_function, nullptr, nullptr, nullptr);
}

std::optional<FallbackPlan> FallbackPlan::make(std::string_view query,
                                               const SearchFilters& filters) {
    auto matcher = std::make_shared<FallbackMatcher>();
    matcher->groups = match_groups(segment_query(query));
    if (matcher->groups.empty()) return std::nullopt;
    matcher->title_only = filters.searches_title_only();

    FallbackPlan plan;
    std::string title_test, title_test_inner;
    for (const auto& group : matcher->groups) {
        CompiledGroup compiled{{}, group.threshold};
        for (const auto& item : group.items) {
            compiled.items.push_back({LikeNeedle(item.text), item.weight});
        }
        matcher->compiled.push_back(std::move(compiled));
        plan.values_.push_back("%" + group.items.front().text + "%");
        if (!title_test.empty()) title_test += " OR ";
        if (!title_test_inner.empty()) title_test_inner += " OR ";
        title_test += fmt::format("n.title LIKE ?{}", 2 + plan.values_.size());
        title_test_inner += fmt::format("title LIKE ?{}", 2 + plan.values_.size());
    }
    const FilterClause clause = filter_clause(filters, 3 + static_cast<int>(plan.values_.size()));
    plan.values_.insert(plan.values_.end(), clause.values.begin(), clause.values.end());
    const char* body = matcher->title_only ? "''" : "COALESCE(n.search_text, n.content)";

    // Within each rank the newest notes come first. A walk reads the notes in
    // that order through an update-time index and stops after LIMIT hits,
    // which suits words found in many notes. For rare words the title hits
    // are looked up from the ids that the (small) title index gives, and the
    // other notes are scanned in storage order; both sort what they find.
    // The unary plus signs keep the planner from walking an index there.
    // The candidates' statement is the scan over the notes the search
    // indexes leave, read in storage order as the scan reads them.
    auto statement = [&](bool title_hits, FallbackOrder order) {
        const bool walk = order == FallbackOrder::Walk;
        const char* plus = walk ? "" : "+";
        std::string candidates;
        if (order == FallbackOrder::Lookup) {
            candidates = fmt::format(
                "n.id IN (SELECT id FROM notes INDEXED BY idx_notes_title "
                "WHERE is_deleted = 0 AND ({})) AND ",
                title_test_inner);
        } else if (order == FallbackOrder::Candidates) {
            candidates = fmt::format("n.id IN (SELECT value FROM json_each(?{})) AND ",
                                     3 + plan.values_.size());
        }
        return fmt::format(
            "SELECT n.id, n.title, COALESCE(n.search_text, n.content), n.updated_at, n.folder_id, "
            "n.note_type FROM notes n "
            "WHERE {0}{1}{2}n.is_deleted = 0 AND {2}n.is_hidden = 0 AND {2}n.is_scratch = 0{3} "
            "AND {4}({5}) AND {6}(n.title, {7}, ?1) "
            "ORDER BY {2}n.updated_at DESC LIMIT ?2",
            walk ? fmt::format("{}(?1) AND ", kVisitFunction) : "", candidates, plus, clause.sql,
            title_hits ? "" : "NOT ", title_test, kFunction, body);
    };
    plan.sql_[0] = statement(true, FallbackOrder::Walk);
    plan.sql_[1] = statement(true, FallbackOrder::Lookup);
    plan.sql_[2] = statement(true, FallbackOrder::Scan);
    plan.sql_[3] = statement(false, FallbackOrder::Walk);
    plan.sql_[4] = statement(false, FallbackOrder::Scan);
    plan.sql_[5] = statement(false, FallbackOrder::Candidates);
    plan.sql_[6] = statement(true, FallbackOrder::Candidates);
    plan.matcher_ = std::move(matcher);
    return plan;
}

const std::string& FallbackPlan::sql(bool title_hits, FallbackOrder order) const {
    if (title_hits) return sql_[order == FallbackOrder::Candidates ? 6 : static_cast<int>(order)];
    switch (order) {
        case FallbackOrder::Walk:
            return sql_[3];
        case FallbackOrder::Candidates:
            return sql_[5];
        default:
            return sql_[4];
    }
}

void FallbackPlan::start_walk(std::int64_t budget) const {
    matcher_->visits = 0;
    matcher_->visit_budget = budget;
    matcher_->walk_spent = false;
}

bool FallbackPlan::walk_spent() const {
    return matcher_->walk_spent;
}

const std::vector<MatchGroup>& FallbackPlan::groups() const {
    return matcher_->groups;
}

bool FallbackPlan::patterns_fit(sqlite3* db) const {
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    for (const auto& group : matcher_->groups) {
        for (const auto& item : group.items) {
            if (item.text.size() + 2 > static_cast<std::size_t>(limit)) return false;
        }
    }
    return true;
}

int FallbackPlan::bind(sqlite3_stmt* stmt, std::int64_t rows, std::string_view candidates) const {
    int rc = sqlite3_bind_pointer(stmt, 1, const_cast<FallbackMatcher*>(matcher_.get()),
                                  kPointerType, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, rows);
    for (std::size_t i = 0; rc == SQLITE_OK && i < values_.size(); ++i) {
        rc = sqlite3_bind_text(stmt, static_cast<int>(3 + i), values_[i].data(),
                               static_cast<int>(values_[i].size()), SQLITE_STATIC);
    }
    const int last = static_cast<int>(3 + values_.size());
    if (rc == SQLITE_OK && sqlite3_bind_parameter_count(stmt) >= last) {
        rc = sqlite3_bind_text(stmt, last, candidates.data(), static_cast<int>(candidates.size()),
                               SQLITE_STATIC);
    }
    return rc;
}

namespace {

// The candidates of the other notes as a JSON array of ids, or none when the
// search indexes cannot narrow the scan (which then reads every note).
std::optional<std::string> candidate_ids(Connection& conn, const std::vector<MatchGroup>& groups) {
    std::vector<vl_core::cjk_index::SubstringGroup> wanted;
    for (const auto& group : groups) {
        vl_core::cjk_index::SubstringGroup g;
        g.threshold = group.threshold;
        for (const auto& item : group.items) g.items.push_back({item.text, item.weight});
        wanted.push_back(std::move(g));
    }
    auto ids = vl_core::cjk_index::candidates(conn, wanted, vl_core::cjk_index::Body::Searchable,
                                              kMaxFallbackCandidates);
    if (!ids || !*ids) return std::nullopt;
    std::string json = "[";
    for (std::int64_t id : **ids) {
        if (json.size() > 1) json += ',';
        json += std::to_string(id);
    }
    json += ']';
    return json;
}

}  // namespace

vl_core::sql::Result<std::vector<SearchResult>> fallback_search(Connection& conn,
                                                                std::string_view query,
                                                                std::int64_t limit,
                                                                const SearchFilters& filters) {
    std::vector<SearchResult> hits;
    std::optional<FallbackPlan> plan = FallbackPlan::make(query, filters);
    if (!plan) return hits;
    if (!plan->patterns_fit(conn.raw())) {
        return fallback_search_like_scan(conn, query, limit, filters);
    }
    auto run = [&](const std::string& sql, std::int64_t rows, std::vector<SearchResult>& out,
                   std::string_view candidates = {}) -> vl_core::sql::Result<void> {
        Statement stmt = TRY(prepare_with_matcher(conn, sql));
        int rc = plan->bind(stmt.raw(), rows, candidates);
        if (rc != SQLITE_OK) return std::unexpected(vl_core::sql::Error::from_db(conn.raw(), rc));
        return read_like_rows(stmt, out);
    };
    // Where the search indexes leave few notes, both ranks read those alone,
    // sorted as the scan sorts. Else walks first; when the walk has visited
    // its budget of notes without filling the rows, the words are rare and a
    // sorting form answers. Every form gives the same rows in the same
    // order: newest first, notes updated in the same second in id order (the
    // order of the update-time index, and of the scan's sort).
    const std::optional<std::string> candidates = candidate_ids(conn, plan->groups());
    auto rank = [&](bool title_hits, std::int64_t rows) -> vl_core::sql::Result<void> {
        std::vector<SearchResult> found;
        vl_core::sql::Result<void> done = std::unexpected(vl_core::sql::Error::no_rows());
        if (candidates) {
            done = run(plan->sql(title_hits, FallbackOrder::Candidates), rows, found, *candidates);
            if (!done) found.clear();
        }
        if (!done) {
            const std::int64_t per_row = title_hits ? kTitleWalkVisitsPerRow : kWalkVisitsPerRow;
            plan->start_walk(rows < 0 ? 0 : per_row * rows);
            done = run(plan->sql(title_hits, FallbackOrder::Walk), rows, found);
        }
        if (!done && plan->walk_spent()) {
            found.clear();
            if (title_hits) {
                done = run(plan->sql(true, FallbackOrder::Lookup), rows, found);
                // A database without the title index still has the scan.
                if (!done) found.clear();
            }
            if (!done) done = run(plan->sql(title_hits, FallbackOrder::Scan), rows, found);
        }
        if (!done) return done;
        hits.insert(hits.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
        return {};
    };
    if (limit != 0) TRY(rank(true, limit));
    // A negative limit means no limit, as in SQL.
    if (limit < 0) {
        TRY(rank(false, -1));
    } else if (static_cast<std::int64_t>(hits.size()) < limit) {
        TRY(rank(false, limit - static_cast<std::int64_t>(hits.size())));
    }
    finish_excerpts(hits, highlight_terms(query, plan->groups()));
    return hits;
}

}  // namespace velmora::database::search
