// Fixtures of the import tests: application databases made by the program's
// own schema code, a listing of a data folder to compare byte for byte, and
// file operations that fail at one chosen step.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/mod.h"
#include "services/sync_file_ops.h"
#include "test_support.h"

namespace import_test {

namespace fs = std::filesystem;

// A database of this program at `path` holding one note per title.
inline void make_app_db(const fs::path& path, const std::vector<std::string>& titles) {
    auto db = velmora::database::DbHandle::open(path.string());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    auto conn = velmora::database::lock_conn(**db);
    ASSERT_TRUE(conn.has_value());
    for (const auto& t : titles)
        ASSERT_TRUE((*conn)->execute("INSERT INTO notes(title) VALUES (?1)", t));
}

// The note titles of the database at `path`, in id order ("<error>" when unreadable).
inline std::vector<std::string> note_titles(const fs::path& path) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"<error>"};
    }
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title FROM notes ORDER BY id", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        out.push_back("<error>");
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Every entry below `dir`: files with their bytes, folders as "<dir>".
inline std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = fs::relative(it->path(), dir).generic_string();
        out[rel] = it->is_directory() ? "<dir>" : test_support::read_file(it->path());
    }
    return out;
}

// The names at the top of `dir`, sorted.
inline std::vector<std::string> top_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The names that come into being at the top of `dirs` (made there or moved
// there) while `run` runs, each digit written "#" (time stamps differ).
inline std::set<std::string> names_made(const std::vector<fs::path>& dirs,
                                        const std::function<void()>& run) {
    std::set<std::string> names;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (const auto& dir : dirs)
        EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    run();
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            EXPECT_FALSE(event->mask & IN_Q_OVERFLOW);
            if (event->len > 0) {
                std::string name = event->name;
                for (char& c : name)
                    if (c >= '0' && c <= '9') c = '#';
                names.insert(name);
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    return names;
}

// Fails the `nth` (1-based) call of operation `op` whose path (the first
// one) ends with `suffix`; every other call does the real thing.
class FailingOps : public velmora::services::sync::FileOps {
  public:
    FailingOps(std::string op, std::string suffix, int nth = 1)
        : op_(std::move(op)), suffix_(std::move(suffix)), nth_(nth) {}

    std::error_code create_directories(const fs::path& p) override {
        return hit("create_directories", p) ? eio() : FileOps::create_directories(p);
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        return hit("rename", from) ? eio() : FileOps::rename(from, to);
    }
    std::error_code remove(const fs::path& p) override {
        return hit("remove", p) ? eio() : FileOps::remove(p);
    }
    std::error_code remove_all(const fs::path& p) override {
        return hit("remove_all", p) ? eio() : FileOps::remove_all(p);
    }
    std::error_code copy_file(const fs::path& from, const fs::path& to) override {
        return hit("copy_file", from) ? eio() : FileOps::copy_file(from, to);
    }
    velmora::Result<void> vacuum_copy(const fs::path& db, const fs::path& target) override {
        if (hit("vacuum_copy", db)) return velmora::fail(velmora::AppError::io(eio()));
        return FileOps::vacuum_copy(db, target);
    }
    velmora::Result<void> copy_database(sqlite3* source, sqlite3* target) override {
        if (hit("copy_database", sqlite3_db_filename(target, "main")))
            return velmora::fail(velmora::AppError::io(eio()));
        return FileOps::copy_database(source, target);
    }

    int hits() const { return hits_; }

  private:
    static std::error_code eio() { return std::make_error_code(std::errc::io_error); }
    bool hit(std::string_view op, const fs::path& p) {
        if (op != op_ || !p.string().ends_with(suffix_)) return false;
        return ++hits_ == nth_;
    }
    std::string op_, suffix_;
    int nth_;
    int hits_ = 0;
};

}  // namespace import_test
