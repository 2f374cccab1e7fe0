// The sync commands on a host that hands no application handle (the MCP
// HTTP server's test host has no window): each answers an error naming
// itself instead of reaching for a window that is not there.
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args),
                  std::string("命令 `") + c.command + "` 需要应用窗口，当前宿主没有提供应用窗口");
    }
}

}  // namespace
