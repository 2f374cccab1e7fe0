// The watched import folder: files dropped into it become notes once each,
// a file still being written waits, and a restart imports nothing twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "database/app_config.h"
#include "services/folder_watch.h"
#include "state_fixture.h"
#include "vl_core/log.h"

namespace {

namespace fs = std::filesystem;
namespace fw = velmora::services::folder_watch;

class FolderWatch : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        watched_ = dir_.path() / "inbox";
        fs::create_directories(watched_);
        watched_ = fs::canonical(watched_);
    }

    std::int64_t notes_from(const fs::path& file) {
        return value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE source_file_path = ?1",
                                   file.string());
    }

    fs::path watched_;
};

TEST_F(FolderWatch, AFileStillGrowingIsTakenOnlyOnceItStopsChanging) {
    const fs::path file = watched_ / "growing.md";
    std::ofstream(file) << "# Growing\n\nfirst half\n";
    fw::Ledger ledger;
    // Between the two looks of the scan the writer adds more.
    auto report = fw::scan_once(*state_, watched_, ledger, [&] {
        std::ofstream(file, std::ios::app) << "second half\n";
        return true;
    });
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->changing, 1u);
    EXPECT_EQ(report->imported, 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);

    report = fw::scan_once(*state_, watched_, ledger, [] { return true; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->imported, 1u);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes"),
              "# Growing\n\nfirst half\nsecond half\n");

    // Recorded: the next scans take nothing, here and from the ledger file.
    report = fw::scan_once(*state_, watched_, ledger, [] { return true; });
    EXPECT_EQ(report->imported, 0u);
    auto saved = fw::load_ledger(state_->data_dir);
    ASSERT_EQ(saved.count(file.string()), 1u);
    EXPECT_EQ(saved[file.string()].size, fs::file_size(file));
    // The file stays where it is.
    EXPECT_TRUE(fs::exists(file));

    // A damaged ledger reads as empty; the import still keeps one note per file.
    std::ofstream(fs::path(state_->data_dir) / fw::kLedgerFile) << "{not json";
    auto fresh = fw::load_ledger(state_->data_dir);
    EXPECT_TRUE(fresh.empty());
    report = fw::scan_once(*state_, watched_, fresh, [] { return true; });
    EXPECT_EQ(report->imported, 0u);
    EXPECT_EQ(notes_from(file), 1);
}

TEST_F(FolderWatch, DroppedFilesBecomeNotesAndARestartImportsNothingTwice) {
    ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, "folder_watch_enabled", "1"));
    ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, "folder_watch_dir",
                                                         watched_.string()));
    const fw::Options fast{std::chrono::milliseconds(30), std::chrono::milliseconds(20)};
    test_support::LogCapture logs;
    vl_core::log::set_level(vl_core::log::Level::Debug);
    const fs::path first = watched_ / "dropped.md";
    {
        std::jthread watcher(
            [&](std::stop_token s) { fw::run_scheduler(invoker_.states(), fast, s); });
        ASSERT_TRUE(
            test_support::wait_until([&] { return logs.contains("[folder-watch] 调度器已启动"); }));
        std::ofstream(first) << "# Dropped\n";
        std::ofstream(watched_ / "ignored.png") << "not a note";
        EXPECT_TRUE(test_support::wait_until([&] { return notes_from(first) == 1; }));
    }
    // A new run of the task reads the ledger and scans again without
    // importing the file again; a file dropped now is still taken.
    logs.clear();
    {
        std::jthread watcher(
            [&](std::stop_token s) { fw::run_scheduler(invoker_.states(), fast, s); });
        ASSERT_TRUE(
            test_support::wait_until([&] { return logs.count("[folder-watch] 扫描完成") >= 3; }));
        const fs::path second = watched_ / "sub" / "later.txt";
        fs::create_directories(second.parent_path());
        std::ofstream(second) << "later";
        EXPECT_TRUE(test_support::wait_until([&] { return notes_from(second) == 1; }));
    }
    vl_core::log::set_level(vl_core::log::Level::Info);
    EXPECT_EQ(notes_from(first), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 2);
    EXPECT_FALSE(logs.contains("[folder-watch] 导入 1 个文件：新建 0"));
}

}  // namespace
