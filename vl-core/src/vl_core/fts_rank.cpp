#include "vl_core/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/fts_snippet.h"

namespace vl_core::fts_rank {

namespace {

// What one query's ranking keeps from row to row: what bm25 computes once
// per query, per phrase of the match, and the phrases the score adds up.
struct QueryData {
    int phrases = 0;
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
    std::vector<int> sum;        // the match's phrase for each term of the score
    std::vector<double> weight;  // the row's column weights
    // The rows' sizes in tokens, read in one pass when the match holds many
    // rows (xColumnSize looks each one up in the docsize table), by row id;
    // -1 where unknown. Checked against xColumnSize on the first rows.
    std::vector<int> sizes;
    int checked = 0;
    // Whether the phrases' hits are counted from the position lists the
    // iterator points into, and on how many rows that was checked against
    // the iterator itself.
    bool walk_bytes = true;
    int walks_checked = 0;
};

// Matches of at least this many rows read every row's size up front.
constexpr sqlite3_int64 kReadSizesFrom = 8192;
constexpr int kSizesChecked = 16;
constexpr int kWalksChecked = 16;

// A varint as SQLite and FTS5 write them; 0 bytes read when it is cut.
std::size_t get_varint(const unsigned char* p, std::size_t n, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < n && i < 9; ++i) {
        if (i == 8) {
            out = (out << 8) | p[i];
            return 9;
        }
        out = (out << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0) return i + 1;
    }
    return 0;
}

// Every row's size from notes_fts_docsize (the sum of its columns' sizes),
// or nothing when the table cannot be read that way.
std::vector<int> read_sizes(sqlite3* db, sqlite3_int64 rows, int columns) {
    std::vector<int> sizes;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT max(id), count(*) FROM notes_fts_docsize", -1, &stmt,
                           nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        return sizes;
    }
    const sqlite3_int64 max_id = sqlite3_column_int64(stmt, 0);
    const sqlite3_int64 count = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    // Only for the table ranked (as many rows) with ids dense enough to be
    // indexes.
    if (count != rows || max_id < 0 || max_id > 4 * count + 1024) return sizes;
    sizes.assign(static_cast<std::size_t>(max_id) + 1, -1);
    if (sqlite3_prepare_v2(db, "SELECT id, sz FROM notes_fts_docsize", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt);
        return {};
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
        std::size_t at = 0;
        std::uint64_t total = 0;
        bool whole = true;
        for (int c = 0; c < columns; ++c) {
            std::uint64_t v = 0;
            const std::size_t used = blob ? get_varint(blob + at, n - at, v) : 0;
            if (used == 0) {
                whole = false;
                break;
            }
            at += used;
            total += v;
        }
        if (id >= 0 && id <= max_id && whole && total <= 0x7FFFFFFF) {
            sizes[static_cast<std::size_t>(id)] = static_cast<int>(total);
        }
    }
    sqlite3_finalize(stmt);
    return sizes;
}

// A phrase's hits in the row, each weighed by its column and added in the
// order xPhraseNext gives them, from the position list left after
// xPhraseFirst found the first one in `column`: varints, each a position
// (its offset from the last, plus 2) in the current column, where a 1 and
// the column's number start the next column. The iterator reads the same
// bytes one hit per call; here they are read inline.
double walk_positions(const Fts5PhraseIter& it, int column, const std::vector<double>& weight) {
    const auto columns = static_cast<int>(weight.size());
    auto weight_of = [&](std::uint64_t c) {
        const auto at = static_cast<int>(static_cast<std::uint32_t>(c));
        return at >= 0 && at < columns ? weight[static_cast<std::size_t>(at)] : 1.0;
    };
    double w = weight_of(static_cast<std::uint64_t>(column));
    double freq = w;
    const unsigned char* p = it.a;
    const unsigned char* const end = it.b;
    if (p == nullptr || end == nullptr) return freq;
    auto next = [&](std::uint64_t& value) {
        const std::size_t used = get_varint(p, static_cast<std::size_t>(end - p), value);
        p += used;
        return used != 0;
    };
    while (p < end) {
        // Most positions take one byte.
        if (*p >= 0x02 && *p < 0x80) {
            ++p;
            freq += w;
            continue;
        }
        std::uint64_t value = 0;
        if (!next(value)) break;
        if (static_cast<std::uint32_t>(value) == 1) {
            std::uint64_t to = 0, first = 0;
            if (!next(to)) break;
            w = weight_of(to);
            if (!next(first)) break;
        }
        freq += w;
    }
    return freq;
}

// A phrase's rows, counted until `enough`: from there on the count changes
// nothing the ranking does with it.
struct RowCount {
    sqlite3_int64 hits = 0;
    sqlite3_int64 enough = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    auto* c = static_cast<RowCount*>(count);
    return ++c->hits >= c->enough ? SQLITE_DONE : SQLITE_OK;
}

// The terms of the score; none when the argument does not fit the match:
// each phrase of the match counted, a phrase first named after the ones
// before it.
std::optional<std::vector<int>> read_sum(sqlite3_value* value, int phrases) {
    std::vector<int> sum;
    if (value == nullptr || sqlite3_value_type(value) == SQLITE_NULL) {
        for (int i = 0; i < phrases; ++i) sum.push_back(i);
        return sum;
    }
    if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    std::string_view rest(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
    int next = 0;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view item = rest.substr(0, space);
        int n = -1;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (ec != std::errc() || end != item.data() + item.size() || n < 0 || n > next) {
            return std::nullopt;
        }
        if (n == next) ++next;
        sum.push_back(n);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (next != phrases) return std::nullopt;
    return sum;
}

// The same steps and the same arithmetic as bm25 in SQLite's fts5_aux.c,
// so that every score is the very same double.
void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
          sqlite3_value** argv) {
    const double k1 = 1.2;
    const double b = 0.75;
    const int columns = api->xColumnCount(fts);
    auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
    int rc = SQLITE_OK;
    if (data == nullptr) {
        auto fresh = std::make_unique<QueryData>();
        fresh->phrases = api->xPhraseCount(fts);
        sqlite3_int64 rows = 0, tokens = 0;
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
        if (rc == SQLITE_OK) fresh->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
        auto sum = read_sum(argc > columns ? argv[columns] : nullptr, fresh->phrases);
        if (!sum) {
            sqlite3_result_error(ctx, std::string(kMismatch).c_str(), -1);
            return;
        }
        fresh->sum = std::move(*sum);
        fresh->idf.resize(static_cast<std::size_t>(fresh->phrases));
        fresh->freq.resize(static_cast<std::size_t>(fresh->phrases));
        // The AND of the phrases holds at most the rows of its rarest one.
        sqlite3_int64 fewest = rows;
        for (int i = 0; rc == SQLITE_OK && i < fresh->phrases; ++i) {
            const auto at = static_cast<std::size_t>(i);
            // A phrase in half the rows or more has the least idf, and
            // this many rows read the sizes whatever the other phrases hold.
            RowCount count{0, std::max((rows + 1) / 2, kReadSizesFrom)};
            rc = api->xQueryPhrase(fts, i, &count, &count_row);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            const sqlite3_int64 hits = count.hits;
            fewest = std::min(fewest, hits);
            if (rc == SQLITE_OK) {
                double idf =
                    std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                             (static_cast<double>(hits) + 0.5));
                if (idf <= 0.0) idf = 1e-6;
                fresh->idf[at] = idf;
            }
        }
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        if (fewest >= kReadSizesFrom) {
            fresh->sizes = read_sizes(sqlite3_context_db_handle(ctx), rows, columns);
        }
        data = fresh.get();
        rc = api->xSetAuxdata(fts, fresh.release(),
                              [](void* p) { delete static_cast<QueryData*>(p); });
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
    }

    std::vector<double>& weight = data->weight;
    weight.assign(static_cast<std::size_t>(columns), 1.0);
    for (int c = 0; c < columns && c < argc; ++c) {
        weight[static_cast<std::size_t>(c)] = sqlite3_value_double(argv[c]);
    }
    const bool check_walk = data->walk_bytes && data->walks_checked < kWalksChecked;
    for (int i = 0; i < data->phrases; ++i) {
        const auto at = static_cast<std::size_t>(i);
        double freq = 0.0;
        Fts5PhraseIter it;
        int column = 0, offset = 0;
        rc = api->xPhraseFirst(fts, i, &it, &column, &offset);
        if (rc == SQLITE_OK && data->walk_bytes && !check_walk) {
            if (column >= 0) freq = walk_positions(it, column, weight);
        } else {
            std::optional<double> walked;
            if (rc == SQLITE_OK && check_walk) {
                walked = column >= 0 ? walk_positions(it, column, weight) : 0.0;
            }
            for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) {
                freq += column < columns ? weight[static_cast<std::size_t>(column)] : 1.0;
            }
            // Not the lists the iterator walks: from here on it counts.
            if (walked && *walked != freq) data->walk_bytes = false;
        }
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        data->freq[at] = freq;
    }
    if (check_walk) ++data->walks_checked;

    int size = -1;
    if (!data->sizes.empty()) {
        const sqlite3_int64 row = api->xRowid(fts);
        if (row >= 0 && static_cast<std::size_t>(row) < data->sizes.size()) {
            size = data->sizes[static_cast<std::size_t>(row)];
        }
    }
    if (size < 0 || data->checked < kSizesChecked) {
        int looked_up = 0;
        rc = api->xColumnSize(fts, -1, &looked_up);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        if (size >= 0 && size != looked_up) data->sizes.clear();  // not this table's sizes
        if (size >= 0) ++data->checked;
        size = looked_up;
    }
    const double D = static_cast<double>(size);
    double score = 0.0;
    for (int phrase : data->sum) {
        const auto i = static_cast<std::size_t>(phrase);
        score += data->idf[i] * ((data->freq[i] * (k1 + 1.0)) /
                                 (data->freq[i] + k1 * (1 - b + b * D / data->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    return api;
}

}  // namespace

sql::Result<void> register_function(sql::Connection& conn) {
    fts5_api* api = fts5_of(conn.raw());
    if (api == nullptr) return std::unexpected(sql::Error::from_code(SQLITE_ERROR));
    int rc = api->xCreateFunction(api, std::string(kFunction).c_str(), nullptr, &bm25, nullptr);
    if (rc == SQLITE_OK) rc = fts_snippet::register_with(api);
    if (rc != SQLITE_OK) return std::unexpected(sql::Error::from_code(rc));
    return {};
}

sql::Result<sql::Statement> prepare(sql::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (stmt || (stmt.error().message.find(kFunction) == std::string::npos &&
                 stmt.error().message.find(fts_snippet::kFunction) == std::string::npos)) {
        return stmt;
    }
    TRY(register_function(conn));
    return conn.prepare(sql);
}

namespace {

// A word as fts_match_expression writes it, a prefix term without any
// character of the query syntax, or as cjk_index::exact_words writes one
// that stands for a single word: that word quoted.
bool is_plain_word(std::string_view word) {
    constexpr std::string_view kSyntax = "\"()*:^{} ";
    if (word.size() > 2 && word.front() == '"' && word.back() == '"') {
        return word.substr(1, word.size() - 2).find_first_of(kSyntax) == std::string_view::npos;
    }
    return word.size() > 1 && word.back() == '*' &&
           word.substr(0, word.size() - 1).find_first_of(kSyntax) == std::string_view::npos;
}

}  // namespace

Deduplicated without_repeats(std::string_view expression) {
    const std::string_view whole = expression;
    std::string_view head, tail;
    if (expression.starts_with("title : (") && expression.ends_with(")")) {
        head = expression.substr(0, 9);
        tail = expression.substr(expression.size() - 1);
        expression = expression.substr(9, expression.size() - 10);
    }
    std::vector<std::string_view> words;
    Deduplicated out;
    while (!expression.empty()) {
        const std::size_t space = expression.find(' ');
        const std::string_view word = expression.substr(0, space);
        if (!is_plain_word(word)) {
            // Another form of match: kept as it is, each phrase counted once.
            Deduplicated kept{std::string(whole), {}};
            return kept;
        }
        auto it = std::find(words.begin(), words.end(), word);
        if (it == words.end()) {
            if (!words.empty()) out.match += ' ';
            out.match += word;
            words.push_back(word);
            it = std::prev(words.end());
        }
        if (!out.phrases.empty()) out.phrases += ' ';
        out.phrases += std::to_string(it - words.begin());
        expression =
            space == std::string_view::npos ? std::string_view() : expression.substr(space + 1);
    }
    out.match = std::string(head) + out.match + std::string(tail);
    return out;
}

}  // namespace vl_core::fts_rank
