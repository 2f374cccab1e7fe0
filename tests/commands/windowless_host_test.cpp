// Commands on a host that hands no application handle (the MCP HTTP
// server's test host has no window): each one that needs the handle answers
// an error naming itself instead of reaching for a window that is not there.
#include <gtest/gtest.h>

#include <string>

#include "state_fixture.h"

namespace {

class WindowlessHost : public test_support::StateCommandTest {};

TEST_F(WindowlessHost, SyncCommandsThatNeedTheWindowAnswerAnError) {
    // A backend of the database, so that only the missing window can fail them.
    const auto id = exec(
        "INSERT INTO sync_backends (kind, name, config_json, enabled) "
        "VALUES ('local', 'folder', ?1, 1)",
        nlohmann::json{{"path", dir_.path().string()}}.dump());
    const nlohmann::json by_id = {{"id", id}};
    const struct {
        const char* command;
        nlohmann::json args;
    } cases[] = {
        {"sync_v1_pull", by_id},
        {"sync_v1_push", by_id},
        {"sync_v1_trigger_background_sync", by_id},
        {"sync_v1_test_connection", by_id},
        {"sync_v1_read_remote_manifest", by_id},
        {"sync_v1_remote_data_hint", by_id},
        {"sync_v1_get_local_manifest", nlohmann::json::object()},
        {"sync_v1_list_conflicts", nlohmann::json::object()},
        {"sync_v1_resolve_conflict",
         {{"conflictFilePath", (dir_.path() / "x.md").string()}, {"resolution", "keep_local"}}},
        {"sync_v1_gc_attachments", by_id},
        {"sync_export_to_file",
         {{"scope",
           {{"notes", true},
            {"images", true},
            {"pdfs", true},
            {"sources", true},
            {"settings", true}}},
          {"targetPath", (dir_.path() / "out.zip").string()}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args),
                  std::string("命令 `") + c.command + "` 需要应用窗口，当前宿主没有提供应用窗口");
    }
}

TEST_F(WindowlessHost, DesktopCommandsThatNeedTheWindowAnswerAnError) {
    const std::string source = (dir_.path() / "picture.png").string();
    const struct {
        const char* command;
        nlohmann::json args;
    } cases[] = {
        {"copy_theme_bg", {{"srcPath", source}}},
        {"clear_theme_bg", nlohmann::json::object()},
        {"import_reminder_sound", {{"srcPath", source}}},
        {"list_reminder_sounds", nlohmann::json::object()},
        {"get_system_info", nlohmann::json::object()},
        {"export_diagnostics", nlohmann::json::object()},
        {"get_data_dir_info", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args),
                  std::string("命令 `") + c.command + "` 需要应用窗口，当前宿主没有提供应用窗口");
    }
    // Nothing was written on the way to the refusal.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_history"), 0);
}

}  // namespace
