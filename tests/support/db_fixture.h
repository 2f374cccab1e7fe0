// A test fixture holding a fresh database file in a temporary folder, opened
// through DbHandle (so at the current schema version), with small helpers to
// run SQL on the main connection and to poison its lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "database/mod.h"
#include "db_helpers.h"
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
        return exec_sql(*db_, sql, args...);
    }

    // The first column of the first row of a query.
    template <class T, class... A>
    T value(const std::string& sql, const A&... args) {
        return query_value<T>(*db_, sql, args...);
    }

    // A holder that fails while holding the connection poisons its lock.
    void poison() { poison_lock(*db_); }

    TempDir dir_;
    std::unique_ptr<velmora::database::DbHandle> db_;
};

}  // namespace test_support
