// The hot swap's end when the database file cannot be opened again: MCP over
// HTTP comes back with the configuration it had, and none of its settings
// go into the in-memory stand-in, where they would be lost.
#include "commands/sync_hot_swap.h"
#include "services/mcp_http/server.h"
#include "snapshot_fixture.h"

namespace snapshot_test {
namespace {

namespace http = velmora::services::mcp_http;

class HotSwapTest : public SnapshotTest {};

TEST_F(HotSwapTest, AFailedReopenResumesMcpHttpAsItWasAndWritesNoSettings) {
    auto started = http::start({dir_.file("app.db"), "tok", 0, true, false}, *state_);
    ASSERT_TRUE(started) << started.error().display();
    EventRecorder events;
    test_support::LogCapture logs;
    {
        velmora::commands::sync::HotSwap swap(*state_);
        // What comes back at the database's name is no database.
        for (const char* companion : {"app.db-wal", "app.db-shm"})
            fs::remove(data_dir() / companion);
        test_support::write_file(data_dir() / "app.db", std::string(8192, 'x'));
        swap.finish(true, &events);
    }
    EXPECT_TRUE(logs.contains("[sync] reopen db 失败："));
    EXPECT_EQ(logs.count("[mcp-http] 数据库未能重新打开"), 1u);
    EXPECT_EQ(logs.count("写回配置"), 0u);
    EXPECT_TRUE(events.all().empty()) << "no db:reloaded";

    EXPECT_TRUE(http::status(*state_).running);
    auto held = http::pause_for_db_swap(*state_);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->token, "tok");
    EXPECT_TRUE(held->writable);
    EXPECT_EQ(held->db_path, dir_.file("app.db"));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sqlite_master"), 0)
        << "the stand-in stays empty";
}

}  // namespace
}  // namespace snapshot_test
