// A test fixture holding a fresh database file in a temporary folder, opened
// through DbHandle (so at the current schema version), with small helpers to
// run SQL on the main connection and to poison its lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "database/mod.h"
#include "test_support.h"

namespace test_support {

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        db_ = std::move(*opened);
    }

    // Runs one statement on the main connection and returns the last row id.
    template <class... A>
    std::int64_t exec(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*db_);
        EXPECT_TRUE(g.has_value());
        auto r = (*g)->execute(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return (*g)->last_insert_rowid();
    }

    // The first column of the first row of a query.
    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*db_);
        auto r = (*g)->query_value<T>(sql, args...);
        EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
        return r.value_or(T{});
    }

    // A holder that fails while holding the connection poisons its lock.
    void poison() {
        try {
            auto g = velmora::database::lock_conn(*db_);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
    }

    TempDir dir_;
    std::unique_ptr<velmora::database::DbHandle> db_;
};

}  // namespace test_support
