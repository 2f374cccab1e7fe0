// The key-value store: path rules, the round trip through the file, atomic
// saves that leave the old file whole when writing fails, and the commands
// as the pages call them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_app.h"
#include "shell/plugin_store.h"
#include "shell/resources.h"

namespace fs = std::filesystem;
using velmora::shell::Store;
using OJson = nlohmann::ordered_json;

namespace {

// Tests the store on three levels: how a path is resolved, how a Store behaves against real files
// in a temporary folder, and what the plugin commands return for JSON arguments. Most tests switch
// the automatic save off, so memory and file differ until save() is called and each can be checked
// separately. On the command level, load returns a resource id that the later calls pass back,
// until the id is closed in the resource table.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because a directory iterator gives no fixed order. Tests compare the whole list, so a
// temporary file left behind by a save makes them fail.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An empty delay means no automatic save, so a change stays in memory until the test saves it.
Store::Options manual_save() {
    Store::Options o;
    o.auto_save_ms.reset();
    return o;
}

}  // namespace

TEST(StorePath, RelativePathsInsideTheDataFolderOnly) {
    const fs::path data = "/data/com.orvane.vl";
    struct Case {
        std::string path;
        bool allowed;
    };
    // "ui/../../x.json" enters one folder and climbs two, ending above the data folder, while
    // "ui/.." ends at the data folder itself and names no file. The last case passes its length,
    // 3, because a plain literal would be cut at the zero byte and become just "a".
    for (const Case& c : std::vector<Case>{{"settings.json", true},
                                           {"ui/prefs.json", true},
                                           {"./prefs.json", true},
                                           {"", false},
                                           {"/etc/passwd", false},
                                           {"../settings.json", false},
                                           {"ui/../../x.json", false},
                                           {"ui/..", false},
                                           {std::string("a\0b", 3), false}}) {
        auto r = velmora::shell::resolve_store_path(data, c.path);
        EXPECT_EQ(r.has_value(), c.allowed) << c.path;
        if (r) {
            // rfind() from position 0 tests for a prefix. The added slash keeps a sibling folder
            // whose name merely begins the same way from matching.
            EXPECT_EQ(r->string().rfind(data.string() + "/", 0), 0u) << c.path;
        }
    }
}

TEST(Store, RoundTripKeepsValuesAndOrder) {
    test_support::TempDir dir;
    // The folder "ui" does not exist yet, so the store has to create it for the save to work.
    fs::path file = dir.path() / "ui" / "settings.json";
    {
        // The block lets go of the first store before the file is opened again.
        auto store = Store::open(file, manual_save());
        ASSERT_TRUE(store) << store.error();
        auto& s = **store;
        s.set("theme", "dark");
        s.set("fontSize", 15);
        s.set("recent", OJson::array({"a.md", "b.md"}));
        s.set("nothing", nullptr);
        s.set("theme", "light");  // replacing keeps the first position
        // The first call finds the key and the second does not, which is how the result tells a
        // removal from a no-op.
        EXPECT_TRUE(s.remove("fontSize"));
        EXPECT_FALSE(s.remove("fontSize"));
        ASSERT_TRUE(s.save());
    }
    auto again = Store::open(file, manual_save());
    ASSERT_TRUE(again) << again.error();
    auto& s = **again;
    // Four keys were set, in the order theme, fontSize, recent, nothing. Removing fontSize leaves
    // three, and the second value for theme did not move it to the end.
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"theme", "recent", "nothing"}));
    EXPECT_EQ(*s.get("theme"), "light");
    EXPECT_EQ(*s.get("recent"), OJson::array({"a.md", "b.md"}));
    ASSERT_TRUE(s.get("nothing").has_value());  // a stored null is still there
    EXPECT_TRUE(s.get("nothing")->is_null());
    EXPECT_FALSE(s.get("fontSize").has_value());
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(Store, DefaultsForANewFileAndForReset) {
    test_support::TempDir dir;
    auto options = manual_save();
    options.defaults = {{"sidebar", true}};
    auto store = Store::open(dir.path() / "s.json", options);
    ASSERT_TRUE(store);
    // The default is there at once, although no file exists.
    EXPECT_EQ(*(*store)->get("sidebar"), true);
    (*store)->set("sidebar", false);
    (*store)->set("extra", 1);
    (*store)->reset();
    // Before the reset there are two entries, sidebar and extra. The reset drops extra and puts
    // sidebar back to true.
    EXPECT_EQ((*store)->entries().size(), 1u);
    EXPECT_EQ(*(*store)->get("sidebar"), true);
    (*store)->clear();
    // Unlike a reset, clearing does not bring the defaults back.
    EXPECT_EQ((*store)->length(), 0u);
}

TEST(Store, FailedSaveLeavesTheOldFileWhole) {
    test_support::TempDir dir;
    fs::path file = dir.path() / "settings.json";
    auto store = Store::open(file, manual_save());
    ASSERT_TRUE(store);
    (*store)->set("theme", "dark");
    ASSERT_TRUE((*store)->save());
    const std::string saved = read_file(file);

    // The temporary file cannot be created: a folder stands in its place.
    fs::path tmp = file;
    // Must match the name the store gives its temporary file: the target, the process id and .tmp,
    // for example settings.json.4242.tmp. With any other name the save below would succeed.
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    // A folder blocks the creation of the file even for root, which removing write permission
    // would not.
    fs::create_directory(tmp);
    (*store)->set("theme", "light");
    auto failed = (*store)->save();
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(file), saved);
    fs::remove(tmp);

    // The failed save kept the new value in memory, so the same store can write "light" once the
    // way is free.
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(OJson::parse(read_file(file))["theme"], "light");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Store, ACorruptFileIsRefusedAndKept) {
    test_support::TempDir dir;
    // The first text is cut off and does not parse; the second is valid JSON but an array where an
    // object is needed.
    for (const std::string content : {"{\"theme\": ", "[1, 2]"}) {
        fs::path file = dir.path() / "broken.json";
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the store opens it.
        std::ofstream(file) << content;
        auto store = Store::open(file, manual_save());
        EXPECT_FALSE(store) << content;
        EXPECT_EQ(read_file(file), content);
    }
}

TEST(Store, ReloadDropsUnsavedChanges) {
    test_support::TempDir dir;
    fs::path file = dir.path() / "s.json";
    std::ofstream(file) << R"({"a": 1})";
    auto store = Store::open(file, manual_save());
    ASSERT_TRUE(store);
    (*store)->set("a", 2);
    ASSERT_TRUE((*store)->reload());
    // The 2 was never saved, so the reload brings back the 1 from the file.
    EXPECT_EQ(*(*store)->get("a"), 1);
}

TEST(Store, AutomaticSaveAfterAChange) {
    test_support::TempDir dir;
    fs::path file = dir.path() / "auto.json";
    Store::Options options;
    options.auto_save_ms = 10;
    auto store = Store::open(file, options);
    ASSERT_TRUE(store);
    (*store)->set("k", "v");
    // set() does not write by itself. The file appears later, during the iteration below.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(test_support::iterate_until([&] { return fs::exists(file); }));
    EXPECT_EQ(OJson::parse(read_file(file))["k"], "v");
}

TEST(StoreCommands, AsThePagesCallThem) {
    test_support::FakeApp app;
    velmora::shell::StorePlugin plugin;
    using test_support::call;

    // Without automatic saving the file keeps its saved content while the commands change the
    // store, which the reload further down relies on.
    auto rid =
        call(app, plugin, "load", {{"path", "prefs.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(rid) << rid.error();
    ASSERT_TRUE(rid->is_number_unsigned());
    // A second load of the same file gives the same store.
    EXPECT_EQ(*call(app, plugin, "load", {{"path", "prefs.json"}}), *rid);
    EXPECT_EQ(*call(app, plugin, "get_store", {{"path", "prefs.json"}}), *rid);
    EXPECT_TRUE(call(app, plugin, "get_store", {{"path", "other.json"}})->is_null());

    EXPECT_TRUE(call(app, plugin, "set", {{"rid", *rid}, {"key", "zoom"}, {"value", 1.25}}));
    EXPECT_TRUE(call(app, plugin, "set", {{"rid", *rid}, {"key", "tabs"}, {"value", {1, 2}}}));
    // The answer is a pair of value and found flag. The flag separates a missing key, [null,
    // false], from a key that holds null.
    EXPECT_EQ(*call(app, plugin, "get", {{"rid", *rid}, {"key", "zoom"}}),
              OJson::array({1.25, true}));
    EXPECT_EQ(*call(app, plugin, "get", {{"rid", *rid}, {"key", "none"}}),
              OJson::array({nullptr, false}));
    EXPECT_EQ(*call(app, plugin, "has", {{"rid", *rid}, {"key", "tabs"}}), true);
    EXPECT_EQ(*call(app, plugin, "keys", {{"rid", *rid}}), OJson::array({"zoom", "tabs"}));
    EXPECT_EQ(*call(app, plugin, "values", {{"rid", *rid}}), OJson::array({1.25, {1, 2}}));
    // Parsed from text because nlohmann::json takes plain nested braces of pairs that begin with a
    // string for an object, not for an array of pairs.
    EXPECT_EQ(*call(app, plugin, "entries", {{"rid", *rid}}),
              OJson::parse(R"([["zoom",1.25],["tabs",[1,2]]])"));
    EXPECT_EQ(*call(app, plugin, "length", {{"rid", *rid}}), 2);
    EXPECT_EQ(*call(app, plugin, "delete", {{"rid", *rid}, {"key", "tabs"}}), true);
    ASSERT_TRUE(call(app, plugin, "save", {{"rid", *rid}}));
    fs::path file = app.test_handle().app_data() / "prefs.json";
    EXPECT_EQ(OJson::parse(read_file(file)), OJson::parse(R"({"zoom":1.25})"));

    EXPECT_TRUE(call(app, plugin, "clear", {{"rid", *rid}}));
    EXPECT_EQ(*call(app, plugin, "length", {{"rid", *rid}}), 0);
    EXPECT_TRUE(call(app, plugin, "reload", {{"rid", *rid}}));
    // The clear changed only memory, so the reload finds the one entry saved before it, zoom.
    EXPECT_EQ(*call(app, plugin, "length", {{"rid", *rid}}), 1);
    EXPECT_TRUE(call(app, plugin, "reset", {{"rid", *rid}}));

    // Closed through the resource table, the id is gone and a new load opens anew.
    ASSERT_TRUE(velmora::shell::resource_table().close(rid->get<std::uint32_t>()));
    auto closed = call(app, plugin, "get", {{"rid", *rid}, {"key", "zoom"}});
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().find("resource id"), std::string::npos);
    // The path has to be forgotten together with the id, or get_store would hand out an id that no
    // longer works.
    EXPECT_TRUE(call(app, plugin, "get_store", {{"path", "prefs.json"}})->is_null());
}

TEST(StoreCommands, RefusedPathsAndArguments) {
    test_support::FakeApp app;
    velmora::shell::StorePlugin plugin;
    using test_support::call;
    // The three ways out of the data folder: an absolute path, a direct climb, and a climb hidden
    // behind a folder name.
    for (const char* path : {"/etc/passwd", "../outside.json", "a/../../b.json"}) {
        auto r = call(app, plugin, "load", {{"path", path}});
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().find("store path"), std::string::npos) << r.error();
    }
    // A refused load must not leave a file behind.
    EXPECT_FALSE(fs::exists(app.test_handle().root() / "outside.json"));
    auto missing = call(app, plugin, "load", nlohmann::json::object());
    ASSERT_FALSE(missing);
    // Compared in full, so the message has to name both the argument and the command.
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `load`: command load missing required key path");
}
