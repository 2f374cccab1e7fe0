// A command test for the exports: a data folder with a few asset files, a
// folder outside it with a file of its own, notes inserted row by row, and
// the events a run sends recorded together with whether the command had
// already answered when each arrived.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording_events.h"
#include "state_fixture.h"

namespace export_test {

namespace fs = std::filesystem;

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    bool after_answer = false;
};

class ExportTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        data_ = fs::path(state_->data_dir);
        out_ = outside_.path() / "out";
        test_support::write_file(data_ / "vl_assets/images/a/image.png", "png-a");
        test_support::write_file(data_ / "vl_assets/images/b/image.png", "png-b");
        test_support::write_file(data_ / "vl_assets/images/c/image.png", "png-c");
        test_support::write_file(data_ / "vl_assets/attachments/doc.pdf", "%PDF-1.4");
        test_support::write_file(outside_.path() / "secret.txt", "secret");
    }

    std::int64_t note(const std::string& title, const std::string& content,
                      std::optional<std::int64_t> folder = std::nullopt,
                      const std::string& updated_at = "2024-01-01 00:00:00") {
        return exec(
            "INSERT INTO notes (title, content, folder_id, updated_at) VALUES (?1, ?2, ?3, ?4)",
            title, content, folder, updated_at);
    }
    std::int64_t daily(std::optional<std::string> date, const std::string& content,
                       const std::string& updated_at = "2024-01-01 00:00:00") {
        return exec(
            "INSERT INTO notes (title, content, is_daily, daily_date, updated_at) "
            "VALUES ('日记', ?1, 1, ?2, ?3)",
            content, date, updated_at);
    }
    std::int64_t folder(const std::string& name,
                        std::optional<std::int64_t> parent = std::nullopt) {
        return exec("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent);
    }

    // Runs a command with the event sink; the events it sent and its answer.
    std::pair<std::vector<Event>, test_support::Answer> run_with_events(const std::string& command,
                                                                        nlohmann::json args) {
        test_support::ReplyRecorder recorder;
        test_support::RecordingEvents sink;
        auto inv = invoker_.invocation(command, std::move(args), recorder);
        inv.events = &sink;
        // How many events had arrived when the command answered.
        std::size_t before_answer = SIZE_MAX;
        inv.reply = [reply = std::move(inv.reply), &sink, &before_answer](bool ok,
                                                                          std::string text) {
            before_answer = sink.all().size();
            reply(ok, std::move(text));
        };
        invoker_.dispatcher().dispatch_command(std::move(inv));
        invoker_.runtime().wait_idle();
        auto replies = recorder.replies();
        EXPECT_EQ(replies.size(), 1u);
        std::vector<Event> events;
        for (auto& e : sink.all()) {
            events.push_back({e.name, std::move(e.payload), events.size() >= before_answer});
        }
        return {events, replies.empty() ? test_support::Answer{} : replies.front()};
    }

    fs::path data_;
    test_support::TempDir outside_;
    fs::path out_;
};

// `diff -r` of two trees; empty when they are equal, else diff's report.
inline std::string diff_trees(const fs::path& expected, const fs::path& actual) {
    const std::string report = (expected.parent_path() / "diff.txt").string();
    const std::string command =
        "diff -r '" + expected.string() + "' '" + actual.string() + "' > '" + report + "' 2>&1";
    const int rc = std::system(command.c_str());
    if (rc == 0) return "";
    return "diff -r failed:\n" + test_support::read_file(report);
}

}  // namespace export_test
