// Helpers of the schema tests: a database file in a temporary folder, opened
// the way the program opens it, and short forms for the queries the tests run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "database/schema.h"
#include "test_support.h"
#include "vl_core/sqlite.h"

namespace schema_test {

using vl_core::sql::Connection;
namespace schema = velmora::database::schema;

inline Connection open_db(const std::string& path) {
    auto conn = velmora::database::open_configured(path);
    if (!conn) throw std::runtime_error("open failed: " + conn.error().debug());
    return std::move(*conn);
}

// A file in its own temporary folder, migrated to `version` (0 = untouched).
struct DbFile {
    test_support::TempDir dir;
    std::string path = dir.file("app.db");
    Connection conn = open_db(path);

    explicit DbFile(std::int32_t version = 0) {
        if (version > 0) migrate_to(version);
    }
    void migrate_to(std::int32_t version) {
        auto r = schema::migrate_to(conn, version);
        if (!r) throw std::runtime_error("migrate_to failed: " + r.error().debug());
        EXPECT_EQ(user_version(), version);
    }
    void migrate() {
        auto r = schema::migrate(conn);
        if (!r) throw std::runtime_error("migrate failed: " + r.error().debug());
    }
    void reopen() {
        conn = Connection();
        conn = open_db(path);
    }
    std::int32_t user_version() { return *schema::read_user_version(conn); }

    void exec(const std::string& sql) {
        auto r = conn.exec_batch(sql);
        if (!r) throw std::runtime_error("exec failed: " + r.error().message + "\n" + sql);
    }
    std::int64_t count(const std::string& sql) {
        auto r = conn.query_value<std::int64_t>(sql);
        if (!r) throw std::runtime_error("count failed: " + r.error().message + "\n" + sql);
        return *r;
    }
    // Cells of the first column as text, whatever their storage class.
    std::vector<std::optional<std::string>> cells(const std::string& sql) {
        std::vector<std::optional<std::string>> out;
        auto r =
            conn.for_each_row(sql, [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                if (row.column_type(0) == SQLITE_NULL)
                    out.emplace_back();
                else
                    out.emplace_back(std::string(row.column_bytes(0)));
                return {};
            });
        if (!r) throw std::runtime_error("query failed: " + r.error().message + "\n" + sql);
        return out;
    }
    // The first cell; none for NULL or no row.
    std::optional<std::string> text(const std::string& sql) {
        auto all = cells(sql);
        return all.empty() ? std::nullopt : all.front();
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        for (auto& v : cells(sql)) out.push_back(v.value_or("<NULL>"));
        return out;
    }
    bool has_object(const std::string& name) {
        return count("SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'") == 1;
    }
    std::vector<std::string> columns(const std::string& table) {
        return strings("SELECT name FROM pragma_table_xinfo('" + table + "')");
    }
};

// Messages of the schema runner's log target, in order.
inline std::vector<std::string> schema_messages(const test_support::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.target == schema::kLogTarget) out.push_back(line.message);
    }
    return out;
}

// A random identifier as the program makes them: 36 characters, version 4,
// RFC 4122 variant, lower-case hexadecimal.
inline bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

}  // namespace schema_test
