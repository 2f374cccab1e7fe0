// The window, appearance and shortcut commands through the dispatcher, with
// a recording shortcut binder in place of the desktop's registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "services/quick_capture.h"
#include "state/shortcut_binder.h"
#include "state_fixture.h"
#include "test_app_handle.h"

namespace {

// Notes each call as one line of text, so a test can compare the exact calls and their order.
class RecordingBinder : public velmora::state::ShortcutBinder {
  public:
    std::expected<void, std::string> bind(std::string_view id,
                                          std::string_view accelerator) override {
        // Recorded before the refusal is decided, so a refused attempt shows up in calls too.
        calls.push_back(fmt::format("bind {} {}", id, accelerator));
        // An exact text match picks the accelerator to refuse. The error text returns behind the
        // command's own prefix in the tests.
        if (accelerator == refused) return std::unexpected(std::string("已被其他程序占用"));
        return {};
    }
    void unbind(std::string_view id) override { calls.push_back(fmt::format("unbind {}", id)); }

    std::vector<std::string> calls;
    std::string refused;
};

class WindowCommands : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        // Registered under the abstract ShortcutBinder type, which is how the commands look it up.
        // The fixture keeps its own shared pointer to the same object to read calls and set
        // refused.
        invoker_.states().manage<velmora::state::ShortcutBinder>(binder_);
        invoker_.set_app(&handle_);
    }

    // Asks for the list again on each use, so it shows the state after the latest command. An
    // unknown id gives JSON null, which then fails the comparison in the test.
    nlohmann::ordered_json binding(const std::string& id) {
        for (const auto& b : ok("list_shortcut_bindings"))
            if (b["id"] == id) return b;
        return nullptr;
    }

    std::shared_ptr<RecordingBinder> binder_ = std::make_shared<RecordingBinder>();
    test_support::TestAppHandle handle_;
};

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// when the path is returned and can be passed straight to a command.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Returns bare names in a set, since directory iteration has no fixed order. The directory must
// exist, or the iterator throws.
std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// One story told in order: each step builds on the bindings the previous ones left behind.
TEST_F(WindowCommands, ShortcutsListTheirDefaultsAndTheUsersChoices) {
    auto fresh = ok("list_shortcut_bindings");
    ASSERT_EQ(fresh.size(), 5u);
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(
        fresh[0].dump(),
        R"({"id":"global.quickCapture","accel":"CommandOrControl+Shift+N","defaultAccel":"CommandOrControl+Shift+N","isCustom":false,"disabled":false})");
    EXPECT_EQ(fresh[4]["id"], "global.openSearch");

    ok("disable_shortcut_binding", {{"id", "global.openDaily"}});
    // Switching off empties accel and counts as a custom choice, while defaultAccel stays, so that
    // a reset has something to return to.
    EXPECT_EQ(
        binding("global.openDaily").dump(),
        R"({"id":"global.openDaily","accel":"","defaultAccel":"CommandOrControl+Alt+D","isCustom":true,"disabled":true})");
    EXPECT_EQ(binder_->calls.back(), "unbind global.openDaily");

    // A switched-off shortcut never conflicts: its default is free.
    ok("set_shortcut_binding",
       {{"id", "global.openSearch"}, {"accelerator", "CommandOrControl+Alt+D"}});
    EXPECT_EQ(binding("global.openSearch")["isCustom"], true);
    // Storing the default text itself is not custom.
    ok("set_shortcut_binding",
       {{"id", "global.openSearch"}, {"accelerator", "CommandOrControl+Alt+F"}});
    EXPECT_EQ(binding("global.openSearch")["isCustom"], false);

    // Drops the earlier entries so that the comparison below covers the reset alone.
    binder_->calls.clear();
    // openSearch went back to its own Alt+F just above, so Alt+D is free again and openDaily can
    // return to it.
    ok("reset_shortcut_binding", {{"id", "global.openDaily"}});
    EXPECT_EQ(binder_->calls,
              (std::vector<std::string>{"unbind global.openDaily",
                                        "bind global.openDaily CommandOrControl+Alt+D"}));
    EXPECT_EQ(binding("global.openDaily")["disabled"], false);
    // A reset deletes the stored choice instead of saving the default as one.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM app_config WHERE key = 'shortcut.global.openDaily'"),
              0);
}

// Six rejected inputs, then a missing argument, three accepted spellings, and finally refusals
// that come from the binder itself.
TEST_F(WindowCommands, AnAcceleratorIsCheckedBeforeAnythingIsTouched) {
    struct Case {
        const char* id;
        const char* accelerator;
        const char* error;
    };
    // "K" has no second part; "Space+K" has two parts but no modifier; "ctrl+K" fails because
    // modifier names are case-sensitive. The next two are held by other actions, whose ids the
    // message names, and the last id is unknown.
    const std::vector<Case> cases = {
        {"global.openDaily", "K", "参数无效: 快捷键必须包含至少一个修饰键 + 主键"},
        {"global.openDaily", "Space+K", "参数无效: 快捷键必须包含一个修饰键"},
        {"global.openDaily", "ctrl+K", "参数无效: 快捷键必须包含一个修饰键"},
        {"global.openDaily", "CommandOrControl+Alt+K",
         "参数无效: 快捷键 CommandOrControl+Alt+K 与「global.showWindow」冲突"},
        {"global.openDaily", "CommandOrControl+Alt+F",
         "参数无效: 快捷键 CommandOrControl+Alt+F 与「global.openSearch」冲突"},
        {"global.nope", "Ctrl+K", "参数无效: 未知的快捷键 ID: global.nope"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error("set_shortcut_binding", {{"id", c.id}, {"accelerator", c.accelerator}}),
                  c.error)
            << c.accelerator;
    // None of the six failures may get as far as the binder, not even to unbind the old shortcut.
    EXPECT_TRUE(binder_->calls.empty());
    // A missing argument is reported in the dispatcher's own wording, without the prefix of the
    // command's validation errors.
    EXPECT_EQ(error("set_shortcut_binding", {{"id", "global.openDaily"}}),
              "invalid args `accelerator` for command `set_shortcut_binding`: command "
              "set_shortcut_binding missing required key accelerator");

    // "Ctrl" is a modifier; no spelling is normalised, so CmdOrCtrl+Alt+K
    // does not collide with CommandOrControl+Alt+K; an action may take its
    // own accelerator again.
    for (const char* accel : {"Ctrl+K", "CmdOrCtrl+Alt+K", "CommandOrControl+Alt+D"})
        ok("set_shortcut_binding", {{"id", "global.openDaily"}, {"accelerator", accel}});
    // The last of the three accepted accelerators is the one that stays.
    EXPECT_EQ(binding("global.openDaily")["accel"], "CommandOrControl+Alt+D");

    // The desktop refuses: the action has no shortcut, the stored choice stays.
    binder_->refused = "Ctrl+Shift+Q";
    EXPECT_EQ(error("set_shortcut_binding",
                    {{"id", "global.openDaily"}, {"accelerator", "Ctrl+Shift+Q"}}),
              "注册热键失败: 已被其他程序占用");
    EXPECT_EQ(binding("global.openDaily")["accel"], "CommandOrControl+Alt+D");
    // A reset binds too, so it can be refused in the same way; its message has a prefix of its
    // own.
    binder_->refused = "CommandOrControl+Alt+K";
    EXPECT_EQ(error("reset_shortcut_binding", {{"id", "global.showWindow"}}),
              "重置后注册热键失败: 已被其他程序占用");
}

TEST_F(WindowCommands, TheThemeBackgroundIsOneFileUnderItsLowerCaseExtension) {
    const auto data = handle_.app_data();
    const auto src = dir_.path();
    // A leftover with another extension: the first copy stores a .jpg and must remove this .png,
    // or two backgrounds would exist.
    write_file(data / "theme-bg.png", "old");
    struct Case {
        std::string name;
        std::string stored;
    };
    // The stored extension is the source's in lower case: "wallpaper.JPG" becomes theme-bg.jpg,
    // and "wallpaper", which has none, becomes theme-bg.png.
    for (const Case& c : std::vector<Case>{{"wallpaper.JPG", "theme-bg.jpg"},
                                           {"wallpaper", "theme-bg.png"},
                                           {"pic.WebP", "theme-bg.webp"}}) {
        // Each source file contains its own name, so the last copy leaves "pic.WebP" as the
        // content that is checked after the loop.
        auto path = ok("copy_theme_bg", {{"srcPath", write_file(src / c.name, c.name).string()}});
        EXPECT_EQ(path, (data / c.stored).string());
        std::set<std::string> backgrounds;
        for (const auto& f : files_in(data))
            if (f.starts_with("theme-bg.")) backgrounds.insert(f);
        EXPECT_EQ(backgrounds, std::set<std::string>{c.stored}) << c.name;
    }
    // Choosing the current background again keeps it.
    auto current = (data / "theme-bg.webp").string();
    // Source and destination are the same file here. Removing old backgrounds before copying would
    // destroy it, hence the check of its content.
    EXPECT_EQ(ok("copy_theme_bg", {{"srcPath", current}}), current);
    std::ifstream in(current);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pic.WebP");

    EXPECT_EQ(error("copy_theme_bg", {{"srcPath", write_file(src / "a.svg", "<svg/>").string()}}),
              "不支持的图片格式: .svg");
    EXPECT_EQ(error("copy_theme_bg", {{"srcPath", (src / "gone.png").string()}}),
              "源文件不存在: " + (src / "gone.png").string());
    // Both refused copies must leave the current background in place.
    EXPECT_TRUE(std::filesystem::exists(current));

    EXPECT_TRUE(ok("clear_theme_bg").is_null());
    for (const auto& f : files_in(data)) EXPECT_FALSE(f.starts_with("theme-bg.")) << f;
    // With the whole data directory gone, clearing still succeeds.
    std::filesystem::remove_all(data);
    EXPECT_TRUE(ok("clear_theme_bg").is_null());
}

// Builds the expected list independently from the fc-list tool and compares it with the command's
// answer.
TEST_F(WindowCommands, FontsAreTheFirstFamilyNamesFontconfigLists) {
    std::set<std::string> expected;
    FILE* out = popen("fc-list : family", "r");
    ASSERT_NE(out, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, out)) {
        std::string_view text(line);
        // A line may hold several names for one family, separated by commas: "Foo Sans,Foo Sans
        // Light" is cut to "Foo Sans".
        text = text.substr(0, text.find_first_of(",\n"));
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (!text.empty()) expected.emplace(text);
    }
    pclose(out);
    // Guards against a hollow pass: with no fonts installed, two empty lists would compare equal.
    ASSERT_FALSE(expected.empty());
    auto fonts = ok("list_system_fonts");
    std::vector<std::string> got = fonts.get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    // The set has dropped duplicates, so equal sizes prove that the command returned none.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

// The handle has no main window here: the reset reports that, while showing it is a silent no-op.
TEST_F(WindowCommands, WithoutAMainWindowResetFailsAndShowDoesNothing) {
    EXPECT_EQ(error("reset_window_size"), "找不到主窗口");
    EXPECT_TRUE(ok("show_main_window").is_null());
}

TEST(QuickCapture, TheTitleIsTheTimeAndTheFirstLinesHead) {
    namespace qc = velmora::services::quick_capture;
    struct Case {
        std::string text, title;
    };
    const std::string fifty(50, 'x');
    // Repeats a whole string and not a single char, because "字" takes several bytes in UTF-8.
    auto times = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Blank lines are skipped and the text is cut at a sentence mark or tab, but not at "：". The
    // limit is 30 characters, not bytes: 35 times "字" keeps 30 of them. A text that starts with
    // "。" leaves just the time, without a trailing space.
    const std::vector<Case> cases = {
        {"\n  \n会议纪要：下周一开会。其余内容…\n第二行", "2026-03-01 09:05 会议纪要：下周一开会"},
        {fifty, "2026-03-01 09:05 " + std::string(30, 'x')},
        {times("字", 35), "2026-03-01 09:05 " + times("字", 30)},
        {"  标题  ；后半句", "2026-03-01 09:05 标题"},
        {"a\tb", "2026-03-01 09:05 a"},
        {"。开头就是句号", "2026-03-01 09:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qc::clipboard_note_title(c.text, "2026-03-01 09:05"), c.title);
}

TEST_F(WindowCommands, QuickCaptureMakesANoteOfTheTextOrRefusesAnEmptyOne) {
    namespace qc = velmora::services::quick_capture;
    // Whitespace alone counts as empty.
    auto empty = qc::create_clipboard_note(*state_->db, " \n\t ", "2026-03-01 09:05");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "参数无效: 剪贴板内容为空");
    auto note = qc::create_clipboard_note(*state_->db, "- 买牛奶\n2. 取快递\n", "2026-03-01 09:05");
    ASSERT_TRUE(note) << note.error().display();
    // The title keeps the list marker "- ", while the content drops "- " and "2. " and wraps each
    // line in a paragraph.
    EXPECT_EQ(note->title, "2026-03-01 09:05 - 买牛奶");
    EXPECT_EQ(note->content, "<p>买牛奶</p><p>取快递</p>");
    EXPECT_FALSE(note->folder_id);
}
