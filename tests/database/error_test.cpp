#include "error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using velmora::AppError;

TEST(AppError, DisplayTextsOfEveryKind) {
    auto conn = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    auto missing = conn->prepare("SELECT * FROM nowhere");
    ASSERT_FALSE(missing.has_value());

    struct Case {
        AppError error;
        std::string display;
    } cases[] = {
        {AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "IO 错误: No such file or directory"},
        {AppError(missing.error()), "数据库错误: no such table: nowhere"},
        {AppError::json("expected value at line 1 column 1"),
         "JSON 解析错误: expected value at line 1 column 1"},
        {AppError::zip("invalid archive"), "ZIP 错误: invalid archive"},
        {AppError::schema_too_new(80, 73),
         "数据库版本(80)高于当前应用支持的版本(73)，请升级应用后再打开"},
        {AppError::not_found(fmt::format("笔记 {} 不存在", 7)), "未找到: 笔记 7 不存在"},
        {AppError::invalid_input("配置键不能为空"), "参数无效: 配置键不能为空"},
        {AppError::custom("just this"), "just this"},
        {AppError::poisoned_lock(), "poisoned lock: another task failed inside"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
}

TEST(AppError, SourceAndDebugForms) {
    auto conn = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
    auto missing = conn->prepare("SELECT * FROM nowhere");
    AppError db(missing.error());
    ASSERT_TRUE(db.source().has_value());
    EXPECT_EQ(*db.source(), "no such table: nowhere");
    ASSERT_TRUE(db.sqlite().has_value());
    EXPECT_EQ(db.sqlite()->primary_code(), SQLITE_ERROR);

    EXPECT_FALSE(AppError::invalid_input("x").source().has_value());
    EXPECT_FALSE(AppError::schema_too_new(74, 73).source().has_value());
    EXPECT_EQ(AppError::schema_too_new(74, 73).debug(), "SchemaTooNew { db: 74, app: 73 }");
    EXPECT_EQ(AppError::not_found("a \"b\"").debug(), "NotFound(\"a \\\"b\\\"\")");
}

// Errors pass up through TRY with the implicit SQLite conversion.
velmora::Result<int> failing_query(vl_core::sql::Connection& conn) {
    auto v = TRY(conn.query_value<std::int64_t>("SELECT x FROM nowhere"));
    return static_cast<int>(v);
}

TEST(AppError, TryPropagatesSqliteErrorsAsDatabase) {
    auto conn = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
    auto r = failing_query(*conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Database);
}

}  // namespace
