#include "vl_core/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "vl_core/utf8.h"

namespace vl_core::sql {

namespace {

// The connection whose statement failed last on this thread for want of
// space. Per thread: a holder of a connection runs its statements and ends
// its hold on one thread, and a mark another thread set is never seen (at
// worst a give-back is missed), so no lock is taken for it.
thread_local sqlite3* out_of_space_db = nullptr;

void note_failure(sqlite3* db, int code) {
    if (db && (code & 0xff) == SQLITE_FULL) out_of_space_db = db;
}

}  // namespace

Error Error::from_db(sqlite3* db, int rc) {
    Error e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
    e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    note_failure(db, e.code);
    return e;
}

Error Error::from_code(int rc) {
    Error e;
    e.code = rc;
    e.message = sqlite3_errstr(rc);
    return e;
}

Error Error::no_rows() {
    Error e;
    e.code = SQLITE_DONE;
    e.message = "query returned no rows";
    e.kind_ = Kind::NoRows;
    return e;
}

Error Error::conversion(std::string message) {
    Error e;
    e.code = 0;
    e.message = std::move(message);
    e.kind_ = Kind::Conversion;
    return e;
}

// ---- Statement -------------------------------------------------------------

// The prepared statements a connection keeps while a KeptStatements is alive,
// by their SQL text. A statement in use is out of the map, so a call that runs
// the same SQL while it is in use (from a row callback, say) prepares its own.
class StatementStore {
  public:
    static constexpr std::size_t kMaxKept = 64;

    ~StatementStore() { finalize_all(); }

    sqlite3_stmt* take(std::string_view sql) {
        auto it = kept_.find(sql);
        if (it == kept_.end()) return nullptr;
        sqlite3_stmt* stmt = it->second;
        kept_.erase(it);
        return stmt;
    }

    // Keeps a statement for the next call, or finalizes it when nothing is
    // kept now, the map is full or the text is already there.
    void give_back(sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* text = sqlite3_sql(stmt);
        if (depth == 0 || !text || kept_.size() >= kMaxKept ||
            !kept_.emplace(std::string(text), stmt).second)
            sqlite3_finalize(stmt);
    }

    void finalize_all() {
        for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
        kept_.clear();
    }

    int depth = 0;

  private:
    std::map<std::string, sqlite3_stmt*, std::less<>> kept_;
};

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
        store_ = std::exchange(o.store_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    if (!stmt_) return;
    if (store_)
        store_->give_back(stmt_);
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    store_ = nullptr;
}

static Result<void> check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return std::unexpected(Error::from_db(db, rc));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t v) {
    return check_bind(db_, sqlite3_bind_int64(stmt_, index, v));
}
Result<void> Statement::bind(int index, double v) {
    return check_bind(db_, sqlite3_bind_double(stmt_, index, v));
}
Result<void> Statement::bind(int index, std::string_view v) {
    return check_bind(
        db_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, BorrowedText v) {
    // Only a length SQLite measures itself marks the text as terminated.
    if (v.nul_follows && v.text.data() != nullptr &&
        std::memchr(v.text.data(), '\0', v.text.size()) == nullptr)
        return check_bind(db_, sqlite3_bind_text(stmt_, index, v.text.data(), -1, SQLITE_STATIC));
    return check_bind(db_, sqlite3_bind_text64(stmt_, index, v.text.data(), v.text.size(),
                                               SQLITE_STATIC, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, Null) {
    return check_bind(db_, sqlite3_bind_null(stmt_, index));
}
Result<void> Statement::bind(int index, Blob v) {
    return check_bind(
        db_, sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Error::from_db(db_, rc));
}

Result<std::int64_t> Statement::execute() {
    while (TRY(step())) {
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<void> Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_db(db_, rc));
    return {};
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
int Statement::column_type(int index) const {
    return sqlite3_column_type(stmt_, index);
}
std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? n : "";
}

std::string_view Statement::column_bytes(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}
double Statement::column_double(int index) const {
    return sqlite3_column_double(stmt_, index);
}

static std::string_view type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

Error Statement::type_error(int index, std::string_view wanted) const {
    return Error::conversion(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                         type_name(column_type(index)), index, column_name(index),
                                         wanted));
}

Result<std::int64_t> Statement::get_int64(int index) const {
    if (column_type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "Integer"));
    return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::get_double(int index) const {
    int t = column_type(index);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(index, "Real"));
    return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::get_text(int index) const {
    if (column_type(index) != SQLITE_TEXT) return std::unexpected(type_error(index, "Text"));
    auto bytes = column_bytes(index);
    if (!is_valid_utf8(bytes)) {
        return std::unexpected(Error::conversion(
            fmt::format("invalid UTF-8 in text column {} ({})", index, column_name(index))));
    }
    return std::string(bytes);
}

Result<std::vector<std::uint8_t>> Statement::get_blob(int index) const {
    int t = column_type(index);
    if (t != SQLITE_BLOB && t != SQLITE_TEXT) return std::unexpected(type_error(index, "Blob"));
    const void* p = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

// ---- Connection ------------------------------------------------------------

Connection::Connection() = default;

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), store_(std::move(o.store_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        store_ = std::move(o.store_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (store_) store_->finalize_all();
    store_.reset();
    // A later connection may get the same address.
    if (db_ && out_of_space_db == db_) out_of_space_db = nullptr;
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

namespace {

// The library counts every allocation it makes under a global lock, for
// figures no part of the program reads; without the count an allocation
// takes no lock. The setting is only taken before the library's first use,
// so it is made once, before the first connection opens.
void configure_library_once() {
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

// A database holds the notes: a new file is the owner's alone. SQLite makes
// it 0644 less the umask, and its journal, -wal and -shm files with the
// mode of the database, so the file is made first (empty, which SQLite
// takes as a new database). Temporary, in-memory and URI names are left to
// SQLite; a failure here leaves the create to it as well.
void create_private_database_file(const std::string& path, int flags) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:") ||
        (flags & SQLITE_OPEN_MEMORY))
        return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
    configure_library_once();
    if (flags & SQLITE_OPEN_CREATE) create_private_database_file(path, flags);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = Error::from_db(db, rc);
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    Connection c;
    c.db_ = db;
    return c;
}

Result<void> Connection::exec_batch(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Error e;
        e.code = sqlite3_extended_errcode(db_);
        e.message = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        note_failure(db_, e.code);
        return std::unexpected(std::move(e));
    }
    return {};
}

namespace {

Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return std::unexpected(Error::from_db(db, rc));
    }
    if (!stmt) return std::unexpected(Error::conversion("empty SQL statement"));
    return stmt;
}

}  // namespace

void Connection::release_cache() {
    sqlite3_db_release_memory(db_);
    // And their memory back to the system: pages read on one thread lie in
    // that thread's arena, which the reads of another never take again.
    ::malloc_trim(0);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    return Statement(db_, TRY(prepare_raw(db_, sql)));
}

Result<Statement> Connection::prepare_for_call(std::string_view sql) {
    if (!store_ || store_->depth == 0) return prepare(sql);
    if (sqlite3_stmt* kept = store_->take(sql)) return Statement(db_, kept, store_.get());
    return Statement(db_, TRY(prepare_raw(db_, sql)), store_.get());
}

KeptStatements::KeptStatements(Connection& conn) : conn_(conn) {
    if (!conn_.store_) conn_.store_ = std::make_unique<StatementStore>();
    ++conn_.store_->depth;
}

KeptStatements::~KeptStatements() {
    if (!conn_.store_) return;  // the connection was closed in the scope
    if (--conn_.store_->depth == 0) conn_.store_->finalize_all();
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
    int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_db(db_, rc));
    return {};
}

std::string Connection::last_error_message() const {
    return db_ ? sqlite3_errmsg(db_) : "";
}

bool Connection::take_out_of_space_mark() {
    if (!db_ || out_of_space_db != db_) return false;
    out_of_space_db = nullptr;
    return true;
}

// ---- Savepoint -------------------------------------------------------------

Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
    TRY(conn.exec_batch("SAVEPOINT \"" + name + "\""));
    return Savepoint(&conn, std::move(name));
}

Result<Savepoint> Savepoint::begin_write(Connection& conn, std::string name) {
    if (sqlite3_get_autocommit(conn.raw()) == 0) return begin(conn, std::move(name));
    TRY(conn.exec_batch("BEGIN IMMEDIATE"));
    return Savepoint(&conn, std::move(name), true);
}

Savepoint::~Savepoint() {
    if (!conn_) return;
    if (top_) {
        (void)conn_->exec_batch("ROLLBACK");
    } else {
        (void)conn_->exec_batch("ROLLBACK TO \"" + name_ + "\"; RELEASE \"" + name_ + "\"");
    }
}

Result<void> Savepoint::commit() {
    if (!conn_) return {};
    auto r = conn_->exec_batch(top_ ? std::string("COMMIT") : "RELEASE \"" + name_ + "\"");
    if (!r) return r;
    conn_ = nullptr;
    return {};
}

// ---- UTF-8 -----------------------------------------------------------------

bool is_valid_utf8(std::string_view s) {
    return utf8::is_valid(s);
}

}  // namespace vl_core::sql
