/*
 * Builds the program's error values and turns them into text. The factories end either in the
 * private constructor, which stores a kind and a text, or in one of the two converting
 * constructors, which also keep the lower error itself beside its text. display(), debug() and
 * source() then choose their result by kind and take the payload from message_, except that a
 * too-new schema is described by its two version numbers.
 */
#include "error.h"

#include <fmt/format.h>

#include <cstring>

namespace velmora {

// message_ is copied in the initializer list, before the body moves e away; afterwards the text is
// held both in message_ and in sqlite_.
AppError::AppError(vl_core::sql::Error e) : kind_(ErrorKind::Database), message_(e.message) {
    sqlite_ = std::move(e);
}

AppError::AppError(std::error_code ec) : kind_(ErrorKind::Io), message_(ec.message()) {
    // io_code_ is filled only here, so an Io error made from plain text by io_text() has none.
    io_code_ = ec;
}

AppError AppError::io(std::error_code ec) {
    return AppError(ec);
}
AppError AppError::io_text(std::string text) {
    return AppError(ErrorKind::Io, std::move(text));
}
AppError AppError::io_errno(int err) {
    return AppError(std::error_code(err, std::generic_category()));
}
AppError AppError::json(std::string text) {
    return AppError(ErrorKind::Json, std::move(text));
}
AppError AppError::zip(std::string text) {
    return AppError(ErrorKind::Zip, std::move(text));
}

AppError AppError::schema_too_new(std::int32_t db, std::int32_t app) {
    // message_ stays empty for this kind: message() gives an empty string and the two versions
    // carry the whole content.
    AppError e(ErrorKind::SchemaTooNew, {});
    e.db_ = db;
    e.app_ = app;
    return e;
}

AppError AppError::not_found(std::string m) {
    return AppError(ErrorKind::NotFound, std::move(m));
}
AppError AppError::invalid_input(std::string m) {
    return AppError(ErrorKind::InvalidInput, std::move(m));
}
AppError AppError::custom(std::string m) {
    return AppError(ErrorKind::Custom, std::move(m));
}
AppError AppError::no_rows() {
    vl_core::sql::Error e = vl_core::sql::Error::no_rows();
    // Set before wrapping, because the constructor copies this text into message_; display() then
    // gives "数据库错误: Query returned no rows".
    e.message = "Query returned no rows";
    return AppError(std::move(e));
}

AppError AppError::poisoned_lock() {
    return custom("poisoned lock: another task failed inside");
}

std::string AppError::display() const {
    switch (kind_) {
        case ErrorKind::Io:
            return fmt::format("IO 错误: {}", message_);
        case ErrorKind::Database:
            return fmt::format("数据库错误: {}", message_);
        case ErrorKind::Json:
            return fmt::format("JSON 解析错误: {}", message_);
        case ErrorKind::Zip:
            return fmt::format("ZIP 错误: {}", message_);
        case ErrorKind::SchemaTooNew:
            return fmt::format("数据库版本({})高于当前应用支持的版本({})，请升级应用后再打开", db_,
                               app_);
        case ErrorKind::NotFound:
            return fmt::format("未找到: {}", message_);
        case ErrorKind::InvalidInput:
            return fmt::format("参数无效: {}", message_);
        case ErrorKind::Custom:
            return message_;
    }
    return message_;
}

// Wraps s in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b". Other characters, line breaks included, pass through unchanged.
static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string AppError::debug() const {
    switch (kind_) {
        case ErrorKind::Io:
            return fmt::format("Io({})", quoted(message_));
        case ErrorKind::Database:
            // Doubled braces are fmt's escape for literal ones; the code falls back to 0 when no
            // SQLite error is held.
            return fmt::format("Database(SqliteError {{ code: {}, message: {} }})",
                               sqlite_ ? sqlite_->code : 0, quoted(message_));
        case ErrorKind::Json:
            return fmt::format("Json({})", quoted(message_));
        case ErrorKind::Zip:
            return fmt::format("Zip({})", quoted(message_));
        case ErrorKind::SchemaTooNew:
            return fmt::format("SchemaTooNew {{ db: {}, app: {} }}", db_, app_);
        case ErrorKind::NotFound:
            return fmt::format("NotFound({})", quoted(message_));
        case ErrorKind::InvalidInput:
            return fmt::format("InvalidInput({})", quoted(message_));
        case ErrorKind::Custom:
            return fmt::format("Custom({})", quoted(message_));
    }
    return message_;
}

std::optional<std::string> AppError::source() const {
    switch (kind_) {
        case ErrorKind::Io:
        case ErrorKind::Database:
        case ErrorKind::Json:
        case ErrorKind::Zip:
            return message_;
        default:
            return std::nullopt;
    }
}

}  // namespace velmora
