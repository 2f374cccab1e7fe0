// Thin RAII wrapper over the SQLite C interface, shared by both programs.
// Values are always bound as parameters; typed column readers refuse values
// of the wrong storage class and text that is not valid UTF-8, so a damaged
// row surfaces as an error instead of garbage.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vl_core/try.h"

namespace vl_core::sql {

// An SQLite failure: the (extended) result code and SQLite's own message.
// Column conversion problems and "no row" carry code 0 / SQLITE_DONE with a
// message of ours.
struct Error {
    int code = SQLITE_ERROR;
    std::string message;

    static Error from_db(sqlite3* db, int rc);
    static Error from_code(int rc);
    static Error no_rows();
    static Error conversion(std::string message);

    int primary_code() const { return code & 0xff; }
    bool is_no_rows() const { return kind_ == Kind::NoRows; }
    bool is_conversion() const { return kind_ == Kind::Conversion; }

    enum class Kind { Sqlite, NoRows, Conversion };
    Kind kind_ = Kind::Sqlite;
};

template <class T>
using Result = std::expected<T, Error>;

struct Null {};
inline constexpr Null null{};

// A BLOB parameter; the bytes must outlive the statement's execution.
struct Blob {
    std::span<const std::uint8_t> bytes;
};

// A TEXT parameter that SQLite reads in place instead of copying: the bytes
// must stay as they are until the statement has stepped to its end
// (Connection::execute and its kin step it there before they return, and a
// statement handed back loses its bindings). For texts of many megabytes.
// `nul_follows` says a NUL byte follows the text in memory (the text of a
// std::string, or one Statement::column_bytes hands out): SQLite then needs
// no copy of its own to terminate a text without NUL characters, which it
// makes whenever a function or a virtual table (the full-text index) reads
// the value as a C string.
struct BorrowedText {
    std::string_view text;
    bool nul_follows = false;
};

// Open flags used by the desktop program for every connection it opens itself.
inline constexpr int kOpenReadWriteCreate =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

class StatementStore;

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementStore* store = nullptr)
        : db_(db), stmt_(stmt), store_(store) {}
    Statement(Statement&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)),
          stmt_(std::exchange(o.stmt_, nullptr)),
          store_(std::exchange(o.store_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* raw() const { return stmt_; }

    // Parameters are 1-based, as in SQLite.
    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, bool v) {
        return bind(index, static_cast<std::int64_t>(v ? 1 : 0));
    }
    Result<void> bind(int index, double v);
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, Null);
    Result<void> bind(int index, std::nullptr_t) { return bind(index, null); }
    Result<void> bind(int index, Blob v);
    Result<void> bind(int index, BorrowedText v);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind(index, null);
        return bind(index, *v);
    }

    template <class... A>
    Result<void> bind_all(const A&... args) {
        [[maybe_unused]] int index = 0;
        Result<void> r;
        ((r = r ? bind(++index, args) : r), ...);
        return r;
    }

    // Steps once: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end; returns the number of rows changed.
    Result<std::int64_t> execute();
    Result<void> reset();
    void clear_bindings();

    int column_count() const;
    int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
    std::string column_name(int index) const;

    // Raw access without checks (the bytes of a TEXT or BLOB cell).
    std::string_view column_bytes(int index) const;
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;

    // Typed readers: int64_t, int32_t, bool (stored as a 32-bit integer),
    // double, std::string (TEXT, valid UTF-8), std::vector<uint8_t> (BLOB or
    // TEXT bytes), and std::optional of these (NULL -> nullopt).
    template <class T>
    Result<T> get(int index) const;

  private:
    Result<std::int64_t> get_int64(int index) const;
    Result<double> get_double(int index) const;
    Result<std::string> get_text(int index) const;
    Result<std::vector<std::uint8_t>> get_blob(int index) const;
    Error type_error(int index, std::string_view wanted) const;
    // Finalizes the statement, or hands it back to the store it came from.
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    StatementStore* store_ = nullptr;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using inner = T;
};
}  // namespace detail

template <class T>
Result<T> Statement::get(int index) const {
    if constexpr (detail::is_optional<T>::value) {
        if (column_type(index) == SQLITE_NULL) return T{};
        auto v = TRY(get<typename detail::is_optional<T>::inner>(index));
        return T{std::move(v)};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return get_int64(index);
    } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool>) {
        auto v = TRY(get_int64(index));
        if (v < INT32_MIN || v > INT32_MAX) {
            return std::unexpected(
                Error::conversion("integer " + std::to_string(v) + " out of range in column " +
                                  std::to_string(index) + " (" + column_name(index) + ")"));
        }
        if constexpr (std::is_same_v<T, bool>)
            return v != 0;
        else
            return static_cast<std::int32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return get_double(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return get_text(index);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return get_blob(index);
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

// From this size on a text counts as large: it is handed to SQLite where it
// lies, and the pages it was read through are let go of (release_cache)
// before the next copy of it is made.
inline constexpr std::size_t kLargeTextBytes = 1 << 20;

class Connection {
  public:
    Connection();
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens `path` with the given SQLite flags. On failure nothing stays open.
    static Result<Connection> open(const std::string& path, int flags);

    sqlite3* raw() const { return db_; }
    bool is_open() const { return db_ != nullptr; }
    // Frees the page cache's pages that no statement holds, such as those a
    // large value was read through: the cache keeps up to its size of them
    // (tens of megabytes) beside the value itself.
    void release_cache();
    void close();

    // Runs a batch of statements separated by semicolons, stopping at the first failure.
    Result<void> exec_batch(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement of one call, as the calls below take theirs: while a
    // KeptStatements is alive, taken from (and handed back, when destroyed, to)
    // the connection's store of prepared ones; else prepared afresh. It must
    // be destroyed before that scope ends.
    Result<Statement> prepare_for_call(std::string_view sql);

    // One statement with parameters; returns the number of rows it changed.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto stmt = TRY(prepare_for_call(sql));
        TRY(stmt.bind_all(args...));
        return stmt.execute();
    }

    // First column of the first row; Error::no_rows() when there is no row.
    template <class T, class... A>
    Result<T> query_value(std::string_view sql, const A&... args) {
        auto stmt = TRY(prepare_for_call(sql));
        TRY(stmt.bind_all(args...));
        if (!TRY(stmt.step())) return std::unexpected(Error::no_rows());
        return stmt.get<T>(0);
    }

    // Like query_value, but "no row" gives nullopt.
    template <class T, class... A>
    Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) {
        auto stmt = TRY(prepare_for_call(sql));
        TRY(stmt.bind_all(args...));
        if (!TRY(stmt.step())) return std::optional<T>{};
        auto v = TRY(stmt.get<T>(0));
        return std::optional<T>{std::move(v)};
    }

    // Collects every row as a tuple of the given column types.
    template <class... Cols, class... A>
    Result<std::vector<std::tuple<Cols...>>> query_rows(std::string_view sql, const A&... args) {
        auto stmt = TRY(prepare_for_call(sql));
        TRY(stmt.bind_all(args...));
        std::vector<std::tuple<Cols...>> rows;
        while (TRY(stmt.step())) {
            rows.push_back(TRY(read_row<Cols...>(stmt, std::index_sequence_for<Cols...>{})));
        }
        return rows;
    }

    // Calls f(Statement&) -> Result<void> for every row.
    template <class F, class... A>
    Result<void> for_each_row(std::string_view sql, F&& f, const A&... args) {
        auto stmt = TRY(prepare_for_call(sql));
        TRY(stmt.bind_all(args...));
        while (TRY(stmt.step())) TRY(f(stmt));
        return {};
    }

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    Result<void> set_busy_timeout(int milliseconds);
    std::string last_error_message() const;
    // Whether the last statement of this thread that failed for want of
    // space (SQLITE_FULL) was one of this connection's, since the last call;
    // the mark goes with the answer. A write refused that way has left the
    // write-ahead log as long as it got, which the caller may give back.
    bool take_out_of_space_mark();

  private:
    friend class KeptStatements;

    template <class... Cols, std::size_t... I>
    static Result<std::tuple<Cols...>> read_row(Statement& stmt, std::index_sequence<I...>) {
        std::tuple<Result<Cols>...> cells{stmt.get<Cols>(static_cast<int>(I))...};
        Error err;
        bool ok = true;
        ((ok = ok && (std::get<I>(cells).has_value() || (err = std::get<I>(cells).error(), false))),
         ...);
        if (!ok) return std::unexpected(err);
        return std::tuple<Cols...>{std::move(*std::get<I>(cells))...};
    }

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementStore> store_;
};

// While alive, the statements that execute() and the query calls of the
// connection prepare are kept after each call and reused by the next call
// with the same SQL text, instead of being compiled again: for a run of many
// small writes of the same few statements. A kept statement is reset, and so
// holds no read lock between calls; all are finalized when the last
// KeptStatements of the connection ends. Scopes nest.
class KeptStatements {
  public:
    explicit KeptStatements(Connection& conn);
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;
    ~KeptStatements();

  private:
    Connection& conn_;
};

// Runs a group of statements as one unit: a SAVEPOINT, so it nests inside an
// enclosing transaction and acts as BEGIN DEFERRED at the top level. Rolled
// back when destroyed without commit().
class Savepoint {
  public:
    static Result<Savepoint> begin(Connection& conn, std::string name = "vl_sp");
    // The same for a group that writes: at the top level a BEGIN IMMEDIATE,
    // which takes the write lock at once and so never has to upgrade a read
    // snapshot that another writer has moved past; inside an enclosing
    // transaction a SAVEPOINT.
    static Result<Savepoint> begin_write(Connection& conn, std::string name = "vl_sp");
    Savepoint(Savepoint&& o) noexcept
        : conn_(std::exchange(o.conn_, nullptr)), name_(std::move(o.name_)), top_(o.top_) {}
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    Result<void> commit();

  private:
    Savepoint(Connection* conn, std::string name, bool top = false)
        : conn_(conn), name_(std::move(name)), top_(top) {}
    Connection* conn_;
    std::string name_;
    bool top_;  // a BEGIN IMMEDIATE transaction, not a savepoint
};

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vl_core::sql
