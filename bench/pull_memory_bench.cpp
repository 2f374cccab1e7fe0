// Peak memory of a pull that brings one large note (100 MiB by default) from
// a local folder, for each kind of bytes a note file may hold: valid UTF-8,
// valid UTF-8 whose last character is cut, and the same text in GBK (the
// last two are stored with each invalid sequence replaced by U+FFFD). Beside
// `cp` of the same note file and beside the same pull without the large
// note: a pull that creates the note as the library call, the same pull
// through the `sync_v1_pull` command of a running program with its
// background tasks (bench/program_host.h; its peak includes the side index
// and everything else the program does with the note until the side index
// has caught up), and a library pull that overwrites the note with a new
// version. Each side runs in a process of its own and reports its own peak
// resident size (VmHWM; for the overwrite, from after the first pull; for
// cp, ru_maxrss as GNU time reads it); the sides alternate, `rounds` times,
// and the medians are shown.
//
//   pull_memory_bench [MiB] [rounds] [kinds]
//
// MiB is 100, rounds 3 and kinds "valid,cut,gbk" by default.
// `pull_memory_bench --stores DIR [MiB] [kind]` only builds the stores in
// DIR, for a heap profiler to run a side on: `--library STORE DEVICE PEAK`,
// `--overwrite STORE NEW_STORE DEVICE PEAK`, `--program STORE DEVICE PEAK`.
#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "bench_support.h"
#include "database/mod.h"
#include "program_host.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/note_md.h"
#include "services/sync_v1/pull.h"
#include "util/hash.h"

namespace {

namespace fs = std::filesystem;
namespace sv = velmora::services::sync_v1;
using bench_support::check;
using bench_support::write_file;
using bench_support::median;

// The bytes of the large note's file.
enum class Kind {
    // Valid UTF-8.
    Valid,
    // Valid UTF-8 but for its last character, of which a byte is missing.
    Cut,
    // The same text in GBK.
    Gbk,
};

std::optional<Kind> kind_named(std::string_view name) {
    if (name == "valid") return Kind::Valid;
    if (name == "cut") return Kind::Cut;
    if (name == "gbk") return Kind::Gbk;
    return std::nullopt;
}

std::string_view name_of(Kind kind) {
    switch (kind) {
        case Kind::Valid:
            return "valid";
        case Kind::Cut:
            return "cut";
        case Kind::Gbk:
            return "gbk";
    }
    return "";
}

std::string_view described(Kind kind) {
    switch (kind) {
        case Kind::Valid:
            return "valid UTF-8";
        case Kind::Cut:
            return "UTF-8 with its last character cut";
        case Kind::Gbk:
            return "GBK";
    }
    return "";
}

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

// `text` (UTF-8) in GBK.
std::string to_gbk(const std::string& text) {
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    check(cd != reinterpret_cast<iconv_t>(-1), "iconv_open GBK");
    std::string out(text.size(), '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &to, &out_left);
    ::iconv_close(cd);
    check(r != static_cast<std::size_t>(-1) && in_left == 0, "the text has no GBK form");
    out.resize(out.size() - out_left);
    return out;
}

sv::manifest::ManifestEntry note_entry(const std::string& stable_id, const std::string& title,
                                       const std::string& body_hash, int version = 1) {
    sv::manifest::ManifestEntry e;
    e.stable_id = stable_id;
    e.title = title;
    e.content_hash = sv::content_sync::note_hash_v2(title, false, body_hash, std::nullopt);
    e.updated_at = fmt::format("2024-05-0{} 09:00:00", version + 1);
    e.created_at = "2024-05-01 09:00:00";
    e.remote_path = "notes/" + stable_id + ".md";
    e.folder_path = "Bench";
    e.tags = std::vector<std::string>{"bench"};
    return e;
}

// A store of twenty small notes and, when `large_bytes` is not 0, one large
// note of that kind, whose body a later `version` changes; the large note's
// file path. The manifest's hash of the large note is that of the text the
// pull stores.
fs::path build_store(const fs::path& root, std::size_t large_bytes, Kind kind, int version = 1) {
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
        auto e = note_entry(id, title, velmora::util::sha256_hex(body));
        write_file(root / e.remote_path, sv::note_md::note_file_text(title, body));
        m.entries.push_back(std::move(e));
    }
    if (large_bytes > 0) {
        const std::string id = bench_support::random_uuid(rng);
        const std::string title = "Large note";
        std::mt19937 bodies(100 + version);
        std::string body = realistic_body(large_bytes, bodies);
        std::string file, stored_hash;
        switch (kind) {
            case Kind::Valid:
                stored_hash = velmora::util::sha256_hex(body);
                file = sv::note_md::note_file_text(title, body);
                break;
            case Kind::Cut:
                // "记" without its last byte, stored as U+FFFD.
                stored_hash = velmora::util::sha256_hex(body + "\xEF\xBF\xBD");
                body += "\xE8\xAE";
                file = sv::note_md::note_file_text(title, body);
                break;
            case Kind::Gbk: {
                file = to_gbk(sv::note_md::note_file_text(title, body));
                std::string().swap(body);
                const std::string text = sv::note_text_from_bytes(std::string_view(file));
                stored_hash =
                    velmora::util::sha256_hex(sv::note_md::note_parts(text, title).body(text));
                break;
            }
        }
        auto e = note_entry(id, title, stored_hash, version);
        large_file = root / e.remote_path;
        write_file(large_file, file);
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

// The pull as the window asks for it, on a program started on a fresh data
// folder, and what the program's tasks then do with the pulled notes until
// the side index has caught up.
void child_program_pull(const fs::path& store, const fs::path& device, const fs::path& peak) {
    bench_support::ProgramHost program(device);
    const nlohmann::json input = {{"kind", "local"},
                                  {"name", "bench"},
                                  {"configJson", nlohmann::json{{"path", store.string()}}.dump()},
                                  {"enabled", true}};
    const std::int64_t id =
        program.invoke("sync_v1_create_backend", {{"input", input}}).get<std::int64_t>();
    const nlohmann::json result = program.invoke("sync_v1_pull", {{"id", id}});
    check(result["errors"].empty(), result["errors"].dump());
    program.wait_for_side_index();
    // The database change watcher and the other tasks have a pass of theirs
    // after the pull's writes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    program.wait_for_side_index();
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
        // The program's log lines would bury the figures.
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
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

// The peak resident size of `cp` copying `from`, in MiB, as GNU time reads
// it: a child's own ru_maxrss would count the pages of this process that it
// shared until its exec.
double cp_peak_mib(const fs::path& from, const fs::path& to, const fs::path& report) {
    peak_mib(
        {"/usr/bin/time", "-f", "%M", "-o", report.string(), "cp", from.string(), to.string()});
    double kib = 0;
    std::ifstream(report) >> kib;
    check(kib > 0, "no peak from /usr/bin/time");
    fs::remove(to);
    return kib / 1024.0;
}

struct KindStores {
    Kind kind;
    fs::path large, new_version, large_file;
    double file_mib = 0;
    std::vector<double> cp, library, program, overwrite, overwrite_growth;
};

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
    if (argc == 5 && mode == "--program") {
        child_program_pull(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (argc >= 3 && argc <= 5 && mode == "--stores") {
        const std::size_t mib = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 100;
        const auto kind = kind_named(argc == 5 ? argv[4] : "valid");
        check(kind.has_value(), "kind: valid, cut or gbk");
        build_store(fs::path(argv[2]) / "store-large", mib << 20, *kind);
        build_store(fs::path(argv[2]) / "store-large-v2", mib << 20, *kind, 2);
        build_store(fs::path(argv[2]) / "store-small", 0, Kind::Valid);
        return 0;
    }
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<KindStores> kinds;
    {
        std::string_view list = argc > 3 ? argv[3] : "valid,cut,gbk";
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            const auto kind = kind_named(list.substr(0, comma));
            check(kind.has_value(), "kinds: a comma list of valid, cut and gbk");
            kinds.emplace_back().kind = *kind;
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const fs::path work = bench_support::make_temp_dir("pull-memory-bench");
    const fs::path small_store = work / "store-small";
    build_store(small_store, 0, Kind::Valid);
    for (KindStores& k : kinds) {
        const std::string name(name_of(k.kind));
        k.large = work / ("store-large-" + name);
        k.new_version = work / ("store-large-v2-" + name);
        k.large_file = build_store(k.large, mib << 20, k.kind);
        build_store(k.new_version, mib << 20, k.kind, 2);
        k.file_mib = static_cast<double>(fs::file_size(k.large_file)) / (1 << 20);
    }
    fmt::print("pull of one large note (and 20 small ones) from a local folder, {} rounds\n",
               rounds);

    std::vector<double> small_library, small_program;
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
            const double mib = peak_mib(argv, peak, start);
            fs::remove_all(r / device);
            return mib;
        };
        small_library.push_back(run("--library", {small_store}, "small"));
        small_program.push_back(run("--program", {small_store}, "small-program"));
        for (KindStores& k : kinds) {
            k.cp.push_back(cp_peak_mib(k.large_file, r / "copy.md", r / "cp-peak"));
            k.library.push_back(run("--library", {k.large}, "library"));
            k.program.push_back(run("--program", {k.large}, "program"));
            double start = 0;
            k.overwrite.push_back(
                run("--overwrite", {k.large, k.new_version}, "overwrite", &start));
            k.overwrite_growth.push_back(k.overwrite.back() - start);
        }
        fs::remove_all(r);
    }
    const double library_base = median(small_library);
    const double program_base = median(small_program);
    fmt::print("  {:<52} {:8.1f} MiB\n", "library pull without the large note", library_base);
    fmt::print("  {:<52} {:8.1f} MiB\n", "program's pull without it (side index included)",
               program_base);
    for (const KindStores& k : kinds) {
        fmt::print("note file of {:.1f} MiB, {}:\n", k.file_mib, described(k.kind));
        auto row = [&](const std::string& what, double peak, double base) {
            fmt::print("  {:<52} {:8.1f} MiB  (+{:.1f} MiB, {:.2f}x the note file)\n", what, peak,
                       peak - base, (peak - base) / k.file_mib);
        };
        fmt::print("  {:<52} {:8.1f} MiB  ({:.2f}x the note file)\n", "cp of the note file",
                   median(k.cp), median(k.cp) / k.file_mib);
        row("pull with it (library call)", median(k.library), library_base);
        row("pull with it (sync_v1_pull on the running program)", median(k.program), program_base);
        const double growth = median(k.overwrite_growth);
        fmt::print(
            "  {:<52} {:8.1f} MiB  (+{:.1f} MiB over the device after the first pull, {:.2f}x "
            "the note file)\n",
            "then the pull of its new version (library call)", median(k.overwrite), growth,
            growth / k.file_mib);
    }
    fs::remove_all(work);
    return 0;
}
