// The tray's update status entry asks the UI to install only while the
// updater has a verified package ready, and to show the updater otherwise.
#include <gtest/gtest.h>

#include "display_fixture.h"
#include "services/updater_download/updater.h"
#include "tray/tray.h"

namespace {

namespace upd = velmora::services::updater_download;

class UpdateStatusDisplay : public test_support::DisplayShell {};

TEST_F(UpdateStatusDisplay, TheEntryFollowsTheUpdatersPhase) {
    auto built = velmora::tray::build(*app_);
    ASSERT_TRUE(built) << built.error();
    ASSERT_NE(open_main(), nullptr);
    std::vector<std::string> seen;
    for (const char* name : {"tray:install-update", "tray:open-update"})
        app_->listen(name, [&seen, name](const nlohmann::json&) { seen.push_back(name); });

    // Without an updater, and in every phase but "ready": show the updater.
    velmora::tray::on_menu_event(*app_, **built, "update-status");
    ASSERT_TRUE(test_support::pump_until([&] { return seen.size() == 1; }));
    auto state = std::make_shared<upd::UpdaterState>(upd::UpdaterConfig{});
    app_->states().manage(state);
    for (upd::Phase phase : {upd::Phase::Downloading, upd::Phase::Error, upd::Phase::Ready}) {
        {
            std::lock_guard lock(state->state_lock);
            state->snap.phase = phase;
        }
        velmora::tray::on_menu_event(*app_, **built, "update-status");
    }
    ASSERT_TRUE(test_support::pump_until([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"tray:open-update", "tray:open-update",
                                              "tray:open-update", "tray:install-update"}));
}

}  // namespace
