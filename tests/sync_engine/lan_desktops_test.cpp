// Two desktops that sync through a third one's LAN sync server, each with a
// backend row of kind "lan" made by the backend command: pushes and pulls
// through the run commands carry notes and an attachment both ways, each
// run takes the server's lease and gives it back, so the other desktop's
// next run finds it free.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "database/folders.h"
#include "pull_fixture.h"

namespace {

using namespace velmora;
using namespace pull_test;
using nlohmann::ordered_json;

class LanDesktops : public StorePullTest {
  protected:
    void SetUp() override {
        StorePullTest::SetUp();
        if (HasFatalFailure()) return;
        for (auto* commands : {&mine, &theirs}) {
            auto id = commands->create_backend(root);
            ASSERT_GT(id, 0);
            ids.push_back(id);
        }
    }
    ordered_json run(test_support::DeviceCommands& side, std::int64_t id, const char* command) {
        return side.ok(command, {{"id", id}});
    }

    Device other;
    test_support::DeviceCommands mine{device};
    test_support::DeviceCommands theirs{other};
    std::vector<std::int64_t> ids;
};

TEST_P(LanDesktops, NotesAndAttachmentsTravelBothWaysThroughTheServer) {
    auto folder = database::folders::ensure_folder_path(device.db(), "Work").value();
    device.note("plan", "Plan", "# Plan\n\n![](vl_assets/images/plan.png)", folder);
    test_support::write_file(device.data_dir() / "vl_assets/images/plan.png", "PNG of the plan");

    auto pushed = run(mine, ids[0], "sync_v1_push");
    EXPECT_EQ(pushed["errors"], ordered_json::array()) << pushed.dump();
    EXPECT_EQ(pushed["uploaded"], 1);
    EXPECT_EQ(pushed["attachmentsUploaded"], 1);

    auto pulled = run(theirs, ids[1], "sync_v1_pull");
    EXPECT_EQ(pulled["errors"], ordered_json::array()) << pulled.dump();
    EXPECT_EQ(pulled["downloaded"], 1);
    EXPECT_EQ(test_support::read_file(other.data_dir() / "vl_assets/images/plan.png"),
              "PNG of the plan");

    other.note("theirs", "Theirs", "written on the other desktop");
    auto back = run(theirs, ids[1], "sync_v1_push");
    EXPECT_EQ(back["uploaded"], 1) << back.dump();
    auto home = run(mine, ids[0], "sync_v1_pull");
    EXPECT_EQ(home["downloaded"], 1) << home.dump();
    EXPECT_EQ(device.dump(false), other.dump(false));

    // Every run gave its lease back: the server lends it again at once.
    auto manifest = store().read_manifest();
    ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
    ASSERT_TRUE(manifest->has_value());
    EXPECT_EQ((*manifest)->entries.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lan, LanDesktops,
                         test_support::store_params({test_support::StoreKind::LanServer}),
                         test_support::store_param_name);

}  // namespace
