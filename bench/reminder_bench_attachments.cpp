// The attachment half of the reminder benchmark: add_task_attachment_from_path
// of a 64 MiB file, invoked through the dispatcher like the UI does, beside
// `cp` of the same file, in one run. Each round runs both sides, the first
// side alternating, each into a fresh target (a new task's folder, a new
// name for cp); the written data is flushed to disk and removed between
// runs, outside the timing, so no run pays for another's writeback. The
// ratio is what the command adds over a plain copy (the task check, the
// name choice, the row).
//
// Usage: reminder_bench [--attachment-rounds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "reminder_bench.h"
#include "state/app_state.h"
#include "vl_core/log.h"

extern char** environ;

namespace reminder_bench {

namespace {

namespace fs = std::filesystem;
using namespace bench_support;

constexpr std::uint64_t kFileBytes = 64ull * 1024 * 1024;
constexpr int kDefaultRounds = 9;

int rounds_from(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--attachment-rounds") == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return kDefaultRounds;
}

void write_random_file(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 rng(20240501);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "create the source file");
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) word = rng();
        auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
        check(::write(fd, block.data(), n) == static_cast<ssize_t>(n), "write the source file");
        written += n;
    }
    ::fsync(fd);
    ::close(fd);
}

void run_cp(const fs::path& source, const fs::path& target) {
    std::string src = source.string(), dst = target.string();
    char* args[] = {const_cast<char*>("cp"), src.data(), dst.data(), nullptr};
    pid_t pid = 0;
    check(::posix_spawnp(&pid, "cp", nullptr, nullptr, args, environ) == 0, "start cp");
    int status = 0;
    check(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "cp failed");
}

}  // namespace

void attachment_copy_bench(int argc, char** argv) {
    vl_core::log::set_level(vl_core::log::Level::Warn);
    const int rounds = rounds_from(argc, argv);
    fs::path root = bench_support::make_temp_dir("vl-attach-bench");
    fs::path data_dir = root / "data";
    fs::path cp_dir = root / "cp";
    fs::create_directories(data_dir);
    fs::create_directories(cp_dir);
    fs::path source = root / "source.bin";
    write_random_file(source, kFileBytes);

    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = data_dir.string();
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open the database");
    state->db = std::move(*db);
    CommandBench bench(state);

    auto new_task = [&] {
        return bench.with_conn([](velmora::database::Connection& conn) {
            check(conn.execute("INSERT INTO tasks (title) VALUES ('bench')").has_value(), "task");
            return conn.last_insert_rowid();
        });
    };
    int copies = 0;
    double last_took = 0;  // the timed part of the last side's run
    auto add_side = [&]() -> fs::path {
        auto task = new_task();
        auto t0 = Clock::now();
        bench.invoke("add_task_attachment_from_path",
                     {{"taskId", task}, {"sourcePath", source.string()}});
        double took = seconds_since(t0);
        auto stored = data_dir / "vl_assets" / "task_files" / std::to_string(task) / "source.bin";
        check(fs::file_size(stored) == kFileBytes, "stored size");
        last_took = took;
        return stored;
    };
    auto cp_side = [&]() -> fs::path {
        auto target = cp_dir / ("copy-" + std::to_string(++copies) + ".bin");
        auto t0 = Clock::now();
        run_cp(source, target);
        last_took = seconds_since(t0);
        check(fs::file_size(target) == kFileBytes, "cp size");
        return target;
    };

    std::vector<double> add_times, cp_times;
    auto run = [&](auto& side, std::vector<double>* times) {
        bench_support::settle(root);
        fs::path written = side();
        if (times) times->push_back(last_took);
        fs::remove(written);
        bench_support::settle(root);
    };
    run(add_side, nullptr);  // warm-up: the code, the source in the page cache
    run(cp_side, nullptr);
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            run(add_side, &add_times);
            run(cp_side, &cp_times);
        } else {
            run(cp_side, &cp_times);
            run(add_side, &add_times);
        }
    }

    auto add = stats(add_times), cp = stats(cp_times);
    fmt::print("\nTask attachment from a path, {} MiB, {} rounds (p50 / p95 ms)\n",
               kFileBytes >> 20, rounds);
    fmt::print("{:<44} {} {} {:>6.2f}x  (goal within 1.30x)\n",
               "add_task_attachment_from_path vs cp", ms(add), ms(cp), add.p50 / cp.p50);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace reminder_bench
