// The fallback stage's query analysis (segments, match groups, highlight
// terms) and its LIKE-scan statement: one LIKE test per match item over the
// title and the body of every visible note, title hits first, newest first.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "database/search.h"
#include "database/search_internal.h"
#include "vl_core/plain_text.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::database::search {

namespace {

using vl_core::sql::Statement;

// The CJK test comes first so that the two character classes cannot overlap: segment_query puts a
// character into one of its two buffers or into neither.
bool is_word_char(char32_t c) {
    return !is_cjk(c) && (c == U'_' || vl_core::is_alphanumeric(c));
}

bool has_cjk(std::u32string_view s) {
    return std::any_of(s.begin(), s.end(), is_cjk);
}

// Compares the UTF-8 bytes of the whole string, so a trigram is not dropped because a stop word
// occurs inside it.
bool is_stop_bigram(std::string_view s) {
    return std::find(STOP_BIGRAMS.begin(), STOP_BIGRAMS.end(), s) != STOP_BIGRAMS.end();
}

}  // namespace

// The length is part of the type declared in the header, so adding a word means changing the
// number in both places. With fewer words than the number, the rest would be empty views.
const std::array<std::string_view, 41> STOP_BIGRAMS = {
    "什么", "怎么", "如何", "为何", "为什", "哪些", "哪个", "多少", "是否", "可以", "能否",
    "这个", "那个", "这些", "那些", "我们", "他们", "你们", "自己", "一个", "一下", "一些",
    "没有", "有没", "的话", "里面", "里的", "上面", "下面", "关于", "对于", "以及", "还有",
    "然后", "但是", "因为", "所以", "如果", "虽然", "而且", "或者"};

// Hangul and the ideographs above U+FFFF lie outside these ranges. Such characters reach the word
// test of segment_query instead and, if accepted there, are searched as whole words without
// n-grams.
bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// At most one of the two buffers holds text at any moment, because a character of one class first
// flushes the other. "Rust笔记v2, 测试" gives "Rust", "笔记", "v2", "测试". Repeated segments are kept,
// and each later becomes a group of its own.
std::vector<std::string> segment_query(std::string_view query) {
    std::vector<std::string> out;
    std::string cjk, word;
    // Does nothing for an empty buffer, so callers need not test it first. The clear is needed
    // because a moved-from string has no specified content.
    auto flush = [&out](std::string& buffer) {
        if (!buffer.empty()) out.push_back(std::move(buffer));
        buffer.clear();
    };
    for (char32_t c : vl_core::utf8::decode(query)) {
        if (is_cjk(c)) {
            flush(word);
            vl_core::utf8::append(cjk, c);
        } else if (is_word_char(c)) {
            flush(cjk);
            vl_core::utf8::append(word, c);
        } else {
            flush(cjk);
            flush(word);
        }
    }
    // The last run has no separator after it and would be lost without these calls. Their order
    // does not matter, since only one buffer can hold text.
    flush(cjk);
    flush(word);
    return out;
}

std::vector<std::string> char_ngrams(std::u32string_view chars, std::size_t n) {
    std::vector<std::string> out;
    if (n == 0 || chars.size() < n) return out;
    // The set holds views into the caller's characters, which outlive the call, so only new
    // windows are encoded. For "数据数据" and n = 2 the third window repeats the first, leaving "数据"
    // and "据数".
    std::unordered_set<std::u32string_view> seen;
    // Written as i + n rather than size() - n, so the unsigned arithmetic cannot wrap.
    for (std::size_t i = 0; i + n <= chars.size(); ++i) {
        std::u32string_view gram = chars.substr(i, n);
        if (seen.insert(gram).second) out.push_back(vl_core::utf8::encode(gram));
    }
    return out;
}

// For "数据库设计" the group holds the segment (5), three trigrams (2 each) and four bigrams (1 each).
// Threshold 2 is thus reached by the whole segment, by one trigram or by two different bigrams,
// while a single bigram is not enough.
std::vector<MatchGroup> match_groups(const std::vector<std::string>& segments) {
    std::vector<MatchGroup> groups;
    groups.reserve(segments.size());
    for (const auto& segment : segments) {
        std::u32string chars = vl_core::utf8::decode(segment);
        if (!has_cjk(chars) || chars.size() < 3) {
            groups.push_back({{{segment, 5}}, 5});
            continue;
        }
        MatchGroup group{{{segment, 5}}, 2};
        // Seeded with the segment itself, because the only trigram of a three-character segment
        // equals it. "数据库" therefore gets the items "数据库", "数据" and "据库".
        std::unordered_set<std::string> taken{segment};
        // Trigrams first, then bigrams; a full group takes nothing more.
        constexpr std::pair<std::size_t, int> kGrams[] = {{3, 2}, {2, 1}};
        // Carries the inner break to the outer loop. A segment of 17 characters with distinct
        // trigrams already fills the group (1 + 15 items), so none of its bigrams are taken.
        bool full = false;
        for (auto [n, weight] : kGrams) {
            for (auto& gram : char_ngrams(chars, n)) {
                if (group.items.size() >= kMaxGroupItems) {
                    full = true;
                    break;
                }
                // The insert copies the gram, which leaves the original intact for the move below.
                if (is_stop_bigram(gram) || !taken.insert(gram).second) continue;
                group.items.push_back({std::move(gram), weight});
            }
            if (full) break;
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// Words are split at white space only and keep their punctuation, unlike the segments: for "C++
// 笔记" the words are "C++" and "笔记", and the groups then add "C". Only group items are checked for
// repeats; a word typed twice appears twice.
std::vector<std::string> highlight_terms(std::string_view query,
                                         const std::vector<MatchGroup>& groups) {
    std::vector<std::string> terms;
    std::string word;
    for (char32_t c : vl_core::utf8::decode(query)) {
        if (vl_core::is_white_space(c)) {
            if (!word.empty()) terms.push_back(std::move(word));
            word.clear();
        } else {
            vl_core::utf8::append(word, c);
        }
    }
    if (!word.empty()) terms.push_back(std::move(word));
    for (const auto& group : groups) {
        for (const auto& item : group.items) {
            if (std::find(terms.begin(), terms.end(), item.text) == terms.end()) {
                terms.push_back(item.text);
            }
        }
    }
    return terms;
}

// Each item takes one parameter number, shared by its title and body tests. "数据库 rust" uses ?1 to
// ?3 for the first group and ?4 for the second, then ?5 for the limit, with filter values from ?6.
LikeScanStatement like_scan_statement(std::string_view query, const SearchFilters& filters) {
    LikeScanStatement st;
    std::vector<MatchGroup> groups = match_groups(segment_query(query));
    if (groups.empty()) return st;

    const bool title_only = filters.searches_title_only();
    std::string conditions, title_test;
    int j = 0;
    for (const auto& group : groups) {
        std::string sum;
        for (std::size_t i = 0; i < group.items.size(); ++i) {
            const MatchItem& item = group.items[i];
            ++j;
            st.patterns.push_back("%" + item.text + "%");
            // The first item of a group is its whole segment. A title therefore ranks first only
            // if it contains a complete segment; matching n-grams alone do not lift it.
            if (i == 0) {
                if (!title_test.empty()) title_test += " OR ";
                title_test += fmt::format("n.title LIKE ?{}", j);
            }
            if (!sum.empty()) sum += " + ";
            if (title_only) {
                sum +=
                    fmt::format("(CASE WHEN n.title LIKE ?{} THEN {} ELSE 0 END)", j, item.weight);
            } else {
                sum += fmt::format(
                    "(CASE WHEN n.title LIKE ?{0} OR COALESCE(n.search_text, n.content) LIKE ?{0} "
                    "THEN {1} ELSE 0 END)",
                    j, item.weight);
            }
        }
        // Groups are joined with AND, so every segment must reach its own threshold; a high sum in
        // one group cannot make up for another.
        if (!conditions.empty()) conditions += " AND ";
        conditions += fmt::format("(({}) >= {})", sum, group.threshold);
    }
    // The limit is numbered before the filter values although it stands last in the text.
    // fallback_search_like_scan binds in this numeric order, so both must change together.
    const int p = j;
    st.filters = filter_clause(filters, p + 2);
    st.sql = fmt::format(
        "SELECT n.id, n.title, COALESCE(n.search_text, n.content), n.updated_at, n.folder_id, "
        "n.note_type, CASE WHEN ({}) THEN 0 ELSE 1 END AS _title_score "
        "FROM notes n "
        "WHERE n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 AND ({}){} "
        "ORDER BY _title_score ASC, n.updated_at DESC LIMIT ?{}",
        title_test, conditions, st.filters.sql, p + 1);
    return st;
}

// Reads by position, so the column order must match the SELECT above and the one in side_search.
vl_core::sql::Result<SearchResult> read_like_row(const Statement& stmt) {
    SearchResult hit;
    hit.id = TRY(stmt.get<std::int64_t>(0));
    hit.title = TRY(stmt.get<std::string>(1));
    hit.snippet = TRY(stmt.get<std::string>(2));
    hit.updated_at = TRY(stmt.get<std::string>(3));
    hit.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(4));
    hit.note_type = TRY(stmt.get<std::string>(5));
    return hit;
}

// Replaces the stored body with its HTML excerpt in the same field, so it must run just once per
// hit: a second pass would treat the markup as body text.
void finish_excerpts(std::vector<SearchResult>& hits, const std::vector<std::string>& terms) {
    for (auto& hit : hits) {
        // A whiteboard's body is its scene's search text, already plain.
        hit.snippet =
            hit.note_type == "whiteboard"
                ? make_snippet(hit.snippet, terms)
                : make_snippet(vl_core::plain_text::to_plain_text(hit.snippet, false), terms);
    }
}

// Appends without clearing, which lets side_search collect the rows of several runs in one vector.
// After an error the rows already read stay in it.
vl_core::sql::Result<void> read_like_rows(Statement& stmt, std::vector<SearchResult>& hits) {
    while (TRY(stmt.step())) hits.push_back(TRY(read_like_row(stmt)));
    return {};
}

vl_core::sql::Result<std::vector<SearchResult>> fallback_search_like_scan(
    Connection& conn, std::string_view query, std::int64_t limit, const SearchFilters& filters) {
    LikeScanStatement st = like_scan_statement(query, filters);
    std::vector<SearchResult> hits;
    // An empty statement means the query had no segment, for example only punctuation; the answer
    // is then no hits, not an error.
    if (st.sql.empty()) return hits;
    Statement stmt = TRY(conn.prepare(st.sql));
    int k = 0;
    for (const auto& pattern : st.patterns) TRY(stmt.bind(++k, pattern));
    TRY(stmt.bind(++k, limit));
    for (const auto& value : st.filters.values) TRY(stmt.bind(++k, value));
    TRY(read_like_rows(stmt, hits));
    finish_excerpts(hits, highlight_terms(query, match_groups(segment_query(query))));
    return hits;
}

}  // namespace velmora::database::search
