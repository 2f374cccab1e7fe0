#include "vl_core/search_cover.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "vl_core/cjk_index.h"
#include "vl_core/fts_rank.h"
#include "vl_core/text.h"

namespace vl_core::search_cover {

sql::Result<std::optional<Ranked>> ranked_ids(sql::Connection& conn, const Ranking& ranking) {
    const auto t0 = std::chrono::steady_clock::now();
    // The rank's phrases are bound after the caller's values (a named
    // parameter would take the number of the next one SQLite meets, which
    // may be the limit's).
    const int phrases = static_cast<int>(3 + ranking.values.size());
    std::string order = ranking.order;
    const bool ranked = order.find(":phrases") != std::string::npos;
    if (ranked) order.replace(order.find(":phrases"), 8, fmt::format("?{}", phrases));
    auto stmt = fts_rank::prepare(
        conn, fmt::format("SELECT fts.rowid FROM notes_fts fts JOIN notes n INDEXED BY {} ON "
                          "n.id = fts.rowid WHERE notes_fts MATCH ?1 AND {} ORDER BY {} LIMIT ?2",
                          kIndexName, ranking.condition, order));
    if (!stmt) return std::nullopt;
    // A word given twice is matched once and counted twice; should the
    // match not have a phrase per word, the rank refuses and the original
    // match ranks itself.
    std::string match = cjk_index::exact_words(conn, ranking.match);
    const fts_rank::Deduplicated once = fts_rank::without_repeats(match);
    auto run = [&](bool deduplicated) -> sql::Result<std::vector<std::int64_t>> {
        TRY(stmt->reset());
        TRY(stmt->bind(1, deduplicated ? once.match : match));
        TRY(stmt->bind(2, ranking.limit));
        for (std::size_t i = 0; i < ranking.values.size(); ++i) {
            TRY(stmt->bind(static_cast<int>(3 + i), ranking.values[i]));
        }
        if (ranked) {
            if (deduplicated && !once.phrases.empty()) {
                TRY(stmt->bind(phrases, once.phrases));
            } else {
                TRY(stmt->bind(phrases, sql::null));
            }
        }
        std::vector<std::int64_t> ids;
        while (TRY(stmt->step())) ids.push_back(stmt->column_int64(0));
        return ids;
    };
    auto ids = run(ranked);
    if (ranked && !ids && ids.error().message.find(fts_rank::kMismatch) != std::string::npos) {
        ids = run(false);
    }
    if (!ids) return std::unexpected(ids.error());
    return Ranked{std::move(*ids),
                  std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0),
                  std::move(match)};
}

namespace {

// A prefix word stands for at most this many words to be written per row;
// each but one costs a read of its entries.
constexpr std::size_t kMostRowWords = 4;

}  // namespace

sql::Result<std::vector<std::string>> row_matches(sql::Connection& conn, const std::string& match,
                                                  const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out(ids.size(), match);
    if (ids.empty()) return out;
    const auto [head, tail, words] = cjk_index::match_words(match);
    // Only a match of words alone: every row holds some word of every one.
    if (fts_rank::without_repeats(match).phrases.empty()) return out;
    const auto lists = cjk_index::prefix_words(conn, match, kMostRowWords);
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    auto holders = TRY(conn.prepare(
        "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3"));
    // For each row, each word of the match as it is written for that row.
    std::vector<std::vector<std::string>> written(ids.size());
    for (auto& row : written) row.assign(words.begin(), words.end());
    // Per prefix word, the rows that hold another of its words than the
    // first: those keep the prefix. Every row holds one of the words at
    // least, so a row that holds none of the others holds the first, whose
    // entries need not be read.
    std::unordered_map<std::string_view, std::vector<bool>> keeps;
    bool changed = false;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const auto& list = lists[w];
        if (list.empty()) continue;
        auto [at, fresh] = keeps.try_emplace(words[w], ids.size(), false);
        std::vector<bool>& keep = at->second;
        for (std::size_t k = 1; fresh && k < list.size(); ++k) {
            TRY(holders.reset());
            TRY(holders.bind_all(std::string(head) + "\"" + list[k] + "\"" + std::string(tail),
                                 *low, *high));
            std::unordered_set<std::int64_t> held;
            while (TRY(holders.step())) held.insert(holders.column_int64(0));
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (held.count(ids[i])) keep[i] = true;
            }
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (keep[i]) continue;
            written[i][w] = "\"" + list.front() + "\"";
            changed = true;
        }
    }
    if (!changed) return out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string m(head);
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (w > 0) m += ' ';
            m += written[i][w];
        }
        m += tail;
        out[i] = std::move(m);
    }
    return out;
}

namespace {

constexpr std::string_view kHitTable = "vl_hit_rows";

bool plain_name(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// The arguments of "CREATE VIRTUAL TABLE ... USING fts5(...)", split at the
// commas outside quotes and parentheses; none when the text is not of that
// form.
std::optional<std::vector<std::string_view>> fts5_arguments(std::string_view sql) {
    const std::string lower = ascii_lower(sql);
    const std::size_t using_at = lower.find("using fts5");
    if (using_at == std::string::npos) return std::nullopt;
    const std::size_t open = sql.find('(', using_at);
    const std::size_t close = sql.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        !trim_white_space(sql.substr(close + 1)).empty())
        return std::nullopt;
    const std::string_view body = sql.substr(open + 1, close - open - 1);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quote != 0) {
            if (c == quote) quote = 0;  // a doubled quote closes and opens again
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '[') {
            quote = ']';
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return std::nullopt;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim_white_space(body.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (quote != 0 || depth != 0) return std::nullopt;
    out.push_back(trim_white_space(body.substr(start)));
    return out;
}

// A value of an option: a word, or a string in single quotes without
// quotes inside.
std::optional<std::string_view> option_value(std::string_view v) {
    v = trim_white_space(v);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        v = v.substr(1, v.size() - 2);
        if (v.find('\'') != std::string_view::npos) return std::nullopt;
        return v;
    }
    if (!plain_name(v)) return std::nullopt;
    return v;
}

}  // namespace

sql::Result<std::optional<HitRows>> HitRows::open(sql::Connection& conn) {
    const auto sql = TRY(conn.query_optional<std::string>(
        "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'notes_fts'"));
    if (!sql) return std::nullopt;
    const auto args = fts5_arguments(*sql);
    if (!args) return std::nullopt;
    // The columns, the table their text is read from and the options the
    // table of the hits keeps: those that decide the words of a text and
    // what is known of their places (the prefix indexes only speed up a
    // search, and a small table needs none).
    std::vector<std::string> columns, kept;
    std::string content, content_rowid;
    for (std::string_view arg : *args) {
        const std::size_t eq = arg.find('=');
        if (eq == std::string_view::npos) {
            if (!plain_name(arg)) return std::nullopt;
            columns.emplace_back(arg);
            kept.emplace_back(arg);
            continue;
        }
        const std::string key = ascii_lower(trim_white_space(arg.substr(0, eq)));
        const auto value = option_value(arg.substr(eq + 1));
        if (!value) return std::nullopt;
        if (key == "content") {
            content = *value;
        } else if (key == "content_rowid") {
            content_rowid = *value;
        } else if (key == "tokenize" || key == "detail" || key == "columnsize") {
            kept.push_back(fmt::format("{}='{}'", key, *value));
        } else if (key != "prefix") {
            return std::nullopt;
        }
    }
    if (columns.empty() || !plain_name(content) || !plain_name(content_rowid)) return std::nullopt;
    std::string definition;
    for (const auto& k : kept) definition += (definition.empty() ? "" : ", ") + k;
    const std::string create =
        fmt::format("CREATE VIRTUAL TABLE {} USING fts5({})", kHitTable, definition);
    // Made once per connection, and again should notes_fts change.
    const auto have = TRY(conn.query_optional<std::string>(
        "SELECT sql FROM sqlite_temp_schema WHERE type = 'table' AND name = ?1",
        std::string(kHitTable)));
    if (have != create) {
        if (have) TRY(conn.exec_batch(fmt::format("DROP TABLE temp.{}", kHitTable)));
        auto made = TRY(conn.prepare(
            fmt::format("CREATE VIRTUAL TABLE temp.{} USING fts5({})", kHitTable, definition)));
        TRY(made.step());
    }
    std::string names, markers;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += fmt::format(", \"{}\"", columns[i]);
        markers += fmt::format(", ?{}", i + 2);
    }
    auto read = TRY(conn.prepare(fmt::format("SELECT {} FROM main.\"{}\" WHERE \"{}\" = ?1",
                                             names.substr(2), content, content_rowid)));
    auto put = TRY(conn.prepare(
        fmt::format("INSERT INTO temp.{} (rowid{}) VALUES (?1{})", kHitTable, names, markers)));
    return HitRows(conn, std::move(read), std::move(put), static_cast<int>(columns.size()));
}

HitRows::~HitRows() {
    clear();
}

std::string HitRows::over(const std::string& select) {
    std::string out = select;
    constexpr std::string_view kIndex = "notes_fts";
    for (std::size_t at = out.find(kIndex); at != std::string::npos;
         at = out.find(kIndex, at + kHitTable.size())) {
        out.replace(at, kIndex.size(), kHitTable);
    }
    return out;
}

sql::Result<std::size_t> HitRows::fill(const std::vector<std::int64_t>& ids, std::size_t from,
                                       std::size_t budget) {
    if (!filled_) filled_.emplace(TRY(sql::Savepoint::begin(*conn_, std::string(kHitTable))));
    std::size_t bytes = 0;
    std::size_t i = from;
    while (i < ids.size() && (i == from || bytes < budget)) {
        const std::int64_t id = ids[i++];
        TRY(read_.reset());
        TRY(read_.bind(1, id));
        if (!TRY(read_.step())) continue;
        TRY(put_.reset());
        TRY(put_.bind(1, id));
        for (int c = 0; c < columns_; ++c) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(read_.raw(), c));
            const int rc =
                sqlite3_bind_value(put_.raw(), c + 2, sqlite3_column_value(read_.raw(), c));
            if (rc != SQLITE_OK) return std::unexpected(sql::Error::from_db(conn_->raw(), rc));
        }
        TRY(put_.step());
    }
    (void)read_.reset();
    (void)put_.reset();
    return i;
}

void HitRows::clear() {
    (void)read_.reset();
    (void)put_.reset();
    filled_.reset();
}

}  // namespace vl_core::search_cover
