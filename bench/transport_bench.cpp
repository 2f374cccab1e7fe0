// Sync transport benchmark: put_notes_batch of many small notes at rising
// concurrency, and attachment puts and heads, per store, each beside a
// standard tool that moves the same files to the same place in the same
// run. This file holds the frame and the local-folder section (beside cp);
// the WebDAV and S3 sections are in their own files.
//
// Usage: transport_bench [--notes N] [--attachments N] [SECTION...]

#include "transport_bench.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>

#include "services/sync_v1/backend_local.h"
#include "vl_core/log.h"

extern char** environ;

namespace transport_bench {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;
using velmora::services::sync_v1::BatchItem;

std::vector<Section>& sections() {
    static std::vector<Section> all;
    return all;
}

std::vector<BatchItem> note_batch(int count, std::size_t bytes) {
    std::vector<BatchItem> batch;
    batch.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string text = fmt::format("# 笔记 {}\n\n", i);
        while (text.size() < bytes)
            text += fmt::format("第 {} 行 line of note {}\n", text.size(), i);
        text.resize(bytes);
        batch.push_back({fmt::format("notes/f{}/n{:04}.md", i % 10, i), std::move(text)});
    }
    return batch;
}

void write_note_files(const std::vector<BatchItem>& batch, const fs::path& dir) {
    for (const auto& item : batch) {
        fs::path file = dir / item.remote_path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << item.text;
    }
}

double time_batch_put(velmora::services::sync_v1::Backend& backend,
                      const std::vector<BatchItem>& batch, unsigned concurrency) {
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < batch.size(); at += 10) {
        std::size_t n = std::min<std::size_t>(10, batch.size() - at);
        auto results = backend.put_notes_batch(std::span(batch).subspan(at, n), concurrency);
        bench_support::check(results.size() == n, "short batch result");
        for (const auto& r : results)
            if (!r) throw std::runtime_error("put failed: " + r.error().display());
    }
    return seconds_since(t0);
}

void report(const std::string& section, const std::string& what, double ours_s, double peer_s,
            const std::string& peer_name) {
    fmt::print("{:<8} {:<34} ours {:8.3f} s   {:<22} {:8.3f} s   ratio {:5.2f}\n", section, what,
               ours_s, peer_name, peer_s, peer_s > 0 ? ours_s / peer_s : 0.0);
}

namespace {

// The local folder beside cp -r of the same files; the concurrency does not
// apply (the local backend writes one note after another, each synced).
bool local_section(const Options& options) {
    auto batch = note_batch(options.notes, options.note_bytes);
    fs::path source = options.work_dir / "local-source";
    write_note_files(batch, source);
    for (unsigned c : options.concurrency) {
        fs::path root = options.work_dir / fmt::format("local-{}", c);
        velmora::services::sync_v1::LocalBackend backend(root.string());
        double ours = time_batch_put(backend, batch, c);
        fs::path copy = options.work_dir / fmt::format("cp-{}", c);
        double peer = time_command({"cp", "-r", source.string(), copy.string()}) +
                      time_command({"sync", "-f", copy.string()});
        report("local", fmt::format("put_notes_batch {} notes c={}", batch.size(), c), ours, peer,
               "cp -r + sync");
    }
    return true;
}

TRANSPORT_BENCH_SECTION("local", local_section);

}  // namespace
}  // namespace transport_bench

int main(int argc, char** argv) {
    using namespace transport_bench;
    vl_core::log::set_level(vl_core::log::Level::Warn);
    Options options;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--notes" && i + 1 < argc)
            options.notes = std::atoi(argv[++i]);
        else if (arg == "--attachments" && i + 1 < argc)
            options.attachments = std::atoi(argv[++i]);
        else
            wanted.push_back(arg);
    }
    options.work_dir = bench_support::make_temp_dir("transport-bench");
    int failed = 0;
    for (const auto& section : sections()) {
        if (!wanted.empty() &&
            std::find(wanted.begin(), wanted.end(), section.name) == wanted.end())
            continue;
        try {
            if (!section.run(options)) fmt::print("{:<8} skipped\n", section.name);
        } catch (const std::exception& e) {
            fmt::print("{:<8} failed: {}\n", section.name, e.what());
            ++failed;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(options.work_dir, ec);
    return failed == 0 ? 0 : 1;
}
