// The sync transport benchmark's frame: one program with a section per
// store. Each section lives in its own file (transport_bench_<store>.cpp,
// picked up by bench/CMakeLists.txt) and registers itself with
// TRANSPORT_BENCH_SECTION; the main program runs the sections asked for on
// the command line, or all of them, in one run.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/sync_v1/backend.h"

namespace transport_bench {

struct Options {
    int notes = 1000;               // notes per batch run
    std::size_t note_bytes = 4096;  // size of each note
    int attachments = 1000;         // attachment puts and heads
    std::vector<unsigned> concurrency = {1, 2, 4, 8};
    std::filesystem::path work_dir;  // a temporary folder of this run, removed after
};

struct Section {
    std::string name;
    // Runs the section and prints its lines; false when its peer cannot run
    // here (the section says why).
    std::function<bool(const Options&)> run;
};

// Sections in the order their files registered them.
std::vector<Section>& sections();

struct Registrar {
    Registrar(std::string name, std::function<bool(const Options&)> run) {
        sections().push_back({std::move(name), std::move(run)});
    }
};

#define TRANSPORT_BENCH_SECTION(name, fn) \
    static ::transport_bench::Registrar transport_bench_section_##fn(name, fn)

// The batch every store gets: `count` notes of `bytes` bytes in ten folders
// ("notes/f3/n0042.md").
std::vector<velmora::services::sync_v1::BatchItem> note_batch(int count, std::size_t bytes);

// The same notes as files under `dir`, for a peer's own copy tool.
void write_note_files(const std::vector<velmora::services::sync_v1::BatchItem>& batch,
                      const std::filesystem::path& dir);

// put_notes_batch of `batch` in chunks of at most 10 items (as a push does),
// in seconds; throws when an item fails.
double time_batch_put(velmora::services::sync_v1::Backend& backend,
                      const std::vector<velmora::services::sync_v1::BatchItem>& batch,
                      unsigned concurrency);

// A named comparison line: ours beside the peer's, with the ratio.
void report(const std::string& section, const std::string& what, double ours_s, double peer_s,
            const std::string& peer_name);

using bench_support::time_command;

}  // namespace transport_bench
