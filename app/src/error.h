// AppError: the one error type of the desktop program's own code. Lower errors
// (file system, SQLite, JSON, ZIP) are wrapped where they occur; commands hand
// display() to the UI unchanged.
//
// When to use which kind:
//   Io           an operating-system call on a file or folder failed
//   Database     SQLite refused a statement or a row could not be read
//   Json         JSON text could not be parsed or written
//   Zip          a ZIP archive could not be read or written
//   SchemaTooNew the database was written by a newer program
//   NotFound     the thing the caller named does not exist
//   InvalidInput the caller's input breaks a rule (the message says which)
//   Custom       anything else; the message is shown exactly as given
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "vl_core/sqlite.h"
#include "vl_core/try.h"

namespace velmora {

enum class ErrorKind { Io, Database, Json, Zip, SchemaTooNew, NotFound, InvalidInput, Custom };

class AppError {
  public:
    // Implicit conversions: wherever an SQLite or I/O error is passed up.
    AppError(vl_core::sql::Error e);  // NOLINT(google-explicit-constructor)
    AppError(std::error_code ec);     // NOLINT(google-explicit-constructor)

    static AppError io(std::error_code ec);
    static AppError io_text(std::string text);
    static AppError io_errno(int err);
    static AppError database(vl_core::sql::Error e) { return AppError(std::move(e)); }
    static AppError json(std::string text);
    static AppError zip(std::string text);
    static AppError schema_too_new(std::int32_t db, std::int32_t app);
    static AppError not_found(std::string message);
    static AppError invalid_input(std::string message);
    static AppError custom(std::string message);
    // The failure of every lock of the database handle whose holder failed inside.
    static AppError poisoned_lock();
    // A one-row read that found nothing, as the UI shows it everywhere:
    // Database "Query returned no rows".
    static AppError no_rows();

    ErrorKind kind() const { return kind_; }
    // The payload text: the lower error's text or the message.
    const std::string& message() const { return message_; }
    std::int32_t db_version() const { return db_; }
    std::int32_t app_version() const { return app_; }
    // The wrapped SQLite error of a Database error.
    const std::optional<vl_core::sql::Error>& sqlite() const { return sqlite_; }
    const std::optional<std::error_code>& io_code() const { return io_code_; }

    // The exact text shown to the user.
    std::string display() const;
    // The kind's name with its payload, for logs and test failures.
    std::string debug() const;
    // The wrapped lower error's text (Io, Database, Json, Zip); none otherwise.
    std::optional<std::string> source() const;

  private:
    AppError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    ErrorKind kind_;
    std::string message_;
    std::int32_t db_ = 0;
    std::int32_t app_ = 0;
    std::optional<vl_core::sql::Error> sqlite_;
    std::optional<std::error_code> io_code_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) {
    return std::unexpected(std::move(e));
}

}  // namespace velmora
