// Small helpers over a database handle for tests: run SQL on its main
// connection, read one value, and poison its lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "database/mod.h"

namespace test_support {

// Runs one statement on the main connection and returns the last row id.
template <class... A>
std::int64_t exec_sql(velmora::database::DbHandle& db, const std::string& sql, const A&... args) {
    auto g = velmora::database::lock_conn(db);
    EXPECT_TRUE(g.has_value());
    if (!g) return 0;
    auto r = (*g)->execute(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    return (*g)->last_insert_rowid();
}

// The first column of the first row of a query.
template <class T, class... A>
T query_value(velmora::database::DbHandle& db, const std::string& sql, const A&... args) {
    auto g = velmora::database::lock_conn(db);
    auto r = (*g)->query_value<T>(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    return r.value_or(T{});
}

// A holder that fails while holding the connection poisons its lock.
inline void poison_lock(velmora::database::DbHandle& db) {
    try {
        auto g = velmora::database::lock_conn(db);
        throw std::runtime_error("task failed while holding the connection");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace test_support
