// Timing and report helpers shared by the benchmarks: a stopwatch, medians
// and percentiles, rounds that alternate the compared sides, a command
// invoker that waits for each answer, and statements stepped to their end.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "database/mod.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "state/runtime.h"

extern char** environ;

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Writes `bytes` to `path`, its folders first; throws when the write fails.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    check(out.good(), "write " + path.string());
}

// A fresh folder under the temporary directory, named from `prefix`.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
}

// A version-4 identity in the form the program writes (lower-case, 8-4-4-4-12),
// drawn from the bench's own random source so every run builds the same data.
inline std::string random_uuid(std::mt19937& rng) {
    std::string id;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
        unsigned digit = rng() % 16;
        if (i == 12) digit = 4;
        if (i == 16) digit = 8 + digit % 4;
        id.push_back("0123456789abcdef"[digit]);
    }
    return id;
}

// Flushes the file system's dirty data, so the next run starts clean.
inline void settle(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Resets the process's peak resident size, so the next reading is that of
// what runs after it (Linux 4.0 and later).
inline void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM of /proc/self/status in MiB.
inline double peak_memory_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Runs a command line, its output dropped, and returns its seconds; throws
// when it fails.
inline double time_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
    int status = 0;
    waitpid(pid, &status, 0);
    double took = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    return took;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Stats {
    double p50 = 0, p95 = 0;
};

inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    };
    return {at(0.50), at(0.95)};
}

// Runs the sides in turn, one call each per round, so that none profits
// from running after the others, after one warm-up call each (the page
// cache and the code); as many rounds as the budget allows (at least 5, at
// most 41).
inline std::vector<Stats> measure(const std::vector<std::function<void()>>& sides, double budget) {
    std::vector<std::vector<double>> times(sides.size());
    for (const auto& side : sides) side();
    auto t0 = Clock::now();
    for (int round = 0; round < 41; ++round) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            auto t = Clock::now();
            sides[s]();
            times[s].push_back(seconds_since(t));
        }
        if (round >= 4 && seconds_since(t0) > budget) break;
    }
    std::vector<Stats> out;
    for (auto& t : times) out.push_back(stats(t));
    return out;
}

// p50 and p95 in milliseconds, each `width` wide.
inline std::string ms(const Stats& s, int width = 8) {
    return fmt::format("{:{}.2f} /{:{}.2f}", s.p50 * 1e3, width, s.p95 * 1e3, width);
}

// One report line: the command's and the direct statement's times and
// their ratio.
inline void print_row(const std::string& what, long count, const Stats& cmd, const Stats& direct,
                      int count_width = 6, int time_width = 8) {
    fmt::print("{:<44} {:>{}} {} {} {:>6.2f}x\n", what, count, count_width, ms(cmd, time_width),
               ms(direct, time_width), cmd.p50 / direct.p50);
}

// Steps the statement to its end, copying every cell as a consumer would;
// the number of rows. `param`, when not negative, is bound to ?1.
inline long step_all(sqlite3* db, const std::string& sql, std::int64_t param = -1) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) ==
              SQLITE_OK,
          sqlite3_errmsg(db));
    if (param >= 0) sqlite3_bind_int64(stmt, 1, param);
    long rows = 0;
    std::string cell;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
            const auto* p = sqlite3_column_text(stmt, c);
            if (p) cell.assign(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, c));
        }
        ++rows;
    }
    sqlite3_finalize(stmt);
    check(rc == SQLITE_DONE, "step");
    return rows;
}

// The program's command table over an application state, invoked the way
// the UI does, beside the connection its commands use.
class CommandBench {
  public:
    explicit CommandBench(std::shared_ptr<velmora::state::AppState> app)
        : app_(std::move(app)), dispatcher_(runtime_) {
        states_.manage(app_);
    }

    // One invocation through the dispatcher, waiting for its answer; the
    // answer's size.
    std::size_t invoke(const std::string& name,
                       const nlohmann::json& payload = nlohmann::json::object()) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, ok = false;
        std::size_t size = 0;
        velmora::commands::Invocation inv;
        inv.command = name;
        inv.payload = payload;
        inv.window_label = "main";
        inv.states = &states_;
        inv.reply = [&](bool success, std::string text) {
            std::lock_guard lock(m);
            ok = success;
            size = text.size();
            done = true;
            cv.notify_one();
        };
        check(dispatcher_.dispatch_command(std::move(inv)), name + " is not a command");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        check(ok, name + " failed");
        return size;
    }

    // Runs `f` with the connection the commands use, under its lock.
    template <class F>
    auto with_conn(F f) {
        auto guard = velmora::database::lock_conn(*app_->db);
        check(guard.has_value(), "lock");
        return f(guard->conn());
    }
    // The same with the raw SQLite handle.
    template <class F>
    auto with_db(F f) {
        return with_conn([&](velmora::database::Connection& conn) { return f(conn.raw()); });
    }

  private:
    std::shared_ptr<velmora::state::AppState> app_;
    velmora::state::Runtime runtime_;
    velmora::state::StateRegistry states_;
    velmora::commands::Dispatcher dispatcher_;
};

}  // namespace bench_support
