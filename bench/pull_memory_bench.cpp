// Peak memory of a pull that brings one large note (100 MiB by default) from
// a local folder, beside `cp` of the same note file and beside the same pull
// without the large note: a pull that creates the note (as the library call
// and as the `sync_v1_pull` command through the program's dispatcher, the way
// the window calls it) and one that overwrites it with a new version. Each
// side runs in a process of its own and reports its own peak resident size
// (VmHWM; for the overwrite, from after the first pull; for cp, ru_maxrss);
// the sides alternate, `rounds` times, and the medians are shown.
//
//   pull_memory_bench [MiB] [rounds]
//
// MiB is 100 and rounds 3 by default. `pull_memory_bench --stores DIR [MiB]`
// only builds the stores in DIR, for a heap profiler to run a side on:
// `--library STORE DEVICE PEAK`, `--overwrite STORE NEW_STORE DEVICE PEAK`.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "bench_support.h"
#include "command_invoker.h"
#include "database/mod.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"
#include "state/app_state.h"
#include "test_app_handle.h"
#include "util/hash.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::write_file;
using bench_support::median;

// A note's body of about `bytes` bytes as people write them: paragraphs of
// English words and Chinese sentences, a heading now and then, a wiki link
// every few paragraphs.
std::string realistic_body(std::size_t bytes, std::mt19937& rng) {
    static const std::vector<std::string> words = {
        "the",     "meeting",  "notes",  "project", "plan",   "review", "draft",  "idea",
        "weekly",  "summary",  "design", "budget",  "travel", "garden", "recipe", "reading",
        "chapter", "question", "answer", "release", "memory", "speed",  "sync",   "folder"};
    static const std::vector<std::string> sentences = {"今天下午和团队讨论了下一季度的计划。",
                                                       "这本书的第三章讲的是记忆的方法。",
                                                       "周末去公园散步，天气很好。",
                                                       "把会议记录整理成待办事项。",
                                                       "这个想法还需要再想一想。",
                                                       "同步之后所有设备上的笔记都一样。"};
    std::string out;
    out.reserve(bytes + 1024);
    std::size_t paragraph = 0;
    while (out.size() < bytes) {
        if (paragraph % 40 == 0) out += fmt::format("## Section {}\n\n", paragraph / 40);
        for (int i = 0; i < 12; ++i) {
            out += words[rng() % words.size()];
            out += ' ';
        }
        out += sentences[rng() % sentences.size()];
        if (paragraph % 7 == 0) out += fmt::format(" See [[Topic {}]].", rng() % 500);
        out += "\n\n";
        ++paragraph;
    }
    return out;
}

sv::manifest::ManifestEntry note_entry(const std::string& stable_id, const std::string& title,
                                       const std::string& body, int version = 1) {
    sv::manifest::ManifestEntry e;
    e.stable_id = stable_id;
    e.title = title;
    e.content_hash =
        sv::content_sync::note_hash_v2(title, false, velmora::util::sha256_hex(body), std::nullopt);
    e.updated_at = fmt::format("2024-05-0{} 09:00:00", version + 1);
    e.created_at = "2024-05-01 09:00:00";
    e.remote_path = "notes/" + stable_id + ".md";
    e.folder_path = "Bench";
    e.tags = std::vector<std::string>{"bench"};
    return e;
}

// A store of twenty small notes and, when `large_bytes` is not 0, one large
// note, whose body a later `version` changes; the large note's file path.
fs::path build_store(const fs::path& root, std::size_t large_bytes, int version = 1) {
    std::mt19937 rng(7);
    sv::manifest::SyncManifestV1 m;
    m.app_version = "bench";
    m.device = "bench";
    m.generated_at = "2024-05-02 08:00:00";
    m.hash_algo = "v2";
    fs::path large_file;
    for (int i = 0; i < 20; ++i) {
        const std::string id = bench_support::random_uuid(rng);
        const std::string title = fmt::format("Note {}", i);
        const std::string body = realistic_body(4096, rng);
        auto e = note_entry(id, title, body);
        write_file(root / e.remote_path, sv::note_md::note_file_text(title, body));
        m.entries.push_back(std::move(e));
    }
    if (large_bytes > 0) {
        const std::string id = bench_support::random_uuid(rng);
        std::mt19937 bodies(100 + version);
        const std::string body = realistic_body(large_bytes, bodies);
        auto e = note_entry(id, "Large note", body, version);
        large_file = root / e.remote_path;
        write_file(large_file, sv::note_md::note_file_text(e.title, body));
        m.entries.push_back(std::move(e));
    }
    write_file(root / "manifest.json",
               sv::manifest::serialize_manifest(m, sv::manifest::ManifestForm::Pretty));
    return large_file;
}

std::unique_ptr<velmora::database::DbHandle> open_db(const fs::path& dir) {
    fs::create_directories(dir);
    auto db = velmora::database::DbHandle::open((dir / "app.db").string());
    check(db.has_value(), "open database");
    return std::move(*db);
}

// ---- the children ---------------------------------------------------------------------

// VmHWM, and the resident size the measured part began with.
void report_peak(const fs::path& file, double start = 0) {
    std::ofstream(file) << bench_support::peak_memory_mib() << ' ' << start;
}

// VmRSS of /proc/self/status in MiB.
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

sv::SyncPullResult library_pull(velmora::database::DbHandle& db, const fs::path& store,
                                const fs::path& device) {
    sv::LocalBackend backend(store.string());
    const sv::PullContext ctx{.db = db,
                              .backend_id = 1,
                              .backend = backend,
                              .app_version = "bench",
                              .device_name = "bench",
                              .data_dir = device,
                              .conflict_dir = device / "conflicts",
                              .events = nullptr,
                              .allow_mass_delete = false};
    auto r = sv::pull::pull(ctx);
    check(r.has_value(), r ? "" : r.error().display());
    check(r->errors.empty(), r->errors.empty() ? "" : r->errors.front());
    return std::move(*r);
}

// The pull of `store` into a new device; with `then`, the pull of that
// store after it, whose peak alone is reported.
void child_library_pull(const fs::path& store, const fs::path& device, const fs::path& peak,
                        const std::optional<fs::path>& then = std::nullopt) {
    auto db = open_db(device);
    {
        auto guard = velmora::database::lock_conn(*db);
        check(guard && (*guard)
                           ->execute("INSERT INTO sync_backends (id, kind, name) VALUES "
                                     "(1, 'local', 'b')")
                           .has_value(),
              "backend row");
    }
    library_pull(*db, store, device);
    double start = 0;
    if (then) {
        bench_support::reset_peak_memory();
        start = resident_mib();
        check(library_pull(*db, *then, device).downloaded == 1, "one note overwritten");
    }
    report_peak(peak, start);
}

void child_command_pull(const fs::path& store, const fs::path& device, const fs::path& peak) {
    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = device.string();
    state->db = open_db(device);
    test_support::TestAppHandle app;
    test_support::CommandInvoker invoker;
    invoker.states().manage(state);
    invoker.set_app(&app);
    const nlohmann::json input = {{"kind", "local"},
                                  {"name", "bench"},
                                  {"configJson", nlohmann::json{{"path", store.string()}}.dump()},
                                  {"enabled", true}};
    auto created = invoker.call("sync_v1_create_backend", {{"input", input}});
    check(created.answered_once() && created.answer().ok, "sync_v1_create_backend");
    const std::int64_t id = created.answer().value().get<std::int64_t>();
    auto pulled = invoker.call("sync_v1_pull", {{"id", id}});
    check(pulled.answered_once() && pulled.answer().ok,
          pulled.answered_once() ? pulled.answer().json_text : "no answer");
    auto result = pulled.answer().value();
    check(result["errors"].empty(), result["errors"].dump());
    report_peak(peak);
}

// ---- the parent -----------------------------------------------------------------------

// Runs `argv` to its end; its peak resident size in MiB: what it wrote to
// `reported`, when given, else its ru_maxrss.
double peak_mib(const std::vector<std::string>& argv,
                const std::optional<fs::path>& reported = std::nullopt, double* start = nullptr) {
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    check(::wait4(pid, &status, 0, &usage) == pid, "wait4");
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          fmt::format("{} failed ({})", argv[0], status));
    if (reported) {
        double mib = 0, began = 0;
        std::ifstream(*reported) >> mib >> began;
        if (start) *start = began;
        check(mib > 0, "no peak reported");
        return mib;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 5 && mode == "--library") {
        child_library_pull(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (argc == 6 && mode == "--overwrite") {
        child_library_pull(argv[2], argv[4], argv[5], fs::path(argv[3]));
        return 0;
    }
    if (argc == 5 && mode == "--command") {
        child_command_pull(argv[2], argv[3], argv[4]);
        return 0;
    }
    if ((argc == 3 || argc == 4) && mode == "--stores") {
        const std::size_t mib = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 100;
        build_store(fs::path(argv[2]) / "store-large", mib << 20);
        build_store(fs::path(argv[2]) / "store-large-v2", mib << 20, 2);
        build_store(fs::path(argv[2]) / "store-small", 0);
        return 0;
    }
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const fs::path work = bench_support::make_temp_dir("pull-memory-bench");
    const fs::path large_store = work / "store-large";
    const fs::path small_store = work / "store-small";
    const fs::path new_version = work / "store-large-v2";
    const fs::path large_file = build_store(large_store, mib << 20);
    build_store(new_version, mib << 20, 2);
    build_store(small_store, 0);
    const double file_mib = static_cast<double>(fs::file_size(large_file)) / (1 << 20);
    fmt::print("pull of one {:.1f} MiB note (and 20 small ones) from a local folder, {} rounds\n",
               file_mib, rounds);

    std::vector<double> cp, small_library, library, command, overwrite, overwrite_growth;
    for (int round = 0; round < rounds; ++round) {
        const fs::path r = work / fmt::format("round{}", round);
        fs::create_directories(r);
        const fs::path peak = r / "peak";
        auto run = [&](const std::string& mode, const std::vector<fs::path>& stores,
                       const std::string& device, double* start = nullptr) {
            std::vector<std::string> argv = {self, mode};
            for (const auto& store : stores) argv.push_back(store.string());
            argv.push_back((r / device).string());
            argv.push_back(peak.string());
            return peak_mib(argv, peak, start);
        };
        cp.push_back(peak_mib({"cp", large_file.string(), (r / "copy.md").string()}));
        small_library.push_back(run("--library", {small_store}, "small"));
        library.push_back(run("--library", {large_store}, "library"));
        command.push_back(run("--command", {large_store}, "command"));
        double start = 0;
        overwrite.push_back(run("--overwrite", {large_store, new_version}, "overwrite", &start));
        overwrite_growth.push_back(overwrite.back() - start);
        fs::remove_all(r);
    }
    const double base = median(small_library);
    auto row = [&](const std::string& what, double peak, bool note_cost) {
        if (note_cost)
            fmt::print(
                "  {:<44} {:8.1f} MiB  (+{:.1f} MiB over the pull without it, {:.2f}x the "
                "note)\n",
                what, peak, peak - base, (peak - base) / file_mib);
        else
            fmt::print("  {:<44} {:8.1f} MiB\n", what, peak);
    };
    row("cp of the note file", median(cp), false);
    row("pull without the large note (library call)", base, false);
    row("pull with it (library call)", median(library), true);
    row("pull with it (sync_v1_pull command)", median(command), true);
    const double growth = median(overwrite_growth);
    fmt::print(
        "  {:<44} {:8.1f} MiB  (+{:.1f} MiB over the device's size after the first pull, {:.2f}x "
        "the note)\n",
        "then the pull of its new version (library)", median(overwrite), growth, growth / file_mib);
    fs::remove_all(work);
    return 0;
}
