// The side index's fill of a library of notes (mixed Chinese and English
// Markdown of the library corpus) beside bare SQLite doing the same inserts
// of the raw texts into a contentless table of the same tokenizer, and the
// derivation of the indexed text alone over the same notes; all three
// alternated in one run.
//
//   cjk_cut_bench [notes=10000] [budget seconds=20]
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "bench_support.h"
#include "note_corpus.h"
#include "vl_core/cjk_index.h"
#include "vl_core/sqlite.h"

using namespace bench_support;
namespace sql = vl_core::sql;
namespace cjk = vl_core::cjk_index;

namespace {

// Unwraps a result or reports its error with the name of the step. A Result<void> has nothing to
// move out, so the return is compiled only for other types.
template <class T>
T ok(sql::Result<T> r, const char* what) {
    check(r.has_value(), r ? "" : fmt::format("{}: {}", what, r.error().message));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const double budget = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
    const auto dir = make_temp_dir("cjk-cut-bench");
    auto conn =
        ok(sql::Connection::open((dir / "notes.db").string(), sql::kOpenReadWriteCreate), "open");
    // search_text may be NULL; both the bare insert and the derivation then fall back to content.
    ok(conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL,"
                       " content TEXT NOT NULL, search_text TEXT);"),
       "schema");

    const auto shape = note_corpus::library_shape();
    std::vector<note_corpus::LibraryNote> notes;
    std::size_t bytes = 0;
    {
        // One transaction holds the whole load, and its block ends before the side objects are
        // made.
        auto txn = ok(sql::Savepoint::begin_write(conn, "load"), "begin");
        for (std::size_t i = 0; i < count; ++i) {
            // The notes are also kept in memory so that derive can run without reading from
            // SQLite.
            notes.push_back(note_corpus::library_note(i, shape));
            const auto& n = notes.back();
            // Counts title and content only; this total is also the base of the MB/s figure at the
            // end.
            bytes += n.title.size() + n.content.size();
            ok(conn.execute("INSERT INTO notes (title, content, search_text) VALUES (?1, ?2, ?3)",
                            n.title, n.content, n.search_text),
               "insert");
        }
        ok(txn.commit(), "commit");
    }
    ok(cjk::ensure_objects(conn), "side objects");

    auto fill = [&] {
        // A version the derivation does not have makes the objects anew.
        ok(conn.execute("UPDATE notes_cjk_state SET version = -1"), "reset");
        // Has to follow the reset above, which is what makes each round fill from the start
        // instead of finding the work already done.
        ok(cjk::ensure_objects(conn), "side objects");
        while (!ok(cjk::fill_step(conn, 500), "fill").finished) {
        }
    };
    // The table is dropped and made anew in each round, so no round adds to an earlier one's
    // index; that cost is part of the time. With content='' the table keeps the index but not the
    // texts.
    auto bare = [&] {
        ok(conn.exec_batch("DROP TABLE IF EXISTS bare_fts;"
                           "CREATE VIRTUAL TABLE bare_fts USING fts5(title, body, content='',"
                           " tokenize='ascii', columnsize=0);"
                           "BEGIN IMMEDIATE;"
                           "INSERT INTO bare_fts (rowid, title, body)"
                           " SELECT id, title, COALESCE(search_text, content) FROM notes;"
                           "COMMIT;"),
           "bare");
    };
    // Lives outside the lambda for the report, and is set to zero in each run so that it holds the
    // size of one pass and not the sum of all rounds.
    std::size_t derived = 0;
    auto derive = [&] {
        derived = 0;
        for (const auto& n : notes) {
            derived += cjk::index_text(n.title).size();
            // The same choice as COALESCE in the bare insert: a search_text that is present but
            // empty is still used.
            derived += cjk::index_text(n.search_text ? *n.search_text : n.content).size();
        }
    };

    // The results come in the order of this list: t[0] fill, t[1] bare, t[2] derive.
    auto t = measure({fill, bare, derive}, budget);
    fmt::print("side index over {} notes ({:.1f} MB of title and body; derived text {:.1f} MB)\n",
               count, bytes / 1e6, derived / 1e6);
    fmt::print("  times p50 / p95 in ms\n");
    fmt::print("  {:<46} {}\n", "fill (ensure_objects + fill_step of 500)", ms(t[0]));
    fmt::print("  {:<46} {}\n", "bare SQLite: the raw texts into the same table", ms(t[1]));
    // The rate takes p50 as seconds: 20 MB at a p50 of 0.1 would print 200 MB/s.
    fmt::print("  {:<46} {}   {:.0f} MB/s\n", "index_text alone", ms(t[2]), bytes / 1e6 / t[2].p50);
    // With p50 values of 3 for fill, 2 for bare and 0.9 for index_text, this prints 1.50x and 30%.
    fmt::print("  fill / bare {:.2f}x; index_text / fill {:.0f}%\n", t[0].p50 / t[1].p50,
               100.0 * t[2].p50 / t[0].p50);
    // Lets go of the open database before its folder is deleted.
    conn = {};
    std::filesystem::remove_all(dir);
    return 0;
}
