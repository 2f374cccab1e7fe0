// The stored accelerators of the global shortcuts.
#include <gtest/gtest.h>

#include "database/app_config.h"
#include "db_fixture.h"
#include "lib/desktop_shortcut.h"

namespace sc = velmora::services::shortcut;
namespace app_config = velmora::database::app_config;

// Writes accelerator settings into a test database and reads them back through get_accelerator,
// which returns the stored text, the built-in default where no row exists, or no value. A database
// error comes back as the error of the result.
class ShortcutSettings : public test_support::DbTest {};

TEST_F(ShortcutSettings, DefaultStoredOrSwitchedOff) {
    ASSERT_TRUE(app_config::set_value(*db_, "shortcut.global.showWindow", "Ctrl+Shift+K"));
    ASSERT_TRUE(app_config::set_value(*db_, "shortcut.global.openDaily", ""));
    struct Case {
        const char* id;
        std::optional<std::string> accelerator;
    };
    const std::vector<Case> cases = {
        {"global.quickCapture", "CommandOrControl+Shift+N"},
        {"global.quickAddWindow", "CommandOrControl+Alt+Space"},
        {"global.showWindow", "Ctrl+Shift+K"},
        {"global.openDaily", std::nullopt},
        {"global.openSearch", "CommandOrControl+Alt+F"},
        {"global.unknown", std::nullopt},
    };
    // Two cases expect no value for different reasons: global.openDaily is switched off by its
    // row, global.unknown has neither a row nor a default.
    for (const Case& c : cases) {
        auto got = sc::get_accelerator(*db_, c.id);
        ASSERT_TRUE(got) << c.id << ": " << got.error().display();
        EXPECT_EQ(*got, c.accelerator) << c.id;
    }
    EXPECT_EQ(sc::settings_key("global.quickCapture"), "shortcut.global.quickCapture");
}

TEST_F(ShortcutSettings, ADatabaseFailureIsReturned) {
    // showWindow has a default, yet the failed read must surface as an error and not fall back to
    // it.
    poison();
    auto got = sc::get_accelerator(*db_, "global.showWindow");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "poisoned lock: another task failed inside");
}
