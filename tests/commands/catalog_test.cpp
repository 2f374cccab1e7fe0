// The command catalogue and the registered table against it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "command_invoker.h"
#include "commands/dispatcher.h"

using namespace velmora::commands;

namespace {

// Checks the list of command names and modes, and the table of registered commands against that
// list. The catalogue is held to fixed totals, unique names and a small set of characters. The
// table must then be a part of it: each registered name has to be listed with the same mode and
// have a body. The last test calls the table itself to see which names it answers.
TEST(CommandCatalog, HasFourHundredUniqueNamesInTheirModes) {
    const auto& catalog = command_catalog();
    std::set<std::string_view> names;
    std::size_t sync = 0;
    std::size_t async = 0;
    for (const auto& entry : catalog) {
        EXPECT_TRUE(names.insert(entry.name).second) << "duplicate " << entry.name;
        for (char c : entry.name) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
        }
        (entry.mode == Mode::Sync ? sync : async)++;
    }
    // The totals are exact, with 193 + 207 = 400, so adding, removing or changing the mode of a
    // command means editing these numbers too.
    EXPECT_EQ(catalog.size(), 400u);
    EXPECT_EQ(sync, 193u);
    EXPECT_EQ(async, 207u);
}

TEST(CommandCatalog, SpotChecksOfModes) {
    std::map<std::string_view, Mode> modes;
    for (const auto& entry : command_catalog()) modes[entry.name] = entry.mode;
    const std::vector<std::pair<std::string_view, Mode>> expected = {
        {"check_db_text_health", Mode::Sync},
        {"greet", Mode::Sync},
        {"vault_setup", Mode::Async},
        {"get_first_run_data_hint", Mode::Async},
        {"ocr_available", Mode::Sync},
        {"ocr_image", Mode::Async},
        {"get_note", Mode::Async},
        {"render_template_content", Mode::Sync},
        {"send_ai_message", Mode::Async},
        {"get_push_popup_data", Mode::Sync},
        {"show_main_window", Mode::Sync},
        {"updater_install", Mode::Async},
    };
    for (const auto& [name, mode] : expected) {
        // Must stop the test here: operator[] below would quietly insert a missing name with a
        // default mode.
        ASSERT_TRUE(modes.contains(name)) << name;
        EXPECT_EQ(modes[name], mode) << name;
    }
}

TEST(CommandCatalog, EveryRegisteredCommandIsCataloguedInItsMode) {
    std::map<std::string_view, Mode> modes;
    for (const auto& entry : command_catalog()) modes[entry.name] = entry.mode;
    std::set<std::string_view> seen;
    // The check runs one way. A catalogued name with no registered command passes.
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << "registered twice: " << entry.name;
        auto it = modes.find(entry.name);
        ASSERT_NE(it, modes.end()) << "not in the catalogue: " << entry.name;
        EXPECT_EQ(it->second, entry.mode) << entry.name;
        EXPECT_NE(entry.body, nullptr) << entry.name;
    }
    // Guards against an empty or shortened table, for which the loop above would pass without
    // testing much.
    for (std::string_view name : {"greet", "write_text_file", "read_text_file", "write_binary_file",
                                  "path_exists", "ocr_available", "resolve_asset_absolute_path"}) {
        EXPECT_TRUE(seen.contains(name)) << name;
    }
}

TEST(CommandCatalog, TheProgramTableAnswersItsNamesAndNoOthers) {
    test_support::CommandInvoker invoker;
    EXPECT_TRUE(invoker.call("ocr_available").handled);
    // Differs from the registered greet in one capital letter, so it must be neither handled nor
    // answered.
    auto out = invoker.call("Greet", {{"name", "x"}});
    EXPECT_FALSE(out.handled);
    EXPECT_TRUE(out.replies.empty());
}

}  // namespace
