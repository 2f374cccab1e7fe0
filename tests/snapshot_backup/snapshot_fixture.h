// What the snapshot backup tests share: an application state on a data
// directory with notes, folders, tags, asset files and settings.json, the
// program's command table with a test application handle, a recorder of
// events, and the outside tools the packages are checked with.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "recording_events.h"
#include "services/sync_package.h"
#include "services/sync_package_reader.h"
#include "state/events.h"
#include "state_fixture.h"
#include "test_app_handle.h"

namespace snapshot_test {

namespace fs = std::filesystem;
namespace snap = velmora::services::sync;

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a shell command line (the tests' own fixed text) and collects its output.
inline ToolRun run_tool(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int rc = ::pclose(pipe);
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return run;
}

inline std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using EventRecorder = test_support::RecordingEvents;

// The entries of an archive in order.
inline std::vector<std::string> entry_names(const fs::path& archive) {
    std::vector<std::string> names;
    auto reader = snap::PackageReader::open_file(archive);
    if (!reader) {
        ADD_FAILURE() << reader.error().display();
        return names;
    }
    for (std::size_t i = 0; i < reader->entry_count(); ++i) names.push_back(reader->entry(i)->name);
    return names;
}

// Names of what the data directory holds at its top that begin with ".sync-tmp-".
inline std::vector<std::string> temp_leftovers(const fs::path& data_dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(data_dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(".sync-tmp-")) found.push_back(name);
    }
    // The export's partial file lies beside its target, not here.
    return found;
}

class SnapshotTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        app_.version = "9.8.7";
        invoker_.set_app(&app_);
    }

    fs::path data_dir() const { return dir_.path(); }

    // Three live notes, one deleted; two folders; one tag; assets in two of
    // the three folders (pdfs exists but is empty) and settings.json.
    void fill_data() {
        exec("INSERT INTO folders (name) VALUES ('f1')");
        exec("INSERT INTO folders (name) VALUES ('f2')");
        exec("INSERT INTO tags (name) VALUES ('t1')");
        for (int i = 0; i < 3; ++i)
            exec("INSERT INTO notes (title, content) VALUES (?1, 'body')",
                 "note " + std::to_string(i));
        exec("INSERT INTO notes (title, content, is_deleted) VALUES ('gone', '', 1)");
        test_support::write_file(data_dir() / "vl_assets/images/12/a.png", "PNGDATA");
        test_support::write_file(data_dir() / "vl_assets/top.bin", std::string(1000, 'x'));
        fs::create_directories(data_dir() / "pdfs");
        test_support::write_file(data_dir() / "sources/doc.md", "# doc");
        test_support::write_file(data_dir() / "settings.json", "{\"theme\":\"dark\"}");
    }

    test_support::TestAppHandle app_;
};

}  // namespace snapshot_test
