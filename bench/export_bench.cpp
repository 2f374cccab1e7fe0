// export_notes of 10,000 notes (about 5 KB each, in 100 folders two levels
// deep) of which 2,000 refer to one asset file each (100 KB, 200 MB in all),
// beside `cp -r` of the tree the export writes (the same files and bytes).
// Each side runs three times, alternating, each time into a new target
// after the page cache is flushed to disk; the medians are compared. The
// export's peak memory is the process's high-water mark, reset just before
// the run.
//
// Then export_folder_merged in Markdown of one top folder with its
// descendants: 1,000 of those notes, 200 of them with an image that is
// embedded as a data URL (20 MB of files). Its time and peak memory are
// the median of three runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/export_merge.h"
#include "services/export_notes.h"
#include "state/events.h"

namespace {

namespace fs = std::filesystem;
namespace ex = velmora::services::export_;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;
using bench_support::settle;

// The counts depend on one another: every fifth note refers to an asset, so kAssets must be kNotes
// / 5, and one of the ten top folders gets kNotes / 10 = kMergedNotes. Change them together, or
// the checks after the exports fail.
constexpr int kNotes = 10'000;
constexpr int kAssets = 2'000;
constexpr std::size_t kAssetBytes = 100 * 1000;
constexpr int kRounds = 3;
constexpr double kGoal = 1.5;
constexpr int kMergedNotes = 1'000;

// The export's events serialised as the shell would, then dropped.
class CountingSink : public velmora::state::EventSink {
  public:
    // Dumps the payload to text during the timed export, so the cost of serialising events is part
    // of its figure; the event's name isn't used.
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
        bytes += payload.dump().size();
        ++count;
    }
    void emit_to(std::string_view, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        emit(event, payload);
    }
    std::size_t count = 0, bytes = 0;
};

struct Library {
    std::shared_ptr<velmora::state::AppState> state;
    std::int64_t first_top_folder = 0;  // 1,000 notes in its ten subfolders
};

// Fills the data directory and the database that both exports read: 10 top folders with 10
// subfolders each, and notes only in the subfolders. The connection lock is held until the return,
// so the exports can take it afterwards.
Library make_library(const fs::path& data_dir) {
    fs::create_directories(data_dir / "vl_assets/images");
    std::string asset(kAssetBytes, 'a');
    for (int i = 0; i < kAssets; ++i) {
        // The first two bytes hold the index, low byte first, so that no two files are equal:
        // 1,999 gives 0xCF and 0x07.
        asset[0] = static_cast<char>(i);
        asset[1] = static_cast<char>(i >> 8);
        std::ofstream(data_dir / "vl_assets/images" / fmt::format("img-{:04}.png", i),
                      std::ios::binary)
            << asset;
    }
    auto st = std::make_shared<velmora::state::AppState>();
    st->data_dir = data_dir.string();
    auto db = velmora::database::DbHandle::open((data_dir / "app.db").string());
    check(db.has_value(), "open database");
    st->db = std::move(*db);

    auto conn = velmora::database::lock_conn(*st->db);
    check(conn.has_value(), "lock");
    // One transaction for all the inserts; otherwise SQLite would commit each of the 10,000 notes
    // on its own.
    check((*conn)->exec_batch("BEGIN IMMEDIATE").has_value(), "begin");
    std::vector<std::int64_t> leaves;
    std::int64_t first_top = 0;
    for (int top = 0; top < 10; ++top) {
        check((*conn)
                  ->execute("INSERT INTO folders (name) VALUES (?1)", fmt::format("项目 {}", top))
                  .has_value(),
              "folder");
        // Read before the subfolders are inserted, since each of those inserts replaces the last
        // row id.
        const std::int64_t parent = (*conn)->last_insert_rowid();
        if (top == 0) first_top = parent;
        for (int sub = 0; sub < 10; ++sub) {
            check((*conn)
                      ->execute("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)",
                                fmt::format("子目录 {}", sub), parent)
                      .has_value(),
                  "folder");
            // Pushed top folder by top folder, so indexes 0 to 9 are the subfolders of the first
            // one; the merged export's note count rests on this order.
            leaves.push_back((*conn)->last_insert_rowid());
        }
    }
    const std::string filler =
        "这是一段用来填充笔记正文的文字，带一些 English words and `code` 以及列表。\n"
        "- 第一项\n- 第二项 [web](https://example.com/page)\n\n";
    auto stmt =
        (*conn)->prepare("INSERT INTO notes (title, content, folder_id) VALUES (?1, ?2, ?3)");
    check(stmt.has_value(), "prepare");
    for (int n = 0; n < kNotes; ++n) {
        std::string content = fmt::format("# 笔记 {}\n\n", n);
        while (content.size() < 5000) content += filler;
        // Notes 0, 5 and 10 refer to images 0, 1 and 2, and note 9,995 to image 1,999, so each
        // asset is used exactly once.
        if (n % 5 == 0)
            content += fmt::format("![图](vl-asset://vl_assets/images/img-{:04}.png)\n", n / 5);
        // Deals the notes round the 100 subfolders: notes 0 to 9, 100 to 109 and so on fall to the
        // first top folder, 1,000 in all. Of each ten, the two ending in 0 and 5 have an image,
        // which gives the 200 that merge_once expects.
        check(stmt->bind_all(fmt::format("笔记 {}", n), content, leaves[n % leaves.size()])
                  .has_value(),
              "bind");
        check(stmt->execute().has_value(), "insert");
        // SQLite accepts new bindings only after a reset, so this must come before the next
        // bind_all.
        check(stmt->reset().has_value(), "reset");
    }
    check((*conn)->exec_batch("COMMIT").has_value(), "commit");
    return {st, first_top};
}

struct ExportRun {
    double seconds = 0;
    double peak_mib = 0;
    fs::path root;
};

ExportRun export_once(velmora::state::AppState& st, const fs::path& output_dir) {
    ex::ExportNotesOptions options;
    options.output_dir = output_dir.string();
    CountingSink sink;
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto result = ex::export_notes(st, options, &sink);
    // A braced initialiser runs left to right, so the clock is read before the peak memory, and
    // the checks come after both.
    ExportRun run{seconds_since(t0), bench_support::peak_memory_mib(), {}};
    check(result && result->exported == kNotes && result->errors.empty() &&
              result->assets_copied == kAssets && sink.count == kNotes + 1,
          "export");
    run.root = result->root_dir;
    return run;
}

// The target must not exist yet: cp -r then makes it a copy of the source, where an existing
// directory would get the source inside it. The time includes starting the shell and cp.
double copy_once(const fs::path& source, const fs::path& target) {
    const std::string command = fmt::format("cp -r '{}' '{}'", source.string(), target.string());
    auto t0 = Clock::now();
    check(std::system(command.c_str()) == 0, "cp -r");
    return seconds_since(t0);
}

struct MergeRun {
    double seconds = 0;
    double peak_mib = 0;
    std::uintmax_t bytes = 0;
};

MergeRun merge_once(velmora::state::AppState& st, std::int64_t folder_id, const fs::path& target) {
    bench_support::reset_peak_memory();
    auto t0 = Clock::now();
    auto result = velmora::services::export_merge::export_folder_merged(
        *st.db, st.data_dir, folder_id, true, "项目 0", target,
        velmora::services::export_merge::MergeFormat::Markdown, std::nullopt);
    MergeRun run{seconds_since(t0), bench_support::peak_memory_mib(), 0};
    // The folder's notes all lie in its subfolders, so these counts hold only if the descendants
    // are taken in: 1,000 notes and 1,000 / 5 = 200 images.
    check(result && result->notes_merged == kMergedNotes &&
              result->images_inlined == kMergedNotes / 5 && result->images_missing == 0,
          "merged export");
    run.bytes = fs::file_size(target);
    return run;
}

}  // namespace

int main() {
    const fs::path work = bench_support::make_temp_dir("vl-export-bench");
    auto library = make_library(work / "data");
    auto& st = library.state;
    // The reference tree: what an export writes, made once up front.
    const fs::path reference = export_once(*st, work / "reference").root;
    // Gets the pending writes of the library and the reference tree out of the way of the first
    // timed copy.
    settle(work);
    std::vector<double> copy_times, export_times, peaks;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path copy_target = work / fmt::format("copy-{}", round);
        const fs::path export_target = work / fmt::format("export-{}", round);
        copy_times.push_back(copy_once(reference, copy_target));
        settle(work);
        ExportRun run = export_once(*st, export_target);
        export_times.push_back(run.seconds);
        peaks.push_back(run.peak_mib);
        settle(work);
        fs::remove_all(copy_target);
        fs::remove_all(export_target);
    }
    // With three rounds the median is the middle value, so one slow round doesn't shift the
    // result.
    const double copy = bench_support::median(copy_times);
    const double exported = bench_support::median(export_times);
    fmt::print(
        "export_notes: {} notes ({} refer to one of {} asset files, {} MB) {:.3f} s, cp -r of the "
        "same tree {:.3f} s, ratio {:.2f} (goal ≤ {:.1f}x); peak memory of the run {:.1f} MiB\n",
        kNotes, kAssets, kAssets, kAssets * kAssetBytes / 1000 / 1000, exported, copy,
        exported / copy, kGoal, bench_support::median(peaks));

    std::vector<double> merge_times, merge_peaks;
    std::uintmax_t merged_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path target = work / fmt::format("merged-{}.md", round);
        MergeRun run = merge_once(*st, library.first_top_folder, target);
        merge_times.push_back(run.seconds);
        merge_peaks.push_back(run.peak_mib);
        merged_bytes = run.bytes;
        fs::remove(target);
    }
    fmt::print(
        "export_folder_merged (Markdown): {} notes, {} images embedded, a {:.1f} MB document in "
        "{:.3f} s; peak memory of the run {:.1f} MiB\n",
        kMergedNotes, kMergedNotes / 5, merged_bytes / 1e6, bench_support::median(merge_times),
        bench_support::median(merge_peaks));
    // The library still has its database open here; POSIX lets an open file be unlinked, so the
    // directory can go first.
    fs::remove_all(work);
    return 0;
}
