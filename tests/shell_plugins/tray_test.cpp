// The tray icon through the app-indicator library, where it is installed;
// without it the tray fails with its text and a warning.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "display.h"
#include "fake_app.h"
#include "shell/plugin_tray.h"
#include "shell/resources.h"

using namespace velmora::shell;

namespace {

// Probes by loading: the first of the two sonames that opens settles it, and the handle is closed
// at once. Both tests use the answer to choose which outcome they demand, a working tray or the
// failure text.
bool indicator_installed() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

// 256 opaque red pixels of four bytes, 1024 bytes in all. Tests compare the pixels through rgba(),
// not the pointers.
std::shared_ptr<Image> red_icon() {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {255, 0, 0, 255});
    return *Image::from_rgba(std::move(rgba), 16, 16);
}

// Looks at the top level only and in no fixed order, so callers check the count before they use an
// index. A missing folder throws, which fails the test.
std::vector<std::filesystem::path> pngs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

}  // namespace

TEST(TrayDisplay, IconFilesMenuAndRegistry) {
    REQUIRE_DISPLAY();
    test_support::TempDir dir;
    // Has to exist before create runs, or the warning checked below would be missed.
    test_support::LogCapture capture;
    TrayOptions options;
    options.id = "main-tray";
    options.icon = red_icon();
    options.tooltip = "Velmora";
    options.icon_dir = dir.path() / "tray";
    auto menu = make_menu();
    menu->append(make_item("show", "显示窗口"));
    options.menu = menu;
    std::vector<std::string> clicks;
    options.on_menu_event = [&](const std::string& id) { clicks.push_back(id); };

    auto tray = TrayIcon::create(options);
    if (!indicator_installed()) {
        ASSERT_FALSE(tray);
        EXPECT_NE(tray.error().find("系统托盘不可用"), std::string::npos);
        EXPECT_TRUE(capture.contains("系统托盘不可用"));
        return;
    }
    ASSERT_TRUE(tray) << tray.error();
    auto files = pngs(dir.path() / "tray");
    ASSERT_EQ(files.size(), 1u);
    auto written = Image::load(files[0]);
    ASSERT_TRUE(written);
    // The pixels must survive the trip through the PNG file unchanged.
    EXPECT_EQ((*written)->rgba(), red_icon()->rgba());

    // A new icon goes to a new file; the old one is removed.
    ASSERT_TRUE((*tray)->set_icon(red_icon()));
    auto now = pngs(dir.path() / "tray");
    ASSERT_EQ(now.size(), 1u);
    // The pixels are the same as before, so the file name cannot depend on the picture alone.
    EXPECT_NE(now[0], files[0]);

    EXPECT_EQ(tray_by_id("main-tray"), *tray);
    // The options are the ones that worked above; only the registered id makes this call fail.
    EXPECT_FALSE(TrayIcon::create(options));  // the id is taken
    (*tray)->set_title("Velmora 3.5.3");
    (*tray)->set_visible(false);
    (*tray)->set_visible(true);
    menu->append(make_item("quit", "退出"));  // the shown menu follows its model

    // Removal takes the tray out of the registry, so a second one finds nothing, though this test
    // still holds the object.
    EXPECT_TRUE(remove_tray("main-tray"));
    EXPECT_FALSE(remove_tray("main-tray"));
    EXPECT_EQ(tray_by_id("main-tray"), nullptr);
    // Resets the pointer inside the result, not the result itself. The icon file is checked only
    // after this, since the handle could keep the tray alive until here.
    tray->reset();
    EXPECT_TRUE(pngs(dir.path() / "tray").empty());
}

TEST(TrayCommands, NewAndQueries) {
    REQUIRE_DISPLAY();
    test_support::TempDir dir;
    test_support::FakeApp app;
    TrayPlugin plugin;
    using test_support::call;
    auto created =
        call(app, plugin, "new",
             {{"options",
               {{"id", "page-tray"}, {"tooltip", "t"}, {"tempDirPath", dir.path().string()}}}});
    if (!indicator_installed()) {
        ASSERT_FALSE(created);
        EXPECT_NE(created.error().find("系统托盘不可用"), std::string::npos);
        return;
    }
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)[1], "page-tray");
    // The reply is a pair, the resource id first and the tray's own id second.
    auto rid = (*created)[0];
    EXPECT_EQ(pngs(dir.path()).size(), 1u);  // the program's default icon
    EXPECT_EQ(*call(app, plugin, "get_by_id", {{"id", "page-tray"}}), rid);
    EXPECT_TRUE(call(app, plugin, "get_by_id", {{"id", "none"}})->is_null());
    // Each entry is copied, so the loop can add the rid to its arguments. A null title and a null
    // menu are accepted values, and each command answers null.
    for (auto [command, args] : std::vector<std::pair<const char*, nlohmann::json>>{
             {"set_tooltip", {{"tooltip", "x"}}},
             {"set_title", {{"title", nullptr}}},
             {"set_visible", {{"visible", true}}},
             {"set_icon_as_template", {{"asTemplate", true}}},
             {"set_show_menu_on_left_click", {{"onLeft", false}}},
             {"set_temp_dir_path", {{"path", dir.path().string()}}},
             {"set_menu", {{"menu", nullptr}}}}) {
        args["rid"] = rid;
        auto r = call(app, plugin, command, args);
        ASSERT_TRUE(r) << command << ": " << r.error();
        EXPECT_TRUE(r->is_null());
    }
    // The refused icon leaves the tray registered: the next line still removes it by its id.
    EXPECT_FALSE(call(app, plugin, "set_icon", {{"rid", rid}, {"icon", 424242}}));
    ASSERT_TRUE(call(app, plugin, "remove_by_id", {{"id", "page-tray"}}));
    // The same command succeeded in the loop above, so removal by id ends the rid as well.
    EXPECT_FALSE(call(app, plugin, "set_title", {{"rid", rid}, {"title", "x"}}));
}
