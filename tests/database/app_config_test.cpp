// The settings table functions on a real database file.
#include "database/app_config.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace cfg = velmora::database::app_config;
using velmora::database::app_config::delete_config_key;

namespace {

class AppConfigDb : public test_support::DbTest {};

TEST_F(AppConfigDb, UpsertKeepsCreatedAtAndStampsUpdatedAt) {
    EXPECT_EQ(cfg::get_value(*db_, "never.written").value(), std::nullopt);

    ASSERT_TRUE(cfg::set_value(*db_, "k", "one"));
    EXPECT_EQ(cfg::get_value(*db_, "k").value(), "one");
    exec(
        "UPDATE app_config SET created_at = '2000-01-01 00:00:00', "
        "updated_at = '2000-01-01 00:00:00' WHERE key = 'k'");

    ASSERT_TRUE(cfg::set_value(*db_, "k", "two"));
    EXPECT_EQ(cfg::get_value(*db_, "k").value(), "two");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM app_config WHERE key = 'k'"), 1);
    EXPECT_EQ(value<std::string>("SELECT created_at FROM app_config WHERE key = 'k'"),
              "2000-01-01 00:00:00");
    // Local time of the second write, in SQLite's own form.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                  "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' AND abs(julianday(updated_at) - "
                  "julianday('now', 'localtime')) < 0.001 FROM app_config WHERE key = 'k'"),
              1);
}

TEST_F(AppConfigDb, KeysAreNotInterpreted) {
    // An empty key is stored like any other at this level; keys compare byte
    // for byte.
    ASSERT_TRUE(cfg::set_value(*db_, "", "empty key"));
    ASSERT_TRUE(cfg::set_value(*db_, "Key", "upper"));
    ASSERT_TRUE(cfg::set_value(*db_, "key", ""));
    EXPECT_EQ(cfg::get_value(*db_, "").value(), "empty key");
    EXPECT_EQ(cfg::get_value(*db_, "Key").value(), "upper");
    EXPECT_EQ(cfg::get_value(*db_, "key").value(), "");
    EXPECT_EQ(cfg::get_value(*db_, "key ").value(), std::nullopt);
}

TEST_F(AppConfigDb, DeleteTellsWhetherARowWentAway) {
    ASSERT_TRUE(cfg::set_value(*db_, "gone", "x"));
    EXPECT_TRUE(delete_config_key(*db_, "gone").value());
    EXPECT_FALSE(delete_config_key(*db_, "gone").value());
    EXPECT_EQ(cfg::get_value(*db_, "gone").value(), std::nullopt);
}

TEST_F(AppConfigDb, PoisonedConnectionAndSqliteFailures) {
    exec(
        "CREATE TRIGGER no_writes BEFORE INSERT ON app_config BEGIN "
        "SELECT RAISE(ABORT, 'settings are read-only'); END");
    auto refused = cfg::set_value(*db_, "k", "v");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "数据库错误: settings are read-only");

    poison();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(cfg::get_value(*db_, "k").error().display(), poisoned);
    EXPECT_EQ(cfg::set_value(*db_, "k", "v").error().display(), poisoned);
    EXPECT_EQ(delete_config_key(*db_, "k").error().display(), poisoned);
}

}  // namespace
