// Helpers of the data-directory tests: what the splash window received, and
// small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording_events.h"
#include "test_support.h"

namespace datadir_test {

// The payloads the splash window received, in order, and their phases.
inline std::vector<nlohmann::ordered_json> payloads(const test_support::RecordingEvents& sink) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : sink.all()) out.push_back(e.payload);
    return out;
}

// Each payload must hold a string under "phase". The lookup goes through a const object, where a
// missing key has no defined result, and get throws for a value of another type.
inline std::vector<std::string> phases(const test_support::RecordingEvents& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.all()) out.push_back(e.payload["phase"].get<std::string>());
    return out;
}

using test_support::read_file;
using test_support::write_file;

// The names are sorted because directory iteration has no fixed order, which lets tests compare
// whole lists. A folder that can't be opened gives an empty list, the same as an empty folder.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A raw SQLite connection for building fixture databases.
class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path) {
        // sqlite3_open creates a missing file, so a mistyped path shows up as missing tables and
        // not as a failed open.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    void exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    std::int64_t count(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        // Stays -1 when the statement doesn't compile or gives no row, which keeps a failed query
        // apart from a count of 0.
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
        // Finalizing null does nothing, so this also covers a failed prepare.
        sqlite3_finalize(stmt);
        return n;
    }
    sqlite3* raw() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace datadir_test
