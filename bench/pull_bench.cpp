// The first pull of a large store and a second pull that finds nothing to
// do, beside their peers and their floor in the same run. From a local
// folder the first pull is taken twice: as the library call, and as the
// program runs it (the command sync_v1_pull through the command table, on an
// AppState built as the set-up step builds it, with the program's background
// tasks running, from a fresh data folder), whose side index's catch-up after
// the answer is timed too; beside them `rclone copy` (its default transfers)
// and `cp -a` of the same store into an empty folder, and the floor: bare
// SQLite writing the rows the pull writes (read before the rounds from a
// pull of the store) into a fresh database of the same schema and pragmas,
// in the pull's batches, with the full-text rows; the five in an order that
// turns by one each round. From `rclone serve webdav` serving that folder on
// 127.0.0.1 the library call runs beside rclone's own copy over WebDAV. The
// no-change pull is compared with `ls -lR` of the store. Then a pull that
// brings a new version of every note, once into a device that did not touch
// them (every note overwritten) and once into one that edited them all
// (every note a conflict copy). The time of each pull phase comes from its
// progress events; each case is run `rounds` times, ratios are taken within
// a round and the medians shown.
//
// The store holds notes as people keep them (bench/note_corpus.h, the
// linked library): most of them short and a few long, English and Chinese
// sentences of a real vocabulary, headings and task lines, a few wiki links
// per note to earlier and later notes and now and then to a page that does
// not exist, a few whiteboards, tags and two levels of folders; and
// attachments of 20 to 100 KB of incompressible bytes, some of them linked
// from notes.
//
//   pull_bench [notes] [attachments] [stores] [rounds]
//
// notes is a count or a comma list of counts ("3000,10000,30000"), 10000 by
// default; attachments 1000; stores is "local", "webdav", "both" (the
// default), "conflicts" (only the overwrite and conflict case), or
// "library", "command" or "floor" (that one side from a local folder alone,
// for a profile); rounds is 3. Under callgrind with --instr-atstart=no only the
// pulls are counted, each in a file of its own.
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include "bench_support.h"
#include "database/mod.h"
#include "database/sync_v1_pull.h"
#include "note_corpus.h"
#include "program_host.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/progress.h"
#include "services/sync_v1/pull.h"
#include "state/events.h"
#include "util/hash.h"
#include "webdav_server.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::Clock;
using bench_support::median;
using bench_support::seconds_since;
using bench_support::write_file;

// A folder path of the corpus: its parent's name, then its own.
std::string folder_path(const note_corpus::LibraryShape& shape, int folder) {
    if (folder < 0) return "";
    const auto& [name, parent] = shape.folders[static_cast<std::size_t>(folder)];
    return parent < 0 ? name : shape.folders[static_cast<std::size_t>(parent)].first + "/" + name;
}

// The notes of the corpus with links to earlier notes and to attachments,
// in the store's own layout, and attachments of 20 to 100 KB, with the
// manifest that lists them. A later `version` has the same notes with a
// line more and a later time.
void build_store(const fs::path& root, int notes, int attachments, int version = 1) {
    std::mt19937 rng(7);
    const note_corpus::LibraryShape shape = note_corpus::library_shape();
    sv::manifest::SyncManifestV1 m;
    m.app_version = "bench";
    m.device = "bench";
    m.generated_at = "2024-05-01 08:00:00";
    m.hash_algo = "v2";
    for (int i = 0; i < notes; ++i) {
        note_corpus::LibraryNote n = note_corpus::linked_note(
            static_cast<std::size_t>(i), static_cast<std::size_t>(notes), shape);
        sv::manifest::ManifestEntry e;
        e.stable_id = bench_support::random_uuid(rng);
        e.title = n.title;
        std::string body = std::move(n.content);
        if (n.note_type == "markdown") {
            if (attachments > 0 && i % 10 == 0)
                body += fmt::format("\n\n![截图](vl_assets/images/bench/{}.png)\n",
                                    (i / 10) % attachments);
            if (version > 1)
                body += fmt::format("\n\n第 {} 版的补充。Added in version {}.\n", version, version);
        } else {
            e.note_type = n.note_type;
            if (version > 1)
                body =
                    fmt::format(R"({{"type":"excalidraw","version":{},"elements":[]}})", version);
        }
        e.content_hash = sv::content_sync::note_hash_v2(
            e.title, false, velmora::util::sha256_hex(body), std::nullopt);
        e.updated_at = version > 1 ? fmt::format("2025-0{}-01 09:00:00", version) : n.updated_at;
        e.created_at = n.created_at;
        e.remote_path = "notes/" + e.stable_id + ".md";
        e.folder_path = folder_path(shape, n.folder);
        if (!n.tags.empty()) {
            std::vector<std::string> tags;
            for (int t : n.tags) tags.push_back(shape.tags[static_cast<std::size_t>(t)]);
            // In name order, as a device writes them.
            std::sort(tags.begin(), tags.end());
            e.tags = std::move(tags);
        }
        write_file(root / e.remote_path, sv::note_md::note_file_text(e.title, body));
        m.entries.push_back(std::move(e));
    }
    std::mt19937 bytes_rng(11);
    for (int i = 0; i < attachments; ++i) {
        std::string bytes(20480 + bytes_rng() % 81921, '\0');
        for (auto& c : bytes) c = static_cast<char>(bytes_rng());
        sv::manifest::AttachmentEntry a;
        a.hash = velmora::util::sha256_hex(bytes);
        a.size = static_cast<std::int64_t>(bytes.size());
        a.ext = "png";
        a.paths = {fmt::format("vl_assets/images/bench/{}.png", i)};
        write_file(root / sv::attachment_remote_path(a.hash), bytes);
        m.attachments.push_back(std::move(a));
    }
    write_file(root / "manifest.json",
               sv::manifest::serialize_manifest(m, sv::manifest::ManifestForm::Pretty));
}

// Seconds spent in each phase of a pull, from the time its first progress
// event arrived to the time the next phase's did.
class PhaseClock final : public velmora::state::EventSink {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event != sv::kProgressEventName) return;
        const std::string phase = payload.value("phase", "");
        if (phase == current_) return;
        close_phase();
        current_ = phase;
        order_.push_back(phase);
    }
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}

    std::string summary() {
        close_phase();
        std::string out;
        // What comes after "done" is the end of the run: the log's checkpoint.
        for (const std::string& phase : order_) {
            out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ",
                               phase == "done" ? "after done" : phase, seconds_[phase]);
        }
        return out;
    }

  private:
    void close_phase() {
        if (!current_.empty()) seconds_[current_] += seconds_since(since_);
        since_ = Clock::now();
    }
    std::string current_;
    Clock::time_point since_ = Clock::now();
    std::vector<std::string> order_;
    std::map<std::string, double> seconds_;
};

struct Device {
    fs::path data_dir;
    std::unique_ptr<velmora::database::DbHandle> db;
};

Device open_device(const fs::path& dir) {
    fs::create_directories(dir);
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open database");
    auto guard = velmora::database::lock_conn(**db);
    check(guard && (*guard)
                       ->execute("INSERT OR IGNORE INTO sync_backends (id, kind, name) VALUES "
                                 "(1, 'local', 'b')")
                       .has_value(),
          "backend row");
    return {dir, std::move(*db)};
}

void exec(Device& device, const std::string& sql) {
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard && (*guard)->exec_batch(sql).has_value(), sql);
}

// User and system time of the whole process so far.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Under callgrind (valgrind --tool=callgrind --instr-atstart=no) the
// instructions of each pull, of every thread, are written to a file of their
// own, named after the pull; elsewhere these do nothing.
void start_counting() {
#ifdef CALLGRIND_START_INSTRUMENTATION
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
#endif
}

void stop_counting([[maybe_unused]] const char* what) {
#ifdef CALLGRIND_START_INSTRUMENTATION
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(what);
#endif
}

struct TimedPull {
    double seconds = 0;
    double cpu_seconds = 0;
    std::string phases;
    sv::SyncPullResult result;
};

TimedPull timed_pull(Device& device, sv::Backend& store) {
    PhaseClock phases;
    const sv::PullContext ctx{.db = *device.db,
                              .backend_id = 1,
                              .backend = store,
                              .app_version = "bench",
                              .device_name = "bench",
                              .data_dir = device.data_dir,
                              .conflict_dir = device.data_dir / "conflicts",
                              .events = &phases,
                              .allow_mass_delete = false};
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    start_counting();
    auto r = sv::pull::pull(ctx);
    stop_counting("library pull");
    TimedPull out;
    out.seconds = seconds_since(t0);
    out.cpu_seconds = cpu_seconds() - cpu0;
    out.phases = phases.summary();
    check(r.has_value(), r ? "" : r.error().display());
    out.result = std::move(*r);
    return out;
}

double timed_command(const std::string& command) {
    const auto t0 = Clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    const double took = seconds_since(t0);
    check(rc == 0, "failed (is rclone installed?): " + command);
    return took;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

void expect_first_pull(const sv::SyncPullResult& result, int notes, int attachments) {
    check(result.downloaded == static_cast<std::uint64_t>(notes) && result.errors.empty(),
          fmt::format("first pull: {} notes, {} errors{}", result.downloaded, result.errors.size(),
                      result.errors.empty() ? "" : ": " + result.errors.front()));
    check(result.attachments_downloaded == static_cast<std::uint64_t>(attachments), "attachments");
}

// One side's run of a round.
struct SideRun {
    double seconds = 0;
    // Of the whole process while the side ran (0 for a peer's process).
    double cpu_seconds = 0;
    std::string phases;
    // The program's background work left at the answer: the time its
    // search index task took to work off the side index's log of the notes
    // the pull wrote.
    double after = 0;
    // The link rows the pull left (-1: not counted).
    std::int64_t links = -1;
};

// ---- the floor: bare SQLite writing what the pull writes --------------------------

// A cell as SQLite hands it out.
struct Cell {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
};
using Row = std::vector<Cell>;

struct TableRows {
    std::string insert;  // "INSERT INTO t (columns) VALUES (?, ...)"
    std::vector<Row> rows;
};

TableRows read_table(velmora::database::Connection& conn, const std::string& table,
                     const std::string& columns, const std::string& order) {
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM {} ORDER BY {}", columns, table, order));
    check(stmt.has_value(), "read " + table);
    TableRows out;
    std::string names, marks;
    for (int i = 0; i < stmt->column_count(); ++i) {
        names += (i ? ", " : "") + stmt->column_name(i);
        marks += i ? ", ?" : "?";
    }
    out.insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
    while (true) {
        auto more = stmt->step();
        check(more.has_value(), "read " + table);
        if (!*more) break;
        Row row(static_cast<std::size_t>(stmt->column_count()));
        for (int i = 0; i < stmt->column_count(); ++i) {
            Cell& c = row[static_cast<std::size_t>(i)];
            c.type = stmt->column_type(i);
            if (c.type == SQLITE_INTEGER) c.integer = stmt->column_int64(i);
            if (c.type == SQLITE_FLOAT) c.real = stmt->column_double(i);
            if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) c.bytes = stmt->column_bytes(i);
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

// The rows a first pull of the store writes, read from a device that pulled
// it: folders, tags, the notes with the columns the pull sets, their tags,
// links and remote state.
struct PulledRows {
    TableRows folders, tags, notes, note_tags, links, remote_state;
    // Where the target of a link and the note of a remote state row are.
    std::size_t links_note_column = 0, remote_state_note_column = 0;
};

// The position of a column in the table's insert.
std::size_t column_of(const TableRows& t, const std::string& name) {
    const std::string list = t.insert.substr(t.insert.find('(') + 1);
    std::size_t column = 0, at = 0;
    while (true) {
        const std::size_t end = list.find_first_of(",)", at);
        std::string item = list.substr(at, end - at);
        item.erase(0, item.find_first_not_of(' '));
        if (item == name) return column;
        check(end != std::string::npos && list[end] == ',', "no column " + name);
        at = end + 1;
        ++column;
    }
}

PulledRows read_pulled_rows(Device& device) {
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard.has_value(), "lock");
    auto& conn = guard->conn();
    PulledRows rows;
    rows.folders = read_table(conn, "folders", "*", "id");
    rows.tags = read_table(conn, "tags", "*", "id");
    rows.notes = read_table(conn, "notes",
                            "id, title, content, folder_id, title_normalized, content_hash, "
                            "stable_uuid, is_daily, daily_date, is_hidden, note_type, search_text, "
                            "updated_at, created_at, folder_moved_at, word_count",
                            "id");
    rows.note_tags = read_table(conn, "note_tags", "*", "note_id");
    rows.links = read_table(conn, "note_links", "*", "source_id, target_id");
    rows.remote_state = read_table(conn, "sync_remote_state", "*", "note_id");
    rows.links_note_column = column_of(rows.links, "target_id");
    rows.remote_state_note_column = column_of(rows.remote_state, "note_id");
    return rows;
}

void insert_row(vl_core::sql::Statement& stmt, const Row& row) {
    check(stmt.reset().has_value(), "reset");
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Cell& c = row[i];
        const int at = static_cast<int>(i + 1);
        vl_core::sql::Result<void> bound;
        if (c.type == SQLITE_INTEGER) {
            bound = stmt.bind(at, c.integer);
        } else if (c.type == SQLITE_FLOAT) {
            bound = stmt.bind(at, c.real);
        } else if (c.type == SQLITE_TEXT) {
            bound = stmt.bind(at, vl_core::sql::BorrowedText{c.bytes});
        } else if (c.type == SQLITE_BLOB) {
            bound = stmt.bind(
                at, vl_core::sql::Blob{std::span(
                        reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())});
        } else {
            bound = stmt.bind(at, vl_core::sql::null);
        }
        check(bound.has_value(), "bind");
    }
    check(stmt.execute().has_value(), "insert");
}

// The pull's batches: at most this many notes, or this much text.
constexpr std::size_t kFloorBatchNotes = 500;
constexpr std::size_t kFloorBatchBytes = 6U << 20;

// The floor of a first pull: a fresh database of the program's schema and
// pragmas, opened as the program opens it, gets the same rows in the pull's
// batches, each batch one transaction with its notes, their tags, links
// (to notes already there; the rest after the last batch) and remote state,
// and the full-text and side-index log rows of its notes written by one
// statement each, with the full-text index's merging paused and its memory
// as large as the pull makes them, and the log checkpointed only when it is
// as large as the pull lets it grow and at the end, as at the pull's end.
// No note file is read and nothing is parsed: the rows are in memory before
// the clock starts.
SideRun floor_pull(const PulledRows& rows, const fs::path& dir) {
    Device device = open_device(dir);
    {
        auto guard = velmora::database::lock_conn(*device.db);
        check(
            guard && (*guard)
                         ->exec_batch("DROP TRIGGER notes_fts_insert; DROP TRIGGER "
                                      "notes_word_count_insert; DROP TRIGGER "
                                      "notes_cjk_log_insert;"
                                      "INSERT INTO notes_fts(notes_fts, rank) VALUES "
                                      "('automerge', 0);"
                                      "INSERT INTO notes_fts(notes_fts, rank) VALUES "
                                      "('hashsize', 33554432);" +
                                      fmt::format("PRAGMA wal_autocheckpoint = {};",
                                                  velmora::database::sync_v1::kPullCheckpointPages))
                         .has_value(),
            "floor triggers");
    }
    bench_support::settle(dir);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard.has_value(), "lock");
    auto& conn = guard->conn();
    auto prepare = [&](const TableRows& t) {
        auto stmt = conn.prepare(t.insert);
        check(stmt.has_value(), t.insert);
        return std::move(*stmt);
    };
    auto exec = [&](const std::string& sql) { check(conn.exec_batch(sql).has_value(), sql); };
    auto folders = prepare(rows.folders), tags = prepare(rows.tags), notes = prepare(rows.notes),
         note_tags = prepare(rows.note_tags), links = prepare(rows.links),
         remote = prepare(rows.remote_state);
    auto full_text = conn.prepare(
        "INSERT INTO notes_fts(rowid, title, fts_body) SELECT id, title, COALESCE(search_text, "
        "content) FROM notes WHERE id > ?1 ORDER BY id");
    auto side_log = conn.prepare(
        "INSERT OR IGNORE INTO notes_cjk_log (note_id) SELECT id FROM notes WHERE id > ?1 ORDER "
        "BY id");
    check(full_text && side_log, "floor statements");

    exec("BEGIN IMMEDIATE");
    for (const Row& r : rows.folders.rows) insert_row(folders, r);
    for (const Row& r : rows.tags.rows) insert_row(tags, r);
    exec("COMMIT");

    std::size_t next_note = 0, next_tag = 0, next_link = 0, next_remote = 0;
    std::vector<const Row*> later_links;
    std::int64_t last_id = 0;
    while (next_note < rows.notes.rows.size()) {
        exec("BEGIN IMMEDIATE");
        const std::int64_t before = last_id;
        std::size_t count = 0, bytes = 0;
        while (next_note < rows.notes.rows.size() && count < kFloorBatchNotes &&
               bytes < kFloorBatchBytes) {
            const Row& note = rows.notes.rows[next_note++];
            insert_row(notes, note);
            last_id = note[0].integer;
            bytes += note[2].bytes.size();
            ++count;
        }
        auto of_batch = [&](const TableRows& t, std::size_t& next, std::size_t column) {
            std::vector<const Row*> out;
            while (next < t.rows.size() && t.rows[next][column].integer <= last_id)
                out.push_back(&t.rows[next++]);
            return out;
        };
        for (const Row* r : of_batch(rows.note_tags, next_tag, 0)) insert_row(note_tags, *r);
        for (const Row* r : of_batch(rows.links, next_link, 0)) {
            if ((*r)[rows.links_note_column].integer <= last_id)
                insert_row(links, *r);
            else
                later_links.push_back(r);
        }
        for (const Row* r : of_batch(rows.remote_state, next_remote, rows.remote_state_note_column))
            insert_row(remote, *r);
        for (auto* stmt : {&*full_text, &*side_log}) {
            check(stmt->reset().has_value() && stmt->bind(1, before).has_value() &&
                      stmt->execute().has_value(),
                  "floor index rows");
        }
        exec("COMMIT");
    }
    exec("BEGIN IMMEDIATE");
    for (const Row* r : later_links) insert_row(links, *r);
    exec("COMMIT");
    check(velmora::database::truncate_wal(conn).has_value(), "checkpoint");
    SideRun out;
    out.seconds = seconds_since(t0);
    out.cpu_seconds = cpu_seconds() - cpu0;
    return out;
}

// A way to copy the store into the fresh folder it is given.
struct Side {
    std::string name;
    std::function<SideRun(const fs::path& dir)> run;
    bool peer = false;
};

// The first pull as the library call, into a fresh device; the device is
// kept for the no-change pull.
SideRun library_pull(sv::Backend& store, const fs::path& dir, int notes, int attachments,
                     std::optional<Device>& kept) {
    kept = open_device(dir);
    bench_support::settle(dir);
    const TimedPull pull = timed_pull(*kept, store);
    expect_first_pull(pull.result, notes, attachments);
    return {pull.seconds, pull.cpu_seconds, pull.phases, 0};
}

// The first pull as the program runs it: a backend made as the settings
// page makes it, then sync_v1_pull, each through the command table of a
// program started on a fresh data folder.
SideRun command_pull(const fs::path& store_dir, const fs::path& dir, int notes, int attachments) {
    bench_support::ProgramHost program(dir);
    PhaseClock phases;
    program.events().tap(&phases);
    const nlohmann::json input = {
        {"kind", "local"},
        {"name", "store"},
        {"configJson", nlohmann::json({{"path", store_dir.string()}}).dump()},
        {"enabled", true}};
    const std::int64_t id =
        program.invoke("sync_v1_create_backend", {{"input", input}}).get<std::int64_t>();
    bench_support::settle(dir);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    start_counting();
    const nlohmann::json answer = program.invoke("sync_v1_pull", {{"id", id}});
    stop_counting("command pull");
    SideRun out;
    out.seconds = seconds_since(t0);
    out.cpu_seconds = cpu_seconds() - cpu0;
    out.phases = phases.summary();
    program.events().tap(nullptr);
    sv::SyncPullResult result;
    result.downloaded = answer.value("downloaded", 0ULL);
    result.attachments_downloaded = answer.value("attachmentsDownloaded", 0ULL);
    for (const auto& e : answer.value("errors", nlohmann::json::array()))
        result.errors.push_back(e.get<std::string>());
    expect_first_pull(result, notes, attachments);
    start_counting();
    out.after = program.wait_for_side_index();
    stop_counting("side index after the command");
    {
        auto guard = velmora::database::lock_conn(*program.state().db);
        check(guard.has_value(), "lock");
        auto links = (*guard)->query_value<std::int64_t>("SELECT count(*) FROM note_links");
        check(links.has_value(), "count links");
        out.links = *links;
    }
    return out;
}

SideRun peer_copy(const std::string& command) {
    return {timed_command(command), 0, "", 0};
}

// The medians of one store's sides, for the table across sizes.
constexpr const char* kCommandSide = "sync_v1_pull (command)";
constexpr const char* kFloorSide = "floor: bare SQLite";

struct Figures {
    int notes = 0;
    std::map<std::string, double> seconds, after, cpu, ratio_to_reference;
    std::int64_t links = -1;
    // "a / b" of the pulls.
    std::map<std::string, double> pull_ratios;
};

// Ratios are taken within each round, whose sides ran back to back, and
// their median shown: the load of a shared machine moves both alike.
double ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    return median(r);
}

// Rounds of every side into a fresh folder, in an order that turns by one
// each round, then the no-change pull of the library side's device beside
// `listing`. Ratios are shown to the side `reference` names.
Figures measure(const std::string& name, sv::Backend& store, const std::vector<Side>& sides,
                const std::string& reference, const std::string& listing, const fs::path& work,
                int notes, int attachments, int rounds, std::optional<Device>& library_device) {
    const std::size_t n = sides.size();
    std::vector<std::vector<SideRun>> runs(n);
    std::vector<double> again_s, listing_s;
    std::string again_phases;
    for (int round = 0; round < rounds; ++round) {
        const fs::path dir = work / fmt::format("round-{}", round);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % n;
            const fs::path target = dir / fmt::format("side-{}", i);
            fs::create_directories(target);
            bench_support::settle(work);
            runs[i].push_back(sides[i].run(target));
        }
        if (library_device) {
            bench_support::settle(work);
            const TimedPull again = timed_pull(*library_device, store);
            check(again.result.downloaded == 0 && again.result.attachments_downloaded == 0,
                  fmt::format("the no-change pull fetched {} notes and {} attachments",
                              again.result.downloaded, again.result.attachments_downloaded));
            again_s.push_back(again.seconds);
            again_phases = again.phases;
            listing_s.push_back(timed_command(listing));
            library_device.reset();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    auto seconds_of = [&](std::size_t i) {
        std::vector<double> v;
        for (const SideRun& r : runs[i]) v.push_back(r.seconds);
        return v;
    };
    std::size_t ref = 0;
    while (ref < n && sides[ref].name != reference) ++ref;
    check(ref < n, "no reference side " + reference);
    Figures figures;
    figures.notes = notes;
    fmt::print("{}, {} notes + {} attachments, median of {} rounds\n", name, notes, attachments,
               rounds);
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = seconds_of(i);
        std::vector<double> cpu, after;
        for (const SideRun& r : runs[i]) {
            cpu.push_back(r.cpu_seconds);
            after.push_back(r.after);
        }
        const double r = ratio(s, seconds_of(ref));
        figures.seconds[sides[i].name] = median(s);
        figures.after[sides[i].name] = median(after);
        if (runs[i].back().links >= 0) figures.links = runs[i].back().links;
        figures.cpu[sides[i].name] = median(cpu);
        figures.ratio_to_reference[sides[i].name] = r;
        std::string extra;
        if (!sides[i].peer) {
            extra = fmt::format("   cpu {:.2f} s = {:.3f} ms per note", median(cpu),
                                median(cpu) * 1e3 / notes);
            if (median(after) > 0)
                extra +=
                    fmt::format(", side index caught up {:.2f} s after the answer", median(after));
            if (runs[i].back().links >= 0)
                extra += fmt::format(", {} link rows", runs[i].back().links);
            if (!runs[i].back().phases.empty())
                extra += fmt::format("\n{:<28}({})", "", runs[i].back().phases);
        }
        fmt::print("  {:<24} {:8.2f} s   / {} = {:.2f}x{}\n", sides[i].name, median(s), reference,
                   r, extra);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j || sides[i].peer || sides[j].peer || sides[i].name < sides[j].name) continue;
            const double r = ratio(seconds_of(i), seconds_of(j));
            figures.pull_ratios[sides[i].name + " / " + sides[j].name] = r;
            fmt::print("  {} / {} = {:.2f}x\n", sides[i].name, sides[j].name, r);
        }
    }
    if (!again_s.empty()) {
        fmt::print("  no-change pull           {:8.2f} s   ({})\n", median(again_s), again_phases);
        fmt::print("  ls -lR                   {:8.2f} s   pull / ls = {:.2f}x\n",
                   median(listing_s), ratio(again_s, listing_s));
    }
    return figures;
}

// A device that has pulled the first version of the store, copied for each
// round so every round starts from the same file.
fs::path prepared_device(const fs::path& dir, const fs::path& store_dir, int notes,
                         int attachments) {
    Device device = open_device(dir);
    sv::LocalBackend store(store_dir.string());
    expect_first_pull(timed_pull(device, store).result, notes, attachments);
    auto guard = velmora::database::lock_conn(*device.db);
    check(guard && velmora::database::truncate_wal(guard->conn()).has_value(), "checkpoint");
    return dir;
}

Device device_copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from / "app.db", to / "app.db");
    return open_device(to);
}

// The second version of every note pulled into a device that did not touch
// its notes (each one overwritten) and into one that edited them all since
// the last sync (each one a conflict copy).
void measure_conflicts(const fs::path& work, int notes, int rounds) {
    const fs::path v1 = work / "store-v1";
    const fs::path v2 = work / "store-v2";
    build_store(v1, notes, 0, 1);
    build_store(v2, notes, 0, 2);
    const fs::path base = prepared_device(work / "base", v1, notes, 0);
    sv::LocalBackend store(v2.string());

    std::vector<double> overwrite_s, conflict_s;
    for (int round = 0; round < rounds; ++round) {
        const fs::path dir = work / fmt::format("conflict-round-{}", round);
        Device plain = device_copy(base, dir / "plain");
        Device edited = device_copy(base, dir / "edited");
        // What a local edit of every note leaves for the pull to see: the
        // version last synced is no longer the one here.
        exec(edited, "UPDATE sync_remote_state SET last_synced_hash = 'edited here'");
        bench_support::settle(work);
        // The two alternate which goes first.
        for (int side = 0; side < 2; ++side) {
            const bool conflicts = (side + round) % 2 == 1;
            const TimedPull pull = timed_pull(conflicts ? edited : plain, store);
            const std::uint64_t count = conflicts ? pull.result.conflicts : pull.result.downloaded;
            check(count == static_cast<std::uint64_t>(notes) && pull.result.errors.empty(),
                  fmt::format("{}: {} of {} notes, {} errors{}",
                              conflicts ? "conflicts" : "overwrites", count, notes,
                              pull.result.errors.size(),
                              pull.result.errors.empty() ? "" : ": " + pull.result.errors.front()));
            (conflicts ? conflict_s : overwrite_s).push_back(pull.seconds);
            bench_support::settle(work);
        }
        plain.db.reset();
        edited.db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < conflict_s.size(); ++i)
        ratios.push_back(conflict_s[i] / overwrite_s[i]);
    fmt::print("every note changed on the store, {} notes, median of {} rounds\n", notes, rounds);
    fmt::print("  {} overwrites  {:8.2f} s\n", notes, median(overwrite_s));
    fmt::print(
        "  {} conflicts   {:8.2f} s   conflicts / overwrites = {:.2f}x (goal: at most "
        "2x)\n",
        notes, median(conflict_s), median(ratios));
}

std::vector<int> note_counts(const std::string& text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::max(1, std::atoi(item.c_str())));
    check(!counts.empty(), "notes: a count or a comma list of counts");
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    velmora::state::tune_allocator();
    const std::vector<int> counts = note_counts(argc > 1 ? argv[1] : "10000");
    const int attachments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string stores = argc > 3 ? argv[3] : "both";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    check(stores == "local" || stores == "webdav" || stores == "both" || stores == "conflicts" ||
              stores == "library" || stores == "command" || stores == "floor",
          "stores: local, webdav, both, conflicts, library, command or floor");
    const fs::path work = bench_support::make_temp_dir("vl-pull-bench");
    std::vector<Figures> local_figures;
    for (const int notes : counts) {
        const fs::path store_dir = work / "store";
        if (stores != "conflicts") build_store(store_dir, notes, attachments);
        const std::string listing = fmt::format("ls -lR {}", quoted(store_dir));

        if (stores == "local" || stores == "both" || stores == "library" || stores == "command" ||
            stores == "floor") {
            sv::LocalBackend store(store_dir.string());
            std::optional<Device> device;
            // What the floor writes: the rows of a pull of the store, read
            // before the rounds.
            PulledRows floor_rows;
            if (stores == "local" || stores == "both" || stores == "floor") {
                const fs::path reference = work / "floor-reference";
                Device pulled = open_device(reference);
                expect_first_pull(timed_pull(pulled, store).result, notes, attachments);
                floor_rows = read_pulled_rows(pulled);
                pulled.db.reset();
                fs::remove_all(reference);
            }
            std::vector<Side> sides = {
                {"pull (library call)",
                 [&](const fs::path& dir) {
                     return library_pull(store, dir, notes, attachments, device);
                 }},
                {kCommandSide,
                 [&](const fs::path& dir) {
                     return command_pull(store_dir, dir, notes, attachments);
                 }},
                {"rclone copy",
                 [&](const fs::path& dir) {
                     return peer_copy(
                         fmt::format("rclone copy {} {}", quoted(store_dir), quoted(dir)));
                 },
                 true},
                {"cp -a",
                 [&](const fs::path& dir) {
                     return peer_copy(fmt::format("cp -a {}/. {}", quoted(store_dir), quoted(dir)));
                 },
                 true},
                {kFloorSide, [&](const fs::path& dir) { return floor_pull(floor_rows, dir); }},
            };
            if (stores == "library" || stores == "command" || stores == "floor") {
                const std::string kept = stores == "library" ? "pull (library call)"
                                         : stores == "floor" ? kFloorSide
                                                             : kCommandSide;
                std::erase_if(sides, [&](const Side& side) { return side.name != kept; });
                measure("local folder", store, sides, kept, listing, work / "local", notes,
                        attachments, rounds, device);
            } else {
                local_figures.push_back(measure("local folder", store, sides, "rclone copy",
                                                listing, work / "local", notes, attachments, rounds,
                                                device));
            }
        }

        if (stores == "webdav" || stores == "both") {
            if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
                fmt::print(
                    "rclone serve webdav: rclone is not installed (scripts/install-deps.sh)\n");
            } else {
                bench_support::WebDavServer server(
                    std::string(VELMORA_TEST_PEERS_DIR) + "/webdav_rclone.py", store_dir);
                check(server.running(), "rclone serve webdav did not start");
                sv::WebDavBackend store(velmora::services::webdav::WebDavClient(
                    server.url(), bench_support::kWebDavUser, bench_support::kWebDavPassword));
                const fs::path dir = work / "webdav";
                fs::create_directories(dir);
                const std::string password =
                    bench_support::obscured(bench_support::kWebDavPassword);
                std::optional<Device> device;
                const std::vector<Side> sides = {
                    {"pull (library call)",
                     [&](const fs::path& target) {
                         return library_pull(store, target, notes, attachments, device);
                     }},
                    {"rclone copy",
                     [&](const fs::path& target) {
                         return peer_copy(fmt::format(
                             "rclone copy :webdav: {} --webdav-url {} --webdav-user {} "
                             "--webdav-pass {} --config {} --cache-dir {}",
                             quoted(target), server.url(), bench_support::kWebDavUser, password,
                             quoted(dir / "rclone.conf"), quoted(dir / "rclone-cache")));
                     },
                     true},
                };
                measure("rclone serve webdav (127.0.0.1)", store, sides, "rclone copy", listing,
                        dir, notes, attachments, rounds, device);
            }
        }

        if (stores == "conflicts" || stores == "both") measure_conflicts(work, notes, rounds);
        std::error_code ec;
        fs::remove_all(store_dir, ec);
    }

    if (!local_figures.empty()) {
        fmt::print(
            "local folder across sizes (medians; ratios within a round; the side index's "
            "catch-up after the command's answer)\n");
        fmt::print("  {:>7} {:>9} {:>9} {:>14} {:>10} {:>13} {:>9} {:>9} {:>10}\n", "notes",
                   "command", "floor", "command/floor", "side idx", "side/command", "rclone",
                   "cp -a", "link rows");
        for (const Figures& f : local_figures) {
            const double command = f.seconds.at(kCommandSide);
            fmt::print(
                "  {:>7} {:>8.2f}s {:>8.2f}s {:>13.2f}x {:>9.2f}s {:>12.2f}x {:>8.2f}s {:>8.2f}s "
                "{:>10}\n",
                f.notes, command, f.seconds.at(kFloorSide),
                f.pull_ratios.at(std::string(kCommandSide) + " / " + kFloorSide),
                f.after.at(kCommandSide), f.after.at(kCommandSide) / command,
                f.seconds.at("rclone copy"), f.seconds.at("cp -a"), f.links);
        }
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
