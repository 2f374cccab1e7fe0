// The updater plugin hands its calls to the program's updater, or refuses
// them while there is none.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "shell/plugin_updater.h"

namespace {

// Each override passes its own name to take(), so a command routed to the wrong method shows up
// both in the reply and in the list.
class RecordingUpdater : public velmora::shell::UpdaterHandoff {
  public:
    void check(velmora::shell::App&, velmora::shell::PluginCall call) override {
        take("check", call);
    }
    void download(velmora::shell::App&, velmora::shell::PluginCall call) override {
        take("download", call);
    }
    void download_and_install(velmora::shell::App&, velmora::shell::PluginCall call) override {
        take("download_and_install", call);
    }
    void install(velmora::shell::App&, velmora::shell::PluginCall call) override {
        take("install", call);
    }
    std::vector<std::string> seen;

  private:
    // Answers at once and echoes the arguments: "check" with rid 3 gives {"handled": "check",
    // "args": {"rid": 3}}.
    void take(const char* what, velmora::shell::PluginCall& call) {
        seen.push_back(what);
        call.reply(nlohmann::ordered_json{{"handled", what}, {"args", call.args}});
    }
};

// The names must equal those the overrides pass to take(), and their order is the order the second
// test expects.
const char* const kCommands[] = {"check", "download", "download_and_install", "install"};

}  // namespace

TEST(Updater, WithoutTheAppsUpdaterEveryCommandFails) {
    test_support::FakeApp app;
    velmora::shell::UpdaterPlugin plugin;
    for (const char* command : kCommands) {
        auto r = test_support::call(app, plugin, command);
        ASSERT_FALSE(r) << command;
        EXPECT_EQ(r.error(), "更新由应用内更新器负责");
    }
}

TEST(Updater, CallsGoToTheRegisteredUpdater) {
    test_support::FakeApp app;
    auto updater = std::make_shared<RecordingUpdater>();
    // The explicit type registers the object under the interface, not under RecordingUpdater. The
    // test keeps its own pointer to read the list afterwards.
    app.states().manage<velmora::shell::UpdaterHandoff>(updater);
    velmora::shell::UpdaterPlugin plugin;
    for (const char* command : kCommands) {
        auto r = test_support::call(app, plugin, command, {{"rid", 3}});
        ASSERT_TRUE(r) << command;
        EXPECT_EQ((*r)["handled"], command);
        EXPECT_EQ((*r)["args"]["rid"], 3);
    }
    // Comparing the whole list proves that each command arrived once, in order, with nothing
    // extra.
    EXPECT_EQ(updater->seen,
              (std::vector<std::string>(std::begin(kCommands), std::end(kCommands))));
}
