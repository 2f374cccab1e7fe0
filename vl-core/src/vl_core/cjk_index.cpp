#include "vl_core/cjk_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "vl_core/fts_tokens.h"
#include "vl_core/search_cover.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace vl_core::cjk_index {

namespace {

// The scripts of is_dense, before its test for letters and digits.
bool in_dense_range(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) ||    // Hangul Jamo
           (c >= 0x3005 && c <= 0x3007) ||    // 々 〆 〇
           (c >= 0x3021 && c <= 0x3029) ||    // Hangzhou numerals
           (c >= 0x3031 && c <= 0x3035) ||    // kana repeat marks
           (c >= 0x3038 && c <= 0x303C) ||    //
           (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana
           (c >= 0x3100 && c <= 0x31BF) ||    // Bopomofo, Hangul compatibility
           (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana extensions
           (c >= 0x3400 && c <= 0x4DBF) ||    // Extension A
           (c >= 0x4E00 && c <= 0x9FFF) ||    // Unified Ideographs
           (c >= 0xA960 && c <= 0xA97F) ||    // Hangul Jamo Extended-A
           (c >= 0xAC00 && c <= 0xD7FF) ||    // Hangul syllables, Jamo Ext-B
           (c >= 0xF900 && c <= 0xFAFF) ||    // Compatibility Ideographs
           (c >= 0xFF66 && c <= 0xFFDC) ||    // half-width kana and Hangul
           (c >= 0x1B000 && c <= 0x1B16F) ||  // kana supplements
           (c >= 0x20000 && c <= 0x3FFFF);    // Extensions B onwards
}

// ---- the cutter ---------------------------------------------------------------
// A note's text and a query are cut by the same code, so that a search asks
// the index for the tokens the index holds: into runs of letters and digits
// (the characters as utf8::decode reads them: an invalid sequence is a
// U+FFFD, which ends a run), and a run into stretches of dense characters and
// of others. Each piece is a view of the text's own bytes, and a run holds
// only valid sequences.

// Calls `run(bytes, dense)` with each run of letters and digits of the text,
// in order; `dense` when the run holds a dense character.
template <class Run>
void each_run(std::string_view text, Run&& run) {
    std::size_t run_begin = 0, pos = 0;
    bool in_run = false, run_dense = false;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        const char32_t c = utf8::next_char(text, pos);
        if (!is_alphanumeric(c)) {
            if (in_run) run(text.substr(run_begin, begin - run_begin), run_dense);
            in_run = run_dense = false;
            continue;
        }
        if (!in_run) run_begin = begin;
        in_run = true;
        run_dense = run_dense || in_dense_range(c);
    }
    if (in_run) run(text.substr(run_begin), run_dense);
}

// Calls `stretch(bytes, dense)` with each stretch of a run, cut where the
// run changes between dense characters and others, in order (every
// character of a run is a letter or digit: in_dense_range is is_dense
// there).
template <class Stretch>
void each_stretch(std::string_view run, Stretch&& stretch) {
    std::size_t stretch_begin = 0, pos = 0;
    bool stretch_dense = in_dense_range(utf8::next_char(run, pos));
    while (pos < run.size()) {
        const std::size_t begin = pos;
        const bool dense = in_dense_range(utf8::next_char(run, pos));
        if (dense == stretch_dense) continue;
        stretch(run.substr(stretch_begin, begin - stretch_begin), stretch_dense);
        stretch_begin = begin;
        stretch_dense = dense;
    }
    stretch(run.substr(stretch_begin), stretch_dense);
}

// Calls `pair(bytes)` with each two neighbouring characters of a stretch, in
// order, and returns the stretch's last character.
template <class Pair>
std::string_view each_pair(std::string_view stretch, Pair&& pair) {
    std::size_t previous_begin = 0, pos = 0;
    utf8::next_char(stretch, pos);
    while (pos < stretch.size()) {
        const std::size_t begin = pos;
        utf8::next_char(stretch, pos);
        pair(stretch.substr(previous_begin, pos - previous_begin));
        previous_begin = begin;
    }
    return stretch.substr(previous_begin);
}

// Every character dense (none of an empty text); an invalid sequence is a
// U+FFFD, which is not.
bool dense_only(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x80) return false;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_dense(utf8::next_char(text, pos))) return false;
    }
    return true;
}

void add_token(std::string& out, std::string_view token) {
    if (!out.empty()) out += ' ';
    out += token;
}

// Hands each token of index_text to `add`, in order: of each run that holds
// a dense character, each stretch of other letters as it is, each dense
// stretch as its pairs and its last character.
template <class Add>
void derive(std::string_view text, Add& add) {
    each_run(text, [&add](std::string_view run, bool dense) {
        if (!dense) return;
        each_stretch(run, [&add](std::string_view stretch, bool dense_stretch) {
            add(dense_stretch ? each_pair(stretch, add) : stretch);
        });
    });
}

constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

using sql::kLargeTextBytes;

constexpr std::array<std::string_view, 9> kObjects = {
    "notes_cjk",           "notes_cjk_log",      "notes_cjk_state",      "notes_cjk_terms",
    "notes_cjk_odd",       "notes_cjk_own_text", "notes_cjk_log_insert", "notes_cjk_log_update",
    "notes_cjk_log_delete"};

// The log keeps, per note, the title and body of the note's first change
// since it was last worked off; a new note has none (NULL): the index holds
// nothing for it. Changing a note's id logs both ids.
constexpr const char* kCreateSql = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS notes_cjk USING fts5(
    title, body, content='', tokenize='ascii', columnsize=0);
CREATE TABLE IF NOT EXISTS notes_cjk_log (
    note_id INTEGER PRIMARY KEY, old_title TEXT, old_body TEXT);
CREATE TABLE IF NOT EXISTS notes_cjk_state (
    id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL,
    filled_upto INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS notes_cjk_terms (term TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS notes_cjk_odd (note_id INTEGER PRIMARY KEY);
CREATE INDEX IF NOT EXISTS notes_cjk_own_text ON notes(id) WHERE search_text IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS notes_cjk_log_insert AFTER INSERT ON notes BEGIN
    INSERT OR IGNORE INTO notes_cjk_log (note_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS notes_cjk_log_update
AFTER UPDATE OF id, title, content, search_text ON notes BEGIN
    INSERT OR IGNORE INTO notes_cjk_log (note_id, old_title, old_body)
        VALUES (old.id, old.title, COALESCE(old.search_text, old.content));
    INSERT OR IGNORE INTO notes_cjk_log (note_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS notes_cjk_log_delete AFTER DELETE ON notes BEGIN
    INSERT OR IGNORE INTO notes_cjk_log (note_id, old_title, old_body)
        VALUES (old.id, old.title, COALESCE(old.search_text, old.content));
END;
)sql";

constexpr const char* kDropSql = R"sql(
DROP TRIGGER IF EXISTS notes_cjk_log_insert;
DROP TRIGGER IF EXISTS notes_cjk_log_update;
DROP TRIGGER IF EXISTS notes_cjk_log_delete;
DROP TABLE IF EXISTS notes_cjk;
DROP TABLE IF EXISTS notes_cjk_log;
DROP TABLE IF EXISTS notes_cjk_state;
DROP TABLE IF EXISTS notes_cjk_terms;
DROP TABLE IF EXISTS notes_cjk_odd;
DROP INDEX IF EXISTS notes_cjk_own_text;
)sql";

struct RawState {
    std::int64_t objects = 0;
    std::optional<std::int64_t> version;
    std::int64_t filled_upto = 0;
};

// All objects there, at kVersion.
bool usable(const RawState& raw) {
    return raw.objects == static_cast<std::int64_t>(kObjects.size()) && raw.version &&
           *raw.version == kVersion;
}

RawState read_raw_state(sql::Connection& conn) {
    static const std::string kCountSql = [] {
        std::string names;
        for (auto name : kObjects) {
            if (!names.empty()) names += ',';
            names += fmt::format("'{}'", name);
        }
        return fmt::format("SELECT count(*) FROM sqlite_master WHERE name IN ({})", names);
    }();
    RawState raw;
    auto objects = conn.query_value<std::int64_t>(kCountSql);
    if (!objects) return raw;
    raw.objects = *objects;
    if (raw.objects != static_cast<std::int64_t>(kObjects.size())) return raw;
    auto row = conn.query_rows<std::int64_t, std::int64_t>(
        "SELECT version, filled_upto FROM notes_cjk_state WHERE id = 1");
    if (!row || row->empty()) return raw;
    raw.version = std::get<0>(row->front());
    raw.filled_upto = std::get<1>(row->front());
    return raw;
}

// Adds or removes a note's derived text; a note without dense characters
// has no entry, so both sides skip it alike.
sql::Result<void> write_entry(sql::Connection& conn, bool remove, std::int64_t id,
                              std::string_view title, std::string_view body) {
    const std::string t = index_text(title), b = index_text(body);
    if (t.empty() && b.empty()) return {};
    // Read where they lie: the index tokenizes them as C strings, which a
    // copied or unterminated parameter would have SQLite copy again.
    const sql::BorrowedText title_text{t, true}, body_text{b, true};
    if (remove) {
        TRY(conn.execute(
            "INSERT INTO notes_cjk (notes_cjk, rowid, title, body) VALUES ('delete', ?1, ?2, ?3)",
            id, title_text, body_text));
    } else {
        TRY(conn.execute("INSERT INTO notes_cjk (rowid, title, body) VALUES (?1, ?2, ?3)", id,
                         title_text, body_text));
    }
    return {};
}

// What a batch of indexed notes adds beside the side index: the words of
// notes_fts that hold a character other than a dense one (words of dense
// characters only are found through the pairs), and which notes have text
// that is not valid UTF-8. Words are only ever added: a word no note holds
// any more costs a search nothing but an empty look-up.
class Extras {
  public:
    static sql::Result<Extras> open(sql::Connection& conn) {
        return Extras(TRY(fts_tokens::Unicode61::open(conn)));
    }

    void add(std::int64_t id, std::string_view title, std::string_view body) {
        const bool damaged = !utf8::is_valid(title) || !utf8::is_valid(body);
        (damaged ? odd_ : even_).push_back(id);
        for (std::string_view text : {title, body}) {
            words_.words(text, [this](std::string_view word, std::size_t, std::size_t) {
                // Most words come again and again: looked up before a copy is made.
                if (!terms_.contains(word) && !dense_only(word)) terms_.emplace(word);
            });
        }
    }

    // A note that is gone.
    void forget(std::int64_t id) { even_.push_back(id); }

    sql::Result<void> flush(sql::Connection& conn) {
        {
            auto insert =
                TRY(conn.prepare("INSERT OR IGNORE INTO notes_cjk_terms (term) VALUES (?1)"));
            for (const auto& term : terms_) {
                TRY(insert.reset());
                TRY(insert.bind_all(term));
                TRY(insert.step());
            }
        }
        for (std::int64_t id : even_) {
            TRY(conn.execute("DELETE FROM notes_cjk_odd WHERE note_id = ?1", id));
        }
        for (std::int64_t id : odd_) {
            TRY(conn.execute("INSERT OR IGNORE INTO notes_cjk_odd (note_id) VALUES (?1)", id));
        }
        terms_.clear();
        odd_.clear();
        even_.clear();
        return {};
    }

  private:
    explicit Extras(fts_tokens::Unicode61 words) : words_(std::move(words)) {}

    // Looks words up by view.
    struct TermHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const {
            return std::hash<std::string_view>{}(word);
        }
    };

    fts_tokens::Unicode61 words_;
    std::unordered_set<std::string, TermHash, std::equal_to<>> terms_;
    std::vector<std::int64_t> odd_, even_;
};

}  // namespace

bool is_dense(char32_t c) {
    return in_dense_range(c) && is_alphanumeric(c);
}

std::string index_text(std::string_view text) {
    // Two passes over the bytes, the first to measure: the derived text of a
    // note of many megabytes is then one allocation of its size, where a
    // growing text would be held twice over each time it moves, and no list
    // of a run's characters is kept (a run may be as long as the text).
    std::size_t size = 0;
    auto measure = [&size](std::string_view token) { size += (size > 0) + token.size(); };
    derive(text, measure);
    std::string out;
    out.reserve(size);
    auto append = [&out](std::string_view token) {
        if (!out.empty()) out += ' ';
        out += token;
    };
    derive(text, append);
    return out;
}

std::optional<Query> plan_query(std::string_view query) {
    struct Word {
        std::string_view bytes;
        bool dense;
    };
    std::vector<Word> words;
    each_run(query, [&words](std::string_view run, bool dense) { words.push_back({run, dense}); });
    if (std::none_of(words.begin(), words.end(), [](const Word& w) { return w.dense; })) {
        return std::nullopt;
    }

    Query q;
    std::vector<std::pair<std::string_view, bool>> stretches;
    for (const auto& word : words) {
        const std::string pattern = "%" + std::string(word.bytes) + "%";
        q.segments.push_back(pattern);
        if (!word.dense) {
            q.checks.push_back(pattern);
            continue;
        }
        stretches.clear();
        each_stretch(word.bytes, [&stretches](std::string_view stretch, bool dense) {
            stretches.emplace_back(stretch, dense);
        });
        // The tokens the note's own derivation must show in a row. A word
        // may stand inside a longer run of the note: the pairs of its first
        // dense stretch can end the note's run there, its last stretch may
        // go on in the note (the phrase ends in a prefix), and other letters
        // at its start may be the end of a longer word (left out, checked).
        std::string tokens;
        bool prefix = false;
        for (std::size_t s = 0; s < stretches.size(); ++s) {
            const auto [stretch, dense] = stretches[s];
            const bool last = s + 1 == stretches.size();
            if (!dense) {
                if (s == 0) continue;
                add_token(tokens, stretch);
                prefix = last;
                continue;
            }
            const std::string_view final_char =
                each_pair(stretch, [&tokens](std::string_view pair) { add_token(tokens, pair); });
            const bool single = final_char.size() == stretch.size();
            if (!last || single) add_token(tokens, final_char);
            prefix = last && single;
        }
        if (stretches.size() > 1) q.checks.push_back(pattern);
        if (!q.match.empty()) q.match += ' ';
        q.match += "\"" + tokens + "\"" + (prefix ? "*" : "");
    }
    return q;
}

// ---- the objects -----------------------------------------------------------

State read_state(sql::Connection& conn) {
    RawState raw = read_raw_state(conn);
    State state;
    state.present = usable(raw);
    if (state.present) state.filled_upto = raw.filled_upto;
    return state;
}

sql::Result<bool> ensure_objects(sql::Connection& conn) {
    // Most opens find everything in place and need no write at all.
    if (State state = read_state(conn); state.present) return state.filled_upto != kAll;
    auto txn = TRY(sql::Savepoint::begin_write(conn, "vl_cjk_write"));
    RawState raw = read_raw_state(conn);
    if (!usable(raw)) {
        TRY(conn.exec_batch(kDropSql));
        TRY(conn.exec_batch(kCreateSql));
        TRY(conn.execute("INSERT INTO notes_cjk_state (id, version, filled_upto) VALUES (1, ?1, 0)",
                         kVersion));
        raw.filled_upto = 0;
    }
    TRY(txn.commit());
    return raw.filled_upto != kAll;
}

bool is_side_object(std::string_view name) {
    // The FTS5 table's shadow tables (a contentless table without column
    // sizes has these three).
    if (name == "notes_cjk_data" || name == "notes_cjk_idx" || name == "notes_cjk_config") {
        return true;
    }
    return std::find(kObjects.begin(), kObjects.end(), name) != kObjects.end();
}

sql::Result<FillProgress> fill_step(sql::Connection& conn, std::int64_t batch) {
    FillProgress progress;
    auto txn = TRY(sql::Savepoint::begin_write(conn, "vl_cjk_write"));
    State state = read_state(conn);
    if (!state.present || state.filled_upto == kAll) {
        progress.finished = state.present;
        return progress;
    }
    std::int64_t last = state.filled_upto;
    auto extras = TRY(Extras::open(conn));
    {
        auto stmt = TRY(conn.prepare(
            "SELECT id, title, COALESCE(search_text, content) FROM notes WHERE id > ?1 "
            "ORDER BY id LIMIT ?2"));
        TRY(stmt.bind_all(state.filled_upto, batch));
        while (TRY(stmt.step())) {
            last = stmt.column_int64(0);
            TRY(write_entry(conn, false, last, stmt.column_bytes(1), stmt.column_bytes(2)));
            extras.add(last, stmt.column_bytes(1), stmt.column_bytes(2));
            ++progress.indexed;
        }
    }
    TRY(extras.flush(conn));
    progress.finished = progress.indexed < batch;
    const std::int64_t upto = progress.finished ? kAll : last;
    // The notes just indexed are indexed as they are now: what the log held
    // for them is no longer in the index's past.
    TRY(conn.execute("DELETE FROM notes_cjk_log WHERE note_id > ?1 AND note_id <= ?2",
                     state.filled_upto, upto));
    TRY(conn.execute("UPDATE notes_cjk_state SET filled_upto = ?1 WHERE id = 1", upto));
    TRY(txn.commit());
    return progress;
}

sql::Result<std::int64_t> apply_changes(sql::Connection& conn, std::int64_t max_rows) {
    if (!read_state(conn).present) return 0;
    auto txn = TRY(sql::Savepoint::begin_write(conn, "vl_cjk_write"));
    State state = read_state(conn);  // again, now that no other writer can move it
    if (!state.present) return 0;
    // The log's rows one at a time: an old text (of a note overwritten by a
    // large one, say) is read where SQLite holds it, and let go before the
    // next, instead of every old text of the batch held at once.
    std::vector<std::int64_t> ids;
    {
        auto stmt =
            TRY(conn.prepare("SELECT note_id FROM notes_cjk_log ORDER BY note_id LIMIT ?1"));
        TRY(stmt.bind_all(max_rows));
        while (TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
    }
    auto extras = TRY(Extras::open(conn));
    auto logged = TRY(conn.prepare(
        "SELECT old_title, old_body FROM notes_cjk_log WHERE note_id = ?1 AND old_title IS NOT "
        "NULL"));
    auto current =
        TRY(conn.prepare("SELECT title, COALESCE(search_text, content) FROM notes WHERE id = ?1"));
    for (const std::int64_t id : ids) {
        // Notes beyond the fill's reach are indexed by the fill itself.
        if (id <= state.filled_upto) {
            TRY(logged.reset());
            TRY(logged.bind_all(id));
            if (TRY(logged.step())) {
                const std::string_view old_body = logged.column_bytes(1);
                if (old_body.size() >= kLargeTextBytes) conn.release_cache();
                TRY(write_entry(conn, true, id, logged.column_bytes(0), old_body));
            }
            TRY(logged.reset());
            TRY(current.reset());
            TRY(current.bind_all(id));
            if (TRY(current.step())) {
                const std::string_view body = current.column_bytes(1);
                if (body.size() >= kLargeTextBytes) conn.release_cache();
                TRY(write_entry(conn, false, id, current.column_bytes(0), body));
                extras.add(id, current.column_bytes(0), body);
            } else {
                extras.forget(id);
            }
            TRY(current.reset());
        }
        TRY(conn.execute("DELETE FROM notes_cjk_log WHERE note_id = ?1", id));
    }
    TRY(extras.flush(conn));
    TRY(txn.commit());
    return static_cast<std::int64_t>(ids.size());
}

sql::Result<void> merge_segments(sql::Connection& conn) {
    if (!read_state(conn).present) return {};
    auto txn = TRY(sql::Savepoint::begin_write(conn, "vl_cjk_merge"));
    TRY(conn.exec_batch("INSERT INTO notes_cjk(notes_cjk) VALUES ('optimize')"));
    // The word list only ever grows as notes change; here it is made again
    // from the notes as they are, so no word of a note's old text stays in it.
    TRY(conn.exec_batch("DELETE FROM notes_cjk_terms"));
    auto extras = TRY(Extras::open(conn));
    {
        auto stmt =
            TRY(conn.prepare("SELECT id, title, COALESCE(search_text, content) FROM notes"));
        while (TRY(stmt.step())) {
            extras.add(stmt.column_int64(0), stmt.column_bytes(1), stmt.column_bytes(2));
        }
    }
    TRY(extras.flush(conn));
    TRY(txn.commit());
    return {};
}

bool has_changes(sql::Connection& conn) {
    if (!read_state(conn).present) return false;
    auto any = conn.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM notes_cjk_log)");
    return any && *any != 0;
}

// ---- the side stage ----------------------------------------------------------

namespace {

// Notes the checks of a search may be narrowed to at most; with more the
// checks are as quick on the index's notes.
constexpr std::size_t kMaxNarrowedChecks = 20000;

struct RankSql {
    std::string covered;  // empty: nothing is indexed yet
    std::vector<std::string> pending;
};

// The two statements of one rank (title hits, or all hits). The caller's
// values are ?1..?k; ours follow: the match, the fill's reach, the number of
// rows, then the LIKE patterns.
RankSql rank_sql(const Query& q, const Search& s, const State& state, bool title_rank,
                 bool cover_index, bool narrowed) {
    const int k = static_cast<int>(s.values.size());
    const int match = k + 1, upto = k + 2, rows = k + 3;
    const std::string condition = s.condition.empty() ? "1" : s.condition;
    auto tests = [&](const std::vector<std::string>& patterns, int& param) {
        std::string out;
        for (std::size_t i = 0; i < patterns.size(); ++i, ++param) {
            if (title_rank) {
                out += fmt::format(" AND n.title LIKE ?{}", param);
            } else {
                out += fmt::format(
                    " AND (n.title LIKE ?{0} OR COALESCE(n.search_text, n.content) LIKE ?{0})",
                    param);
            }
        }
        return out;
    };
    RankSql out;
    int param = k + 4;
    std::string checks = tests(q.checks, param);
    const std::string segments = tests(q.segments, param);
    // The notes that may pass the checks, when the indexes narrow them.
    if (narrowed)
        checks += fmt::format(" AND c.rowid IN (SELECT value FROM json_each(?{}))", param);
    if (state.present && state.filled_upto > 0) {
        out.covered = fmt::format(
            "SELECT c.rowid FROM notes_cjk c JOIN notes n {} ON n.id = c.rowid "
            "WHERE notes_cjk MATCH ?{} AND c.rowid <= ?{} "
            "AND c.rowid NOT IN (SELECT note_id FROM notes_cjk_log) AND ({}){} "
            "ORDER BY c.rowid DESC LIMIT ?{}",
            cover_index ? fmt::format("INDEXED BY {}", search_cover::kIndexName) : "", match, upto,
            condition, checks, rows);
    }
    // Notes the index may not hold as they are now, or at all: those beyond
    // the fill's reach and those in the log, each found by row id (no index:
    // the planner would take a flag's index and read every note).
    auto pending = [&](const std::string& which) {
        return fmt::format(
            "SELECT n.id FROM notes n NOT INDEXED WHERE {} AND ({}){} ORDER BY n.id DESC LIMIT ?{}",
            which, condition, segments, rows);
    };
    out.pending.push_back(pending(fmt::format("n.id > ?{}", upto)));
    if (state.present) {
        out.pending.push_back(pending("n.id IN (SELECT note_id FROM notes_cjk_log)"));
    }
    return out;
}

// Binds the values in the numbering of rank_sql; a statement leaves out the
// parameters it has no use for, and those past its last are not bound.
sql::Result<std::vector<std::int64_t>> run_ids(sql::Statement& stmt, const Query& q,
                                               const Search& s, const std::string& match,
                                               std::int64_t upto, std::int64_t rows,
                                               const std::optional<std::string>& narrowed) {
    const int count = sqlite3_bind_parameter_count(stmt.raw());
    int i = 0;
    auto bind = [&](const auto& value) -> sql::Result<void> {
        if (++i > count) return {};
        return stmt.bind(i, value);
    };
    for (const auto& v : s.values) TRY(bind(v));
    TRY(bind(match));
    TRY(bind(upto));
    TRY(bind(rows));
    for (const auto& p : q.checks) TRY(bind(p));
    for (const auto& p : q.segments) TRY(bind(p));
    if (narrowed) TRY(bind(*narrowed));
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
    return ids;
}

}  // namespace

sql::Result<std::vector<std::int64_t>> find_notes(sql::Connection& conn, const Query& query,
                                                  const Search& search) {
    std::vector<std::int64_t> found;
    if (search.wanted <= 0) return found;
    auto snapshot = TRY(sql::Savepoint::begin(conn, "vl_cjk_find"));
    const State state = read_state(conn);
    const std::int64_t rows = search.wanted + static_cast<std::int64_t>(search.exclude.size());
    const std::int64_t upto = state.present ? state.filled_upto : 0;
    std::unordered_set<std::int64_t> taken(search.exclude.begin(), search.exclude.end());
    // The checks read each note the index gives; the words of notes_fts
    // leave only the notes that may pass them.
    std::optional<std::string> narrowed;
    if (state.present && !query.checks.empty()) {
        std::vector<SubstringGroup> groups;
        for (const auto& pattern : query.checks) {
            groups.push_back({{{pattern.substr(1, pattern.size() - 2), 1}}, 1});
        }
        if (auto ids = candidates(conn, groups, Body::Searchable, kMaxNarrowedChecks);
            ids && *ids) {
            narrowed = "[";
            for (std::int64_t id : **ids) {
                if (narrowed->size() > 1) *narrowed += ',';
                *narrowed += std::to_string(id);
            }
            *narrowed += ']';
        }
    }

    auto rank = [&](bool title_rank) -> sql::Result<void> {
        const std::string match = title_rank ? "title : (" + query.match + ")" : query.match;
        std::vector<std::int64_t> ids;
        RankSql st = rank_sql(query, search, state, title_rank, true, narrowed.has_value());
        if (!st.covered.empty()) {
            auto stmt = conn.prepare(st.covered);
            if (!stmt) {
                // A file without the covering index still has the notes.
                st = rank_sql(query, search, state, title_rank, false, narrowed.has_value());
                stmt = conn.prepare(st.covered);
            }
            if (!stmt) return std::unexpected(stmt.error());
            ids = TRY(run_ids(*stmt, query, search, match, upto, rows, narrowed));
        }
        for (const auto& sql : st.pending) {
            auto pending = TRY(conn.prepare(sql));
            auto more = TRY(run_ids(pending, query, search, match, upto, rows, std::nullopt));
            ids.insert(ids.end(), more.begin(), more.end());
        }
        std::sort(ids.begin(), ids.end(), std::greater<>());
        for (std::int64_t id : ids) {
            if (static_cast<std::int64_t>(found.size()) >= search.wanted) break;
            if (taken.insert(id).second) found.push_back(id);
        }
        return {};
    };
    TRY(rank(true));
    if (!search.title_only && static_cast<std::int64_t>(found.size()) < search.wanted) {
        TRY(rank(false));
    }
    TRY(snapshot.commit());
    return found;
}

// ---- exact words of a full-text match -----------------------------------------

MatchWords match_words(std::string_view expression) {
    MatchWords out;
    if (expression.starts_with("title : (") && expression.ends_with(")")) {
        out.head = expression.substr(0, 9);
        out.tail = expression.substr(expression.size() - 1);
        expression = expression.substr(9, expression.size() - 10);
    }
    while (!expression.empty()) {
        const std::size_t space = expression.find(' ');
        out.words.push_back(expression.substr(0, space));
        expression =
            space == std::string_view::npos ? std::string_view() : expression.substr(space + 1);
    }
    return out;
}

std::vector<std::vector<std::string>> prefix_words(sql::Connection& conn,
                                                   std::string_view expression, std::size_t most) {
    const MatchWords parts = match_words(expression);
    std::vector<std::vector<std::string>> out(parts.words.size());
    // Every note's words are in the list only once every note is indexed
    // and the log is worked off.
    const State state = read_state(conn);
    if (!state.present || state.filled_upto != kAll || has_changes(conn)) return out;
    auto words = fts_tokens::Unicode61::open(conn);
    if (!words) return out;
    auto next_terms =
        conn.prepare("SELECT term FROM notes_cjk_terms WHERE term >= ?1 ORDER BY term LIMIT ?2");
    if (!next_terms) return out;
    for (std::size_t w = 0; w < parts.words.size(); ++w) {
        const std::string_view word = parts.words[w];
        // A prefix word that is one word of the tokenizer, from its first
        // byte to its last.
        const std::string_view stem = word.ends_with('*') ? word.substr(0, word.size() - 1) : "";
        std::string token;
        int tokens = 0;
        bool whole_word = false;
        if (!stem.empty() && stem.find_first_of("\"()*:^{} ") == std::string_view::npos) {
            words->words(stem, [&](std::string_view folded, std::size_t begin, std::size_t end) {
                ++tokens;
                token = folded;
                whole_word = begin == 0 && end == stem.size();
            });
        }
        // Words of dense characters alone are not in the list.
        if (tokens != 1 || !whole_word || token.empty() || dense_only(token)) continue;
        // The words that start with the token come first from it on.
        std::vector<std::string> found;
        if (next_terms->reset() && next_terms->bind(1, token) &&
            next_terms->bind(2, static_cast<std::int64_t>(most + 1))) {
            while (true) {
                auto row = next_terms->step();
                if (!row || !*row) break;
                std::string term(next_terms->column_bytes(0));
                if (!term.starts_with(token)) break;
                found.push_back(std::move(term));
            }
        }
        const bool quotable = std::none_of(found.begin(), found.end(), [](const std::string& t) {
            return t.find('"') != std::string::npos;
        });
        if (!found.empty() && found.size() <= most && quotable) out[w] = std::move(found);
    }
    return out;
}

std::string exact_words(sql::Connection& conn, std::string_view expression) {
    const MatchWords parts = match_words(expression);
    const auto lists = prefix_words(conn, expression, 1);
    std::string out;
    bool changed = false;
    for (std::size_t w = 0; w < parts.words.size(); ++w) {
        if (!out.empty()) out += ' ';
        if (lists[w].empty()) {
            out += parts.words[w];
        } else {
            out += "\"" + lists[w].front() + "\"";
            changed = true;
        }
    }
    if (!changed) return std::string(expression);
    return std::string(parts.head) + out + std::string(parts.tail);
}

// ---- candidates of the substring searches ------------------------------------

namespace {

// A text that stands in more words of notes_fts than this is too common to
// narrow anything; the caller's walk in update order finds its notes sooner.
constexpr std::size_t kMaxWordsPerText = 512;
// Once this few notes are left the caller tests them; deciding more groups
// would cost more than it saves.
constexpr std::size_t kFewEnough = 64;

using Ids = std::vector<std::int64_t>;

sql::Result<Ids> match_ids(sql::Connection& conn, std::string_view table,
                           const std::string& expression) {
    auto stmt = TRY(conn.prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1", table)));
    TRY(stmt.bind_all(expression));
    Ids ids;
    while (TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

sql::Result<Ids> query_ids(sql::Connection& conn, const char* sql, std::int64_t param,
                           std::size_t at_most) {
    auto stmt = TRY(conn.prepare(sql));
    if (sqlite3_bind_parameter_count(stmt.raw()) > 0) TRY(stmt.bind(1, param));
    Ids ids;
    while (ids.size() <= at_most && TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
    return ids;
}

class Decider {
  public:
    explicit Decider(sql::Connection& conn) : conn_(conn) {}

    // The notes that hold `text` where the indexes can tell, else none.
    sql::Result<std::optional<Ids>> holding(std::string_view text) {
        if (text.empty() || text.find_first_of("_%") != std::string_view::npos) return std::nullopt;
        if (dense_only(text)) {
            // The pairs of the text in a row (exactly the notes holding it:
            // every place of it lies in one dense stretch), or a single
            // character as the start of a pair or a stretch's last one.
            std::string tokens;
            const std::string_view final_char =
                each_pair(text, [&tokens](std::string_view pair) { add_token(tokens, pair); });
            if (final_char.size() == text.size()) {
                return std::optional<Ids>(
                    TRY(match_ids(conn_, "notes_cjk", "\"" + std::string(text) + "\"*")));
            }
            return std::optional<Ids>(TRY(match_ids(conn_, "notes_cjk", "\"" + tokens + "\"")));
        }
        // Other letters: every place of the text lies inside one word of
        // notes_fts when the tokenizer takes the text whole as one word, and
        // that word then holds the text folded.
        if (!words_) {
            auto opened = fts_tokens::Unicode61::open(conn_);
            if (!opened) return std::nullopt;
            words_.emplace(std::move(*opened));
        }
        std::string folded;
        int count = 0;
        bool whole = false;
        words_->words(text, [&](std::string_view word, std::size_t begin, std::size_t end) {
            ++count;
            folded = word;
            whole = begin == 0 && end == text.size();
        });
        if (count != 1 || !whole || folded.empty()) return std::nullopt;
        TRY(load_terms());
        std::string expression;
        std::size_t found = 0;
        for (const auto& term : terms_) {
            if (term.size() < folded.size() ||
                memmem(term.data(), term.size(), folded.data(), folded.size()) == nullptr) {
                continue;
            }
            if (++found > kMaxWordsPerText) return std::nullopt;
            if (!expression.empty()) expression += " OR ";
            expression += "\"" + term + "\"";
        }
        if (expression.empty()) return std::optional<Ids>(Ids{});
        return std::optional<Ids>(TRY(match_ids(conn_, "notes_fts", expression)));
    }

    // The notes satisfying the group where the indexes can tell for every
    // text of it, else none.
    sql::Result<std::optional<Ids>> satisfying(const SubstringGroup& group) {
        std::vector<std::pair<std::int64_t, int>> weighted;
        for (const auto& item : group.items) {
            auto ids = TRY(holding(item.text));
            if (!ids) return std::nullopt;
            for (std::int64_t id : *ids) weighted.push_back({id, item.weight});
        }
        std::sort(weighted.begin(), weighted.end());
        Ids out;
        for (std::size_t i = 0; i < weighted.size();) {
            std::size_t j = i;
            int sum = 0;
            for (; j < weighted.size() && weighted[j].first == weighted[i].first; ++j) {
                sum += weighted[j].second;
            }
            if (sum >= group.threshold) out.push_back(weighted[i].first);
            i = j;
        }
        return std::optional<Ids>(std::move(out));
    }

  private:
    sql::Result<void> load_terms() {
        if (terms_loaded_) return {};
        auto stmt = TRY(conn_.prepare("SELECT term FROM notes_cjk_terms"));
        while (TRY(stmt.step())) terms_.emplace_back(stmt.column_bytes(0));
        terms_loaded_ = true;
        return {};
    }

    sql::Connection& conn_;
    std::optional<fts_tokens::Unicode61> words_;
    std::vector<std::string> terms_;
    bool terms_loaded_ = false;
};

std::size_t longest_item(const SubstringGroup& group) {
    std::size_t n = 0;
    for (const auto& item : group.items) n = std::max(n, item.text.size());
    return n;
}

}  // namespace

sql::Result<std::optional<std::vector<std::int64_t>>> candidates(
    sql::Connection& conn, const std::vector<SubstringGroup>& groups, Body body,
    std::size_t max_notes) {
    const State state = read_state(conn);
    if (!state.present || groups.empty()) return std::nullopt;
    // Longer texts first: they are the rarer ones, and once few notes are
    // left the rest is not worth deciding.
    std::vector<const SubstringGroup*> order;
    for (const auto& g : groups) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return longest_item(*a) > longest_item(*b);
    });
    Decider decider(conn);
    std::optional<Ids> narrowed;
    for (const SubstringGroup* group : order) {
        auto ids = TRY(decider.satisfying(*group));
        if (!ids) continue;
        if (!narrowed) {
            narrowed = std::move(*ids);
        } else {
            Ids both;
            std::set_intersection(narrowed->begin(), narrowed->end(), ids->begin(), ids->end(),
                                  std::back_inserter(both));
            narrowed = std::move(both);
        }
        if (narrowed->size() <= kFewEnough) break;
    }
    if (!narrowed || narrowed->size() > max_notes) return std::nullopt;

    // The notes the indexes cannot vouch for.
    const std::size_t room = max_notes - narrowed->size();
    Ids unsure;
    auto add = [&](const char* sql, std::int64_t param) -> sql::Result<bool> {
        auto ids = TRY(query_ids(conn, sql, param, room));
        unsure.insert(unsure.end(), ids.begin(), ids.end());
        return unsure.size() <= room;
    };
    if (state.filled_upto != kAll &&
        !TRY(add("SELECT id FROM notes WHERE id > ?1", state.filled_upto))) {
        return std::nullopt;
    }
    if (!TRY(add("SELECT note_id FROM notes_cjk_log", 0)) ||
        !TRY(add("SELECT note_id FROM notes_cjk_odd", 0))) {
        return std::nullopt;
    }
    if (body == Body::Content &&
        !TRY(add("SELECT id FROM notes INDEXED BY notes_cjk_own_text WHERE search_text IS NOT NULL",
                 0))) {
        return std::nullopt;
    }
    narrowed->insert(narrowed->end(), unsure.begin(), unsure.end());
    std::sort(narrowed->begin(), narrowed->end());
    narrowed->erase(std::unique(narrowed->begin(), narrowed->end()), narrowed->end());
    if (narrowed->size() > max_notes) return std::nullopt;
    return narrowed;
}

}  // namespace vl_core::cjk_index
