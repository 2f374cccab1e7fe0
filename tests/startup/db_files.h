// Database files for the start-up tests: real databases of this program
// carrying a marker, damaged copies made by writing garbage over their first
// pages, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/mod.h"
#include "vl_core/sqlite.h"

namespace startup_test {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A database of this program at the current version whose app_config holds
// key "test.marker" = `marker`; closed again, so no -wal is left.
inline void make_app_db(const fs::path& p, const std::string& marker) {
    auto db = velmora::database::DbHandle::open(p.string());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    auto g = velmora::database::lock_conn(**db);
    auto r =
        g->conn().execute("INSERT INTO app_config (key, value) VALUES ('test.marker', ?1)", marker);
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Runs SQL on a plain connection (no settings, no migrations).
inline void raw_exec(const fs::path& p, const std::string& sql);

// An automatic backup as the backup code writes it (VACUUM INTO gives a file
// in rollback-journal mode).
inline void make_backup(const fs::path& p, const std::string& marker) {
    make_app_db(p, marker);
    raw_exec(p, "PRAGMA journal_mode = DELETE");
}

// A backup in WAL mode whose marker is only in its -wal file, as when the
// copy was taken while a writer had not checkpointed yet.
inline void make_backup_with_wal(const fs::path& p, const std::string& marker) {
    make_app_db(p, "main file only");
    auto conn = vl_core::sql::Connection::open(p.string(), vl_core::sql::kOpenReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_EQ(sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(conn->exec_batch("PRAGMA wal_autocheckpoint = 0").has_value());
    ASSERT_TRUE(conn->execute("UPDATE app_config SET value = ?1 WHERE key = 'test.marker'", marker)
                    .has_value());
}

inline void raw_exec(const fs::path& p, const std::string& sql) {
    auto conn = vl_core::sql::Connection::open(p.string(), vl_core::sql::kOpenReadWriteCreate);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto r = conn->exec_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

inline std::string marker_of(velmora::database::DbHandle& db) {
    auto g = velmora::database::lock_conn(db);
    auto v = g->conn().query_optional<std::string>(
        "SELECT value FROM app_config WHERE key = 'test.marker'");
    return v && *v ? **v : std::string("<none>");
}

// Overwrites `length` bytes from `offset` with a garbage pattern (seeded, so
// two damaged files can differ). From offset 0 SQLite no longer sees a
// database at all (SQLITE_NOTADB); from offset 100 the header survives and
// the schema page is malformed (SQLITE_CORRUPT).
inline void write_garbage(const fs::path& p, std::size_t offset, std::size_t length = 8192,
                          unsigned seed = 1) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(f.is_open()) << p;
    f.seekp(static_cast<std::streamoff>(offset));
    unsigned x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        f.put(static_cast<char>((x >> 16) & 0xff));
    }
}

// A damaged app database (the header overwritten).
inline void make_corrupt_db(const fs::path& p, unsigned seed = 1) {
    make_app_db(p, "damaged");
    write_garbage(p, 0, 8192, seed);
}

// Names in `dir` that contain `part`, sorted.
inline std::vector<std::string> names_with(const fs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (n.find(part) != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace startup_test
